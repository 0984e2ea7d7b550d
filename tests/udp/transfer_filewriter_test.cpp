// The receiver's file writer: blocks in any order, duplicates, early blocks far ahead, what a
// stopped transfer leaves, blocks outside the file, resume by whole blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "transfer_testutil.h"
#include "udp/detail/udpft_filewriter.h"

using namespace udpft_test;
using vz::detail::CVZUdpFtFileWriter;

namespace {

// A file is rebuilt from numbered blocks that arrive in any order, and the tests check what the
// writer reports for each block and what ends up on disk. A writer is opened on a path, told the
// file and block size, given blocks, and then closed. Blocks that arrive ahead of a gap wait in a
// cache with a fixed number of slots until the gap is filled. The block size also decides how much
// of an existing file is kept for a resume. The helper cuts the source the same way, and its last
// piece is shorter when the size is not a multiple.
std::string BlockOf(const std::string& all, uint32_t b, uint32_t seq) {
    return all.substr(static_cast<size_t>(seq) * b, b);
}

TEST(TransferFileWriter, AnyOrderWithDuplicatesGivesTheFile) {
    const uint32_t b = 1000;
    const uint32_t n = 37;
    const std::string path = TempPath("fw_order");
    std::remove(path.c_str());
    const std::string src = WriteRandomFile(TempPath("fw_src"), n * b - 321, 1);
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    ASSERT_EQ(0, w.SetFileInfo(src.size(), b));
    EXPECT_EQ(n, w.BlockCount());
    // Odd blocks first (all early, cached), backwards, then the even ones, each twice.
    for (uint32_t k = n; k-- > 0;) {
        if (k % 2) {
            ASSERT_EQ(CVZUdpFtFileWriter::kPutStored,
                      w.PutBlock(k, (const unsigned char*)BlockOf(src, b, k).data(),
                                 BlockOf(src, b, k).size()));
        }
    }
    for (uint32_t k = 0; k < n; k += 2) {
        const std::string blk = BlockOf(src, b, k);
        const auto* p = reinterpret_cast<const unsigned char*>(blk.data());
        ASSERT_EQ(CVZUdpFtFileWriter::kPutStored, w.PutBlock(k, p, blk.size()));
        ASSERT_EQ(CVZUdpFtFileWriter::kPutDuplicate, w.PutBlock(k, p, blk.size()));
    }
    EXPECT_TRUE(w.IsComplete());
    EXPECT_EQ(src.size(), w.HeldBytes());
    ASSERT_TRUE(w.Close());
    EXPECT_TRUE(ReadFile(path) == src);
}

TEST(TransferFileWriter, RejectsBlocksThatDoNotFitTheFile) {
    const std::string path = TempPath("fw_reject");
    std::remove(path.c_str());
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    // Unusable set-ups.
    EXPECT_EQ(22, w.SetFileInfo(1000, 0));
    EXPECT_EQ(22, w.SetFileInfo(1000, 65536));
    EXPECT_EQ(22, w.SetFileInfo(~0ull, 1));  // more than 2^32 blocks
    // The refused set-ups leave the writer usable. 2500 bytes in blocks of 1000 make blocks 0 and
    // 1 full and block 2 500 bytes long.
    ASSERT_EQ(0, w.SetFileInfo(2500, 1000));
    const std::string full(1000, 'x'), tail(500, 'y');
    const auto* f = reinterpret_cast<const unsigned char*>(full.data());
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    struct {
        uint32_t seq;
        const unsigned char* data;
        uint32_t len;
    } bad[] = {
        {3, f, 1000},            // past the last block
        {0xFFFFFFFFu, f, 1000},  // near 2^32
        {0, t, 500},             // short for a full block
        {2, f, 1000},            // the last block holds 500
        {2, t, 499},
        {0, f, 0},
    };
    // A block is accepted only with exactly the length its number calls for, so block 2 fails with
    // 499 as well as with 1000.
    for (const auto& c : bad)
        EXPECT_EQ(CVZUdpFtFileWriter::kPutRejected, w.PutBlock(c.seq, c.data, c.len)) << c.seq;
    EXPECT_EQ(CVZUdpFtFileWriter::kPutStored, w.PutBlock(2, t, 500));
    // A count of 1 shows that none of the rejected blocks was marked as held.
    EXPECT_EQ(1u, static_cast<uint32_t>(w.Bitmap().count()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void PutRange(CVZUdpFtFileWriter& w, const std::string& src, uint32_t b, uint32_t from,
              uint32_t to) {
    for (uint32_t k = from; k < to; ++k) {
        const std::string blk = BlockOf(src, b, k);
        ASSERT_EQ(CVZUdpFtFileWriter::kPutStored,
                  w.PutBlock(k, reinterpret_cast<const unsigned char*>(blk.data()), blk.size()))
            << k;
    }
}

// Blocks far beyond the first missing one (three times an older receiver's 501-slot cache) are
// all held, in their place in the file; filling the hole completes the file.
TEST(TransferFileWriter, HoldsEarlyBlocksFarAheadInTheirPlace) {
    const uint32_t b = 1000;
    const uint32_t n = 1600;
    const std::string path = TempPath("fw_far");
    const std::string record = vz::detail::udpft_progress_path(path);
    std::remove(path.c_str());
    std::remove(record.c_str());
    const std::string src = WriteRandomFile(TempPath("fw_far_src"), n * b - 77, 3);
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    ASSERT_EQ(0, w.SetFileInfo(src.size(), b));
    PutRange(w, src, b, 0, 10);
    PutRange(w, src, b, 11, n);  // block 10 is missing
    EXPECT_EQ(10u, w.FirstMissing());
    EXPECT_EQ(n - 1, static_cast<uint32_t>(w.Bitmap().count()));
    ASSERT_TRUE(w.Flush());
    const std::string disk = ReadFile(path);
    ASSERT_EQ(src.size(), disk.size());
    EXPECT_TRUE(disk.compare(0, 10 * b, src, 0, 10 * b) == 0);
    EXPECT_TRUE(disk.compare(11 * b, std::string::npos, src, 11 * b, std::string::npos) == 0);
    EXPECT_TRUE(Exists(record));  // the file's length is not its prefix now
    PutRange(w, src, b, 10, 11);
    EXPECT_TRUE(w.IsComplete());
    EXPECT_EQ(static_cast<uint32_t>(n), w.FirstMissing());
    ASSERT_TRUE(w.Close());
    EXPECT_TRUE(ReadFile(path) == src);
    EXPECT_FALSE(Exists(record));
}

// However a transfer with early blocks stops, what a resume sees is a prefix without holes:
// the close cuts the file, and a file left with its progress record (the process ended
// without closing) is cut when it is opened again, to the recorded prefix or, when the record
// cannot be read, to nothing.
TEST(TransferFileWriter, AStoppedTransferLeavesOnlyItsPrefix) {
    const uint32_t b = 1000;
    const uint32_t n = 3000;  // the prefix passes 1 MiB: the record is brought up to date
    const std::string src = WriteRandomFile(TempPath("fw_stop_src"), n * b, 4);
    const std::string path = TempPath("fw_stop");
    const std::string record = vz::detail::udpft_progress_path(path);
    std::remove(path.c_str());
    std::remove(record.c_str());
    {
        CVZUdpFtFileWriter w;
        ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
        ASSERT_EQ(0, w.SetFileInfo(src.size(), b));
        PutRange(w, src, b, 2, 41);  // early blocks: the record says 0
        ASSERT_TRUE(w.Flush());
        PutRange(w, src, b, 0, 2);  // the hole fills, then the prefix grows past 1 MiB
        PutRange(w, src, b, 41, 1200);
        ASSERT_TRUE(w.Flush());
        PutRange(w, src, b, 2500, 2600);  // a new hole
        ASSERT_TRUE(w.Flush());
        EXPECT_EQ(1200u, w.PrefixOnDisk());
        // What a process that dies now leaves behind.
        WriteFile(path + ".copy", ReadFile(path));
        WriteFile(vz::detail::udpft_progress_path(path + ".copy"), ReadFile(record));
        ASSERT_TRUE(w.Close());
    }
    EXPECT_TRUE(ReadFile(path) == src.substr(0, 1200 * b));
    EXPECT_FALSE(Exists(record));

    struct {
        const char* name;
        bool garbleRecord;
        size_t prefix;
    } cases[] = {{"record", false, 1200 * b}, {"garbled record", true, 0}};
    for (const auto& c : cases) {
        const std::string left = TempPath("fw_stop_left");
        WriteFile(left, ReadFile(path + ".copy"));
        WriteFile(vz::detail::udpft_progress_path(left),
                  c.garbleRecord ? std::string("12 x")
                                 : ReadFile(vz::detail::udpft_progress_path(path + ".copy")));
        ASSERT_EQ(2600u * b, ReadFile(left).size()) << c.name;
        CVZUdpFtFileWriter w;
        ASSERT_TRUE(w.Open(vz::strutf16(left.c_str()))) << c.name;
        EXPECT_EQ(static_cast<long long>(c.prefix), w.LocalLength()) << c.name;
        EXPECT_FALSE(Exists(vz::detail::udpft_progress_path(left))) << c.name;
        w.Close();
        EXPECT_TRUE(ReadFile(left) == src.substr(0, c.prefix)) << c.name;
    }
}

TEST(TransferFileWriter, ResumesByWholeBlocksAndEmptiesALongerFile) {
    const std::string path = TempPath("fw_resume");
    // 2500 bytes hold two whole blocks of 1000. The 500 bytes after them are discarded, and the
    // transfer resumes at block 2 with 2000 bytes held.
    WriteFile(path, std::string(2500, 'r'));
    {
        // The inner scope destroys this writer before the file is read and rewritten below.
        CVZUdpFtFileWriter w;
        ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
        ASSERT_EQ(0, w.SetFileInfo(10000, 1000));
        EXPECT_EQ(2u, w.FirstBlock());
        EXPECT_EQ(2u, w.FirstMissing());
        EXPECT_EQ(2000u, w.HeldBytes());
        EXPECT_TRUE(w.Bitmap().at(0) && w.Bitmap().at(1) && !w.Bitmap().at(2));
    }
    EXPECT_EQ(2000u, ReadFile(path).size());  // cut to whole blocks, never truncated on open
    // The file on disk is now longer than the announced 10000 bytes, so it cannot be the start of
    // that file. Nothing is kept and the writer begins again at block 0.
    WriteFile(path, std::string(20000, 'l'));
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    ASSERT_EQ(0, w.SetFileInfo(10000, 1000));
    EXPECT_EQ(0u, w.FirstBlock());
    w.Close();
    EXPECT_EQ(0u, ReadFile(path).size());
}

TEST(TransferFileWriter, LastBlockLengthUses64BitOffsets) {
    const std::string path = TempPath("fw_big");
    std::remove(path.c_str());
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    const uint64_t size = (5ull << 30) + 77;  // past 4 GiB; nothing is written
    ASSERT_EQ(0, w.SetFileInfo(size, 10000));
    // size is 5368709197, so the last block is number 536870 and holds 9197 bytes. If the size
    // were cut to 32 bits, the remainder would be 1901 instead.
    const uint32_t last = static_cast<uint32_t>(size / 10000);
    EXPECT_EQ(last + 1, w.BlockCount());
    EXPECT_EQ(static_cast<uint32_t>(size % 10000), w.ExpectedLength(last));
    EXPECT_EQ(10000u, w.ExpectedLength(last - 1));
    // A number past the last block has an expected length of 0.
    EXPECT_EQ(0u, w.ExpectedLength(last + 1));
}

}  // namespace
