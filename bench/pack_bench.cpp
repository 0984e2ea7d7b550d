// Throughput of the field packer and of bundle serialization (bytes/s of the wire form).
//   PackWrite/PackRead: a typical request message (length, command, sequence, user number,
//     a word-length text, three TLVs, a 256-byte body) written and read back field by field.
//   BundleSerialize/BundleParse/BundleRoundTrip: a 6-field record (two numbers, a flag, a
//     short text, 64 bytes, a nested array of four numbers).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack/bi_bundler.h"
#include "pack/bipack.h"

namespace {

// Inputs shared by the two packer benchmarks, built once per benchmark outside the timed loop so
// that filling them is not measured.
struct Message {
    CBIBuffer tlvShort, tlvMid, body;
    Message() {
        std::vector<unsigned char> b(256);
        // The cast keeps the low 8 bits: i = 37 gives 259, stored as 3. As 7 is odd, the 256 bytes
        // are all different.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7);
        tlvShort.CopyFrom(b.data(), 8);
        tlvMid.CopyFrom(b.data(), 40);
        body.CopyFrom(b.data(), 256);
    }
};

// The && chain stops at the first field that fails. The order and the length widths here are the
// wire layout, so a change must be mirrored in read_message.
bool write_message(CBIPack& p, Message& m, unsigned seq) {
    // The leading 0 only reserves the length slot, as the total is not known until the body has
    // been added.
    bool ok = p.Adduint16(0, 1) && p.Adduint16(0x0321, 1) && p.Adduint32(seq, 1) &&
              p.Adduint64(1234567890123ull, 1) && p.AddStrLenWord("client/1.0 linux", 1) &&
              p.AddTLV((unsigned short)1, m.tlvShort, vz::BIPackLenWord) &&
              p.AddTLV((unsigned short)2, m.tlvMid, vz::BIPackLenWord) &&
              p.AddTLV((unsigned char)3, m.tlvShort, vz::BIPackLenByte) &&
              p.AddBufLenDWord(m.body, 1);
    // Overwrites the slot at the front with the full output length, which counts the slot's own
    // two bytes.
    return ok && p.Setuint16(static_cast<unsigned short>(p.GetBufferOutLen()), 0, 1);
}

// Takes the fields in the order write_message added them. The type of the tag variable has to
// match too: t16 for the first two TLVs, t8 for the third.
bool read_message(CBIPack& p, CBIBuffer& scratch) {
    unsigned short len = 0, cmd = 0, t16 = 0;
    unsigned seq = 0, bodyLen = 0;
    unsigned long long uin = 0;
    unsigned char t8 = 0, *body = nullptr;
    tag_bi_str agent;
    // The body's length and bytes are fetched in two steps, because GetBuf needs bodyLen from the
    // read just before it.
    bool ok = p.Getuint16(len, 1) && p.Getuint16(cmd, 1) && p.Getuint32(seq, 1) &&
              p.Getuint64(uin, 1) && p.GetStrWordLenHead(agent) &&
              p.GetTLV(t16, scratch, vz::BIPackLenWord, 1) &&
              p.GetTLV(t16, scratch, vz::BIPackLenWord, 1) &&
              p.GetTLV(t8, scratch, vz::BIPackLenByte, 1) && p.Getuint32(bodyLen, 1) &&
              p.GetBuf(&body, static_cast<int>(bodyLen));
    benchmark::DoNotOptimize(body);
    return ok;
}

void PackWrite(benchmark::State& state) {
    Message m;
    size_t bytes = 0;
    unsigned seq = 0;
    for (auto _ : state) {
        // A new packer per iteration puts each message at offset 0, where the length is patched
        // in; its set-up and teardown are therefore timed as well.
        CBIPack p;
        if (!write_message(p, m, ++seq)) state.SkipWithError("write failed");
        bytes += p.GetBufferOutLen();
        benchmark::DoNotOptimize(p.GetBufferOutLen());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(PackWrite);

void PackRead(benchmark::State& state) {
    Message m;
    CBIPack w;
    write_message(w, m, 1);
    tag_bi_buf wire;
    w.GetBufferOut(wire);
    CBIBuffer scratch;
    for (auto _ : state) {
        CBIPack p;
        p.SetBufferIn(wire.data, wire.len, 1);
        if (!read_message(p, scratch)) state.SkipWithError("read failed");
    }
    // Each pass reads the same wire bytes, so the total is a product; widening first keeps it in
    // 64 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.len);
}
BENCHMARK(PackRead);

// Returns a bundle that the caller must Release.
bi_bundler* make_record() {
    bi_bundler* b = nullptr;
    bi_array* a = nullptr;
    bi_create_bundler(&b);
    bi_create_array(&a);
    for (int i = 0; i < 4; ++i) a->insert_int(i, i * 1000);
    unsigned char blob[64];
    for (int i = 0; i < 64; ++i) blob[i] = static_cast<unsigned char>(i);
    b->put_int("id", 42);
    b->put_uint64("ts", 1700000000123ull);
    b->put_bool("online", true);
    b->put_str("name", "alice@example");
    b->put_bytes("avatar", blob, sizeof blob);
    b->put_array("groups", a);
    // Drops only the local reference; the callers serialize "groups" later, which relies on the
    // bundle holding its own.
    a->Release();
    return b;
}

void BundleSerialize(benchmark::State& state) {
    bi_bundler* b = make_record();
    size_t bytes = 0;
    for (auto _ : state) {
        unsigned char* out = nullptr;
        unsigned len = 0;
        if (!b->serialize(&out, &len)) state.SkipWithError("serialize failed");
        bytes += len;
        // serialize hands over a malloc'd buffer on each call, so allocating and freeing it are
        // part of the measured time.
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    b->Release();
}
BENCHMARK(BundleSerialize);

void BundleParse(benchmark::State& state) {
    bi_bundler* b = make_record();
    unsigned char* wire = nullptr;
    unsigned len = 0;
    b->serialize(&wire, &len);
    // The wire form stands on its own, so the source bundle can go before parsing starts.
    b->Release();
    for (auto _ : state) {
        bi_bundler* r = nullptr;
        bi_create_bundler(&r);
        if (!r->deserialize(wire, len)) state.SkipWithError("parse failed");
        r->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    std::free(wire);
}
BENCHMARK(BundleParse);

void BundleRoundTrip(benchmark::State& state) {
    bi_bundler* b = make_record();
    size_t bytes = 0;
    for (auto _ : state) {
        unsigned char* wire = nullptr;
        unsigned len = 0;
        b->serialize(&wire, &len);
        bi_bundler* r = nullptr;
        bi_create_bundler(&r);
        int32_t id = 0;
        // get_int runs only if parsing succeeded.
        if (!r->deserialize(wire, len) || !r->get_int("id", &id)) {
            state.SkipWithError("round trip failed");
        }
        r->Release();
        // Freed after r is released, so r never outlives the bytes it was parsed from.
        std::free(wire);
        bytes += len;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    b->Release();
}
BENCHMARK(BundleRoundTrip);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
