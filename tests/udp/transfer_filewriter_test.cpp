// The receiver's file writer: blocks in any order, duplicates, early-block cache collisions,
// blocks outside the file, resume by whole blocks.
#include <gtest/gtest.h>

#include <string>

#include "transfer_testutil.h"
#include "udp/udpft_filewriter.h"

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
    // 37 * 1000 - 321 = 36679 bytes, so the last block, number 36, holds 679.
    const std::string src = WriteRandomFile(TempPath("fw_src"), n * b - 321, 1);
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    ASSERT_EQ(0, w.SetFileInfo(src.size(), b));
    EXPECT_EQ(n, w.BlockCount());
    // Odd blocks first (all early, cached), backwards, then the even ones, each twice.
    for (uint32_t k = n; k-- > 0;)
        if (k % 2)
            ASSERT_EQ(CVZUdpFtFileWriter::kPutStored,
                      w.PutBlock(k, (const unsigned char*)BlockOf(src, b, k).data(),
                                 BlockOf(src, b, k).size()));
    // Block 0 closes the first gap, and each later even block closes the one before a cached odd
    // block. The second put of the same data must be reported as a duplicate and not counted again
    // in the held bytes.
    for (uint32_t k = 0; k < n; k += 2) {
        // The string is named so that the pointer taken from it stays valid for both puts.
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

TEST(TransferFileWriter, CacheCollisionDropsTheNewBlockUnmarked) {
    const uint32_t b = 4000;  // look-ahead 262 blocks, 263 slots
    const uint32_t slots = vz::detail::udpft_lookahead_blocks(b) + 1;
    const std::string path = TempPath("fw_collide");
    std::remove(path.c_str());
    CVZUdpFtFileWriter w;
    ASSERT_TRUE(w.Open(vz::strutf16(path.c_str())));
    // Three times 263 gives 789 blocks, so block 1 + 263 = 264 lies inside the file and cannot be
    // rejected for its number.
    ASSERT_EQ(0, w.SetFileInfo(static_cast<uint64_t>(b) * (3 * slots), b));
    EXPECT_EQ(slots, w.CacheSlots());
    const std::string blk(b, 'z');
    const auto* p = reinterpret_cast<const unsigned char*>(blk.data());
    // Block 0 is missing, so block 1 is early and occupies a cache slot. Block 264 is exactly one
    // cache length further on and needs the same slot.
    ASSERT_EQ(CVZUdpFtFileWriter::kPutStored, w.PutBlock(1, p, b));
    EXPECT_EQ(CVZUdpFtFileWriter::kPutCollision, w.PutBlock(1 + slots, p, b));
    // Marking a dropped block as held would leave a hole in the file, because nothing would show
    // that it still has to be delivered.
    EXPECT_FALSE(w.Bitmap().at(1 + slots));
    // Once the gap is filled the slot frees up and the block is taken.
    ASSERT_EQ(CVZUdpFtFileWriter::kPutStored, w.PutBlock(0, p, b));
    // Filling block 0 also moves past the cached block 1, so the first gap is now block 2.
    EXPECT_EQ(2u, w.FirstMissing());
    EXPECT_EQ(CVZUdpFtFileWriter::kPutStored, w.PutBlock(1 + slots, p, b));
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
