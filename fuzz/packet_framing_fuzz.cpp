// Packet framing over TCP: the receive-side reassembly of the packet socket fed in pieces, with
// the BI channels' default length function (a big-endian 16-bit total in the first two bytes)
// or a 32-bit one, and the BI channels' send table driven by a list of operations.
// Byte 0: bits 0-1 the length function (default; default refusing a head starting with 0xFF;
// 32-bit big-endian at offset 0; the default with a head of 1 byte), bits 2-3 the configured
// maximum (1, 2, 64, 5120), bit 4 the send table instead of the reassembly, bits 5-7 the number
// of split bytes that follow (piece lengths, cycled, 1 + byte); then the stream (or the table
// operations).
// Properties of the reassembly: the packets delivered and the way the stream ends (a packet
// boundary, a partial packet, a refused or too-large length) are exactly those of reading the
// stream packet by packet, whatever the pieces; a piece is never asked for more than the
// current step needs and always has room at the write pointer (each write is checked by the
// address sanitizer); the maximum grows to total + 128 for a larger packet. Of the send table:
// cookies are never 0 and never one still queued; a pass sends due records in cookie order with
// their bytes intact, stops at a refused send, takes a try per send, removes spent records and
// reports those with notify; cancel and clear free exactly the queued records.
// fuzz-modules: net channel
// fuzz-max-len: 4096
// fuzz-parser: net/packet_tcp.cpp channel/bi_send_table.cpp channel/bi_channel_common.cpp
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channel/bi_channel.h"
#include "channel/detail/bi_send_table.h"
#include "fuzz/fuzz_support.h"
#include "net/detail/packet_tcp.h"

namespace {

using vz::detail::PacketReassembler;

constexpr unsigned kMaxPacketLen = CVZCombineTCPSocket::MAX_PACKET_LEN;

bool be32_length(const unsigned char* d, unsigned len, unsigned* total) {
    if (len < 4) return false;
    *total = (unsigned(d[0]) << 24) | (unsigned(d[1]) << 16) | (unsigned(d[2]) << 8) | d[3];
    return true;
}

struct Framing {
    unsigned head;
    vz::detail::PacketLenFn fn;
};

Framing framing(unsigned choice) {
    const auto def = [](const unsigned char* d, unsigned len, unsigned* total) {
        unsigned t = 0;
        const bool ok = bi_default_packet_length(d, len, t);
        if (ok) FUZZ_CHECK(t == ((unsigned(d[0]) << 8) | d[1]));
        *total = t;
        return ok;
    };
    switch (choice) {
        case 0:
            return {2, def};
        case 1:
            return {2, [def](const unsigned char* d, unsigned len, unsigned* total) {
                        return d[0] != 0xFF && def(d, len, total);
                    }};
        case 2:
            return {4, be32_length};
        default:
            return {1, def};
    }
}

enum End { kClean, kPartial, kBad, kLarge };

// The stream read packet by packet.
std::vector<std::string> reference(const std::string& s, const Framing& f, End& end) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        if (pos == s.size()) {
            end = kClean;
            return out;
        }
        if (s.size() - pos < f.head) {
            end = kPartial;
            return out;
        }
        std::vector<unsigned char> h(s.begin() + long(pos), s.begin() + long(pos + f.head));
        unsigned total = 0;
        if (!f.fn(h.data(), f.head, &total) || total < f.head) {
            end = kBad;
            return out;
        }
        if (total >= kMaxPacketLen) {
            end = kLarge;
            return out;
        }
        if (s.size() - pos < total) {
            end = kPartial;
            return out;
        }
        out.push_back(s.substr(pos, total));
        pos += total;
    }
}

void check_reassembly(const std::string& stream, const Framing& f, unsigned max,
                      const std::vector<size_t>& pieces) {
    End expectEnd = kClean;
    const std::vector<std::string> expect = reference(stream, f, expectEnd);

    PacketReassembler rx;
    FUZZ_CHECK(!rx.Configured() && rx.Wanted() == 0 && rx.WritePtr() == nullptr);
    rx.Configure(f.head, f.fn, max);
    FUZZ_CHECK(rx.Configured());
    std::vector<std::string> got;
    End end = kClean;
    size_t pos = 0, i = 0;
    while (pos < stream.size()) {
        const unsigned wanted = rx.Wanted();
        FUZZ_CHECK(wanted > 0);
        size_t n = pieces.empty() ? stream.size() : pieces[i++ % pieces.size()];
        n = std::min({n, size_t(wanted), stream.size() - pos});
        unsigned char* w = rx.WritePtr();
        FUZZ_CHECK(w != nullptr);
        FUZZ_CHECK(rx.Capacity() >= rx.Received() + wanted);
        std::memcpy(w, stream.data() + pos, n);
        pos += n;
        const unsigned maxBefore = rx.MaxPacket();
        unsigned from = 1, to = 1;
        const PacketReassembler::Result r = rx.Commit(unsigned(n), &from, &to);
        if (to != 0) {
            FUZZ_CHECK(from == maxBefore && to == rx.MaxPacket() && to > maxBefore);
            FUZZ_CHECK(rx.PacketLen() + 128 == to);
        } else {
            FUZZ_CHECK(from == 0 && rx.MaxPacket() == maxBefore);
        }
        if (r == PacketReassembler::kPacket) {
            got.emplace_back(reinterpret_cast<const char*>(rx.Packet()), rx.PacketLen());
            FUZZ_CHECK(rx.Received() == 0 && rx.TotalLen() == 0);
            continue;
        }
        if (r == PacketReassembler::kBadLength || r == PacketReassembler::kTooLarge) {
            end = r == PacketReassembler::kBadLength ? kBad : kLarge;
            break;
        }
        FUZZ_CHECK(r == PacketReassembler::kNeedMore);
    }
    if (end == kClean && (rx.Received() != 0)) end = kPartial;
    FUZZ_CHECK(end == expectEnd);
    FUZZ_CHECK(got == expect);
}

// ---- the send table ----

struct Record {
    std::string data;
    unsigned tries;
    unsigned interval;
    uint64_t next;
    bool notify;
};

void check_send_table(fuzz::Input& in) {
    vz::detail::BISendTable table("fuzz");
    std::map<unsigned, Record> model;
    std::vector<unsigned> handed;  // cookies handed out
    uint64_t now = 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op & 7u) {
            case 0:
            case 1: {
                const std::string bytes = in.take(op >> 3);
                auto* p = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
                FUZZ_CHECK(p != nullptr);
                std::memcpy(p, bytes.data(), bytes.size());
                const unsigned tries = in.byte() & 3u, interval = in.byte();
                const bool notify = (op & 1) != 0;
                const unsigned cookie =
                    table.Add(p, unsigned(bytes.size()), tries, interval, notify);
                FUZZ_CHECK(cookie != 0 && model.count(cookie) == 0);
                model[cookie] = Record{bytes, tries, interval, 0, notify};
                handed.push_back(cookie);
                break;
            }
            case 2: {
                const unsigned cookie =
                    handed.empty() ? in.byte() : handed[in.byte() % handed.size()];
                FUZZ_CHECK(table.Cancel(cookie) == (model.erase(cookie) == 1));
                break;
            }
            case 3: {
                // Near the wrap, so that 0 and queued cookies are skipped.
                table.SetCookieCounter(0xFFFFFFFFu - (op >> 3));
                break;
            }
            case 4:
            case 5: {
                now += op >> 3;
                const uint32_t refuseMask = in.u32();
                FUZZ_CHECK(table.AnyDue(now) == [&] {
                    for (auto& kv : model)
                        if (kv.second.next <= now) return true;
                    return false;
                }());
                std::vector<std::string> sent;
                const auto result = table.Pass(now, [&](const unsigned char* d, unsigned n) {
                    sent.emplace_back(reinterpret_cast<const char*>(d), n);
                    return ((refuseMask >> (sent.size() % 32)) & 1u) == 0;
                });
                std::vector<unsigned> timedOut;
                std::vector<std::string> expectSent;
                bool refused = false;
                for (auto it = model.begin(); it != model.end();) {
                    Record& r = it->second;
                    if (r.next > now) {
                        ++it;
                        continue;
                    }
                    if (r.tries == 0) {
                        if (r.notify) timedOut.push_back(it->first);
                        it = model.erase(it);
                        continue;
                    }
                    expectSent.push_back(r.data);
                    --r.tries;
                    r.next = now + r.interval;
                    ++it;
                    if ((refuseMask >> (expectSent.size() % 32)) & 1u) {
                        refused = true;
                        break;
                    }
                }
                FUZZ_CHECK(sent == expectSent && result.timed_out == timedOut);
                FUZZ_CHECK(result.refused == refused);
                uint64_t due = 0;
                for (auto& kv : model) {
                    const uint64_t d = kv.second.next < now ? now : kv.second.next;
                    if (due == 0 || d < due) due = d;
                }
                FUZZ_CHECK(result.next_due == due);
                break;
            }
            case 6: {
                std::vector<unsigned> notified;
                for (auto& kv : model)
                    if (kv.second.notify) notified.push_back(kv.first);
                FUZZ_CHECK(table.Clear() == notified);
                model.clear();
                break;
            }
            default:
                break;
        }
        FUZZ_CHECK(table.Size() == model.size() && table.Empty() == model.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    std::vector<size_t> pieces;
    for (unsigned i = 0; i < (head >> 5); ++i) pieces.push_back(size_t(in.byte()) + 1);
    if (head & 0x10) {
        check_send_table(in);
        return 0;
    }
    static const unsigned kMax[4] = {1, 2, 64, 5120};
    const Framing f = framing(head & 3u);
    const unsigned max = kMax[(head >> 2) & 3u];
    const std::string stream = in.rest();
    check_reassembly(stream, f, max, pieces);
    if (!pieces.empty()) check_reassembly(stream, f, max, {});
    unsigned total = 7;
    FUZZ_CHECK(!bi_default_packet_length(nullptr, 2, total));
    const unsigned char one[1] = {0x12};
    FUZZ_CHECK(!bi_default_packet_length(one, 1, total));
    return 0;
}
