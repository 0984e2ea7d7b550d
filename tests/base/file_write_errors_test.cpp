// Write failures of the file classes: a disk with no room at all, a disk whose room runs out
// mid-way (a small tmpfs the test mounts) and a file-size limit (RLIMIT_FSIZE). A failure is
// reported as one, with its errno, and a failed copy leaves no partial file behind.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/vzfile.h"
#include "base/vzio.h"
#include "common/small_volume.h"

using vz::io::CFile;
using vztest::SmallVolume;

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    ASSERT_EQ(fclose(fp), 0);
}

std::string ReadFile(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return "<missing>";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "filler") out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A source file outside the small volume.
class FileWriteErrors : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                           "/vzwrite_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        m_root = tmpl;
        m_source = Pattern(1 << 20);
        WriteFile(Src(), m_source);
    }
    void TearDown() override {
        for (const std::string& e : Entries(m_root)) unlink((m_root + "/" + e).c_str());
        rmdir(m_root.c_str());
    }
    std::string Src() const { return m_root + "/src"; }

    std::string m_root;
    std::string m_source;
};

struct RoomCase {
    const char* name;
    bool fill;            // no room at all before the write
    bool target_exists;   // the target holds older bytes that must survive
};
const RoomCase kRoomCases[] = {
    {"no room at all", true, false},
    {"no room at all, over an older file", true, true},
    {"room runs out mid-way", false, false},
    {"room runs out mid-way, over an older file", false, true},
};

TEST_F(FileWriteErrors, CopyToAFullDiskFailsAndKeepsTheTarget) {
    for (const RoomCase& c : kRoomCases) {
        SCOPED_TRACE(c.name);
        SmallVolume vol(256 * 1024);  // a quarter of the source
        if (!vol.ok()) GTEST_SKIP() << SmallVolume::SkipReason();
        const std::string dst = vol.Path("copy.bin");
        if (c.target_exists) WriteFile(dst, "older bytes");
        if (c.fill) vol.Fill();
        errno = 0;
        EXPECT_FALSE(vzio_copyfile(Src().c_str(), dst.c_str()));
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(ReadFile(dst) == (c.target_exists ? "older bytes" : "<missing>"))
            << "the target changed";
        // No partial file is left beside it.
        EXPECT_EQ(Entries(vol.dir()),
                  c.target_exists ? std::vector<std::string>{"copy.bin"} : std::vector<std::string>{});
    }
}

TEST_F(FileWriteErrors, MoveToAFullDiskKeepsBothFiles) {
    SmallVolume vol(256 * 1024);
    if (!vol.ok()) GTEST_SKIP() << SmallVolume::SkipReason();
    const std::string dst = vol.Path("moved.bin");
    WriteFile(dst, "older bytes");
    EXPECT_FALSE(CFile::Move(Src().c_str(), dst.c_str()));  // another volume: copy + remove
    EXPECT_TRUE(ReadFile(Src()) == m_source) << "the source must stay";
    EXPECT_TRUE(ReadFile(dst) == "older bytes") << "the target changed";
    EXPECT_EQ(Entries(vol.dir()), std::vector<std::string>{"moved.bin"});
}

// Write + Flush + Close of 1 MiB through CFile: the stream never reports the whole file as
// stored when bytes did not reach the disk.
TEST_F(FileWriteErrors, CFileOnAFullDiskReportsTheFailure) {
    for (const RoomCase& c : kRoomCases) {
        if (c.target_exists) continue;
        SCOPED_TRACE(c.name);
        SmallVolume vol(256 * 1024);
        if (!vol.ok()) GTEST_SKIP() << SmallVolume::SkipReason();
        if (c.fill) vol.Fill();
        const std::string path = vol.Path("out.bin");
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), "wb"));
        const long long n = static_cast<long long>(m_source.size());
        const long long written =
            f.Write(reinterpret_cast<const unsigned char*>(m_source.data()), n);
        EXPECT_LT(written, n);  // the write itself runs out of room
        EXPECT_FALSE(f.Flush());
        errno = 0;
        EXPECT_FALSE(f.Close());
        EXPECT_EQ(errno, ENOSPC);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LE(st.st_size, written);  // never more on disk than the count reported
    }
}

// Small writes that fit the stream's buffer succeed; the flush that cannot store them fails,
// and so does the close after it.
TEST_F(FileWriteErrors, CFileBufferedBytesThatCannotBeStored) {
    SmallVolume vol(64 * 1024);
    if (!vol.ok()) GTEST_SKIP() << SmallVolume::SkipReason();
    vol.Fill();
    CFile f;
    ASSERT_TRUE(f.Open(vol.Path("small").c_str(), "wb"));
    EXPECT_EQ(f.Write(reinterpret_cast<const unsigned char*>("hello"), 5), 5);  // buffered
    EXPECT_FALSE(f.Flush());
    EXPECT_FALSE(f.Flush());  // the bytes are still not stored
    EXPECT_FALSE(f.Close());
}

TEST_F(FileWriteErrors, FileSizeLimit) {
    const std::string dst = m_root + "/limited";
    const std::string big = m_root + "/big";
    const std::string& src = Src();
    // Bit flags of the checks that failed in the child (0: all held).
    const int bad = vztest::RunWithFileSizeLimit(100000, [&] {
        int fails = 0;
        errno = 0;
        if (vzio_copyfile(src.c_str(), dst.c_str())) fails |= 1;
        if (errno != EFBIG) fails |= 2;
        if (access(dst.c_str(), F_OK) == 0) fails |= 4;  // no partial copy
        CFile f;
        if (!f.Open(big.c_str(), "wb")) return fails | 8;
        const long long n = 300000;
        std::string bytes(static_cast<size_t>(n), 'x');
        const long long written = f.Write(reinterpret_cast<const unsigned char*>(bytes.data()), n);
        if (written >= n) fails |= 16;
        errno = 0;
        if (f.Close()) fails |= 32;
        if (errno != EFBIG) fails |= 64;
        return fails;
    });
    EXPECT_EQ(bad, 0) << "failed checks (bit mask)";
    EXPECT_EQ(Entries(m_root), (std::vector<std::string>{"big", "src"}));
}

}  // namespace
