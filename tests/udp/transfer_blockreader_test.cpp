// The sender's block reader: the same bytes whichever way a block is read (from the read-ahead
// chunk, across its edge, out of order, with the read-ahead off), and a file that shrank under
// the transfer fails the block with the reader's log line instead of sending stale bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "udp/detail/udpft_blockreader.h"

namespace {

using vz::detail::CVZUdpFtBlockReader;

constexpr uint32_t kBlock = 1400;
// Past one read-ahead chunk (a block straddles its edge: 256 KiB is no multiple of 1400) and
// ending in a short block.
constexpr size_t kFileSize = CVZUdpFtBlockReader::kReadAheadBytes + 50 * kBlock + 700;
static_assert(kFileSize % kBlock != 0 && CVZUdpFtBlockReader::kReadAheadBytes % kBlock != 0);

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string ReadWhole(CVZUdpFtBlockReader& r, uint32_t seq) {
    const uint32_t n = r.BlockLength(seq, kBlock);
    std::vector<unsigned char> out(n ? n : 1);
    if (n == 0 || !r.ReadBlock(seq, kBlock, out.data())) return "<fail>";
    return std::string(out.begin(), out.begin() + n);
}

TEST(TransferBlockReader, EveryWayOfReadingGivesTheFilesBytes) {
    vztest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.Path("src.bin");
    const std::string file = Pattern(kFileSize);
    ASSERT_TRUE(vztest::WriteFile(path, file));
    const uint32_t blocks = static_cast<uint32_t>((kFileSize + kBlock - 1) / kBlock);
    const auto expect = [&](uint32_t seq) {
        return file.substr(static_cast<size_t>(seq) * kBlock, kBlock);
    };
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read-ahead" : "no read-ahead");
        CVZUdpFtBlockReader r;
        ASSERT_TRUE(r.Open(vz::strutf16(path.c_str())));
        r.SetReadAhead(readAhead);
        EXPECT_EQ(r.Size(), kFileSize);
        EXPECT_EQ(r.BlockLength(blocks - 1, kBlock), kFileSize % kBlock);
        EXPECT_EQ(r.BlockLength(blocks, kBlock), 0u);
        for (uint32_t seq = 0; seq < blocks; ++seq) {
            ASSERT_EQ(ReadWhole(r, seq), expect(seq)) << "block " << seq;
            // A resend of an early block in between leaves the in-order reading intact.
            if (seq % 61 == 60) {
                ASSERT_EQ(ReadWhole(r, seq / 2), expect(seq / 2));
            }
        }
        unsigned char one[kBlock];
        EXPECT_FALSE(r.ReadBlock(blocks, kBlock, one));
        // The trial's positioned read.
        std::vector<unsigned char> trial(kBlock);
        ASSERT_TRUE(r.ReadAt(3 * kBlock, kBlock, trial.data()));
        EXPECT_EQ(std::string(trial.begin(), trial.end()), expect(3));
        EXPECT_FALSE(r.ReadAt(kFileSize - 10, 20, trial.data()));
    }
}

// Blocks read in order keep coming from read-ahead chunks past the first one (a chunk once
// ended mid-block and every later block became a read of its own), resends in between
// included; a short last block ends the file's last chunk.
TEST(TransferBlockReader, InOrderReadingStaysOnTheReadAheadPastTheFirstChunk) {
    vztest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.Path("src.bin");
    constexpr size_t kChunks = 5;
    const size_t size = kChunks * CVZUdpFtBlockReader::kReadAheadBytes + 333;
    const std::string file = Pattern(size);
    ASSERT_TRUE(vztest::WriteFile(path, file));
    const uint32_t blocks = static_cast<uint32_t>((size + kBlock - 1) / kBlock);
    CVZUdpFtBlockReader r;
    ASSERT_TRUE(r.Open(vz::strutf16(path.c_str())));
    uint64_t resends = 0;
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        ASSERT_EQ(ReadWhole(r, seq), file.substr(static_cast<size_t>(seq) * kBlock, kBlock))
            << "block " << seq;
        if (seq % 97 == 96) {
            ASSERT_EQ(ReadWhole(r, seq - 90),
                      file.substr(static_cast<size_t>(seq - 90) * kBlock, kBlock));
            ++resends;
        }
    }
    // One read per chunk of whole blocks (one more for the rounding), plus at most one per
    // resend that the chunk no longer holds.
    EXPECT_LE(r.FileReads(), kChunks + 2 + resends);
}

TEST(TransferBlockReader, AFileThatShrankFailsTheBlockWithTheReadersLine) {
    vztest::InstallLogCapture();
    vztest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.Path("src.bin");
    ASSERT_TRUE(vztest::WriteFile(path, Pattern(kFileSize)));
    const uint32_t last = static_cast<uint32_t>(kFileSize / kBlock);
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read-ahead" : "no read-ahead");
        ASSERT_TRUE(vztest::WriteFile(path, Pattern(kFileSize)));
        CVZUdpFtBlockReader r;
        ASSERT_TRUE(r.Open(vz::strutf16(path.c_str())));
        r.SetReadAhead(readAhead);
        ASSERT_EQ(truncate(path.c_str(), 10 * kBlock + 5), 0);
        vztest::ClearLog();
        unsigned char out[kBlock];
        // Block 10 now holds 5 bytes: a short chunk is no block either.
        EXPECT_FALSE(r.ReadBlock(10, kBlock, out));
        EXPECT_TRUE(vztest::Logged("Err: Read Failed .dwReadBytes[5] != m_dwBlockSize[1400]"));
        EXPECT_TRUE(r.ReadBlock(2, kBlock, out));
        EXPECT_FALSE(r.ReadBlock(last, kBlock, out));
        EXPECT_TRUE(vztest::Logged("Err: Read Failed .dwSeq[" + std::to_string(last) +
                                   "]*m_dwBlockSize[1400] + dwReadBytes[0]) != m_u64FileSize[" +
                                   std::to_string(kFileSize) + "]"));
    }
}

}  // namespace
