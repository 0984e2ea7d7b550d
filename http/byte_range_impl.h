// Byte ranges of a file answer: the Range request header read whole ("bytes=A-B", "A-",
// "-N", several ranges) against the file's size. (If-Range is decided with the file's
// validators, http/detail/conditional.h.)
//
// A Range value the server cannot use as asked is ignored and the whole file is sent (200):
// another unit, bad syntax, an end before its start ("bytes=2-1"), or several ranges (the
// server answers one range or the whole file, never one part of several). A well-formed
// range that lies wholly past the end is unsatisfiable (416). An empty file is always sent
// whole.
//
// Thread rule: stateless functions, any thread.
#pragma once

#include <cstdint>

#include "base/strutf8.h"

namespace vz::detail {

enum ByteRangeResult {
    kRangeWhole = 0,      // no usable Range: send the whole file, 200
    kRangePartial,        // one satisfiable range in first..last: 206
    kRangeUnsatisfiable,  // 416 with "Content-Range: bytes */SIZE"
};

// Reads a Range header value against a file of size bytes. For kRangePartial, first and
// last are the inclusive byte positions (last clamped to size - 1).
ByteRangeResult ParseByteRange(const vz::strutf8& value, uint64_t size, uint64_t& first,
                               uint64_t& last);

}  // namespace vz::detail
