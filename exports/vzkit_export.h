// Export macro: the library is built with hidden visibility, so only what carries VZ_API is
// part of libvzkit.so's interface.
#pragma once

#define VZ_API __attribute__((visibility("default")))
#define VZ_LOCAL __attribute__((visibility("hidden")))
