// Bundles (small keyed records of typed values) and arrays (indexed lists of typed values).
// Both are reference-counted interface objects, can nest, and serialize to a compact
// little-endian byte form:
//
//   bundle: magic 0x48420001 · count · { key[8] · type · len · value[len] } ...
//   array:  magic 0x48410001 · count · { type · len · value[len] } ...
//
// All numbers are unsigned 32-bit little-endian. Text and bytes are written without a
// terminator; a nested bundle or array (codes 13, 14) is its complete serialized form.
// Object references (code 1) are live pointers and never serialized; the count in front
// counts only the items that are written.
//
// Value type codes (the same in memory and on the wire):
//   1 object reference      2 int8 (char)     3 uint8       4 bool (one byte)
//   5 int16                 6 uint16          7 int32       8 uint32
//   9 int64                 10 uint64         11 8-bit text 12 bytes
//   13 nested bundle        14 nested array
// Codes 1, 13 and 14 hold one reference and report the size of a pointer as their length.
//
// Reading hostile input: every length is bounded by the bytes present, a count that the
// remaining bytes cannot hold fails before anything is allocated, a nested value is parsed
// only within its declared length, and nesting deeper than bi_max_nesting fails.
//
// A container must not contain itself, directly or through others: such a cycle is never
// freed, and serializing it fails at the nesting bound (direct self-insertion is refused).
//
// Thread rule: a bundle or array is not locked; one writer at a time. Reference counting
// itself is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcount.h"
#include "exports/vzkit_export.h"
#include "pack/bi_buf.h"

enum bi_value_type : uint32_t {
    bi_type_object = 1,
    bi_type_int8 = 2,
    bi_type_uint8 = 3,
    bi_type_bool = 4,
    bi_type_int16 = 5,
    bi_type_uint16 = 6,
    bi_type_int32 = 7,
    bi_type_uint32 = 8,
    bi_type_int64 = 9,
    bi_type_uint64 = 10,
    bi_type_str = 11,
    bi_type_bytes = 12,
    bi_type_bundler = 13,
    bi_type_array = 14,
};

inline constexpr uint32_t bi_bundler_magic = 0x48420001u;
inline constexpr uint32_t bi_array_magic = 0x48410001u;
// Deepest nesting accepted when reading a serialized form (the outer container is level 1).
inline constexpr int bi_max_nesting = 64;
// Longest bundle key in bytes.
inline constexpr unsigned bi_max_key = 8;

class bi_serialize;
class bi_bundler;
class bi_array;

class VZ_API bi_object : public CRefCountSafe {
public:
    ~bi_object() override;
    // Answers for the names of the object's own classes ("bi_object" among them): *out
    // receives this object with one more reference. The base answers only "bi_object".
    virtual bool querytype(const char* name, bi_object** out);
};

// Byte sink and source of the serializers. The memory implementation with a null buffer only
// advances its position, so a first pass measures and a second pass writes.
class VZ_API bi_serialize : public bi_object {
public:
    // Writes n bytes (only advances in measuring mode); false when they do not fit.
    virtual bool write(const void* p, unsigned n) = 0;
    // Reads n bytes; fails, position unchanged, when fewer than n remain before the limit.
    virtual bool read(void* p, unsigned n) = 0;
    virtual unsigned getpos() const = 0;
    // Moves within [0, end of data]; false beyond it.
    virtual bool setpos(unsigned pos) = 0;
    // Bytes readable from the position up to the current limit.
    virtual unsigned getleft() const = 0;
    // Restricts reading to [pos, end); returns the previous limit. end beyond the data fails
    // and returns the current limit unchanged (check with getleft()).
    virtual bool setlimit(unsigned end, unsigned* previous) = 0;
};

class VZ_API bi_bundler_read : public bi_object {
public:
    virtual int count() const = 0;
    // Enumerates in insertion order: key (9 bytes, zero-terminated), type code, length.
    virtual bool get_item(int index, char key[9], unsigned* type, unsigned* len) const = 0;

    // The returned object has gained one reference (an object reference may be null).
    virtual bool get_obj(const char* name, bi_object** out) const = 0;
    virtual bool get_char(const char* name, char* out) const = 0;
    virtual bool get_uchar(const char* name, unsigned char* out) const = 0;
    virtual bool get_bool(const char* name, bool* out) const = 0;
    virtual bool get_short(const char* name, int16_t* out) const = 0;
    virtual bool get_ushort(const char* name, uint16_t* out) const = 0;
    virtual bool get_int(const char* name, int32_t* out) const = 0;
    virtual bool get_uint(const char* name, uint32_t* out) const = 0;
    virtual bool get_int64(const char* name, int64_t* out) const = 0;
    virtual bool get_uint64(const char* name, uint64_t* out) const = 0;
    // Pointer to the stored bytes (text: zero-terminated) and their length, valid while the
    // item is unchanged.
    virtual bool get_str(const char* name, const char** out, unsigned* len) const = 0;
    virtual bool get_bytes(const char* name, const unsigned char** out, unsigned* len) const = 0;
    virtual bool get_bundler(const char* name, bi_bundler** out) const = 0;
    virtual bool get_array(const char* name, bi_array** out) const = 0;

    // Writes the serialized form at the serializer's position.
    virtual bool serialize_to(bi_serialize* s) const = 0;
    // Measures, allocates exactly that many bytes (malloc), writes; the caller frees *out.
    virtual bool serialize(unsigned char** out, unsigned* len) const = 0;
};

class VZ_API bi_bundler : public bi_bundler_read {
public:
    // A put refuses a null name or one longer than 8 bytes; an existing key must hold the
    // same type code and is replaced (releasing what it held); else the item is appended.
    virtual bool put_obj(const char* name, bi_object* v) = 0;
    virtual bool put_char(const char* name, char v) = 0;
    virtual bool put_uchar(const char* name, unsigned char v) = 0;
    virtual bool put_bool(const char* name, bool v) = 0;
    virtual bool put_short(const char* name, int16_t v) = 0;
    virtual bool put_ushort(const char* name, uint16_t v) = 0;
    virtual bool put_int(const char* name, int32_t v) = 0;
    virtual bool put_uint(const char* name, uint32_t v) = 0;
    virtual bool put_int64(const char* name, int64_t v) = 0;
    virtual bool put_uint64(const char* name, uint64_t v) = 0;
    // n = 0xFFFFFFFF: up to the terminating zero.
    virtual bool put_str(const char* name, const char* v, unsigned n = 0xFFFFFFFFu) = 0;
    virtual bool put_bytes(const char* name, const unsigned char* v, unsigned n) = 0;
    virtual bool put_buf(const char* name, const tag_bi_buf& v) = 0;
    // A null nested container is refused.
    virtual bool put_bundler(const char* name, bi_bundler* v) = 0;
    virtual bool put_array(const char* name, bi_array* v) = 0;

    // Drop the item when it exists with that type code.
    virtual bool remove_obj(const char* name) = 0;
    virtual bool remove_char(const char* name) = 0;
    virtual bool remove_uchar(const char* name) = 0;
    virtual bool remove_bool(const char* name) = 0;
    virtual bool remove_short(const char* name) = 0;
    virtual bool remove_ushort(const char* name) = 0;
    virtual bool remove_int(const char* name) = 0;
    virtual bool remove_uint(const char* name) = 0;
    virtual bool remove_int64(const char* name) = 0;
    virtual bool remove_uint64(const char* name) = 0;
    virtual bool remove_str(const char* name) = 0;
    virtual bool remove_bytes(const char* name) = 0;
    virtual bool remove_bundler(const char* name) = 0;
    virtual bool remove_array(const char* name) = 0;
    virtual void clear() = 0;

    // Replaces the content with the serialized form read at the serializer's position; a
    // failure leaves the bundle (and the position) as it was.
    virtual bool deserialize_from(bi_serialize* s) = 0;
    virtual bool deserialize(const unsigned char* p, unsigned len) = 0;
};

class VZ_API bi_array_read : public bi_object {
public:
    virtual int count() const = 0;
    virtual bool get_item(int index, unsigned* type, unsigned* len) const = 0;

    virtual bool get_obj(int index, bi_object** out) const = 0;
    virtual bool get_char(int index, char* out) const = 0;
    virtual bool get_uchar(int index, unsigned char* out) const = 0;
    virtual bool get_bool(int index, bool* out) const = 0;
    virtual bool get_short(int index, int16_t* out) const = 0;
    virtual bool get_ushort(int index, uint16_t* out) const = 0;
    virtual bool get_int(int index, int32_t* out) const = 0;
    virtual bool get_uint(int index, uint32_t* out) const = 0;
    virtual bool get_int64(int index, int64_t* out) const = 0;
    virtual bool get_uint64(int index, uint64_t* out) const = 0;
    virtual bool get_str(int index, const char** out, unsigned* len) const = 0;
    virtual bool get_bytes(int index, const unsigned char** out, unsigned* len) const = 0;
    virtual bool get_bundler(int index, bi_bundler** out) const = 0;
    virtual bool get_array(int index, bi_array** out) const = 0;

    virtual bool serialize_to(bi_serialize* s) const = 0;
    virtual bool serialize(unsigned char** out, unsigned* len) const = 0;
};

class VZ_API bi_array : public bi_array_read {
public:
    // Insert before index (0..count; count appends); later items move up by one.
    virtual bool insert_obj(int index, bi_object* v) = 0;
    virtual bool insert_char(int index, char v) = 0;
    virtual bool insert_uchar(int index, unsigned char v) = 0;
    virtual bool insert_bool(int index, bool v) = 0;
    virtual bool insert_short(int index, int16_t v) = 0;
    virtual bool insert_ushort(int index, uint16_t v) = 0;
    virtual bool insert_int(int index, int32_t v) = 0;
    virtual bool insert_uint(int index, uint32_t v) = 0;
    virtual bool insert_int64(int index, int64_t v) = 0;
    virtual bool insert_uint64(int index, uint64_t v) = 0;
    virtual bool insert_str(int index, const char* v, unsigned n = 0xFFFFFFFFu) = 0;
    virtual bool insert_bytes(int index, const unsigned char* v, unsigned n) = 0;
    virtual bool insert_buf(int index, tag_bi_buf& v) = 0;
    virtual bool insert_bundler(int index, bi_bundler* v) = 0;
    virtual bool insert_array(int index, bi_array* v) = 0;

    // Replace the item at index (0..count-1), which must hold the same type code.
    virtual bool set_obj(int index, bi_object* v) = 0;
    virtual bool set_char(int index, char v) = 0;
    virtual bool set_uchar(int index, unsigned char v) = 0;
    virtual bool set_bool(int index, bool v) = 0;
    virtual bool set_short(int index, int16_t v) = 0;
    virtual bool set_ushort(int index, uint16_t v) = 0;
    virtual bool set_int(int index, int32_t v) = 0;
    virtual bool set_uint(int index, uint32_t v) = 0;
    virtual bool set_int64(int index, int64_t v) = 0;
    virtual bool set_uint64(int index, uint64_t v) = 0;
    virtual bool set_str(int index, const char* v, unsigned n = 0xFFFFFFFFu) = 0;
    virtual bool set_bytes(int index, const unsigned char* v, unsigned n) = 0;
    virtual bool set_bundler(int index, bi_bundler* v) = 0;
    virtual bool set_array(int index, bi_array* v) = 0;

    // Remove the item at index when it holds that type code; later items move down by one.
    virtual bool remove_obj(int index) = 0;
    virtual bool remove_char(int index) = 0;
    virtual bool remove_uchar(int index) = 0;
    virtual bool remove_bool(int index) = 0;
    virtual bool remove_short(int index) = 0;
    virtual bool remove_ushort(int index) = 0;
    virtual bool remove_int(int index) = 0;
    virtual bool remove_uint(int index) = 0;
    virtual bool remove_int64(int index) = 0;
    virtual bool remove_uint64(int index) = 0;
    virtual bool remove_str(int index) = 0;
    virtual bool remove_bytes(int index) = 0;
    virtual bool remove_bundler(int index) = 0;
    virtual bool remove_array(int index) = 0;
    virtual void clear() = 0;

    virtual bool deserialize_from(bi_serialize* s) = 0;
    virtual bool deserialize(const unsigned char* p, unsigned len) = 0;
};

// A separately counted holder of an optional read-write lock pointer. AddRef_w counts a
// reference taken for writing; Release frees the holder when the last reference goes and
// returns the count left.
class VZ_API tag_st_obj {
public:
    tag_st_obj();
    virtual ~tag_st_obj();
    tag_st_obj(const tag_st_obj&) = delete;
    tag_st_obj& operator=(const tag_st_obj&) = delete;

    int AddRef();
    int AddRef_w();
    int Release();
    void setrwlock(void* lock);
    void* getrwlock() const;
    int writers() const;

private:
    std::atomic<int> m_nRef;
    std::atomic<int> m_nWriters;
    std::atomic<void*> m_pLock;
};

// New objects with one reference; false for a null out pointer.
VZ_API bool bi_create_bundler(bi_bundler** out);
VZ_API bool bi_create_array(bi_array** out);
// A memory serializer. With buf null it measures (write only advances, capacity ignored);
// otherwise writes stay within capacity. For reading, pass the bytes and their length.
VZ_API bool bi_create_serialize(unsigned char* buf, unsigned capacity, bi_serialize** out);
VZ_API bool bi_create_serialize_reader(const unsigned char* buf, unsigned len, bi_serialize** out);
