// Throughput of the packet cipher, MD5 and Base64 (bytes/s as reported by the benchmark).
//
// Side by side in one binary:
//   - zk_symmetry_encrypt2 against a plain TEA-CBC loop over the same 16-iteration block
//     cipher, written here: the padded double chaining should cost little beyond the cipher;
//   - MD5 and Base64 against OpenSSL when the binary is built with VZKIT_BENCH_HAVE_OPENSSL
//     (and linked with libcrypto).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/base64.h"
#include "crypto/md5.h"
#include "crypto/tea.h"

#ifdef VZKIT_BENCH_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Every cipher run here uses this one 16-byte key, so their rates differ by chaining and size, not
// by key.
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Builds the same bytes on every run: the cast keeps the low 8 bits of i * 131 + 7, giving 7, 138,
// 13 (269 - 256) and so on. As 131 is odd, the pattern goes through all 256 values before it
// repeats.
std::vector<unsigned char> make_input(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void BM_ZkEncrypt2(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    // Sized from the library's own length function and allocated before the loop, so allocation is
    // not timed.
    std::vector<unsigned char> out(zk_symmetry_encrypt2_len(static_cast<uint32_t>(in.size())));
    for (auto _ : state) {
        uint32_t n = 0;
        zk_symmetry_encrypt2(in.data(), static_cast<uint32_t>(in.size()), kKey, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plaintext bytes, not the padded output, which keeps the rate comparable with the
    // unpadded baseline.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ZkDecrypt2(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> cipher(zk_symmetry_encrypt2_len(static_cast<uint32_t>(in.size())));
    uint32_t cn = 0;
    // Encrypts once, outside the timing; cn keeps the ciphertext length that every decrypt call
    // needs.
    zk_symmetry_encrypt2(in.data(), static_cast<uint32_t>(in.size()), kKey, cipher.data(), &cn);
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        // Goes in as the room in out. It is set again on each pass because the call gets its
        // address and may change it.
        uint32_t n = static_cast<uint32_t>(out.size());
        if (!zk_symmetry_decrypt2(cipher.data(), cn, kKey, out.data(), &n)) {
            state.SkipWithError("decrypt failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ZkEncryptPlainChain(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(zk_symmetry_encrypt2_len(static_cast<uint32_t>(in.size())));
    for (auto _ : state) {
        uint32_t n = 0;
        zk_symmetry_encrypt(in.data(), static_cast<uint32_t>(in.size()), kKey, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Baseline: CBC over the same block function, no padding, no second mask.
void BM_TeaCbcBaseline(benchmark::State& state) {
    // Rounds down to whole 8-byte blocks, as there is no padding: 1405 would become 1400. The
    // registered sizes are already multiples of 8.
    const size_t n = static_cast<size_t>(state.range(0)) / 8 * 8;
    const auto in = make_input(n);
    std::vector<unsigned char> out(n);
    for (auto _ : state) {
        // The chain restarts at zero on each pass, so every iteration produces the same
        // ciphertext.
        unsigned char chain[8] = {0}, x[8];
        for (size_t off = 0; off < n; off += 8) {
            for (int j = 0; j < 8; ++j) x[j] = in[off + j] ^ chain[j];
            TeaEncryptECB(x, kKey, out.data() + off);
            // The block just written masks the next one, so blocks must be done in order; 1400
            // bytes take 175 dependent cipher calls.
            std::memcpy(chain, out.data() + off, 8);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_Md5(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    unsigned char d[16];
    for (auto _ : state) {
        VZ_Md5HashBuffer(d, in.data(), in.size());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Base64Encode(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    // The length call and the encode call must get the same flag, or the buffer may not match the
    // text written.
    std::vector<char> out(Base64EncodeLen(in.size(), VZ_BASE64_NOCRLF));
    for (auto _ : state) {
        uint32_t n = 0;
        Base64Encode(in.data(), static_cast<uint32_t>(in.size()), out.data(), &n, VZ_BASE64_NOCRLF);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<char> text(Base64EncodeLen(in.size(), VZ_BASE64_NOCRLF));
    uint32_t tn = 0;
    Base64Encode(in.data(), static_cast<uint32_t>(in.size()), text.data(), &tn, VZ_BASE64_NOCRLF);
    std::vector<unsigned char> out(Base64DecodeMaxLen(tn));
    for (auto _ : state) {
        uint32_t n = 0;
        Base64Decode(text.data(), tn, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, not Base64 text, as the OpenSSL decode run also does.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

#ifdef VZKIT_BENCH_HAVE_OPENSSL
void BM_OpenSslMd5(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    unsigned char d[16];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call sets up its digest context each time, which weighs most at 64 bytes.
        EVP_Digest(in.data(), in.size(), d, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSslBase64Encode(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 64 bytes give 22 groups, 88 characters and a buffer of 89.
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSslBase64Decode(benchmark::State& state) {
    const auto in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> text(4 * ((in.size() + 2) / 3) + 1);
    const int tn = EVP_EncodeBlock(text.data(), in.data(), static_cast<int>(in.size()));
    // EVP_DecodeBlock counts padding as output, so 88 characters yield 66 bytes for a 64-byte
    // input. The text size leaves room for that.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), text.data(), tn);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Same sizes as the vzkit runs below, so results pair up by argument.
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OpenSslBase64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OpenSslBase64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
#endif

// Each Arg is an input size in bytes, read back through state.range(0).
BENCHMARK(BM_ZkEncrypt2)->Arg(64)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_ZkDecrypt2)->Arg(64)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_ZkEncryptPlainChain)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_TeaCbcBaseline)->Arg(64)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

// Expands to main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
