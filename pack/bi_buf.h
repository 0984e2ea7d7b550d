// Plain owned byte and text values that cross the library's interface, and a growable byte
// buffer whose capacity grows in steps of a caller-chosen allocation base.
//
// All memory of these types comes from malloc/free: a caller that receives a raw block from
// them (bi_get_buf(unsigned char **, ...), CBIBuffer::Detach) releases it with free().
//
// Invariant of the tag_* values: `data` is null exactly when the value is empty. Text values
// keep one terminating zero element beyond `len`.
//
// Thread rule: plain values; no internal locking.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

class CBIBuffer;

// Owned bytes. A value made from a pointer and a length keeps two spare zero bytes beyond
// `len` (not part of the value), so the bytes can be read as text without copying.
struct VZ_API tag_bi_buf {
    uint32_t len;
    unsigned char* data;

    tag_bi_buf();
    tag_bi_buf(const unsigned char* p, int n);
    tag_bi_buf(const tag_bi_buf& other);
    tag_bi_buf(tag_bi_buf&& other) noexcept;
    virtual ~tag_bi_buf();

    tag_bi_buf& operator=(const tag_bi_buf& other);
    tag_bi_buf& operator=(tag_bi_buf&& other) noexcept;
    bool operator==(const tag_bi_buf& other) const;

    // Frees own data; a null p or n < 1 leaves the value empty, else copies n bytes.
    void assign(const unsigned char* p, int n);
    // Frees data, len = 0.
    void empty();
};

struct tag_bi_stru16;

// Owned 8-bit text: `len` bytes followed by one zero byte (terminator not counted).
struct VZ_API tag_bi_str {
    uint32_t len;
    char* data;

    tag_bi_str();
    tag_bi_str(const char* s);
    // UTF-16 to UTF-8; an empty source or a failed conversion gives an empty value.
    explicit tag_bi_str(const tag_bi_stru16& s);
    tag_bi_str(const tag_bi_str& other);
    tag_bi_str(tag_bi_str&& other) noexcept;
    virtual ~tag_bi_str();

    tag_bi_str& operator=(const tag_bi_str& other);
    tag_bi_str& operator=(tag_bi_str&& other) noexcept;
    tag_bi_str& operator=(const char* s);
    tag_bi_str& operator=(const tag_bi_stru16& s);
    bool operator==(const tag_bi_str& other) const;

    // `data`; null when empty.
    const char* c_str() const { return data; }
    void empty();
};

// Owned UTF-16 text: `len` 16-bit units followed by one zero unit (terminator not counted).
struct VZ_API tag_bi_stru16 {
    uint32_t len;
    char16_t* data;

    tag_bi_stru16();
    // n = 0xFFFFFFFF: up to the terminating zero unit. Null p, n = 0 or empty text: empty.
    tag_bi_stru16(const char16_t* p, unsigned n = 0xFFFFFFFFu);
    // UTF-8 source; n = 0xFFFFFFFF: up to the terminating zero byte.
    tag_bi_stru16(const char* utf8, unsigned n = 0xFFFFFFFFu);
    tag_bi_stru16(const tag_bi_stru16& other);
    tag_bi_stru16(tag_bi_stru16&& other) noexcept;
    virtual ~tag_bi_stru16();

    tag_bi_stru16& operator=(const tag_bi_stru16& other);
    tag_bi_stru16& operator=(tag_bi_stru16&& other) noexcept;
    tag_bi_stru16& operator=(const char* utf8);
    bool operator==(const tag_bi_stru16& other) const;

    void empty();
};

// ---- free functions on the value types (results 1 = true, 0 = false) ----

// dst drops its data; an empty source leaves dst empty (true); else dst holds a copy.
VZ_API unsigned char bi_put_buf(tag_bi_buf& dst, CBIBuffer& src);
VZ_API unsigned char bi_put_buf(tag_bi_buf& dst, unsigned char* p, unsigned n);
// An empty src returns true and leaves dst unchanged; else dst is replaced by a copy.
VZ_API unsigned char bi_put_buf(tag_bi_buf& dst, tag_bi_buf& src);

// Null p or empty text: false, dst unchanged. n = 0xFFFFFFFF: up to the terminator.
VZ_API unsigned char bi_put_str(tag_bi_str& dst, const char* p, unsigned n);
VZ_API unsigned char bi_put_str(tag_bi_str& dst, tag_bi_str& src);
VZ_API unsigned char bi_put_str(tag_bi_stru16& dst, const char16_t* p, unsigned n);
// UTF-8 source; a conversion that yields nothing returns false.
VZ_API unsigned char bi_put_str(tag_bi_stru16& dst, const char* utf8, unsigned n);
VZ_API unsigned char bi_put_str(tag_bi_stru16& dst, tag_bi_stru16& src);

// Copies len bytes into dst (the caller provides room); null dst or empty src: false.
VZ_API unsigned char bi_get_buf(unsigned char* dst, tag_bi_buf& src);
// *out receives a new malloc'd copy that the caller frees with free().
VZ_API unsigned char bi_get_buf(unsigned char** out, tag_bi_buf& src);
VZ_API unsigned char bi_get_buf(CBIBuffer& dst, tag_bi_buf& src);

// dst frees its data and takes over src's pointer and length; src becomes empty. Always true.
VZ_API unsigned char bi_detach_buf(tag_bi_buf& dst, tag_bi_buf& src);
VZ_API unsigned char bi_detach_str(tag_bi_str& dst, tag_bi_str& src);
VZ_API unsigned char bi_detach_str(tag_bi_stru16& dst, tag_bi_stru16& src);

// Different lengths: first length minus second (lengths decide before contents); else -1, 0
// or 1 by unsigned byte-wise comparison (2 * len bytes for UTF-16).
VZ_API int bi_buf_cmp(const tag_bi_buf& a, const tag_bi_buf& b);
VZ_API int bi_str_cmp(const tag_bi_str& a, const tag_bi_str& b);
VZ_API int bi_str_cmp(const tag_bi_stru16& a, const tag_bi_stru16& b);

// Growable byte buffer. Capacity is a multiple of the allocation base in force when the block
// was last allocated; a shrink never reallocates. Sizes above 2^31 bytes are refused.
class VZ_API CBIBuffer {
public:
    CBIBuffer();
    CBIBuffer(const CBIBuffer& other);
    CBIBuffer(CBIBuffer&& other) noexcept;
    ~CBIBuffer();

    CBIBuffer& operator=(const CBIBuffer& other);
    CBIBuffer& operator=(CBIBuffer&& other) noexcept;
    CBIBuffer& operator=(const tag_bi_buf& tag);
    // A new tag holding a copy (empty when the buffer is empty).
    operator tag_bi_buf() const;

    bool CopyFromTXBuffer(CBIBuffer& other);
    // False if p is the buffer's own data; null p or n = 0 empties (true).
    bool CopyFrom(const unsigned char* p, unsigned n);
    // Takes ownership of a malloc'd block; false if p is the own data.
    bool Attach(unsigned char* p, unsigned n);
    // Returns data and forgets it; the caller frees it with free().
    unsigned char* Detach();
    // n = 0 empties and returns null; else size = n keeping the first min(old, n) bytes (new
    // bytes are zero). Returns data, or null when memory runs out (nothing changed then).
    unsigned char* Resize(unsigned n);
    // Null p or n = 0 returns null and changes nothing; else appends and returns data.
    unsigned char* Append(const unsigned char* p, unsigned n);
    // -1 for a null p; else -1/0/1, a proper prefix counting as smaller.
    int Compare(const unsigned char* p, unsigned n) const;
    bool SetAllocBase(unsigned n);
    bool GetAt(unsigned i, unsigned char* out) const;
    bool SetAt(unsigned i, unsigned char v);
    bool IsEmpty() const { return data == nullptr; }
    bool Empty();
    unsigned char* GetNativeBuf() const { return data; }
    unsigned GetSize() const { return size; }
    unsigned GetCapacity() const { return capacity; }
    unsigned GetAllocBase() const { return allocBase; }
    void Swap(CBIBuffer& other) noexcept;

protected:
    // Makes room for n bytes (n > capacity), keeping the first `keep` bytes.
    bool Grow(unsigned n, unsigned keep);

    unsigned char* data;
    uint32_t size;
    uint32_t allocBase;
    uint32_t capacity;
};
