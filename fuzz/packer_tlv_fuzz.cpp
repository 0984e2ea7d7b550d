// The field packer's readers and tag-length-value items, and its writers. Byte 0: bits 1-5 the
// number of operations, bit 6 chooses the writers instead of the readers; for the readers bit 0
// borrows the input instead of copying it and bit 7 also replays the second half of the
// operations on copies of the packer. Then one byte per operation (low 5 bits: which reader or
// writer, high 3 bits: its parameters), then the bytes to read (or the values to write).
// Properties of the readers: the bytes left never grow; a failed single-field read leaves the
// position, a peek never moves it, a successful read consumes exactly its width; pointers into
// the input stay inside it; the borrowed-only readers fail on a copied input; every
// tag-length-value item read writes back and reads again to the same tag and value; a copy
// reads exactly as the original. Of the writers: the output is exactly the documented wire
// form of what was written, a value too long for its length prefix is refused and leaves the
// output as it was, and every way of taking the output out gives the same bytes.
// fuzz-modules: pack
// fuzz-max-len: 4096
// fuzz-parser: pack/bipack.cpp
#include <cstring>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "pack/bipack.h"

namespace {

// Lengths picked by an opcode's high three bits. The largest, 255, fits the 256-byte stack
// destinations in step, so a bigger entry needs bigger arrays there. The last entry tries a
// negative length.
const int kCounts[8] = {0, 1, 2, 4, 8, 16, 255, -1};
// Indexed together with kLenWidth: entry i there is the prefix size in bytes that entry i here
// puts on the wire, so the two must stay in step.
const vz::BIPackDataType kLenTypes[4] = {vz::BIPackLenNone, vz::BIPackLenByte, vz::BIPackLenWord,
                                         vz::BIPackLenDWord};
const unsigned kLenWidth[4] = {0, 1, 2, 4};
const unsigned kTagWidth[3] = {1, 2, 4};

// The base and size stay the same for a whole run, whatever the packers have consumed. When
// borrowed is set the packers read these very bytes, so the storage behind base must outlive them.
struct Ctx {
    const unsigned char* base;  // the caller's bytes
    unsigned size;
    bool borrowed;
};

// Folds an outcome into a trace so that two packers can be compared.
void mix(uint64_t& h, uint64_t v) { h = (h ^ v) * 0x100000001B3ull; }
// Goes byte by byte through the overload above. With n of 0 the pointer is never read, so an empty
// value leaves the trace as it was.
void mix(uint64_t& h, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) mix(h, b[i]);
}

// GetTLV is overloaded on the tag's type, so the width is turned into a variable of that type and
// the result widened to 32 bits. Any width other than 1 or 2 takes the four-byte path.
unsigned char read_tlv(CBIPack& pk, unsigned tagw, uint32_t& tag, CBIBuffer& v,
                       vz::BIPackDataType t, unsigned char flag) {
    unsigned char ok = 0;
    if (tagw == 1) {
        unsigned char x = 0;
        ok = pk.GetTLV(x, v, t, flag);
        tag = x;
    } else if (tagw == 2) {
        unsigned short x = 0;
        ok = pk.GetTLV(x, v, t, flag);
        tag = x;
    } else {
        unsigned x = 0;
        ok = pk.GetTLV(x, v, t, flag);
        tag = x;
    }
    return ok;
}

// The cast picks the overload and with it the tag's width on the wire. Higher bits of a wider tag
// would be cut off, so callers pass a tag that was read at the same width.
unsigned char write_tlv(CBIPack& pk, unsigned tagw, uint32_t tag, CBIBuffer& v,
                        vz::BIPackDataType t) {
    if (tagw == 1) return pk.AddTLV(static_cast<unsigned char>(tag), v, t);
    if (tagw == 2) return pk.AddTLV(static_cast<unsigned short>(tag), v, t);
    return pk.AddTLV(static_cast<unsigned>(tag), v, t);
}

// An item that was read is written by a fresh packer and read back.
void tlv_round_trip(unsigned tagw, uint32_t tag, CBIBuffer& v, unsigned lt) {
    CBIPack w;
    FUZZ_CHECK(write_tlv(w, tagw, tag, v, kLenTypes[lt]));
    // Without a length prefix only the tag is written and the value does not count. A 2-byte tag
    // with a word length and 5 value bytes gives 2 + 2 + 5 = 9; with no length type it gives 2.
    const unsigned expect = tagw + kLenWidth[lt] + (kLenWidth[lt] ? v.GetSize() : 0);
    FUZZ_CHECK(w.GetBufferOutLen() == expect);
    CBIBuffer out;
    FUZZ_CHECK(w.GetBufferOut(out));
    CBIPack r;
    r.SetBufferIn(out, 0);
    uint32_t tag2 = 0;
    CBIBuffer v2;
    FUZZ_CHECK(read_tlv(r, tagw, tag2, v2, kLenTypes[lt], 1));
    // Nothing may be left over, so the reader must consume exactly what the writer produced.
    FUZZ_CHECK(tag2 == tag && r.GetBufferByteLeft() == 0);
    // With no length prefix the value never reached the wire, so there is nothing to compare.
    if (kLenWidth[lt]) {
        FUZZ_CHECK(v2.GetSize() == v.GetSize());
        FUZZ_CHECK(v.GetSize() == 0 ||
                   std::memcmp(v2.GetNativeBuf(), v.GetNativeBuf(), v.GetSize()) == 0);
    }
}

// The end is exclusive: with a size of 10, offset 6 and n of 4 end exactly at 10 and pass, while n
// of 5 fails.
bool inside(const Ctx& c, const unsigned char* p, unsigned n) {
    return p >= c.base && p + n <= c.base + c.size;
}

// Runs one reader and checks its effect on the position. Returns the outcome's trace value.
uint64_t step(CBIPack& pk, const Ctx& c, uint8_t opcode) {
    // The three parameter bits feed move, net and n at once, so these are not independent. Opcode
    // 0xA1 gives op 1 and par 5: a 16-bit read with net 1 that only peeks; n would be 16 but that
    // reader ignores it.
    const unsigned op = opcode & 31u, par = opcode >> 5;
    const int before = pk.GetBufferByteLeft();
    const bool move = (par & 2) != 0;
    const unsigned char net = par & 1;
    const int n = kCounts[par];
    uint64_t h = 0xCBF29CE484222325ull;
    unsigned char ok = 0;
    // Cases that set this get the shared position check after the switch. Those with a length
    // found in the data, and those without a move argument, leave it at -1 and check the position
    // themselves where they can.
    int width = -1;  // bytes a successful single-field read consumes when moving; -1: not one
    switch (op) {
        case 0: {
            unsigned char v = 0;
            ok = pk.Getuint8(v, move);
            // The value is folded in even when the read failed, so a copy must also leave the same
            // value behind on failure.
            mix(h, v);
            width = 1;
            break;
        }
        case 1: {
            unsigned short v = 0;
            ok = pk.Getuint16(v, net, move);
            mix(h, v);
            width = 2;
            break;
        }
        case 2: {
            unsigned v = 0;
            ok = pk.Getuint32(v, net, move);
            mix(h, v);
            width = 4;
            break;
        }
        case 3: {
            unsigned long long v = 0;
            ok = pk.Getuint64(v, net, move);
            mix(h, v);
            width = 8;
            break;
        }
        case 4:
            ok = pk.JumpByte();
            FUZZ_CHECK(pk.GetBufferByteLeft() == (ok ? before - 1 : before));
            break;
        case 5:
            ok = pk.JumpWord();
            FUZZ_CHECK(pk.GetBufferByteLeft() == (ok ? before - 2 : before));
            break;
        case 6:
            ok = pk.JumpDWord();
            FUZZ_CHECK(pk.GetBufferByteLeft() == (ok ? before - 4 : before));
            break;
        case 7:
            // A length of -1 has to be refused. If it succeeded with 10 bytes left, this check
            // would want 11 left, and the check after the switch forbids any growth.
            ok = pk.JumpBuf(n);
            FUZZ_CHECK(pk.GetBufferByteLeft() == (ok ? before - n : before));
            break;
        case 8: {
            unsigned char dst[256];
            ok = pk.GetBuf(dst, n, move);
            // Only done on success, because a failed read may leave dst uninitialised. For n of -1
            // the width also becomes -1, which switches off the exact position check below.
            if (ok) mix(h, dst, size_t(n));
            width = n;
            break;
        }
        case 9: {
            unsigned char* p = nullptr;
            // This form hands out a pointer instead of filling a buffer, so it may succeed only on
            // borrowed input, and the range must lie within the caller's bytes. An empty range may
            // carry any pointer.
            ok = pk.GetBuf(&p, n, move);
            if (!c.borrowed) FUZZ_CHECK(!ok);
            if (ok) FUZZ_CHECK(n == 0 || inside(c, p, unsigned(n)));
            width = n;
            break;
        }
        case 10: {
            char dst[256];
            ok = pk.GetString(dst, n, 1, move);
            if (!c.borrowed) FUZZ_CHECK(!ok);
            if (ok) mix(h, dst, size_t(n));
            width = n;
            break;
        }
        case 11: {
            vz::strutf16 s;
            ok = pk.GetString(s, n, net, move);
            if (!c.borrowed) FUZZ_CHECK(!ok);
            // One unit at most per input byte, in both character sets.
            if (ok) FUZZ_CHECK(s.size() <= unsigned(n));
            mix(h, s.size());
            // A conversion that yields nothing fails without moving.
            width = n;
            break;
        }
        case 12: {
            tag_bi_str s;
            ok = pk.GetStrWordLenHead(s, move);
            // The two bytes are the length word in front of the text, so a successful read needs
            // room for both.
            if (ok) FUZZ_CHECK(unsigned(before) >= 2 + s.len);
            // Looks one byte past the text: a non-empty string must be handed out zero-terminated,
            // although len does not count the terminator.
            if (ok && s.len) FUZZ_CHECK(s.data[s.len] == '\0');
            mix(h, s.len);
            break;
        }
        case 13: {
            tag_bi_buf b;
            ok = pk.GetBufWordLenHead(b, move);
            // The data pointer must be null exactly when the length is zero. With 10 bytes left
            // and a length of 3, a moving read leaves 10 - 2 - 3 = 5.
            if (ok)
                FUZZ_CHECK(unsigned(before) >= 2 + b.len && (b.len == 0) == (b.data == nullptr));
            if (ok && move) FUZZ_CHECK(pk.GetBufferByteLeft() == before - 2 - int(b.len));
            mix(h, b.len);
            break;
        }
        case 14: {
            tag_bi_stru16 s;
            ok = pk.GetStrWordLenHead(s, move);
            if (!c.borrowed) FUZZ_CHECK(!ok);
            mix(h, s.len);
            break;
        }
        case 15: {
            // The multiplier spreads eight parameter values over the byte range; the last, 7 * 37
            // = 259, wraps to 3 in the cast. The search returns -1 on empty input, otherwise a
            // value from 0 to the bytes left, and never moves the position.
            const int r = pk.CheckBufEndChar(static_cast<unsigned char>(par * 37));
            FUZZ_CHECK(before == 0 ? r == -1 : (r >= 0 && r <= before));
            FUZZ_CHECK(pk.GetBufferByteLeft() == before);
            mix(h, unsigned(r));
            break;
        }
        case 28:
        case 29:
        case 30: {
            // Ops 28, 29 and 30 stand for tags of 1, 2 and 4 bytes. The low two parameter bits
            // choose the length type and the third clears flag, in which case the exact position
            // is not checked.
            const unsigned tagw = kTagWidth[op - 28], lt = par & 3;
            const unsigned char flag = (par & 4) ? 0 : 1;
            unsigned char* p = nullptr;
            unsigned len = 0;
            uint32_t tag = 0;
            if (tagw == 1) {
                unsigned char x = 0;
                ok = pk.GetTLV(x, &p, len, kLenTypes[lt], flag);
                tag = x;
            } else if (tagw == 2) {
                unsigned short x = 0;
                ok = pk.GetTLV(x, &p, len, kLenTypes[lt], flag);
                tag = x;
            } else {
                unsigned x = 0;
                ok = pk.GetTLV(x, &p, len, kLenTypes[lt], flag);
                tag = x;
            }
            if (!c.borrowed) FUZZ_CHECK(!ok);
            if (ok) {
                FUZZ_CHECK(len == 0 ? p == nullptr : inside(c, p, len));
                if (flag)
                    FUZZ_CHECK(pk.GetBufferByteLeft() == before - int(tagw + kLenWidth[lt] + len));
            }
            mix(h, tag);
            mix(h, len);
            break;
        }
        case 31: {
            // One spare byte keeps the vector non-empty, so data() is a usable pointer even for
            // empty input. The copy must be the whole input from its start, however far earlier
            // operations have read.
            std::vector<unsigned char> all(c.size + 1);
            unsigned len = 0;
            ok = pk.CopyDecodeBufferOut(all.data(), len);
            if (ok) FUZZ_CHECK(len == c.size && std::memcmp(all.data(), c.base, len) == 0);
            break;
        }
        default: {  // 16-27: the copying tag-length-value readers
            // Twelve ops cover three tag widths times four length types. Op 22 gives k = 6, so
            // tagw is kTagWidth[1] = 2 and lt is 2, a word length. Only par 7 clears flag.
            const unsigned k = op - 16, tagw = kTagWidth[k / 4], lt = k % 4;
            const unsigned char flag = par == 7 ? 0 : 1;
            uint32_t tag = 0;
            CBIBuffer v;
            ok = read_tlv(pk, tagw, tag, v, kLenTypes[lt], flag);
            if (ok) {
                // Counts the value only if a length prefix was on the wire, by the same rule as in
                // tlv_round_trip.
                const unsigned used = tagw + kLenWidth[lt] + (kLenWidth[lt] ? v.GetSize() : 0);
                FUZZ_CHECK(unsigned(before) >= used);
                if (flag) FUZZ_CHECK(pk.GetBufferByteLeft() == before - int(used));
                tlv_round_trip(tagw, tag, v, lt);
                mix(h, tag);
                mix(h, v.GetNativeBuf(), v.GetSize());
            }
            break;
        }
    }
    const int after = pk.GetBufferByteLeft();
    // Holds for every operation, including those that leave width at -1.
    FUZZ_CHECK(after >= 0 && after <= before);
    if (width >= 0) {
        // Both a failed read and a peek must leave the position where it was; only a successful
        // moving read takes width bytes.
        FUZZ_CHECK(after == (ok && move ? before - width : before));
    }
    mix(h, ok);
    mix(h, unsigned(after));
    return h;
}

// ---- writers ----

const unsigned kLengths[8] = {0, 1, 2, 3, 16, 255, 256, 300};

// Big-endian only when net is set, otherwise little-endian: 0x1234 at width 2 becomes 12 34 with
// net and 34 12 without. Bits above the width are dropped.
void put_be(std::string& m, uint64_t v, unsigned width, bool net) {
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = net ? 8 * (width - 1 - i) : 8 * i;
        m.push_back(char(v >> shift));
    }
}

// Runs one writer and appends to the model what it documents to write.
void write_step(CBIPack& pk, fuzz::Input& v, uint8_t opcode, std::string& model) {
    // The writer is op modulo 16. Bit 4 then selects a variant in cases 4, 14 and 15; in the other
    // cases it has no effect.
    const unsigned op = opcode & 31u, par = opcode >> 5;
    const bool net = (par & 1) != 0;
    const unsigned n = kLengths[par];
    const size_t before = model.size();
    unsigned char ok = 0;
    // Stays true unless a case predicts a refusal: a value over 255 bytes behind a one-byte
    // length, or an overwrite outside the output.
    bool expect = true;
    switch (op % 16) {
        case 0: {
            const uint8_t x = v.byte();
            ok = pk.Adduint8(x);
            put_be(model, x, 1, false);
            break;
        }
        case 1: {
            const uint16_t x = v.u16();
            ok = pk.Adduint16(x, net);
            put_be(model, x, 2, net);
            break;
        }
        case 2: {
            const uint32_t x = v.u32();
            ok = pk.Adduint32(x, net);
            put_be(model, x, 4, net);
            break;
        }
        case 3: {
            const uint64_t x = v.u64();
            ok = pk.Adduint64(x, net);
            put_be(model, x, 8, net);
            break;
        }
        case 4: {
            // The model and the call both use b.size() rather than n, so they agree whatever
            // number of bytes was taken.
            const std::string b = v.take(n);
            CBIBuffer buf;
            buf.CopyFrom(reinterpret_cast<const unsigned char*>(b.data()), unsigned(b.size()));
            ok = (op & 16) ? pk.AddBuf(buf)
                           : pk.AddBuf(reinterpret_cast<const unsigned char*>(b.data()),
                                       unsigned(b.size()));
            model += b;
            break;
        }
        case 5:
        case 6:
        case 7: {
            const unsigned width = op % 16 == 5 ? 1 : op % 16 == 6 ? 2 : 4;
            const std::string b = v.take(n);
            CBIBuffer buf;
            buf.CopyFrom(reinterpret_cast<const unsigned char*>(b.data()), unsigned(b.size()));
            ok = width == 1   ? pk.AddBufLenByte(buf)
                 : width == 2 ? pk.AddBufLenWord(buf, net)
                              : pk.AddBufLenDWord(buf, net);
            // The longest value is 300 bytes, so only the one-byte prefix can be too small. A
            // 256-byte value is refused there but accepted behind a word or double word.
            expect = width > 1 || b.size() <= 255;
            if (expect) {
                put_be(model, b.size(), width, width > 1 && net);
                model += b;
            }
            break;
        }
        case 8:
        case 9:
        case 10:
        case 11:
        case 12: {
            const std::string raw = v.take(n);
            const std::string b(raw.c_str());  // text ends at its first zero
            if (op % 16 == 8) {
                ok = pk.AddStr(b.c_str());
                model += b;
            } else if (op % 16 == 9) {
                const char end = char(v.byte());
                ok = pk.AddStrEndChar(b.c_str(), static_cast<unsigned char>(end));
                model += b;
                model.push_back(end);
            } else {
                const unsigned width = op % 16 == 10 ? 1 : op % 16 == 11 ? 2 : 4;
                ok = width == 1   ? pk.AddStrLenByte(b.c_str())
                     : width == 2 ? pk.AddStrLenWord(b.c_str(), net)
                                  : pk.AddStrLenDWord(b.c_str(), net);
                expect = width > 1 || b.size() <= 255;
                if (expect) {
                    // The prefix counts the characters without a terminator, and no terminator
                    // follows the text.
                    put_be(model, b.size(), width, width > 1 && net);
                    model += b;
                }
            }
            break;
        }
        case 13: {
            std::u16string u;
            for (unsigned i = 0; i < n / 2; ++i) u.push_back(char16_t(v.u16()));
            tag_bi_stru16 t(u.data(), unsigned(u.size()));
            ok = pk.AddStrLenWord(t, net);
            // The prefix counts bytes, not units, and follows net, while the units themselves are
            // little-endian either way. Two units with net set give 00 04 and then four bytes.
            put_be(model, 2 * t.len, 2, net);
            for (uint32_t i = 0; i < t.len; ++i) put_be(model, t.data[i], 2, false);
            break;
        }
        case 14: {
            // The length type takes its low bit from op and its high bit from par. Op 30 with par
            // 5 gives a 4-byte tag and lt = 1 + 2 = 3, a double-word length.
            const unsigned tagw = kTagWidth[par % 3], lt = (op >> 4) | ((par & 4) >> 1);
            const uint32_t tag = tagw == 1 ? v.byte() : tagw == 2 ? v.u16() : v.u32();
            const std::string b = v.take(kLengths[v.byte() & 7]);
            CBIBuffer buf;
            buf.CopyFrom(reinterpret_cast<const unsigned char*>(b.data()), unsigned(b.size()));
            ok = write_tlv(pk, tagw, tag, buf, kLenTypes[lt]);
            expect = kLenWidth[lt] != 1 || b.size() <= 255;
            // With no length type the write succeeds for a value of any length, but only the tag
            // is expected in the output. Tag and length are big-endian whatever net says.
            if (expect) {
                put_be(model, tag, tagw, true);
                if (kLenWidth[lt]) {
                    put_be(model, b.size(), kLenWidth[lt], true);
                    model += b;
                }
            }
            break;
        }
        default: {  // 15: overwrite two bytes inside, or append another packer's output
            if (op & 16) {
                CBIPack other;
                const std::string b = v.take(n);
                // An empty take leaves the other packer untouched, so appending a packer that was
                // never written to must succeed and add nothing.
                if (!b.empty())
                    FUZZ_CHECK(other.AddBuf(reinterpret_cast<const unsigned char*>(b.data()),
                                            unsigned(b.size())));
                ok = pk.AddPack(other);
                model += b;
                break;
            }
            const uint16_t x = v.u16();
            const unsigned offset = v.byte();
            ok = pk.Setuint16(x, offset, net);
            // The size is tested first because size() - 2 is unsigned and would wrap for a shorter
            // output. With 10 bytes written, offsets 0 to 8 are accepted.
            expect = model.size() >= 2 && offset <= model.size() - 2;
            if (expect) {
                std::string two;
                put_be(two, x, 2, net);
                model.replace(offset, 2, two);
            }
            FUZZ_CHECK(bool(ok) == expect);
            return;
        }
    }
    FUZZ_CHECK(bool(ok) == expect);
    if (!ok) FUZZ_CHECK(model.size() == before);
    // A refused write added nothing to the model, so this also shows that the packer's output did
    // not grow.
    FUZZ_CHECK(pk.GetBufferOutLen() == model.size());
}

void check_writers(const std::string& ops, const std::string& values, uint8_t grow) {
    CBIPack pk;
    // The caller passes 0, 1, 128 or 129; zero leaves the packer's own growth setting in place.
    if (grow) pk.SetGrowLen(grow);
    fuzz::Input v(reinterpret_cast<const uint8_t*>(values.data()), values.size());
    std::string model;
    for (char op : ops) write_step(pk, v, uint8_t(op), model);
    FUZZ_CHECK(pk.GetBufferOutLen() <= pk.GetBufferOutCapacity());
    FUZZ_CHECK(pk.GetBufferByteLeft() == 0);
    unsigned char probe = 0;
    if (!model.empty()) FUZZ_CHECK(pk.GetRunMode() == CBIPack::RunModePack && !pk.Getuint8(probe));

    // Every way of taking the output out.
    const CBIPack copy(pk);
    std::vector<unsigned char> flat(model.size() + 1);
    unsigned len = 0;
    // Taking an empty output reports failure, yet len must still come out as 0. The spare byte in
    // flat keeps its pointer usable in that case.
    FUZZ_CHECK(bool(copy.CopyBufferOut(flat.data(), len)) == !model.empty());
    FUZZ_CHECK(len == model.size() && std::memcmp(flat.data(), model.data(), len) == 0);
    CBIBuffer viaCopy;
    if (copy.CopyBufferOut(viaCopy)) {
        FUZZ_CHECK(viaCopy.GetSize() == model.size());
        FUZZ_CHECK(model.empty() ||
                   std::memcmp(viaCopy.GetNativeBuf(), model.data(), model.size()) == 0);
    }
    CBIPack again(pk);
    tag_bi_buf tag;
    FUZZ_CHECK(bool(again.GetBufferOut(tag)) == !model.empty());
    FUZZ_CHECK(tag.len == model.size() &&
               (model.empty() || std::memcmp(tag.data, model.data(), tag.len) == 0));
    CBIBuffer out;
    // Comes last because it empties pk, as the final check confirms; the two copies were made
    // while the output was still there.
    FUZZ_CHECK(bool(pk.GetBufferOut(out)) == !model.empty());
    FUZZ_CHECK(out.GetSize() == model.size());
    FUZZ_CHECK(model.empty() || std::memcmp(out.GetNativeBuf(), model.data(), model.size()) == 0);
    FUZZ_CHECK(pk.GetBufferOutLen() == 0);
}

}  // namespace

// Head 0x45, for example, means two operations (bits 1-5), the writers (bit 6) and a growth step
// of 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    const bool borrow = (head & 1) != 0;
    const std::string ops = in.take((head >> 1) & 31u);
    const std::string bytes = in.rest();
    if (head & 0x40) {
        // The writers have no use for the borrow and replay bits, so these two serve as the growth
        // step.
        check_writers(ops, bytes, uint8_t(head & 0x81));
        return 0;
    }

    // The base points into bytes, which must not change from here on. It is declared before the
    // packers and so is destroyed after them, which borrowed input depends on.
    Ctx c{reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size()), borrow};
    CBIPack pk;
    pk.SetBufferIn(c.base, c.size, borrow);
    FUZZ_CHECK(pk.GetRunMode() == CBIPack::RunModeUnpack);
    FUZZ_CHECK(pk.GetBufferByteLeft() == int(c.size));
    FUZZ_CHECK(!pk.Adduint8(1));  // no writer in unpack mode

    // The first half moves the position before any copy is made, so the copies must carry over a
    // state in mid-stream. Five operations split into two and three.
    const size_t half = ops.size() / 2;
    for (size_t i = 0; i < half; ++i) step(pk, c, uint8_t(ops[i]));
    if (head & 0x80) {
        // Copy construction and assignment are tried separately. Each of the three packers then
        // advances its own position, and equal traces show that none disturbs another.
        CBIPack copy(pk);
        CBIPack assigned;
        assigned = pk;
        for (size_t i = half; i < ops.size(); ++i) {
            const uint64_t a = step(pk, c, uint8_t(ops[i]));
            FUZZ_CHECK(step(copy, c, uint8_t(ops[i])) == a);
            FUZZ_CHECK(step(assigned, c, uint8_t(ops[i])) == a);
        }
    } else {
        for (size_t i = half; i < ops.size(); ++i) step(pk, c, uint8_t(ops[i]));
    }

    pk.Reset();
    // Writing was refused before the reset and must work after it, with an output of just this one
    // byte.
    FUZZ_CHECK(pk.Adduint8(7) && pk.GetBufferOutLen() == 1);
    return 0;
}
