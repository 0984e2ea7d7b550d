/*
 * Builds serialized test input by appending to byte vectors, low byte first whatever the host's
 * byte order.
 */
#include "pack/wire_form_testutil.h"

#include <cstring>

namespace packtest {

void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes bundle_form(uint32_t magic, uint32_t count, const Bytes& items) {
    Bytes b;
    le32(b, magic);
    le32(b, count);
    b.insert(b.end(), items.begin(), items.end());
    return b;
}

Bytes bundle_item(const char* key, uint32_t type, const Bytes& value, int64_t declared) {
    Bytes b(8, 0);
    // The key may have at most 8 characters; a shorter one keeps zero padding and a full one has
    // no terminator.
    std::memcpy(b.data(), key, std::strlen(key));
    le32(b, type);
    le32(b, declared < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(declared));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

}  // namespace packtest
