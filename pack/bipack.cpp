// The field packer: writers into an owned output block, readers over an input buffer.
#include "pack/bipack.h"

#include <cstdlib>
#include <cstring>

#include "base/strconv.h"
#include "base/strutf8.h"

namespace {

// With both the position and a single write below 2^30, their sum stays below 2^31, so 32-bit
// offsets into the block cannot wrap.
constexpr uint32_t kMaxField = 0x40000000u;     // a single write and the write position
constexpr uint64_t kMaxOutput = 0x80000000ull;  // the output block

// Host order on the wire is little-endian on every platform; network order is big-endian.
void put_uint(unsigned char* d, uint64_t v, unsigned width, bool net) {
    // For 0x1234 and width 2, network order shifts by 8 then 0 and stores 12 34; otherwise the
    // shifts are 0 then 8 and it stores 34 12. Width 0 stores nothing, which AddVBuf relies on.
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = net ? 8 * (width - 1 - i) : 8 * i;
        d[i] = static_cast<unsigned char>(v >> shift);
    }
}

// Inverse of put_uint. It works byte by byte, so the source needs no alignment and the machine's
// own byte order does not matter.
uint64_t get_uint(const unsigned char* s, unsigned width, bool net) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = net ? 8 * (width - 1 - i) : 8 * i;
        v |= uint64_t(s[i]) << shift;
    }
    return v;
}

// A result of 0 means the field has no length prefix, and the TLV code then treats it as having no
// value either.
unsigned len_width(vz::BIPackDataType t) {
    switch (t) {
        case vz::BIPackLenByte:
            return 1;
        case vz::BIPackLenWord:
            return 2;
        case vz::BIPackLenDWord:
            return 4;
        default:
            return 0;
    }
}

// The largest value that a length prefix of this width can describe.
uint64_t width_limit(unsigned width) {
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Hands a tag GetTLVCore read to the caller's tag width; a failed read leaves the tag as it was.
template <class Tag>
unsigned char narrow_tag(unsigned char ok, uint32_t v, Tag& tag) {
    if (!ok) return 0;
    tag = static_cast<Tag>(v);
    return 1;
}

}  // namespace

// growLen must never be 0, because EnsureOut takes a remainder by it. The mode stays open until
// the first call that goes through CheckRunMode.
CBIPack::CBIPack()
    : outLen(0),
      outCapacity(0),
      outBuf(nullptr),
      inBuf(nullptr),
      inPos(0),
      inLen(0),
      growLen(512),
      inBorrowed(0),
      runMode(RunModeNone) {}

// The fields are set to empty first, because the assignment starts with Reset, which frees both
// buffers.
CBIPack::CBIPack(const CBIPack& other) : CBIPack() { *this = other; }

CBIPack& CBIPack::operator=(const CBIPack& other) {
    // Without this test Reset would destroy the source before it is copied.
    if (this == &other) return *this;
    Reset();
    growLen = other.growLen;
    runMode = other.runMode;
    if (other.outBuf && other.outCapacity) {
        // The whole capacity is copied, not just outLen bytes, so the copy can go on writing
        // without growing at once. A failed allocation leaves the output side empty.
        outBuf = static_cast<unsigned char*>(std::malloc(other.outCapacity));
        if (outBuf) {
            std::memcpy(outBuf, other.outBuf, other.outCapacity);
            outCapacity = other.outCapacity;
            outLen = other.outLen;
        }
    }
    if (other.inBuf && other.inLen) {
        // A borrowed input is shared, so the caller's memory must outlive both packs. An owned
        // input is duplicated, because each pack frees its own.
        if (other.inBorrowed) {
            inBuf = other.inBuf;
            inBorrowed = 1;
        } else {
            inBuf = static_cast<unsigned char*>(std::malloc(other.inLen));
            if (inBuf) std::memcpy(inBuf, other.inBuf, other.inLen);
        }
        if (inBuf) {
            inLen = other.inLen;
            inPos = other.inPos;
        }
    }
    return *this;
}

CBIPack::~CBIPack() {
    std::free(outBuf);
    FreeIn();
}

// The first call fixes the direction, even if that call then fails. A Getuint8 on a fresh pack
// returns 0 but sets RunModeUnpack, after which the writers are refused until Reset.
bool CBIPack::CheckRunMode(RunMode m) {
    if (runMode == RunModeNone) {
        runMode = m;
        return true;
    }
    return runMode == m;
}

// Zero becomes 1 to keep the remainder in EnsureOut defined.
void CBIPack::SetGrowLen(unsigned n) { growLen = n ? n : 1; }

void CBIPack::FreeIn() {
    // Borrowed memory belongs to the caller and is merely forgotten. runMode is not changed.
    if (!inBorrowed) std::free(inBuf);
    inBuf = nullptr;
    inBorrowed = 0;
    inPos = inLen = 0;
}

// ---- buffers ----

void CBIPack::SetBufferIn(const unsigned char* p, unsigned n, unsigned char bBorrow) {
    if (!CheckRunMode(RunModeUnpack)) return;
    // The old input goes first, so p must not point into the pack's own copy. A null p or n = 0
    // therefore just clears the input.
    FreeIn();
    if (!p || n == 0) return;
    if (bBorrow) {
        // The caller must keep this memory alive and unchanged while the pack reads it. The
        // readers that hand out pointers, and both GetString forms, work with borrowed input
        // alone.
        inBuf = const_cast<unsigned char*>(p);
        inBorrowed = 1;
    } else {
        inBuf = static_cast<unsigned char*>(std::malloc(n));
        // The caller gets no error here; the input is empty and later reads of one byte or more
        // fail.
        if (!inBuf) return;
        std::memcpy(inBuf, p, n);
    }
    inLen = n;
}

void CBIPack::SetBufferIn(CBIBuffer& buf, unsigned char bBorrow) {
    SetBufferIn(buf.GetNativeBuf(), buf.GetSize(), bBorrow);
}

unsigned char CBIPack::GetBufferOut(CBIBuffer& out) {
    if (!CheckRunMode(RunModePack) || !outBuf || outLen == 0) return 0;
    // Ownership moves to out, and the pack lets go of the block after Attach has succeeded. The
    // mode stays RunModePack, so further writes start a new block.
    if (!out.Attach(outBuf, outLen)) return 0;
    outBuf = nullptr;
    outLen = outCapacity = 0;
    return 1;
}

unsigned char CBIPack::GetBufferOut(tag_bi_buf& out) {
    if (!CheckRunMode(RunModePack) || !outBuf || outLen == 0) return 0;
    // The target must be empty, since overwriting its pointer would lose the block it holds.
    if (out.data || out.len) return 0;
    out.data = outBuf;
    out.len = outLen;
    outBuf = nullptr;
    outLen = outCapacity = 0;
    return 1;
}

unsigned char CBIPack::CopyBufferOut(unsigned char* dst, unsigned& len) const {
    // These const methods compare runMode directly, so unlike GetBufferOut they do not fix the
    // mode of a fresh pack. dst must have room for outLen bytes.
    if (runMode != RunModePack || !outBuf || outLen == 0 || !dst) {
        len = 0;
        return 0;
    }
    std::memcpy(dst, outBuf, outLen);
    len = outLen;
    return 1;
}

unsigned char CBIPack::CopyBufferOut(CBIBuffer& out) const {
    if (runMode != RunModePack) return 0;
    out.Empty();
    // In pack mode, having no output is a success with an empty buffer, whereas the pointer
    // overload returns 0.
    if (!outBuf || outLen == 0) return 1;
    return out.CopyFrom(outBuf, outLen) ? 1 : 0;
}

unsigned char CBIPack::CopyDecodeBufferOut(unsigned char* dst, unsigned& len) const {
    if (runMode != RunModeUnpack || !inBuf || inLen == 0 || !dst) {
        len = 0;
        return 0;
    }
    // Copies the whole input from its start, whatever has been read so far.
    std::memcpy(dst, inBuf, inLen);
    len = inLen;
    return 1;
}

int CBIPack::GetBufferByteLeft() const {
    if (runMode != RunModeUnpack) return 0;
    return static_cast<int>(inLen - inPos);
}

void CBIPack::Reset() {
    std::free(outBuf);
    outBuf = nullptr;
    outLen = outCapacity = 0;
    FreeIn();
    // A step chosen with SetGrowLen is lost here and must be set again.
    growLen = 512;
    runMode = RunModeNone;
}

// ---- output growth and raw writes ----

bool CBIPack::EnsureOut(unsigned k) {
    // Makes room for k more bytes without moving outLen. On failure the old block and its contents
    // stay intact; on success the block may have moved, so pointers into it must be taken
    // afterwards.
    if (k >= kMaxField || outLen >= kMaxField) return false;
    int64_t room = int64_t(outCapacity) - int64_t(outLen) - int64_t(k);
    if (room >= 0) return true;
    // Doubling while the shortfall is small, else the shortfall rounded up to a whole extra
    // growth step; in 64 bits so neither a large growLen nor a large block can wrap.
    uint64_t extra = uint64_t(outLen) + k - outCapacity;
    uint64_t cap = outCapacity;
    // With growLen 512, an empty pack asked for 10 bytes gets 0 + 10 + 512 - 10 = 512. At capacity
    // 512 and length 500, 20 more bytes are short by 8 and double it to 1024, while 1000 more are
    // short by 988 and give 512 + 988 + 512 - 476 = 1536.
    uint64_t next = cap >= extra ? cap * 2 : cap + extra + growLen - (extra % growLen);
    if (next > kMaxOutput) return false;
    // Zeroed memory matters because copying a pack reads the full capacity, including bytes not
    // written yet.
    auto* block = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(next), 1));
    if (!block) return false;
    if (outBuf) std::memcpy(block, outBuf, outCapacity);
    std::free(outBuf);
    outBuf = block;
    outCapacity = static_cast<uint32_t>(next);
    return true;
}

// p must not point into outBuf, because EnsureOut may free that block before the copy. AddPack
// makes a copy of itself for this reason.
bool CBIPack::PutRaw(const void* p, unsigned k) {
    if (k == 0) return true;
    if (!EnsureOut(k)) return false;
    std::memcpy(outBuf + outLen, p, k);
    outLen += k;
    return true;
}

bool CBIPack::PutLenValue(const unsigned char* p, unsigned n, unsigned width, bool net) {
    // A value longer than its prefix can describe would desynchronise every later field.
    if (n > width_limit(width)) return false;
    if (n && !p) return false;
    // Room for prefix and value is obtained in one step, so a failure writes neither. The value
    // "abc" with width 1 becomes 03 61 62 63 and moves outLen by 4; a value of 256 bytes was
    // refused above.
    if (uint64_t(width) + n >= kMaxField || !EnsureOut(width + n)) return false;
    put_uint(outBuf + outLen, n, width, net);
    if (n) std::memcpy(outBuf + outLen + width, p, n);
    outLen += width + n;
    return true;
}

// ---- writers ----

unsigned char CBIPack::Adduint8(unsigned char v) {
    if (!CheckRunMode(RunModePack)) return 0;
    return PutRaw(&v, 1) ? 1 : 0;
}

unsigned char CBIPack::Adduint16(unsigned short v, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    unsigned char b[2];
    put_uint(b, v, 2, bNetOrder);
    return PutRaw(b, 2) ? 1 : 0;
}

unsigned char CBIPack::Adduint32(unsigned v, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    unsigned char b[4];
    put_uint(b, v, 4, bNetOrder);
    return PutRaw(b, 4) ? 1 : 0;
}

unsigned char CBIPack::Adduint64(unsigned long long v, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    unsigned char b[8];
    put_uint(b, v, 8, bNetOrder);
    return PutRaw(b, 8) ? 1 : 0;
}

unsigned char CBIPack::AddBuf(const unsigned char* p, unsigned n) {
    if (!CheckRunMode(RunModePack)) return 0;
    if (n == 0) return 1;
    // Zero length has already succeeded, so a null pointer fails just when bytes were promised.
    if (!p) return 0;
    return PutRaw(p, n) ? 1 : 0;
}

unsigned char CBIPack::AddBuf(CBIBuffer& buf) { return AddBuf(buf.GetNativeBuf(), buf.GetSize()); }

unsigned char CBIPack::AddPack(CBIPack& other) {
    if (&other == this) {
        // Appending to itself: copy first, the block may move.
        CBIPack copy(other);
        return AddPack(copy);
    }
    // Appends the raw output with no tag or length and leaves other as it was. A pack without
    // output adds nothing and succeeds.
    return AddBuf(other.outBuf, other.outBuf ? other.outLen : 0);
}

unsigned char CBIPack::AddBufLenByte(CBIBuffer& buf) {
    if (!CheckRunMode(RunModePack)) return 0;
    return PutLenValue(buf.GetNativeBuf(), buf.GetSize(), 1, false) ? 1 : 0;
}

unsigned char CBIPack::AddBufLenWord(CBIBuffer& buf, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    return PutLenValue(buf.GetNativeBuf(), buf.GetSize(), 2, bNetOrder) ? 1 : 0;
}

unsigned char CBIPack::AddBufLenDWord(CBIBuffer& buf, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    return PutLenValue(buf.GetNativeBuf(), buf.GetSize(), 4, bNetOrder) ? 1 : 0;
}

// Writes neither a terminator nor a length, so the reader must know the size. Null and empty
// strings succeed and add nothing.
unsigned char CBIPack::AddStr(const char* s) {
    if (!CheckRunMode(RunModePack)) return 0;
    size_t n = s ? std::strlen(s) : 0;
    if (n >= kMaxField) return 0;
    return PutRaw(s, static_cast<unsigned>(n)) ? 1 : 0;
}

// The end character is written even for a null or empty string. s is not searched for it, so a
// string containing it will look shorter to a reader that scans with CheckBufEndChar.
unsigned char CBIPack::AddStrEndChar(const char* s, unsigned char end) {
    if (!CheckRunMode(RunModePack)) return 0;
    size_t n = s ? std::strlen(s) : 0;
    if (n + 1 >= kMaxField || !EnsureOut(static_cast<unsigned>(n + 1))) return 0;
    if (n) std::memcpy(outBuf + outLen, s, n);
    outBuf[outLen + n] = end;
    outLen += static_cast<uint32_t>(n + 1);
    return 1;
}

unsigned char CBIPack::AddStrLenByte(const char* s) {
    if (!CheckRunMode(RunModePack)) return 0;
    size_t n = s ? std::strlen(s) : 0;
    // Checked before the length is narrowed to unsigned, where a very long one could shrink into
    // the allowed range. A null string gets past this with n = 0 and is written as a zero prefix.
    if (n >= kMaxField) return 0;
    return PutLenValue(reinterpret_cast<const unsigned char*>(s), unsigned(n), 1, false) ? 1 : 0;
}

unsigned char CBIPack::AddStrLenWord(const char* s, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    size_t n = s ? std::strlen(s) : 0;
    if (n >= kMaxField) return 0;
    return PutLenValue(reinterpret_cast<const unsigned char*>(s), unsigned(n), 2, bNetOrder) ? 1
                                                                                             : 0;
}

unsigned char CBIPack::AddStrLenDWord(const char* s, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    size_t n = s ? std::strlen(s) : 0;
    if (n >= kMaxField) return 0;
    return PutLenValue(reinterpret_cast<const unsigned char*>(s), unsigned(n), 4, bNetOrder) ? 1
                                                                                             : 0;
}

unsigned char CBIPack::AddStrLenWord(tag_bi_stru16& s, unsigned char bNetOrder) {
    if (!CheckRunMode(RunModePack)) return 0;
    // The prefix counts bytes, not units: 3 units are announced as 6, and 32767 units are the most
    // that fit.
    uint64_t bytes = s.data ? uint64_t(s.len) * 2 : 0;
    if (bytes > 0xFFFFu || !EnsureOut(static_cast<unsigned>(2 + bytes))) return 0;
    unsigned char* d = outBuf + outLen;
    put_uint(d, bytes, 2, bNetOrder);
    // The units are stored little-endian whatever bNetOrder says; the flag affects the prefix
    // alone.
    for (uint32_t i = 0; i < bytes / 2; ++i) put_uint(d + 2 + 2 * i, s.data[i], 2, false);
    outLen += static_cast<uint32_t>(2 + bytes);
    return 1;
}

unsigned char CBIPack::Setuint16(unsigned short v, unsigned offset, unsigned char bNetOrder) {
    // Overwrites bytes already written, for example a length reserved earlier. Testing outLen < 2
    // first keeps the subtraction from wrapping; with outLen 4 the offsets 0 to 2 are valid.
    if (!outBuf || outLen < 2 || offset > outLen - 2) return 0;
    put_uint(outBuf + offset, v, 2, bNetOrder);
    return 1;
}

// Builds a field from tag, length and value in one step, with both numbers in network order. The
// 2-byte tag 0x0102 and the value "AB" with a word length give 01 02 00 02 41 42.
unsigned char CBIPack::AddTLVCore(unsigned tagWidth, uint32_t tag, CBIBuffer& value,
                                  vz::BIPackDataType t) {
    if (!CheckRunMode(RunModePack)) return 0;
    unsigned width = len_width(t);
    // Without a length prefix the value is left out, and just the tag is written.
    unsigned n = width ? value.GetSize() : 0;
    // Checked before the tag is written, so a refused value leaves no stray tag behind.
    if (width && n > width_limit(width)) return 0;
    uint64_t total = uint64_t(tagWidth) + width + n;
    if (total >= kMaxField || !EnsureOut(static_cast<unsigned>(total))) return 0;
    unsigned char* d = outBuf + outLen;
    put_uint(d, tag, tagWidth, true);
    if (width) {
        put_uint(d + tagWidth, n, width, true);
        if (n) std::memcpy(d + tagWidth + width, value.GetNativeBuf(), n);
    }
    outLen += static_cast<uint32_t>(total);
    return 1;
}

unsigned char CBIPack::AddTLV(unsigned char tag, CBIBuffer& value, vz::BIPackDataType t) {
    return AddTLVCore(1, tag, value, t);
}

unsigned char CBIPack::AddTLV(unsigned short tag, CBIBuffer& value, vz::BIPackDataType t) {
    return AddTLVCore(2, tag, value, t);
}

unsigned char CBIPack::AddTLV(unsigned tag, CBIBuffer& value, vz::BIPackDataType t) {
    return AddTLVCore(4, tag, value, t);
}

unsigned char CBIPack::AddVBuf(CBIBuffer& value, vz::BIPackDataType t) {
    // Tag width 0 leaves out the tag, so the field is a length and its value.
    return AddTLVCore(0, 0, value, t);
}

// ---- readers ----

bool CBIPack::CanRead(int64_t n) const {
    // Written as a difference so a length near 2^32 (or a negative one) cannot wrap.
    if (n < 0) return false;
    // With no input a zero-length read still succeeds. Otherwise inPos never exceeds inLen, which
    // the subtraction below needs.
    if (!inBuf) return n == 0;
    return uint64_t(n) <= uint64_t(inLen - inPos);
}

// With move false this is a peek, and a null dst skips the copy. A failed read changes neither dst
// nor the position.
bool CBIPack::ReadRaw(void* dst, unsigned k, bool move) {
    if (!CanRead(k)) return false;
    if (dst && k) std::memcpy(dst, inBuf + inPos, k);
    if (move) inPos += k;
    return true;
}

unsigned char CBIPack::Getuint8(unsigned char& v, unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    return ReadRaw(&v, 1, bMove) ? 1 : 0;
}

unsigned char CBIPack::Getuint16(unsigned short& v, unsigned char bNetOrder, unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    unsigned char b[2];
    // v keeps its old value when the input is too short. The data does not record its byte order,
    // so bNetOrder must match what the writer used.
    if (!ReadRaw(b, 2, bMove)) return 0;
    v = static_cast<unsigned short>(get_uint(b, 2, bNetOrder));
    return 1;
}

unsigned char CBIPack::Getuint32(unsigned& v, unsigned char bNetOrder, unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    unsigned char b[4];
    if (!ReadRaw(b, 4, bMove)) return 0;
    v = static_cast<unsigned>(get_uint(b, 4, bNetOrder));
    return 1;
}

unsigned char CBIPack::Getuint64(unsigned long long& v, unsigned char bNetOrder,
                                 unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    unsigned char b[8];
    if (!ReadRaw(b, 8, bMove)) return 0;
    v = get_uint(b, 8, bNetOrder);
    return 1;
}

unsigned char CBIPack::JumpByte() { return JumpBuf(1); }
unsigned char CBIPack::JumpWord() { return JumpBuf(2); }
unsigned char CBIPack::JumpDWord() { return JumpBuf(4); }

// A negative n is refused by CanRead, so this cannot step backwards.
unsigned char CBIPack::JumpBuf(int n) {
    if (!CheckRunMode(RunModeUnpack) || !CanRead(n)) return 0;
    inPos += static_cast<uint32_t>(n);
    return 1;
}

unsigned char CBIPack::GetBuf(unsigned char* dst, int n, unsigned char bMove) {
    // CanRead sees n while it is still signed; cast first, -1 would become 0xFFFFFFFF.
    if (!CheckRunMode(RunModeUnpack) || !dst || !CanRead(n)) return 0;
    return ReadRaw(dst, static_cast<unsigned>(n), bMove) ? 1 : 0;
}

unsigned char CBIPack::GetBuf(unsigned char** out, int n, unsigned char bMove) {
    // The pointer given out leads into the input, so the input must be borrowed. A copy owned by
    // the pack would be freed with it, or by the next SetBufferIn, and leave the caller's pointer
    // dangling.
    if (!CheckRunMode(RunModeUnpack) || !out || !inBorrowed || !CanRead(n)) return 0;
    *out = inBuf + inPos;
    if (bMove) inPos += static_cast<uint32_t>(n);
    return 1;
}

// Copies exactly n bytes and adds no terminator, so the caller must supply one if needed. The
// bytes are not converted either.
unsigned char CBIPack::GetString(char* dst, int n, unsigned char /*bUtf8*/, unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack) || !dst || !inBorrowed || !CanRead(n)) return 0;
    return ReadRaw(dst, static_cast<unsigned>(n), bMove) ? 1 : 0;
}

unsigned char CBIPack::GetString(vz::strutf16& dst, int n, unsigned char bUtf8,
                                 unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack) || !inBorrowed || !CanRead(n)) return 0;
    if (n == 0) {
        dst.clear();
        return 1;
    }
    const char* src = reinterpret_cast<const char*>(inBuf + inPos);
    unsigned char ok = bUtf8 ? vzutf82utf16(src, static_cast<uint32_t>(n), dst)
                             : vzgbk2utf16(src, static_cast<uint32_t>(n), dst);
    // A failed conversion leaves the read position before the text, so the caller can try the
    // other character set.
    if (!ok) return 0;
    if (bMove) inPos += static_cast<uint32_t>(n);
    return 1;
}

// Shared by the three readers of word-length fields, each passing exactly one non-null target. The
// length is read in network order, so AddStrLenWord and AddBufLenWord must have been called with
// bNetOrder set.
unsigned char CBIPack::GetWordLenHead(tag_bi_buf* buf, tag_bi_str* str, tag_bi_stru16* u16,
                                      unsigned char bMove) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    if (u16 && !inBorrowed) return 0;
    unsigned char b[2];
    // The length is peeked at, and the position is set once the outcome is known. For 00 03 61 62
    // 63 at position 0, len is 3, start is 2 and the position ends at 5.
    if (!ReadRaw(b, 2, false)) return 0;
    uint32_t len = static_cast<uint32_t>(get_uint(b, 2, true));
    uint32_t start = inPos + 2;
    if (len == 0) {
        if (buf) buf->empty();
        if (str) str->empty();
        if (u16) u16->empty();
        if (bMove) inPos = start;
        return 1;
    }
    // start cannot exceed inLen, because the two length bytes were just found present. With 61 62
    // alone after the length, 3 > 2 fails and the position ends at 2.
    if (len > inLen - start) {
        // The length field counts as consumed (multi-field rule), the missing bytes fail.
        if (bMove) inPos = start;
        return 0;
    }
    const unsigned char* p = inBuf + start;
    bool ok;
    if (buf) {
        ok = bi_put_buf(*buf, const_cast<unsigned char*>(p), len) != 0;
    } else if (str) {
        ok = bi_put_str(*str, reinterpret_cast<const char*>(p), len) != 0;
    } else {
        tag_bi_stru16 tmp(reinterpret_cast<const char*>(p), len);
        ok = tmp.data != nullptr;
        if (ok) bi_detach_str(*u16, tmp);
    }
    // A failed copy consumes the length but not the value, so the same call cannot simply be
    // repeated. Without bMove the position stays put in every outcome.
    if (bMove) inPos = ok ? start + len : start;
    return ok ? 1 : 0;
}

unsigned char CBIPack::GetStrWordLenHead(tag_bi_str& dst, unsigned char bMove) {
    return GetWordLenHead(nullptr, &dst, nullptr, bMove);
}

unsigned char CBIPack::GetBufWordLenHead(tag_bi_buf& dst, unsigned char bMove) {
    return GetWordLenHead(&dst, nullptr, nullptr, bMove);
}

unsigned char CBIPack::GetStrWordLenHead(tag_bi_stru16& dst, unsigned char bMove) {
    return GetWordLenHead(nullptr, nullptr, &dst, bMove);
}

// Gives the distance from the read position to c, without consuming anything. In "ab;c", ';' gives
// 2, while 'x' is absent and gives all 4 remaining bytes; a result equal to the bytes left
// therefore means not found, and -1 means no input remains.
int CBIPack::CheckBufEndChar(unsigned char c) const {
    if (!inBuf || inPos >= inLen) return -1;
    uint32_t left = inLen - inPos;
    const void* hit = std::memchr(inBuf + inPos, c, left);
    if (!hit) return static_cast<int>(left);
    return static_cast<int>(static_cast<const unsigned char*>(hit) - (inBuf + inPos));
}

unsigned char CBIPack::GetTLVCore(unsigned tagWidth, uint32_t& tag, CBIBuffer* value,
                                  unsigned char** pv, unsigned* plen, vz::BIPackDataType t,
                                  unsigned char bFlag) {
    if (!CheckRunMode(RunModeUnpack)) return 0;
    if (pv && !inBorrowed) return 0;
    // bFlag selects network order as well as full consumption. AddTLV writes network order, so its
    // fields must be read with bFlag set.
    const bool net = bFlag != 0;
    // `cur` walks the fields; `commit` is where the read position ends: 2- and 4-byte fields
    // are always consumed, 1-byte fields and the value only with bFlag.
    uint32_t cur = inPos;
    uint32_t commit = inPos;
    uint32_t left = inBuf ? inLen - inPos : 0;
    uint32_t tagValue = 0;
    if (tagWidth) {
        // A missing tag consumes nothing, unlike the failures further down, which keep what commit
        // has reached.
        if (left < tagWidth) return 0;
        tagValue = static_cast<uint32_t>(get_uint(inBuf + cur, tagWidth, net));
        cur += tagWidth;
        left -= tagWidth;
        if (tagWidth > 1 || bFlag) commit = cur;
    }
    unsigned width = len_width(t);
    uint32_t len = 0;
    if (width) {
        if (left < width) {
            inPos = commit;
            return 0;
        }
        // For 01 02 00 02 41 42 with a 2-byte tag, a word length and bFlag set, the tag is 0x0102,
        // len is 2 and the position ends at 6. With bFlag 0 the same length reads as 0x0200 = 512,
        // more than the 2 bytes left, so the call fails with the position at 4.
        len = static_cast<uint32_t>(get_uint(inBuf + cur, width, net));
        cur += width;
        left -= width;
        if (width > 1 || bFlag) commit = cur;
    }
    // The peer's length is checked against the bytes present before anything is allocated.
    if (len > left) {
        inPos = commit;
        return 0;
    }
    if (value) {
        // With an empty value, or a type without a length, the target is emptied and the call
        // succeeds.
        if (len == 0) {
            value->Empty();
        } else if (!value->Resize(len)) {
            inPos = commit;
            return 0;
        } else {
            std::memcpy(value->GetNativeBuf(), inBuf + cur, len);
        }
    }
    if (pv) {
        *pv = len ? inBuf + cur : nullptr;
        *plen = len;
    }
    cur += len;
    if (bFlag) commit = cur;
    inPos = commit;
    // The tag is stored on success alone, after every check has passed.
    tag = tagValue;
    return 1;
}

unsigned char CBIPack::GetTLV(unsigned char& tag, CBIBuffer& value, vz::BIPackDataType t,
                              unsigned char bFlag) {
    uint32_t v = 0;
    unsigned char ok = GetTLVCore(1, v, &value, nullptr, nullptr, t, bFlag);
    return narrow_tag(ok, v, tag);
}

unsigned char CBIPack::GetTLV(unsigned short& tag, CBIBuffer& value, vz::BIPackDataType t,
                              unsigned char bFlag) {
    uint32_t v = 0;
    unsigned char ok = GetTLVCore(2, v, &value, nullptr, nullptr, t, bFlag);
    return narrow_tag(ok, v, tag);
}

unsigned char CBIPack::GetTLV(unsigned& tag, CBIBuffer& value, vz::BIPackDataType t,
                              unsigned char bFlag) {
    uint32_t v = 0;
    unsigned char ok = GetTLVCore(4, v, &value, nullptr, nullptr, t, bFlag);
    return narrow_tag(ok, v, tag);
}

unsigned char CBIPack::GetTLV(unsigned char& tag, unsigned char** value, unsigned& len,
                              vz::BIPackDataType t, unsigned char bFlag) {
    // GetTLVCore takes a null pointer to mean that no value is wanted, and would report success
    // without delivering one.
    if (!value) return 0;
    uint32_t v = 0;
    // The value is not copied: it stays valid as long as the caller's borrowed input, and is null
    // when the length is 0.
    unsigned char ok = GetTLVCore(1, v, nullptr, value, &len, t, bFlag);
    return narrow_tag(ok, v, tag);
}

unsigned char CBIPack::GetTLV(unsigned short& tag, unsigned char** value, unsigned& len,
                              vz::BIPackDataType t, unsigned char bFlag) {
    if (!value) return 0;
    uint32_t v = 0;
    unsigned char ok = GetTLVCore(2, v, nullptr, value, &len, t, bFlag);
    return narrow_tag(ok, v, tag);
}

unsigned char CBIPack::GetTLV(unsigned& tag, unsigned char** value, unsigned& len,
                              vz::BIPackDataType t, unsigned char bFlag) {
    if (!value) return 0;
    uint32_t v = 0;
    unsigned char ok = GetTLVCore(4, v, nullptr, value, &len, t, bFlag);
    return narrow_tag(ok, v, tag);
}

// With bFlag 0, a 2- or 4-byte length is consumed but the value is not, so the next read starts at
// the value. A 1-byte length is then not consumed either, and the call is a pure peek.
unsigned char CBIPack::GetVBuf(CBIBuffer& value, vz::BIPackDataType t, unsigned char bFlag) {
    uint32_t unused = 0;
    return GetTLVCore(0, unused, &value, nullptr, nullptr, t, bFlag);
}

unsigned char CBIPack::GetVBuf(unsigned char** value, unsigned& len, vz::BIPackDataType t,
                               unsigned char bFlag) {
    if (!value) return 0;
    uint32_t unused = 0;
    return GetTLVCore(0, unused, nullptr, value, &len, t, bFlag);
}
