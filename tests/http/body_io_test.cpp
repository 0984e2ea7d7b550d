// Body readers and writers: file, stream and buffer readers with their cache, file, memory
// and stream writers, the cache fallback and the rate counters.
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/data_reader.h"
#include "http/detail/cache_alloc.h"
#include "http/response_writer.h"
#include "http/transfer_rate.h"

namespace {

// Exercises body readers and writers on real files in a temporary directory made for each test,
// and on in-memory streams that report when they are closed and deleted. Readers are driven in a
// loop of GetData, which shows a slice without consuming it, and MoveSendPos, which consumes part
// of it. Writers are checked by comparing the length they report with what has reached the file,
// buffer or stream. The cache allocator is a global hook that one test replaces and the fixture
// restores. The last test feeds the rate counter made-up ticks, so it does not depend on a clock.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Generates repeatable bytes, so lost, repeated or swapped blocks show up in a comparison. It
// takes the top byte of the state because the low bits of such a generator repeat after short
// periods.
std::string Pattern(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

class BodyIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/vzbody_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        vz::detail::http_cache_alloc = malloc;
        nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
    void WriteFile(const std::string& path, const std::string& bytes) {
        FILE* fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
        }
        fclose(fp);
    }
    std::string ReadFile(const std::string& path) {
        std::string out;
        FILE* fp = fopen(path.c_str(), "rb");
        if (!fp) return "<missing>";
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
        fclose(fp);
        return out;
    }

    // Drains a reader the way a sender does: look at the data, take part of it, repeat.
    static std::string Drain(CDataReader& reader, uint32_t maxSlice, uint32_t takeAtMost) {
        std::string out;
        const unsigned char* data = nullptr;
        uint32_t len = 0;
        while (!reader.IsEnd()) {
            if (!reader.GetData(data, len)) {
                // ASSERT macros need a void function, so the failure is recorded by hand. The
                // break prevents an endless loop, since a failed read does not bring the reader to
                // its end.
                ADD_FAILURE() << "GetData failed at " << reader.GetPos();
                break;
            }
            EXPECT_GT(len, 0u);
            EXPECT_LE(len, maxSlice);
            // Taking less than was offered leaves the rest for the next GetData, which must
            // continue at the byte after the part taken.
            uint32_t take = len < takeAtMost ? len : takeAtMost;
            out.append(reinterpret_cast<const char*>(data), take);
            EXPECT_TRUE(reader.MoveSendPos(take));
        }
        return out;
    }

    std::string root_;
};

// Caller stream over a string, recording what the library did with it.
struct StringReader : IVZStreamReader {
    StringReader(std::string bytes, int* closeCount, bool* deletedFlag)
        : data(std::move(bytes)), closes(closeCount), deleted(deletedFlag) {}
    ~StringReader() override { *deleted = true; }
    int64_t Seek(int64_t position, vz::io::eSeekWhence origin) override {
        if (origin != vz::io::eSeekBegin || position < 0 ||
            position > static_cast<int64_t>(data.size()))
            return -1;
        pos = static_cast<size_t>(position);
        return position;
    }
    void Close() override { ++*closes; }
    int64_t GetSize() override { return static_cast<int64_t>(data.size()); }
    int64_t Read(unsigned char* buffer, uint32_t length, uint32_t) override {
        if (failReads) return -1;
        size_t n = std::min<size_t>(length, data.size() - pos);
        // Short reads on purpose: a stream may return less than asked.
        if (n > 70000) n = 70000;
        memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<int64_t>(n);
    }
    std::string data;
    size_t pos = 0;
    bool failReads = false;
    int* closes;
    bool* deleted;
};

struct StringWriter : IVZStreamWriter {
    StringWriter(int* closeCount, bool* deletedFlag) : closes(closeCount), deleted(deletedFlag) {}
    ~StringWriter() override { *deleted = true; }
    void Close() override { ++*closes; }
    int64_t Write(const unsigned char* buffer, uint32_t length) override {
        uint32_t n = length > limit ? limit : length;
        out.append(reinterpret_cast<const char*>(buffer), n);
        return n;
    }
    std::string out;
    uint32_t limit = UINT32_MAX;
    int* closes;
    bool* deleted;
};

TEST_F(BodyIoTest, FileReaderRefusesMissingAndEmptyFiles) {
    CDataReader reader(1);
    EXPECT_EQ(reader.SetFileName(vz::strutf8(Path("missing").c_str())), 0);
    WriteFile(Path("empty"), "");
    EXPECT_EQ(reader.SetFileName(vz::strutf8(Path("empty").c_str())), 0);
    EXPECT_EQ(reader.GetLength(), 0u);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(reader.GetData(data, len), 0);
}

TEST_F(BodyIoTest, FileReaderDeliversEveryByteThroughItsCache) {
    // Larger than the biggest cache (524288), with partial takes across cache refills.
    const std::string bytes = Pattern(524288 * 2 + 4321);
    WriteFile(Path("f"), bytes);
    CDataReader reader(2);
    ASSERT_EQ(reader.SetFileName(vz::strutf8(Path("f").c_str())), 1);
    EXPECT_EQ(reader.GetLength(), bytes.size());
    // 524288 is not a multiple of 100000, so full-size takes cannot land exactly on the first
    // cache boundary.
    EXPECT_EQ(Drain(reader, 524288, 100000), bytes);
    EXPECT_EQ(reader.GetCacheSize(), 524288u);
    EXPECT_EQ(reader.GetTransferred(), bytes.size());
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(reader.GetData(data, len), 0);  // at the end
    EXPECT_EQ(reader.MoveSendPos(1), 0);

    // Rewind, and resume from an offset (a range start) past the first cache-full.
    reader.Reset();
    EXPECT_EQ(reader.GetPos(), 0u);
    // Moves before any GetData since the reset, so the target lies outside whatever is loaded. Of
    // the 1052897 bytes, 452897 remain to be drained.
    ASSERT_EQ(reader.MoveSendPos(600000), 1);
    EXPECT_EQ(Drain(reader, 524288, 524288), bytes.substr(600000));
    reader.Reset();
    ASSERT_EQ(reader.GetData(data, len), 1);
    ASSERT_EQ(reader.MoveSendPos(10), 1);  // inside the cache
    ASSERT_EQ(reader.GetData(data, len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 5), bytes.substr(10, 5));
    // From position 10 this would end 10 bytes past the end. The move is refused as a whole and
    // the position stays at 10.
    EXPECT_EQ(reader.MoveSendPos(bytes.size()), 0);  // would pass the end
    EXPECT_EQ(reader.GetPos(), 10u);
}

TEST_F(BodyIoTest, BufferReaderHandsOutSlicesOfAPrivateCopy) {
    std::string bytes = Pattern(200000);
    CDataReader reader;
    EXPECT_EQ(reader.SetBuffer(nullptr, 5), 0);
    EXPECT_EQ(reader.SetBuffer(Bytes(bytes), 0), 0);
    ASSERT_EQ(reader.SetBuffer(Bytes(bytes), static_cast<uint32_t>(bytes.size())), 1);
    const std::string original = bytes;
    bytes.assign(bytes.size(), 'x');  // the reader keeps its own copy
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(reader.GetData(data, len), 1);
    EXPECT_EQ(len, 65536u);
    // The GetData above consumed nothing, so this still starts at the first byte. 200000 bytes
    // make three slices of 65536 and one of 3392.
    EXPECT_EQ(Drain(reader, 65536, 65536), original);
    EXPECT_EQ(reader.GetData(data, len), 0);
}

TEST_F(BodyIoTest, StreamReaderIsOwnedAndClosed) {
    int closes = 0;
    bool deleted = false;
    const std::string bytes = Pattern(300000);
    {
        CDataReader reader(3);
        // The reader takes ownership of the stream. The inner scope ends its life before the close
        // and delete flags are checked.
        ASSERT_EQ(reader.SetFileName(vz::strutf8(), new StringReader(bytes, &closes, &deleted)), 1);
        EXPECT_EQ(reader.GetLength(), bytes.size());
        EXPECT_EQ(Drain(reader, 524288, 50000), bytes);
        EXPECT_FALSE(deleted);
    }
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(deleted);

    // A stream with nothing to send is refused, closed and deleted at once.
    closes = 0;
    deleted = false;
    // Declared after closes and deleted, so it is destroyed before them; the stream it still holds
    // at the end of the test writes to both.
    CDataReader reader;
    EXPECT_EQ(reader.SetFileName(vz::strutf8(), new StringReader("", &closes, &deleted)), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(deleted);

    // A read error is a failure, not an end.
    deleted = false;
    StringReader* failing = new StringReader("abc", &closes, &deleted);
    failing->failReads = true;
    // The stream is accepted because its reported size is 3; the read error appears only once
    // GetData asks for bytes.
    ASSERT_EQ(reader.SetFileName(vz::strutf8(), failing), 1);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(reader.GetData(data, len), 0);
}

TEST_F(BodyIoTest, FileWriterKeepsOrderAcrossTheCache) {
    const std::string path = Path("out");
    WriteFile(path, "existing:");
    std::string expected = "existing:";
    {
        HttpResponseDataWriter writer(4);
        ASSERT_EQ(writer.Open(1, vz::strutf8(path.c_str())), 1);
        EXPECT_EQ(writer.GetLength(), 9u);  // appending: what the file holds counts
        EXPECT_EQ(writer.Write(Bytes("x"), 0), 0);
        for (int i = 0; i < 3; ++i) {
            std::string small = "small" + std::to_string(i);
            ASSERT_EQ(writer.Write(Bytes(small), static_cast<uint32_t>(small.size())), 1);
            expected += small;
        }
        EXPECT_EQ(writer.GetCacheSize(), 512000u);
        // Cached bytes count although the file does not hold them yet.
        EXPECT_EQ(writer.GetLength(), expected.size());
        // The small blocks total 18 bytes and stay in the 512000-byte cache, so the file is
        // unchanged while GetLength already reports 27.
        EXPECT_EQ(ReadFile(path), "existing:");

        // A block larger than the cache: the cached bytes go first.
        const std::string big = Pattern(700000);
        ASSERT_EQ(writer.Write(Bytes(big), static_cast<uint32_t>(big.size())), 1);
        expected += big;
        // No Flush comes before this check: both the cached bytes and the large block must be in
        // the file when Write returns.
        EXPECT_EQ(ReadFile(path), expected);

        // A block that does not fit what is left of the cache.
        const std::string a = Pattern(400000, 1), b = Pattern(300000, 2);
        // After a, 512000 - 400000 leaves 112000 bytes free, too few for the 300000 of b. The
        // different seeds would reveal the two blocks written in the wrong order.
        ASSERT_EQ(writer.Write(Bytes(a), static_cast<uint32_t>(a.size())), 1);
        ASSERT_EQ(writer.Write(Bytes(b), static_cast<uint32_t>(b.size())), 1);
        expected += a + b;
        EXPECT_EQ(writer.GetLength(), expected.size());
        ASSERT_EQ(writer.Flush(), 1);
        EXPECT_EQ(ReadFile(path), expected);
        ASSERT_EQ(writer.Write(Bytes("tail"), 4), 1);
        expected += "tail";
    }
    // Destruction writes what was still cached.
    EXPECT_EQ(ReadFile(path), expected);
}

// A receiver may read straight into the file writer's cache: what it commits counts and
// keeps its order with Write, bytes it received but did not commit never reach the file, the
// cache is written out when too little room is left, and a failed write gives no room.
TEST_F(BodyIoTest, FileWriterTakesBytesReceivedIntoItsCache) {
    const std::string path = Path("room");
    std::string expected = "head:";
    HttpResponseDataWriter writer(5);
    ASSERT_EQ(writer.Open(1, vz::strutf8(path.c_str())), 1);
    ASSERT_EQ(writer.Write(Bytes(expected), 5), 1);

    uint32_t room = 0;
    unsigned char* p = writer.CacheRoom(100000, room);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(room, 512000u - 5);
    const std::string kept = Pattern(300000, 3), dropped = Pattern(1000, 4);
    memcpy(p, kept.data(), kept.size());
    memcpy(p + kept.size(), dropped.data(), dropped.size());  // received, not the body's
    ASSERT_EQ(writer.CommitCacheRoom(static_cast<uint32_t>(kept.size())), 1);
    expected += kept;
    EXPECT_EQ(writer.GetLength(), expected.size());
    EXPECT_EQ(writer.GetTransferred(), expected.size());
    EXPECT_EQ(ReadFile(path), "") << "still cached";

    // Less room than asked for: the cache goes to the file and the whole cache is free.
    p = writer.CacheRoom(300000, room);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(room, 512000u);
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(writer.CommitCacheRoom(room + 1), 0) << "more than the room";
    EXPECT_EQ(writer.CommitCacheRoom(0), 0);
    memcpy(p, "mid", 3);
    ASSERT_EQ(writer.CommitCacheRoom(3), 1);
    ASSERT_EQ(writer.Write(Bytes("tail"), 4), 1);
    expected += "midtail";
    ASSERT_EQ(writer.Close(), 1);
    EXPECT_EQ(ReadFile(path), expected);

    HttpResponseDataWriter memory(6);
    ASSERT_EQ(memory.Open(0, vz::strutf8("")), 1);
    EXPECT_EQ(memory.CacheRoom(1, room), nullptr) << "only file bodies have a cache";
    EXPECT_EQ(room, 0u);

    HttpResponseDataWriter full(7);
    ASSERT_EQ(full.Open(1, vz::strutf8("/dev/full")), 1);
    ASSERT_EQ(full.Write(Bytes("cached"), 6), 1);
    EXPECT_EQ(full.CacheRoom(512000, room), nullptr) << "the cache could not be written";
    EXPECT_EQ(full.GetLength(), 6u) << "the unwritten bytes still count";
}

TEST_F(BodyIoTest, FileWriterSetLength0DropsFileAndCache) {
    const std::string path = Path("trunc");
    WriteFile(path, "old data");
    HttpResponseDataWriter writer;
    ASSERT_EQ(writer.Open(1, vz::strutf8(path.c_str())), 1);
    ASSERT_EQ(writer.Write(Bytes("cached"), 6), 1);
    // The 8 bytes in the file and the 6 still cached.
    EXPECT_EQ(writer.GetLength(), 14u);
    ASSERT_EQ(writer.SetLength0(), 1);
    EXPECT_EQ(writer.GetLength(), 0u);
    ASSERT_EQ(writer.Write(Bytes("new"), 3), 1);
    writer.Close();
    EXPECT_EQ(ReadFile(path), "new");

    HttpResponseDataWriter bad;
    // Open does not create missing parent directories, and a writer whose Open failed refuses
    // data.
    EXPECT_EQ(bad.Open(1, vz::strutf8(Path("no/such/dir/f").c_str())), 0);
    EXPECT_EQ(bad.Write(Bytes("x"), 1), 0);
}

TEST_F(BodyIoTest, CacheFallsBackToSmallerSizes) {
    // The heap refuses anything above 64 KiB: reader and writer take the next sizes.
    vz::detail::http_cache_alloc = [](size_t size) -> void* {
        return size > 65536 ? nullptr : malloc(size);
    };
    const std::string bytes = Pattern(200000);
    WriteFile(Path("in"), bytes);
    CDataReader reader;
    ASSERT_EQ(reader.SetFileName(vz::strutf8(Path("in").c_str())), 1);
    EXPECT_EQ(Drain(reader, 65536, 65536), bytes);
    EXPECT_EQ(reader.GetCacheSize(), 65536u);

    {
        HttpResponseDataWriter writer;
        ASSERT_EQ(writer.Open(1, vz::strutf8(Path("w").c_str())), 1);
        ASSERT_EQ(writer.Write(Bytes(bytes), 1000), 1);
        EXPECT_EQ(writer.GetCacheSize(), 51200u);
        // The remaining 199000 bytes exceed the 51200-byte cache, so the 1000 cached bytes have to
        // be written ahead of them.
        ASSERT_EQ(writer.Write(Bytes(bytes) + 1000, static_cast<uint32_t>(bytes.size() - 1000)), 1);
    }
    EXPECT_EQ(ReadFile(Path("w")), bytes);

    // No cache at all: the reader fails, the writer writes through.
    vz::detail::http_cache_alloc = [](size_t) -> void* { return nullptr; };
    CDataReader starved;
    // Opening succeeds even without memory for a cache; the failure surfaces at GetData, which
    // needs one.
    ASSERT_EQ(starved.SetFileName(vz::strutf8(Path("in").c_str())), 1);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(starved.GetData(data, len), 0);
    {
        HttpResponseDataWriter writer;
        ASSERT_EQ(writer.Open(1, vz::strutf8(Path("w2").c_str())), 1);
        ASSERT_EQ(writer.Write(Bytes("abc"), 3), 1);
        EXPECT_EQ(writer.GetLength(), 3u);
    }
    EXPECT_EQ(ReadFile(Path("w2")), "abc");
}

TEST_F(BodyIoTest, MemoryWriterGrowsInStepsUpToTheCap) {
    HttpResponseDataWriter writer(5);
    // Mode 0 with an empty name and no stream selects the memory body.
    ASSERT_EQ(writer.Open(0, vz::strutf8()), 1);
    EXPECT_EQ(writer.GetMode(), HttpResponseDataWriter::kModeMemory);
    const std::string bytes = Pattern(300000);
    ASSERT_EQ(writer.Write(Bytes(bytes), 10), 1);
    EXPECT_EQ(writer.GetBufferCapacity(), 102400u);
    ASSERT_EQ(writer.Write(Bytes(bytes) + 10, 102390), 1);  // fills the first step exactly
    EXPECT_EQ(writer.GetBufferCapacity(), 102400u);
    // The first 102400 bytes are full, so a single extra byte adds another whole step.
    ASSERT_EQ(writer.Write(Bytes(bytes) + 102400, 1), 1);
    EXPECT_EQ(writer.GetBufferCapacity(), 204800u);
    // A block of a step or more grows by exactly its own size.
    ASSERT_EQ(writer.Write(Bytes(bytes) + 102401, 197599), 1);
    EXPECT_EQ(writer.GetBufferCapacity(), 204800u + 197599u);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(writer.GetBuffer(data, len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), bytes);
    EXPECT_EQ(writer.GetLength(), bytes.size());

    // Ownership passes to the caller, who releases the block with free(). The writer is left
    // empty, whereas GetBuffer above only lent its storage.
    unsigned char* owned = writer.DetachBuffer(len);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(len, bytes.size());
    // A zero byte follows the data and is not counted in len.
    EXPECT_EQ(owned[len], 0);
    free(owned);
    EXPECT_EQ(writer.GetLength(), 0u);
    EXPECT_EQ(writer.GetBuffer(data, len), 0);
}

TEST_F(BodyIoTest, MemoryWriterRefusesTheBlockPastTheCap) {
    const uint32_t cap = HttpResponseDataWriter::kMaxMemoryBody;
    std::string block(cap / 4, 'm');
    HttpResponseDataWriter writer;
    ASSERT_EQ(writer.Open(0, vz::strutf8()), 1);
    EXPECT_EQ(writer.Write(Bytes(block), cap / 4), 1);
    EXPECT_EQ(writer.Write(Bytes(block), cap / 4), 1);
    EXPECT_EQ(writer.Write(Bytes(block), cap / 4), 1);
    // Three quarters plus a quarter less one byte stop at cap - 1, leaving room for exactly one
    // more byte.
    EXPECT_EQ(writer.Write(Bytes(block), cap / 4 - 1), 1);
    EXPECT_EQ(writer.GetLength(), cap - 1u);
    // Two bytes would reach cap + 1. Nothing is stored, not even the one byte that fits, so the
    // length check below is unchanged.
    EXPECT_EQ(writer.Write(Bytes(block), 2), 0);  // refused whole
    EXPECT_EQ(writer.GetLength(), cap - 1u);
    EXPECT_EQ(writer.Write(Bytes(block), 1), 1);  // exactly at the cap
    EXPECT_EQ(writer.GetLength(), cap);
    EXPECT_EQ(writer.Write(Bytes(block), 1), 0);

    // Emptying the body makes room under the cap again, so a writer that has refused a block stays
    // usable.
    ASSERT_EQ(writer.SetLength0(), 1);
    EXPECT_EQ(writer.GetLength(), 0u);
    EXPECT_EQ(writer.Write(Bytes(block), 5), 1);
}

TEST_F(BodyIoTest, StreamWriterPassesBlocksAndFailsShortWrites) {
    int closes1 = 0, closes2 = 0;
    bool deleted1 = false, deleted2 = false;
    HttpResponseDataWriter writer;
    // The writer owns the stream; this pointer is kept for inspection and dangles once the second
    // Open replaces the stream.
    StringWriter* first = new StringWriter(&closes1, &deleted1);
    ASSERT_EQ(writer.Open(0, vz::strutf8(), first), 1);
    ASSERT_EQ(writer.Write(Bytes("abc"), 3), 1);
    EXPECT_EQ(first->out, "abc");
    EXPECT_EQ(writer.GetLength(), 3u);
    // From here the stream accepts one byte per call, so the three-byte write below comes back
    // short and must be reported as failed.
    first->limit = 1;
    EXPECT_EQ(writer.Write(Bytes("def"), 3), 0);
    EXPECT_EQ(writer.SetLength0(), 0);  // bytes already handed on cannot be taken back

    // A new stream replaces the old one, which is closed and deleted.
    StringWriter* second = new StringWriter(&closes2, &deleted2);
    ASSERT_EQ(writer.Open(0, vz::strutf8(), second), 1);
    EXPECT_EQ(closes1, 1);
    EXPECT_TRUE(deleted1);
    ASSERT_EQ(writer.Write(Bytes("xyz"), 3), 1);
    EXPECT_EQ(second->out, "xyz");
    // Close releases the stream at once instead of waiting for the writer's destructor, so second
    // must not be used after this.
    writer.Close();
    EXPECT_EQ(closes2, 1);
    EXPECT_TRUE(deleted2);
}

TEST(TransferRate, BytesPerSecondSinceTheLastQuery) {
    vz::TransferRate rate;
    rate.Restart(1000);
    rate.Add(5000);
    uint64_t speed = 99;
    EXPECT_FALSE(rate.Query(1000, speed));  // no time has passed: no value, nothing lost
    rate.Add(5000);
    ASSERT_TRUE(rate.Query(1500, speed));
    EXPECT_EQ(speed, 20000u);
    ASSERT_TRUE(rate.Query(2500, speed));
    EXPECT_EQ(speed, 0u);
    rate.Add(UINT64_MAX / 2);  // no overflow in the product
    ASSERT_TRUE(rate.Query(3500, speed));
    EXPECT_EQ(speed, UINT64_MAX / 2);
    EXPECT_EQ(rate.Total(), 10000u + UINT64_MAX / 2);
    EXPECT_EQ(rate.StartTick(), 1000u);
}

}  // namespace
