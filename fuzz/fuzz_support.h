// Shared helpers of the fuzz targets: a property check that aborts (so libFuzzer and the
// replay runner both report it as a finding), and a small reader that splits one fuzz input
// into the choices and payloads a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace fuzz {

// Reads the input from the front; past the end every read gives zeros / empty results, so a
// target never has to check sizes before asking.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

    size_t left() const { return m_left; }
    bool empty() const { return m_left == 0; }

    uint8_t byte() {
        if (m_left == 0) return 0;
        --m_left;
        return *m_p++;
    }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    uint64_t u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }

    // Up to n bytes (fewer at the end).
    std::string take(size_t n) {
        if (n > m_left) n = m_left;
        if (n == 0) return std::string();
        std::string s(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        m_left -= n;
        return s;
    }
    // Exactly n bytes, zero-filled past the end.
    void fill(void* dst, size_t n) {
        std::string s = take(n);
        std::memset(dst, 0, n);
        std::memcpy(dst, s.data(), s.size());
    }
    std::string rest() { return take(m_left); }

private:
    const uint8_t* m_p;
    size_t m_left;
};

}  // namespace fuzz
