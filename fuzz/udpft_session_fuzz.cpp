// A whole UDP file transfer, driven step by step: the sender's sliding window hands out blocks,
// a hostile link drops, duplicates and reorders them, the receiver checks them as its channel
// callback does and gives them to its file writer (a real temporary file, possibly holding a
// resumed prefix or an over-long old copy), builds acknowledgements from the writer's bitmap,
// and the acknowledgements travel back, reordered or forged, to the window. Virtual time drives
// pacing and the window's timers, so a run is deterministic.
//
// Input: a head (flags, block size, file size, which slice of a fixed pseudo-random stream the
// file holds, resume length, a file-size limit, an unusable set-up to try, quick-start figures),
// then operations, one byte each plus their arguments: send a
// burst, deliver / duplicate / drop a block of the link, deliver all of it (with a loss pattern),
// a forged block (number, length, size or block size wrong, data chosen), a trial block, a
// receiver acknowledgement, deliver / forge an acknowledgement, an automatic acknowledgement, a
// failed send, time steps and the window's timers, a peer's file over, one whole round.
//
// Properties:
// - writer: every put gives the result a model of the bitmap and the in-order position
//   predicts (taken, duplicate, rejected for a block outside the file or of the wrong length);
//   the bytes held, the first missing and the highest block and the set bits equal the model's;
//   after every flush the file reaches exactly to the end of the highest block held and every
//   held block's bytes are in their place; after the close an unfinished file is exactly its
//   in-order prefix and no progress record is left; the file is never longer than the
//   announced size and every byte equals what was accepted for its block (the resumed prefix
//   included); set-up refuses unusable sizes and never runs twice; with a file-size limit (the
//   process's RLIMIT_FSIZE, bytes past it refused) a write fails only when a held block reaches
//   past the limit, the failure is reported (put, flush and close) and the file is then cut
//   to a prefix that is right;
// - acknowledgements the receiver builds encode, decode and claim only blocks it holds;
// - window: every block it asks for lies inside the file, is not acknowledged, is at most the
//   next new block, lies within the largest span past the first unacknowledged block and, while
//   a hole is open and the receiver has not shown it holds blocks far ahead, a new one lies
//   within an older receiver's look-ahead and its probes; each acknowledgement newly marks
//   exactly the sent, unacknowledged blocks it names (its bitmap and the block that prompted
//   it); its counts and
//   bytes match; it is done exactly when every block is acknowledged; pacing never holds a block
//   back more than 10 ms; once the receiver completes with the window's own blocks, its last
//   acknowledgement completes the window.
// fuzz-modules: udp
// fuzz-max-len: 4096
// fuzz-parser: udp/udpft_filewriter.cpp udp/udpft_window.cpp
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bool_array.h"
#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "udp/detail/udpft_filewriter.h"
#include "udp/detail/udpft_window.h"
#include "udp/udpft_messages.h"
#include "udp/udpft_service.h"

namespace {

using vz::detail::CVZUdpFtFileWriter;
using vz::detail::CVZUdpTransferSliderwin;
using vz::detail::kUdpFtMaxBlockSize;

constexpr uint64_t kMaxFileSize = 3u << 20;  // beyond the 1 MiB write buffer, small enough
constexpr size_t kMaxLink = 4096;            // datagrams in flight on the simulated link
constexpr size_t kMaxAcks = 256;
constexpr int kMaxOps = 4096;

// The sender's file: the bytes from offset off, a slice (chosen by seed) of a fixed pseudo-random
// stream, so that a block written at a wrong offset never looks right.
const unsigned char* FileBytes(uint64_t off, unsigned char seed) {
    static const std::vector<unsigned char> stream = [] {
        std::vector<unsigned char> v(kMaxFileSize + 256 * 64 + 2 * kUdpFtMaxBlockSize + 64);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& c : v) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<unsigned char>(x >> 24);
        }
        return v;
    }();
    return stream.data() + seed * 64 + off;
}

bool Same(const void* a, const void* b, uint64_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

uint64_t BlockCountOf(uint64_t fileSize, uint32_t bs) {
    return fileSize / bs + (fileSize % bs ? 1 : 0);
}

uint32_t BlockLenOf(uint64_t fileSize, uint32_t bs, uint64_t seq) {
    const uint64_t start = seq * bs;
    if (start >= fileSize) return 0;
    const uint64_t left = fileSize - start;
    return left < bs ? static_cast<uint32_t>(left) : bs;
}

std::string TempPath() {
    static std::string path;
    if (path.empty()) {
        const char* dir = "/dev/shm";
        if (access(dir, W_OK) != 0) {
            dir = std::getenv("TMPDIR");
            if (!dir || !*dir) dir = "/tmp";
        }
        path = std::string(dir) + "/vzkit_udpft_session_fuzz." + std::to_string(getpid());
    }
    return path;
}

// What the receiver side should hold, kept apart from the writer.
struct WriterModel {
    bool setUp = false;
    uint64_t fileSize = 0;
    uint32_t bs = 0;
    uint64_t count = 0;
    uint32_t first = 0;
    std::vector<bool> held;
    uint64_t heldCount = 0;
    uint64_t heldBytes = 0;
    uint64_t firstMissing = 0;
    bool hasHighest = false;
    uint64_t highest = 0;
    // Data accepted for a block that is not the sender's content (forged blocks).
    std::unordered_map<uint32_t, std::string> forged;

    void Mark(uint32_t seq) {
        held[seq] = true;
        ++heldCount;
        heldBytes += BlockLenOf(fileSize, bs, seq);
        if (!hasHighest || seq > highest) highest = seq;
        hasHighest = true;
    }
    void Advance() {
        while (firstMissing < count && held[firstMissing]) ++firstMissing;
    }
    // One past the last byte of the highest block held.
    uint64_t HeldEnd() const {
        if (!hasHighest) return PrefixBytes();
        const uint64_t b = (highest + 1) * bs;
        return b < fileSize ? b : fileSize;
    }
    uint64_t PrefixBytes() const {
        const uint64_t b = firstMissing * bs;
        return b < fileSize ? b : fileSize;
    }
};

struct WindowModel {
    bool started = false;
    uint32_t bs = 0;
    uint64_t fileSize = 0;
    uint32_t count = 0;
    uint32_t start = 0;
    std::vector<bool> acked;
    uint32_t ackedCount = 0;
    uint64_t ackedBytes = 0;
    uint32_t base = 0;     // first block not acknowledged
    uint32_t sentEnd = 0;  // one past the highest block sent
};

struct LinkBlock {
    uint32_t seq;
};

struct AckMsg {
    std::string body;
    bool forged;
};

class Session {
public:
    explicit Session(fuzz::Input& in) : m_in(in), m_window(0x1122334455667788ull) {}
    ~Session() {
        if (m_qs) m_qs->Release();
        if (m_limit) {
            struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
            if (m_savedLimit.rlim_cur != RLIM_INFINITY) none = m_savedLimit;
            setrlimit(RLIMIT_FSIZE, &none);
        }
    }

    void Run();

private:
    // ---- set-up -------------------------------------------------------------------------
    bool Prepare();
    void EnsureWriter(uint32_t bs, uint64_t fileSize, bool* ok);

    // ---- receiver -----------------------------------------------------------------------
    // The receiver's checks of a data block body (its channel callback and its task), then the
    // writer. Returns true when the block counts as taken (stored or duplicate).
    // fromWindow: the block is one the window sent (not forged, not the trial).
    bool ReceiveBody(const unsigned char* body, uint32_t len, bool fromWindow, bool* anyTaken,
                     uint32_t* lastTaken);
    void Put(uint32_t seq, const unsigned char* data, uint32_t len, bool fromWindow, bool* taken);
    void EndOfBatch(bool took, uint32_t lastTaken);
    // forged: ackSeq may name a block the writer does not hold.
    void MakeAck(uint32_t ackSeq, bool forged = false);
    void CheckWriter();
    // A write failure (the receiver ends with code 6): only past the file-size limit.
    void WriteFailed();
    bool FlushOk();
    // closed: after the writer's close (an unfinished file is then cut to its prefix).
    void CheckDisk(bool complete, bool closed);

    // ---- sender -------------------------------------------------------------------------
    void SendBurst(uint32_t max);
    void DeliverAck(const AckMsg& m);
    void Acked(const tagVZUdpFtDataAck* ack, uint32_t autoSeq, bool forged);
    void DeliverBlock(size_t index, bool keep, bool* took, uint32_t* last);

    fuzz::Input& m_in;
    unsigned char m_seed = 0;
    uint64_t m_fileSize = 0;  // announced size
    uint32_t m_senderBs = 0;  // block size of the sender
    uint64_t m_initLen = 0;   // length of the local file before the transfer
    uint64_t m_now = 1000000000ull;
    std::string m_path;
    CVZUdpFtFileWriter m_writer;
    CVZUdpTransferSliderwin m_window;
    CSliderWinParam* m_qs = nullptr;
    WriterModel m_wm;
    WindowModel m_sm;
    bool m_confirmed = false;      // a real data block was taken: trials are ignored after
    bool m_foreignBlocks = false;  // the writer took a block the window did not send
    bool m_forgedAcks = false;     // a forged acknowledgement reached the window
    bool m_finished = false;
    // A file-size limit of the process makes the file refuse bytes past m_limit (0: none).
    uint64_t m_limit = 0;
    uint64_t m_limitWanted = 0;
    struct rlimit m_savedLimit = {RLIM_INFINITY, RLIM_INFINITY};
    bool m_writeFailed = false;
    std::deque<LinkBlock> m_link;
    std::deque<AckMsg> m_acks;
};

bool Session::Prepare() {
    const uint8_t flags = m_in.byte();
    const uint16_t bsRaw = m_in.u16();
    m_senderBs = (flags & 1) ? bsRaw % 64 + 1 : bsRaw % kUdpFtMaxBlockSize + 1;
    const uint32_t sizeRaw = m_in.u32();
    m_fileSize = (flags & 2) ? sizeRaw % (64ull * m_senderBs) + 1 : sizeRaw % kMaxFileSize + 1;
    m_seed = m_in.byte();
    const uint32_t initRaw = m_in.u32();
    if (flags & 4) m_initLen = initRaw % (m_fileSize + 2ull * m_senderBs + 1);
    if (flags & 128) m_limitWanted = m_in.u32() | 1;

    // The local file: a resumed prefix of the sender's content, or an old longer copy.
    m_path = TempPath();
    ::unlink(m_path.c_str());
    ::unlink(vz::detail::udpft_progress_path(m_path).c_str());
    if (m_initLen) {
        const int fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        FUZZ_CHECK(fd >= 0);
        // A longer old copy (up to two blocks past the size) continues the same stream.
        FUZZ_CHECK(::write(fd, FileBytes(0, m_seed), m_initLen) == static_cast<ssize_t>(m_initLen));
        ::close(fd);
    }
    FUZZ_CHECK(m_writer.Open(vz::strutf16(m_path.c_str())));
    FUZZ_CHECK(!m_writer.Open(vz::strutf16(m_path.c_str())));
    FUZZ_CHECK(m_writer.LocalLength() == static_cast<long long>(m_initLen));
    FUZZ_CHECK(!m_writer.IsSetUp());
    if ((flags & 64) && m_initLen > m_fileSize) {
        // The receiver empties a local copy longer than the offer before it answers.
        FUZZ_CHECK(m_writer.Truncate(0));
        FUZZ_CHECK(m_writer.LocalLength() == 0);
        m_initLen = 0;
    }

    if (flags & 8) {
        // Unusable sizes are refused before anything is allocated or cut.
        const uint8_t pick = m_in.byte();
        uint32_t bs = 0;
        uint64_t size = m_in.u64() | 1;
        if (pick & 1) bs = kUdpFtMaxBlockSize + 1 + (pick >> 1);
        if (pick & 2) {
            bs = (pick >> 2) % 4 + 1;
            size = (static_cast<uint64_t>(bs) << 32) + 1 + (size & 0xFFFF);  // 2^32 blocks and more
        }
        if (pick & 4) size = 0;
        FUZZ_CHECK(m_writer.SetFileInfo(size, bs) == 22);
        FUZZ_CHECK(!m_writer.IsSetUp());
        FUZZ_CHECK(m_writer.LocalLength() == static_cast<long long>(m_initLen));
        CVZUdpTransferSliderwin w(1);
        FUZZ_CHECK(!w.Start(bs, size, 0, nullptr, m_now));
    }

    if (flags & 16) {
        m_qs = new CSliderWinParam;
        m_qs->blockSize = (flags & 32) ? m_senderBs : m_in.u16();
        m_qs->sliderWinCount = m_in.u16();
        m_qs->maxThreshold = m_in.u16();
        m_qs->bandwidth = m_in.u32();
        m_qs->minRttMs = m_in.byte();
    }

    // The sender resumes from the length the receiver holds in whole blocks; a longer local file
    // is emptied, so the sender starts from 0.
    const uint64_t held = m_initLen <= m_fileSize ? m_initLen : 0;
    const uint64_t count = BlockCountOf(m_fileSize, m_senderBs);
    const uint32_t start = static_cast<uint32_t>(held / m_senderBs);
    const bool started = m_window.Start(m_senderBs, m_fileSize, start, m_qs, m_now);
    FUZZ_CHECK(started == (start < count));
    FUZZ_CHECK(m_window.IsStarted() == started);
    if (started) {
        m_sm.started = true;
        m_sm.bs = m_senderBs;
        m_sm.fileSize = m_fileSize;
        m_sm.count = static_cast<uint32_t>(count);
        m_sm.start = start;
        m_sm.acked.assign(count, false);
        std::fill(m_sm.acked.begin(), m_sm.acked.begin() + start, true);
        m_sm.ackedBytes = std::min<uint64_t>(uint64_t(start) * m_senderBs, m_fileSize);
        m_sm.ackedCount = start;
        m_sm.base = start;
        m_sm.sentEnd = start;
        FUZZ_CHECK(m_window.LookAhead() == vz::detail::udpft_lookahead_blocks(m_senderBs));
        FUZZ_CHECK(m_window.AckedBytes() == m_sm.ackedBytes);
        FUZZ_CHECK(!m_window.AllAcked());
    }
    return true;
}

// The receiver's writer set-up at the first block of the announced size.
void Session::EnsureWriter(uint32_t bs, uint64_t fileSize, bool* ok) {
    *ok = false;
    if (fileSize != m_fileSize) return;
    if (!m_writer.IsSetUp()) {
        const int rc = m_writer.SetFileInfo(fileSize, bs);
        FUZZ_CHECK(rc == 0 || rc == 22);
        // Sizes here are small; only unusable block sizes are refused.
        FUZZ_CHECK((rc == 22) == (bs == 0 || bs > kUdpFtMaxBlockSize));
        if (rc != 0) {
            FUZZ_CHECK(!m_writer.IsSetUp());
            return;
        }
        FUZZ_CHECK(m_writer.SetFileInfo(fileSize, bs) == 22);  // never twice
        WriterModel& m = m_wm;
        m.setUp = true;
        m.fileSize = fileSize;
        m.bs = bs;
        m.count = BlockCountOf(fileSize, bs);
        const uint64_t held = m_initLen <= fileSize ? m_initLen : 0;
        m.first = static_cast<uint32_t>(held / bs);
        m.held.assign(m.count, false);
        // The resumed prefix counts as held.
        std::fill(m.held.begin(), m.held.begin() + m.first, true);
        m.heldCount = m.first;
        m.heldBytes = std::min<uint64_t>(uint64_t(m.first) * bs, fileSize);
        m.hasHighest = m.first > 0;
        m.highest = m.first ? m.first - 1 : 0;
        m.firstMissing = m.first;
        FUZZ_CHECK(m_writer.BlockCount() == m.count);
        FUZZ_CHECK(m_writer.FirstBlock() == m.first);
        FUZZ_CHECK(m_writer.StartLength() == uint64_t(m.first) * bs);
        FUZZ_CHECK(m_writer.LocalLength() == static_cast<long long>(uint64_t(m.first) * bs));
        CheckWriter();
    }
    *ok = bs == m_writer.BlockSize();
}

void Session::CheckWriter() {
    const WriterModel& m = m_wm;
    FUZZ_CHECK(m_writer.IsSetUp() == m.setUp);
    if (!m.setUp) return;
    FUZZ_CHECK(m_writer.HeldBytes() == m.heldBytes);
    FUZZ_CHECK(m_writer.FirstMissing() == m.firstMissing);
    FUZZ_CHECK(m_writer.HasHighest() == m.hasHighest);
    if (m.hasHighest) FUZZ_CHECK(m_writer.Highest() == m.highest);
    FUZZ_CHECK(m_writer.IsComplete() == (m.heldCount == m.count));
    FUZZ_CHECK(m_writer.Bitmap().size() == m.count);
}

void Session::Put(uint32_t seq, const unsigned char* data, uint32_t len, bool fromWindow,
                  bool* taken) {
    WriterModel& m = m_wm;
    CVZUdpFtFileWriter::PutResult want;
    if (seq >= m.count || len != BlockLenOf(m.fileSize, m.bs, seq)) {
        want = CVZUdpFtFileWriter::kPutRejected;
    } else if (m.held[seq]) {
        want = CVZUdpFtFileWriter::kPutDuplicate;
    } else {
        want = CVZUdpFtFileWriter::kPutStored;  // next in order or early: both are taken
    }
    FUZZ_CHECK(m_writer.ExpectedLength(seq) ==
               (seq < m.count ? BlockLenOf(m.fileSize, m.bs, seq) : 0));
    const CVZUdpFtFileWriter::PutResult got = m_writer.PutBlock(seq, data, len);
    FUZZ_CHECK(got == want || (got == CVZUdpFtFileWriter::kPutWriteFailed &&
                               want == CVZUdpFtFileWriter::kPutStored));
    if (got == CVZUdpFtFileWriter::kPutStored || got == CVZUdpFtFileWriter::kPutWriteFailed) {
        m.Mark(seq);
        m.Advance();
        // The file's own content at the writer's offset, or remember what was taken.
        const bool same = std::memcmp(data, FileBytes(uint64_t(seq) * m.bs, m_seed), len) == 0;
        if (!same) m.forged[seq] = std::string(reinterpret_cast<const char*>(data), len);
        if (!fromWindow) m_foreignBlocks = true;
    }
    *taken = got == CVZUdpFtFileWriter::kPutStored || got == CVZUdpFtFileWriter::kPutDuplicate;
    if (got == CVZUdpFtFileWriter::kPutWriteFailed) {
        WriteFailed();
        return;
    }
    CheckWriter();
}

void Session::WriteFailed() {
    // The bytes the writer had to put on disk reach past the limit.
    FUZZ_CHECK(m_limit != 0 && m_wm.HeldEnd() > m_limit);
    m_writeFailed = true;
    m_finished = true;
}

bool Session::FlushOk() {
    if (m_writer.Flush()) return true;
    WriteFailed();
    return false;
}

bool Session::ReceiveBody(const unsigned char* body, uint32_t len, bool fromWindow, bool* anyTaken,
                          uint32_t* lastTaken) {
    tagVZUdpFtBlock blk;
    if (!VZUdpTransferDecodeFileData(body, len, &blk) || blk.dataLen == 0) return false;
    if (blk.blockSize == 0 || blk.blockSize > kUdpFtMaxBlockSize || blk.dataLen > blk.blockSize)
        return false;
    FUZZ_CHECK(blk.data == body + VZUDP_FT_BLOCK_HEAD_LEN);
    // The receiver's channel callback copies the data before the datagram buffer is reused.
    const std::vector<unsigned char> copy(blk.data, blk.data + blk.dataLen);
    if (blk.isBlockTry) {
        if (m_confirmed) return false;
        bool ok;
        EnsureWriter(blk.blockSize, blk.fileSize, &ok);
        if (!ok) return false;
        // The trial carries the first block from the resume point, whatever its number says.
        bool taken;
        Put(m_writer.FirstBlock(), copy.data(), blk.dataLen, false, &taken);
        if (taken && m_writer.IsComplete()) {
            EndOfBatch(true, m_writer.FirstBlock());
        } else if (taken && !m_finished && FlushOk()) {
            CheckDisk(false, false);
        }
        return taken;
    }
    bool ok;
    EnsureWriter(blk.blockSize, blk.fileSize, &ok);
    if (!ok) return false;
    m_confirmed = true;
    bool taken;
    Put(blk.blockSeq, copy.data(), blk.dataLen, fromWindow, &taken);
    if (taken) {
        *anyTaken = true;
        *lastTaken = blk.blockSeq;
    }
    return taken;
}

// After a batch of blocks: flush, complete or acknowledge (as the receiver's task does).
void Session::EndOfBatch(bool took, uint32_t lastTaken) {
    if (!took || m_finished || !FlushOk()) return;
    CheckDisk(false, false);
    if (m_writer.IsComplete()) {
        CheckDisk(true, false);
        MakeAck(m_wm.count ? static_cast<uint32_t>(m_wm.count - 1) : 0);
        // The last acknowledgement goes straight back; with the window's own blocks in the file
        // and the same block size it completes the window.
        const AckMsg last = m_acks.back();
        m_acks.pop_back();
        DeliverAck(last);
        if (!m_foreignBlocks && m_sm.started && m_sm.bs == m_wm.bs) FUZZ_CHECK(m_window.AllAcked());
        m_finished = true;
        return;
    }
    MakeAck(lastTaken);
}

void Session::MakeAck(uint32_t ackSeq, bool forged) {
    if (!m_writer.IsSetUp()) return;
    const uint32_t from = m_writer.FirstMissing();
    uint32_t to = m_writer.HasHighest() ? m_writer.Highest() : 0;
    if (!m_writer.HasHighest() || to < from) to = from - 1;
    vz::stream body;
    const bool ok = VZUdpTransferEncodeFileDataAck(ackSeq, from, to, m_writer.Bitmap(), body);
    // Something is always worth saying: the first missing block is never the highest held.
    FUZZ_CHECK(ok);
    tagVZUdpFtDataAck ack;
    FUZZ_CHECK(VZUdpTransferDecodeFileDataAck(body.data(), body.size(), &ack));
    FUZZ_CHECK(ack.fromSeq == from && ack.ackSeq == ackSeq);
    // It claims only what the writer holds, and everything held up to its end.
    const uint64_t end = std::min<uint64_t>(m_wm.count, uint64_t(ack.toSeq) + 1);
    for (uint64_t k = from; k < end; ++k)  // below from: the model's first missing, checked
        FUZZ_CHECK(VZUdpTransferDataAckHasBlock(ack, uint32_t(k)) == bool(m_wm.held[k]));
    for (uint64_t k = end; k < m_wm.count && k < end + 16; ++k)
        FUZZ_CHECK(!VZUdpTransferDataAckHasBlock(ack, uint32_t(k)));
    if (m_acks.size() >= kMaxAcks) m_acks.pop_front();
    // The block that prompted an acknowledgement counts as acknowledged: one the writer does
    // not hold makes it a lie.
    if (ackSeq >= m_wm.count || !m_wm.held[ackSeq]) forged = true;
    m_acks.push_back(
        AckMsg{std::string(reinterpret_cast<const char*>(body.data()), body.size()), forged});
}

// The file on disk: after a flush every held block in its place up to the highest one; after
// the close an unfinished file is its in-order prefix; the bytes accepted for each block.
void Session::CheckDisk(bool complete, bool closed) {
    const WriterModel& m = m_wm;
    uint64_t want = complete ? m.fileSize : closed ? m.PrefixBytes() : m.HeldEnd();
    struct stat st;
    FUZZ_CHECK(::stat(m_path.c_str(), &st) == 0);
    if (m_writeFailed) {
        // Cut to the prefix that reached the disk before the refusal.
        // (A resumed prefix may already reach past the limit.)
        const uint64_t room = std::max<uint64_t>(m_limit, uint64_t(m.first) * m.bs);
        FUZZ_CHECK(closed);
        FUZZ_CHECK(static_cast<uint64_t>(st.st_size) <= std::min(m.PrefixBytes(), room));
        want = static_cast<uint64_t>(st.st_size);
    }
    FUZZ_CHECK(static_cast<uint64_t>(st.st_size) == want);
    FUZZ_CHECK(want <= m.fileSize);
    // A closed file carries no progress record beside it.
    if (closed) FUZZ_CHECK(::access(vz::detail::udpft_progress_path(m_path).c_str(), F_OK) != 0);
    if (!complete && m_in.left() > 0 && (m_in.left() & 7)) return;  // full reads now and then
    const int fd = ::open(m_path.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    std::vector<unsigned char> disk(want);
    FUZZ_CHECK(want == 0 || ::pread(fd, disk.data(), want, 0) == static_cast<ssize_t>(want));
    ::close(fd);
    // Every held block: the sender's content, or the bytes accepted when they were other.
    for (uint64_t k = 0; k < m.count && k * m.bs < want; ++k) {
        if (!m.held[k]) {
            FUZZ_CHECK(!closed);  // a closed file is a prefix without holes
            continue;
        }
        const uint64_t off = k * m.bs;
        const uint64_t n = std::min<uint64_t>(BlockLenOf(m.fileSize, m.bs, k), want - off);
        const auto f = m.forged.find(static_cast<uint32_t>(k));
        if (f == m.forged.end()) {
            FUZZ_CHECK(Same(disk.data() + off, FileBytes(off, m_seed), n));
        } else {
            FUZZ_CHECK(f->second.size() == BlockLenOf(m.fileSize, m.bs, k));
            FUZZ_CHECK(Same(disk.data() + off, f->second.data(), n));
        }
    }
}

void Session::SendBurst(uint32_t max) {
    if (!m_sm.started) {
        FUZZ_CHECK(m_window.NextToSend(m_now) == CVZUdpTransferSliderwin::kNone);
        return;
    }
    for (uint32_t i = 0; i < max; ++i) {
        const uint32_t seq = m_window.NextToSend(m_now);
        if (seq == CVZUdpTransferSliderwin::kNone) {
            FUZZ_CHECK(m_window.WaitUs(m_now) <= 10000);
            return;
        }
        FUZZ_CHECK(!m_window.AllAcked());
        FUZZ_CHECK(seq < m_sm.count);
        FUZZ_CHECK(seq >= m_sm.start);
        FUZZ_CHECK(!m_sm.acked[seq]);
        FUZZ_CHECK(seq <= m_sm.sentEnd);
        FUZZ_CHECK(uint64_t(seq) < uint64_t(m_sm.base) + CVZUdpTransferSliderwin::kMaxSpanBlocks);
        // Past an older receiver's look-ahead (and its probes) while a hole is open only for a
        // wide receiver.
        if (seq == m_sm.sentEnd && m_sm.ackedCount > m_sm.base && !m_window.WideReceiver())
            FUZZ_CHECK(uint64_t(seq) <
                       uint64_t(m_sm.base) + m_window.LookAhead() + m_window.ProbeBlocks());
        m_window.OnSent(seq, m_now);
        if (seq == m_sm.sentEnd) ++m_sm.sentEnd;
        if (m_link.size() >= kMaxLink) m_link.pop_front();
        m_link.push_back(LinkBlock{seq});
    }
}

void Session::Acked(const tagVZUdpFtDataAck* ack, uint32_t autoSeq, bool forged) {
    if (!m_sm.started) return;
    WindowModel& s = m_sm;
    // The blocks the acknowledgement newly marks: sent, not yet acknowledged, named by it.
    std::vector<uint32_t> fresh;
    if (ack) {
        for (uint32_t k = s.base; k < s.sentEnd; ++k)
            if (!s.acked[k] && (VZUdpTransferDataAckHasBlock(*ack, k) || k == ack->ackSeq))
                fresh.push_back(k);
    } else if (autoSeq >= s.base && autoSeq < s.sentEnd && !s.acked[autoSeq]) {
        fresh.push_back(autoSeq);
    }
    const uint32_t newly = ack ? m_window.OnAck(*ack, m_now) : m_window.OnAutoAck(autoSeq, m_now);
    FUZZ_CHECK(newly == fresh.size());
    if (forged) m_forgedAcks = true;
    for (uint32_t k : fresh) {
        s.acked[k] = true;
        ++s.ackedCount;
        s.ackedBytes += BlockLenOf(s.fileSize, s.bs, k);
        // Honest acknowledgements come from the writer's bitmap.
        if (!m_forgedAcks && m_wm.setUp && m_wm.bs == s.bs) FUZZ_CHECK(m_wm.held[k]);
    }
    while (s.base < s.count && s.acked[s.base]) ++s.base;
    FUZZ_CHECK(m_window.AckedBytes() == s.ackedBytes);
    FUZZ_CHECK(m_window.AllAcked() == (s.ackedCount == s.count));
    FUZZ_CHECK(m_window.DeliveredBlocks() == s.ackedCount - s.start);
    FUZZ_CHECK(m_window.SubSenderCount() <= CVZUdpTransferSliderwin::kMaxSpanBlocks);
}

void Session::DeliverAck(const AckMsg& m) {
    tagVZUdpFtDataAck ack;
    const auto* p = reinterpret_cast<const unsigned char*>(m.body.data());
    if (!VZUdpTransferDecodeFileDataAck(p, static_cast<uint32_t>(m.body.size()), &ack)) {
        FUZZ_CHECK(m.forged);
        return;
    }
    Acked(&ack, 0, m.forged);
}

void Session::DeliverBlock(size_t index, bool keep, bool* took, uint32_t* last) {
    const LinkBlock b = m_link[index];
    if (!keep) m_link.erase(m_link.begin() + static_cast<long>(index));
    const uint32_t len = BlockLenOf(m_fileSize, m_senderBs, b.seq);
    vz::stream body;
    FUZZ_CHECK(VZUdpTransferEncodeFileData(m_senderBs, m_fileSize, b.seq, 0,
                                           FileBytes(uint64_t(b.seq) * m_senderBs, m_seed), len,
                                           body));
    ReceiveBody(body.data(), body.size(), true, took, last);
}

void Session::Run() {
    if (!Prepare()) return;
    if (m_limitWanted) {
        // Bytes past the limit are refused with EFBIG (the signal is ignored). At least 4 KiB,
        // so that a finding's input can still be written.
        static const bool ignored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
        FUZZ_CHECK(ignored);
        getrlimit(RLIMIT_FSIZE, &m_savedLimit);
        m_limit = 4096 + m_limitWanted % m_fileSize;
        struct rlimit lim = {m_limit, m_savedLimit.rlim_max};
        if (m_savedLimit.rlim_max != RLIM_INFINITY && m_savedLimit.rlim_max < m_limit) m_limit = 0;
        if (m_limit && setrlimit(RLIMIT_FSIZE, &lim) != 0) m_limit = 0;
    }
    for (int op = 0; op < kMaxOps && !m_in.empty() && !m_finished; ++op) {
        const uint8_t code = m_in.byte();
        bool took = false;
        uint32_t last = 0;
        switch (code % 20) {
            case 0:  // a burst of the window
                SendBurst(m_in.byte() % 64 + 1);
                break;
            case 1:
            case 2: {  // deliver one block of the link (or a copy of it)
                const uint8_t a = m_in.byte();
                if (m_link.empty()) break;
                DeliverBlock(a % m_link.size(), code % 20 == 2, &took, &last);
                EndOfBatch(took, last);
                break;
            }
            case 3: {  // drop one block of the link
                const uint8_t a = m_in.byte();
                if (!m_link.empty()) m_link.erase(m_link.begin() + a % m_link.size());
                break;
            }
            case 4: {  // deliver the whole link, in order or reversed, with a loss pattern
                const uint8_t a = m_in.byte();
                std::deque<LinkBlock> all;
                all.swap(m_link);
                const size_t n = all.size();
                for (size_t i = 0; i < n && !m_finished; ++i) {
                    const size_t at = (a & 0x80) ? n - 1 - i : i;
                    if (((at + (a >> 3)) & 7) < (a & 7)) continue;  // lost
                    m_link.push_back(all[at]);
                    DeliverBlock(m_link.size() - 1, false, &took, &last);
                }
                EndOfBatch(took, last);
                break;
            }
            case 5: {  // a forged data block
                const uint8_t how = m_in.byte();
                uint32_t seq = m_in.u32();
                const uint32_t count = m_wm.setUp ? uint32_t(m_wm.count) : 1;
                if (how & 1) seq = count - 1 + (seq % 5) - 2;  // around the last block
                if (how & 2) seq %= count;
                uint32_t bs = m_wm.setUp ? m_wm.bs : m_senderBs;
                if (how & 4) bs = m_in.u16();
                uint64_t size = m_fileSize;
                if (how & 8) size = m_in.u64();
                uint32_t len = m_wm.setUp && seq < m_wm.count ? BlockLenOf(size, bs, seq) : bs;
                if (how & 16) len += static_cast<int8_t>(m_in.byte());
                if (len > kUdpFtMaxBlockSize + 8) len = kUdpFtMaxBlockSize + 8;
                std::string data = m_in.take(len);
                data.resize(len, static_cast<char>(how));
                vz::stream body;
                FUZZ_CHECK(VZUdpTransferEncodeFileData(bs, size, seq, (how & 32) ? 1 : 0,
                                                       data.data(), len, body));
                if (how & 64) {  // cut or declare more than is there
                    const uint32_t cut = m_in.byte();
                    body.resize(body.size() > cut ? body.size() - cut : 0);
                }
                ReceiveBody(body.size() ? body.data() : reinterpret_cast<const unsigned char*>(""),
                            body.size(), false, &took, &last);
                EndOfBatch(took, last);
                break;
            }
            case 6: {  // the trial: the first block from the resume point
                const uint8_t how = m_in.byte();
                const uint64_t held = m_initLen <= m_fileSize ? m_initLen : 0;
                const uint32_t first = static_cast<uint32_t>(held / m_senderBs);
                uint32_t len = BlockLenOf(m_fileSize, m_senderBs, first);
                if (how & 1) len = len > 1400 ? 1400 : len;
                if (len == 0) break;
                vz::stream body;
                FUZZ_CHECK(VZUdpTransferEncodeFileData(
                    m_senderBs, m_fileSize, how >> 1, 1,
                    FileBytes(uint64_t(first) * m_senderBs, m_seed), len, body));
                ReceiveBody(body.data(), body.size(), false, &took, &last);
                break;
            }
            case 7:  // the receiver acknowledges (naming any block as the one that prompted it)
                MakeAck(m_in.u32(), true);
                break;
            case 8:
            case 9: {  // an acknowledgement arrives (or a copy of it)
                const uint8_t a = m_in.byte();
                if (m_acks.empty()) break;
                const size_t i = a % m_acks.size();
                const AckMsg m = m_acks[i];
                if (code % 20 == 8) m_acks.erase(m_acks.begin() + static_cast<long>(i));
                DeliverAck(m);
                break;
            }
            case 10: {  // a forged acknowledgement
                const uint32_t ackSeq = m_in.u32();
                uint32_t to = m_in.u32(), from = m_in.u32();
                const uint8_t how = m_in.byte();
                if (how & 1) {  // near the window
                    from = m_sm.base + (from % 16) - 4;
                    to = from + (to % 900) - 2;
                }
                uint32_t n = (how & 2) ? m_in.byte() : uint32_t(to / 8 - from / 8 + 1);
                if (from == to + 1) n = 0;
                if (n > 120) n = 120;
                std::string body(VZUDP_FT_DATAACK_HEAD_LEN, '\0');
                auto put = [&body](size_t at, uint32_t v) {
                    body[at] = char(v >> 24), body[at + 1] = char(v >> 16);
                    body[at + 2] = char(v >> 8), body[at + 3] = char(v);
                };
                put(4, ackSeq), put(8, to), put(12, from), put(16, n);
                std::string bits = m_in.take(n);
                bits.resize(n, (how & 4) ? '\xff' : '\0');
                body += bits;
                if (m_acks.size() >= kMaxAcks) m_acks.pop_front();
                m_acks.push_back(AckMsg{body, true});
                DeliverAck(m_acks.back());
                break;
            }
            case 11: {  // an automatic acknowledgement of one block
                const uint8_t how = m_in.byte();
                uint32_t seq = m_in.u32();
                if ((how & 1) && !m_link.empty()) seq = m_link[seq % m_link.size()].seq;
                const bool heldBlock =
                    m_wm.setUp && m_wm.bs == m_sm.bs && seq < m_wm.count && m_wm.held[seq];
                Acked(nullptr, seq, !heldBlock);
                break;
            }
            case 12: {  // a failed send hands the next block back
                if (!m_sm.started) break;
                const uint32_t seq = m_window.NextToSend(m_now);
                if (seq != CVZUdpTransferSliderwin::kNone) m_window.OnSendFailed(seq);
                break;
            }
            case 13:  // time passes
                m_now += uint64_t(m_in.u16()) * 16;
                break;
            case 14:
                m_now += uint64_t(m_in.byte()) * 50000;
                break;
            case 15:
                m_window.OnTick(m_now);
                break;
            case 16:
                m_window.OnResendTimer(m_now);
                break;
            case 17:
                m_window.OnStatTimer(m_now);
                break;
            case 18: {  // the peer's file over ends the transfer
                const uint32_t c = m_in.u32();
                std::string desc = m_in.take(m_in.byte());
                vz::stream body;
                tagVZUdpFtOver over;
                FUZZ_CHECK(VZUdpTransferEncodeFileOver(c, vz::strutf16(desc.c_str()), body));
                FUZZ_CHECK(VZUdpTransferDecodeFileOver(body.data(), body.size(), &over));
                FUZZ_CHECK(over.code == c);
                m_finished = true;
                break;
            }
            default: {  // one round: a burst, a little time, the link delivered, acknowledged
                const uint8_t a = m_in.byte();
                SendBurst(512);
                m_now += 1000 + (a & 0x0F) * 500;
                std::deque<LinkBlock> all;
                all.swap(m_link);
                for (size_t i = 0; i < all.size() && !m_finished; ++i) {
                    if ((a & 0x30) && ((i * 37 + a) % 64) < ((a >> 4) & 3) * 4) {
                        m_link.push_back(all[i]);  // held back (late)
                        continue;
                    }
                    m_link.push_back(all[i]);
                    DeliverBlock(m_link.size() - 1, false, &took, &last);
                }
                EndOfBatch(took, last);
                m_now += 1000;
                while (!m_acks.empty() && !m_finished) {
                    const AckMsg m = m_acks.front();
                    m_acks.pop_front();
                    DeliverAck(m);
                }
                m_window.OnTick(m_now);
                if (a & 0x40) m_window.OnResendTimer(m_now);
                if (a & 0x80) m_window.OnStatTimer(m_now);
                break;
            }
        }
    }
    // The end of the transfer (finished or not): the bitmap's count, the file after the close.
    if (m_writeFailed) {
        FUZZ_CHECK(!m_writer.Close());  // a refused write is never reported as success
        CheckDisk(false, true);
        return;
    }
    CheckWriter();
    if (m_wm.setUp) FUZZ_CHECK(m_writer.Bitmap().count() == m_wm.heldCount);
    const bool complete = m_writer.IsComplete();
    if (!m_writer.Close()) {
        WriteFailed();
        CheckDisk(false, true);
        return;
    }
    if (m_wm.setUp) CheckDisk(complete, true);
    if (m_sm.started) {
        FUZZ_CHECK(m_window.AllAcked() == (m_sm.ackedCount == m_sm.count));
        // The figures a sender saves for the next transfer to this peer.
        if (m_window.DeliveredBlocks() < 256) FUZZ_CHECK(m_window.IsLowSpeed(m_now));
        if (m_window.BandwidthBps() == 0) FUZZ_CHECK(m_window.IsLowSpeed(m_now));
        (void)m_window.MinRttMs();
        FUZZ_CHECK(m_window.ResendTimeoutMs() > 0);
        FUZZ_CHECK(m_window.SentBlocks() >= m_window.DeliveredBlocks());
        (void)m_window.AverageSpeed(m_now);
        (void)m_window.MaxThreshold();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    {
        Session s(in);
        s.Run();
    }
    ::unlink(TempPath().c_str());
    ::unlink(vz::detail::udpft_progress_path(TempPath()).c_str());
    return 0;
}
