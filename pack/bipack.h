// The field packer with which the library's binary protocols are built and read.
//
// A CBIPack is one-way: it either writes fields into an output block that it owns (pack mode)
// or reads fields from an input buffer (unpack mode). The first writer claims pack mode, the
// first reader or SetBufferIn claims unpack mode; the other family then fails until Reset().
//
// Byte order: `bNetOrder` true means big-endian on the wire; false means host order, which is
// written as little-endian on every platform so the wire stays the same everywhere.
// `bMove` false peeks (the read position stays).
//
// Failure: a failed single-field read leaves the read position unchanged, a failed write
// leaves the output unchanged. A multi-field item (length prefix + bytes, tag-length-value)
// keeps what its earlier fields consumed when a later field fails. Every read is bounded by
// the bytes actually present; a length taken from the input is checked against the remaining
// bytes before anything is allocated for it. A value too long for its 1- or 2-byte length
// prefix is refused (nothing written) instead of being written with a truncated length.
//
// Thread rule: no internal locking; one thread at a time.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"
#include "pack/bi_buf.h"
#include "pack/bi_strhelp.h"

namespace vz {
struct strutf16;

// Width of the length prefix in a tag-length-value item; any other value (0 included) means
// the item has a tag only.
enum BIPackDataType {
    BIPackLenNone = 0,
    BIPackLenByte = 1,
    BIPackLenWord = 2,
    BIPackLenDWord = 3,
};
}  // namespace vz

class VZ_API CBIPack {
public:
    enum RunMode {
        RunModeNone = 0,
        RunModePack = 1,
        RunModeUnpack = 2,
    };

    CBIPack();
    // Deep copy: the copy owns its output and an owned input; a borrowed input stays borrowed.
    CBIPack(const CBIPack& other);
    CBIPack& operator=(const CBIPack& other);
    virtual ~CBIPack();

    RunMode GetRunMode() const { return runMode; }
    // Growth step of the output block; 0 is taken as 1.
    void SetGrowLen(unsigned n);

    // ---- buffers ----
    // Claims unpack mode (does nothing in pack mode). bBorrow: read the caller's memory in
    // place (the caller keeps it alive and unchanged); else a private copy is taken.
    void SetBufferIn(const unsigned char* p, unsigned n, unsigned char bBorrow);
    void SetBufferIn(CBIBuffer& buf, unsigned char bBorrow);
    // Hands the output block away (ownership passes); false if nothing was written.
    unsigned char GetBufferOut(CBIBuffer& out);
    // The tag must be empty on entry.
    unsigned char GetBufferOut(tag_bi_buf& out);
    // Pack mode with output only: copies outLen bytes to dst (caller provides room).
    unsigned char CopyBufferOut(unsigned char* dst, unsigned& len) const;
    unsigned char CopyBufferOut(CBIBuffer& out) const;
    // Unpack mode with input only: copies the whole input.
    unsigned char CopyDecodeBufferOut(unsigned char* dst, unsigned& len) const;
    unsigned GetBufferOutLen() const { return outLen; }
    unsigned GetBufferOutCapacity() const { return outCapacity; }
    // Unpack mode: bytes not yet read; otherwise 0.
    int GetBufferByteLeft() const;
    void Reset();

    // ---- writers ----
    unsigned char Adduint8(unsigned char v);
    unsigned char Adduint16(unsigned short v, unsigned char bNetOrder);
    unsigned char Adduint32(unsigned v, unsigned char bNetOrder);
    unsigned char Adduint64(unsigned long long v, unsigned char bNetOrder);
    unsigned char AddBuf(const unsigned char* p, unsigned n);
    unsigned char AddBuf(CBIBuffer& buf);
    unsigned char AddPack(CBIPack& other);
    unsigned char AddBufLenByte(CBIBuffer& buf);
    unsigned char AddBufLenWord(CBIBuffer& buf, unsigned char bNetOrder);
    unsigned char AddBufLenDWord(CBIBuffer& buf, unsigned char bNetOrder);
    unsigned char AddStr(const char* s);
    unsigned char AddStrEndChar(const char* s, unsigned char end);
    unsigned char AddStrLenByte(const char* s);
    unsigned char AddStrLenWord(const char* s, unsigned char bNetOrder);
    unsigned char AddStrLenDWord(const char* s, unsigned char bNetOrder);
    // 2-byte length = 2 * s.len, then the UTF-16 units little-endian, no terminator.
    unsigned char AddStrLenWord(tag_bi_stru16& s, unsigned char bNetOrder);
    // Overwrites 2 bytes inside what was written; no mode check, no growth.
    unsigned char Setuint16(unsigned short v, unsigned offset, unsigned char bNetOrder);
    // Tag (16/32-bit tags big-endian), then length (big-endian) and value per t.
    unsigned char AddTLV(unsigned char tag, CBIBuffer& value, vz::BIPackDataType t);
    unsigned char AddTLV(unsigned short tag, CBIBuffer& value, vz::BIPackDataType t);
    unsigned char AddTLV(unsigned tag, CBIBuffer& value, vz::BIPackDataType t);

    // ---- readers ----
    unsigned char Getuint8(unsigned char& v, unsigned char bMove = 1);
    unsigned char Getuint16(unsigned short& v, unsigned char bNetOrder, unsigned char bMove = 1);
    unsigned char Getuint32(unsigned& v, unsigned char bNetOrder, unsigned char bMove = 1);
    unsigned char Getuint64(unsigned long long& v, unsigned char bNetOrder,
                            unsigned char bMove = 1);
    unsigned char JumpByte();
    unsigned char JumpWord();
    unsigned char JumpDWord();
    unsigned char JumpBuf(int n);
    unsigned char GetBuf(unsigned char* dst, int n, unsigned char bMove = 1);
    // *out points into the input at the read position; borrowed input only.
    unsigned char GetBuf(unsigned char** out, int n, unsigned char bMove = 1);
    // Copies n bytes, no terminator added; borrowed input only; bUtf8 has no effect here.
    unsigned char GetString(char* dst, int n, unsigned char bUtf8, unsigned char bMove = 1);
    // n bytes converted to UTF-16 from UTF-8 (bUtf8) or GBK; borrowed input only.
    unsigned char GetString(vz::strutf16& dst, int n, unsigned char bUtf8, unsigned char bMove = 1);
    // 2-byte big-endian length L, then L bytes (terminated); L = 0 gives an empty dst.
    unsigned char GetStrWordLenHead(tag_bi_str& dst, unsigned char bMove = 1);
    unsigned char GetBufWordLenHead(tag_bi_buf& dst, unsigned char bMove = 1);
    // 2-byte big-endian length L, then L bytes of UTF-8 converted to UTF-16; borrowed only.
    // Not the inverse of AddStrLenWord(tag_bi_stru16 &), which writes UTF-16.
    unsigned char GetStrWordLenHead(tag_bi_stru16& dst, unsigned char bMove = 1);
    // -1 when nothing remains; else distance to the first byte c, or the bytes remaining.
    int CheckBufEndChar(unsigned char c) const;
    // bFlag: network order for 2/4-byte tags and lengths (always consumed) and the move flag
    // for the 1-byte tag, the 1-byte length and the value bytes. Callers pass true.
    unsigned char GetTLV(unsigned char& tag, CBIBuffer& value, vz::BIPackDataType t,
                         unsigned char bFlag);
    unsigned char GetTLV(unsigned short& tag, CBIBuffer& value, vz::BIPackDataType t,
                         unsigned char bFlag);
    unsigned char GetTLV(unsigned& tag, CBIBuffer& value, vz::BIPackDataType t,
                         unsigned char bFlag);
    // *value points into the input; borrowed input only.
    unsigned char GetTLV(unsigned char& tag, unsigned char** value, unsigned& len,
                         vz::BIPackDataType t, unsigned char bFlag);
    unsigned char GetTLV(unsigned short& tag, unsigned char** value, unsigned& len,
                         vz::BIPackDataType t, unsigned char bFlag);
    unsigned char GetTLV(unsigned& tag, unsigned char** value, unsigned& len, vz::BIPackDataType t,
                         unsigned char bFlag);

protected:
    bool CheckRunMode(RunMode m);
    // Room for k more bytes at outLen; false (nothing changed) when it cannot be had.
    bool EnsureOut(unsigned k);
    // Appends raw bytes after the mode has been claimed.
    bool PutRaw(const void* p, unsigned k);
    bool PutLenValue(const unsigned char* p, unsigned n, unsigned width, bool net);
    bool ReadRaw(void* dst, unsigned k, bool move);
    bool CanRead(int64_t n) const;
    // The tag-length-value reader behind every GetTLV/GetVBuf form; tagWidth 0 reads no tag.
    unsigned char GetTLVCore(unsigned tagWidth, uint32_t& tag, CBIBuffer* value, unsigned char** pv,
                             unsigned* plen, vz::BIPackDataType t, unsigned char bFlag);
    unsigned char AddTLVCore(unsigned tagWidth, uint32_t tag, CBIBuffer& value,
                             vz::BIPackDataType t);
    unsigned char GetWordLenHead(tag_bi_buf* buf, tag_bi_str* str, tag_bi_stru16* u16,
                                 unsigned char bMove);
    unsigned char AddVBuf(CBIBuffer& value, vz::BIPackDataType t);
    unsigned char GetVBuf(CBIBuffer& value, vz::BIPackDataType t, unsigned char bFlag);
    unsigned char GetVBuf(unsigned char** value, unsigned& len, vz::BIPackDataType t,
                          unsigned char bFlag);
    void FreeIn();

    uint32_t outLen;
    uint32_t outCapacity;
    unsigned char* outBuf;
    unsigned char* inBuf;
    uint32_t inPos;
    uint32_t inLen;
    uint32_t growLen;
    unsigned char inBorrowed;
    RunMode runMode;
};
