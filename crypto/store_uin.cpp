// Text form of a user number (see store_uin.h).
#include "crypto/store_uin.h"

#include <cerrno>
#include <string>

#include "crypto/tea.h"

namespace {

// Enciphers a 32-bit number into 16 bytes with zk_symmetry_encrypt2 and spells those bytes as
// text, six bits at a time. Every six-bit value passes through put_symbol, which appends to one
// local string. The caller's stream is replaced only at the end, so a null key leaves it
// untouched.
constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*_";
constexpr unsigned kEscapeValue = 34;  // 'i'

// v must be below 64. The escaped values are caught before the table lookup, so the last two
// entries of kSymbols are never read.
void put_symbol(std::string& text, unsigned v) {
    switch (v) {
        case kEscapeValue:
            text += "ia";
            break;
        case 62:
            text += "ib";
            break;
        case 63:
            text += "ic";
            break;
        default:
            text += kSymbols[v];
            break;
    }
}

}  // namespace

int store_encrypt_uin_new(const char* key, uint32_t uin, vz::stream& out) {
    if (!key) {
        errno = EINVAL;
        return EINVAL;
    }
    const unsigned char plain[4] = {
        static_cast<unsigned char>(uin), static_cast<unsigned char>(uin >> 8),
        static_cast<unsigned char>(uin >> 16), static_cast<unsigned char>(uin >> 24)};
    // Exactly the needed size: 4 plaintext bytes, 10 fixed and 2 of padding. A longer plaintext
    // would need a larger array.
    unsigned char cipher[16];
    uint32_t cipherLen = 0;
    zk_symmetry_encrypt2(plain, sizeof(plain), reinterpret_cast<const unsigned char*>(key), cipher,
                         &cipherLen);

    std::string text;
    text.reserve(32);
    uint32_t i = 0;
    for (; i + 3 <= cipherLen; i += 3) {
        const uint32_t v =
            (uint32_t(cipher[i]) << 16) | (uint32_t(cipher[i + 1]) << 8) | cipher[i + 2];
        put_symbol(text, (v >> 18) & 63);
        put_symbol(text, (v >> 12) & 63);
        put_symbol(text, (v >> 6) & 63);
        put_symbol(text, v & 63);
    }
    const uint32_t rest = cipherLen - i;
    // With 16 cipher bytes the loop consumes 15 and leaves one. Its low two bits move to the top
    // of a second symbol: 0xFF gives values 63 and 48.
    if (rest == 1) {
        put_symbol(text, cipher[i] >> 2);
        put_symbol(text, (cipher[i] & 3) << 4);
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(cipher[i]) << 8) | cipher[i + 1];
        put_symbol(text, (v >> 10) & 63);
        put_symbol(text, (v >> 4) & 63);
        put_symbol(text, (v & 15) << 2);
    }
    out.assign(text.data(), static_cast<uint32_t>(text.size()));
    return 0;
}
