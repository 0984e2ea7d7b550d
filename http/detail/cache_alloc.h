// The allocation behind the readers' and writers' file caches. Both try a list of sizes,
// largest first, and fall back to smaller ones when the heap refuses; a test replaces this
// function to exercise the fallback.
#pragma once

#include <cstddef>

namespace vz::detail {

using CacheAllocFn = void* (*)(size_t size);
// malloc by default; the block is released with free.
extern CacheAllocFn http_cache_alloc;

}  // namespace vz::detail
