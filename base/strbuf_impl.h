// Storage shared by vz::strutf8, vz::strutf16 and vz::stream: one growth rule, one set of
// copy/append/resize paths, with every size computed in 64 bits and checked against the value
// limit before anything is touched (a refused change leaves the value as it was).
#pragma once

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/strutf8.h"

namespace vz::detail {

// Twice the highest set bit of r (r >= 1): the power of two strictly above r's top bit.
inline uint64_t str_round_capacity(uint64_t r) noexcept {
    return uint64_t(1) << (64 - __builtin_clzll(r));
}

// Logs a refused size change once per call site kind (the log is cheap without a hook).
void str_log_refused(const char* what, uint64_t elements) noexcept;

struct str_access {
    template <class V>
    using elem_t = std::remove_pointer_t<decltype(V::m_pData)>;

    template <class V>
    static constexpr uint64_t max_elems() {
        return sizeof(elem_t<V>) == 2 ? kStrMaxUnits : kStrMaxBytes;
    }

    template <class V>
    static void free_buffer(V& v) noexcept {
        std::free(v.m_pData);
        v.m_pData = nullptr;
        v.m_nCapacity = 0;
        v.m_nSize = 0;
    }

    // Reallocates to exactly cap + 1 elements (contents up to min(size, cap) kept). cap must
    // be within the limit's rounding (at most 2^31 elements).
    template <class V>
    static bool set_capacity(V& v, uint64_t cap) noexcept {
        using T = elem_t<V>;
        void* p = std::realloc(v.m_pData, static_cast<size_t>((cap + 1) * sizeof(T)));
        if (!p) {
            str_log_refused("realloc", cap + 1);
            return false;
        }
        v.m_pData = static_cast<T*>(p);
        v.m_nCapacity = static_cast<uint32_t>(cap);
        if (v.m_nSize > cap) v.m_nSize = static_cast<uint32_t>(cap);
        return true;
    }

    // Writes the size and the terminator.
    template <class V>
    static void set_size(V& v, uint64_t n) noexcept {
        v.m_nSize = static_cast<uint32_t>(n);
        if (v.m_pData) v.m_pData[n] = 0;
    }

    // assign/resize rule: shrink when n + 1 < capacity / 2, grow when n >= capacity.
    template <class V>
    static bool fit(V& v, uint64_t n) noexcept {
        if (n > max_elems<V>()) {
            str_log_refused("size", n);
            return false;
        }
        if (n + 1 < v.m_nCapacity / 2 || n >= v.m_nCapacity)
            return set_capacity(v, str_round_capacity(n + 1));
        return true;
    }

    // append rule: grow (never shrink) when the new size n is >= capacity.
    template <class V>
    static bool grow(V& v, uint64_t n) noexcept {
        if (n > max_elems<V>()) {
            str_log_refused("size", n);
            return false;
        }
        if (n != 0 && n >= v.m_nCapacity) return set_capacity(v, str_round_capacity(n + 1));
        return true;
    }

    template <class V>
    static bool points_into(const V& v, const void* p) noexcept {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto b = reinterpret_cast<uintptr_t>(v.m_pData);
        return v.m_pData && a >= b && a <= b + (uint64_t(v.m_nCapacity) + 1) * sizeof(*v.m_pData);
    }

    // Replaces the contents by n elements at p (which may lie inside v's own buffer).
    template <class V>
    static bool assign(V& v, const elem_t<V>* p, uint64_t n) noexcept {
        using T = elem_t<V>;
        if (!p || n == 0) {
            free_buffer(v);
            return true;
        }
        if (n > max_elems<V>()) {
            str_log_refused("size", n);
            return false;
        }
        if (points_into(v, p)) {
            // Move the source to the front first: reallocation keeps only the prefix.
            if (n > v.m_nCapacity) return false;
            std::memmove(v.m_pData, p, static_cast<size_t>(n * sizeof(T)));
            set_size(v, n);
            fit(v, n);  // only a shrink can happen here; a refused one keeps the buffer
        } else {
            if (!fit(v, n)) return false;
            std::memcpy(v.m_pData, p, static_cast<size_t>(n * sizeof(T)));
        }
        set_size(v, n);
        return true;
    }

    template <class V>
    static bool append(V& v, const elem_t<V>* p, uint64_t n) noexcept {
        using T = elem_t<V>;
        if (!p || n == 0) return true;
        uint64_t old = v.m_nSize;
        uint64_t offset = 0;
        bool inside = points_into(v, p);
        if (inside) offset = static_cast<uint64_t>(p - v.m_pData);
        if (!grow(v, old + n)) return false;
        if (inside) p = v.m_pData + offset;
        std::memmove(v.m_pData + old, p, static_cast<size_t>(n * sizeof(T)));
        set_size(v, old + n);
        return true;
    }

    // Sets the size; new elements are zero. resize(0) frees the buffer.
    template <class V>
    static bool resize(V& v, uint64_t n, bool zero_fill = true) noexcept {
        using T = elem_t<V>;
        if (n == 0) {
            free_buffer(v);
            return true;
        }
        uint64_t old = v.m_nSize;
        if (!fit(v, n)) return false;
        if (zero_fill && n > old)
            std::memset(v.m_pData + old, 0, static_cast<size_t>((n - old) * sizeof(T)));
        set_size(v, n);
        return true;
    }

    // Makes room for at least n elements before a conversion writes into the buffer, with
    // the assign rule: the contents are dropped (no copy on growth).
    template <class V>
    static bool prepare(V& v, uint64_t n) noexcept {
        if (n > max_elems<V>()) {
            str_log_refused("size", n);
            return false;
        }
        if (n >= v.m_nCapacity) {
            free_buffer(v);
            return set_capacity(v, str_round_capacity(n + 1));
        }
        return true;
    }

    // After prepare and a conversion that wrote n elements: the assign rule for n (a
    // shrink when the buffer is more than twice too big), size and terminator.
    template <class V>
    static void finish(V& v, uint64_t n) noexcept {
        if (n == 0) {
            free_buffer(v);
            return;
        }
        v.m_nSize = static_cast<uint32_t>(n);
        fit(v, n);  // only ever shrinks here; a refused shrink keeps the bigger buffer
        set_size(v, n);
    }

    template <class V>
    static void move_from(V& v, V& o) noexcept {
        v.m_pData = o.m_pData;
        v.m_nCapacity = o.m_nCapacity;
        v.m_nSize = o.m_nSize;
        o.m_pData = nullptr;
        o.m_nCapacity = 0;
        o.m_nSize = 0;
    }

    template <class V>
    static void swap_in(V& v, V& o) noexcept {
        std::free(v.m_pData);
        move_from(v, o);
    }

    // Replaces v[pos, pos + count) by n elements at src; false when the range is outside.
    template <class V>
    static bool replace(V& v, uint64_t pos, uint64_t count, const elem_t<V>* src,
                        uint64_t n) noexcept {
        using T = elem_t<V>;
        uint64_t size = v.m_nSize;
        if (pos > size || count > size - pos) return false;
        if (!src) n = 0;
        uint64_t newsize = size - count + n;
        if (newsize == size && n == count && n == 0) return true;
        // A source inside our own buffer is copied out first: the move below overwrites it.
        T* tmp = nullptr;
        if (n && points_into(v, src)) {
            tmp = static_cast<T*>(std::malloc(static_cast<size_t>(n * sizeof(T))));
            if (!tmp) return false;
            std::memcpy(tmp, src, static_cast<size_t>(n * sizeof(T)));
            src = tmp;
        }
        uint64_t tail = size - pos - count;
        if (newsize >= v.m_nCapacity) {
            if (!fit(v, newsize)) {
                std::free(tmp);
                return false;
            }
        }
        if (v.m_pData) {
            std::memmove(v.m_pData + pos + n, v.m_pData + pos + count,
                         static_cast<size_t>(tail * sizeof(T)));
            if (n) std::memcpy(v.m_pData + pos, src, static_cast<size_t>(n * sizeof(T)));
            set_size(v, newsize);
        }
        std::free(tmp);
        return true;
    }
};

}  // namespace vz::detail
