// Hand-built serialized bundle and array forms for the pack tests: magic, count, then raw
// items laid out byte by byte (little-endian), so tests can write valid and hostile input.
#pragma once

#include <cstdint>
#include <vector>

namespace packtest {

using Bytes = std::vector<unsigned char>;

// Appends v as four little-endian bytes.
void le32(Bytes& b, uint32_t v);
// magic, count, then the item bytes as given.
Bytes bundle_form(uint32_t magic, uint32_t count, const Bytes& items);
// One bundle item: 8-byte key, type, length (the value's size unless declared >= 0), value.
Bytes bundle_item(const char* key, uint32_t type, const Bytes& value, int64_t declared = -1);

}  // namespace packtest
