// Files and directories: UTF-8 names on disk, 64-bit file operations, directory creation and
// listing, copy, the folder stand-ins, and write failures (a disk with no room at all, a disk
// whose room runs out mid-way, a file-size limit): a failure is reported as one, with its
// errno, and a failed copy leaves no partial file behind.
#include "common/files.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/vzdir.h"
#include "base/vzfile.h"
#include "base/vzio.h"
#include "common/small_volume.h"

using vz::io::CDirectory;
using vz::io::CFile;
using vztest::SmallVolume;

namespace {

// A fresh folder per test, removed with everything in it afterwards.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        root_ = dir_.path();
    }

    std::string Path(const std::string& rel) const { return dir_.Path(rel); }

    void WriteFile(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(vztest::WriteFile(path, bytes)) << path;
    }
    // "<missing>" when there is no such file, so an assertion can tell it from an empty one.
    std::string ReadFile(const std::string& path) {
        std::string out;
        return vztest::ReadFile(path, &out) ? out : "<missing>";
    }

    vztest::TempDir dir_{"vzfiles"};
    std::string root_;
};

// Fills n bytes from a fixed seed, so equal lengths give equal data on every run and a shorter
// pattern is the start of a longer one. The first step yields 3554416254, whose top byte is 0xD3.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is taken below because
        // the low bits of such a generator repeat after very short periods.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

TEST_F(FilesTest, UnicodeNamesThroughTheUtf8Interface) {
    const std::string name = Path("中文文件 ü😀.txt");
    CFile f;
    ASSERT_TRUE(f.Open(name.c_str(), "wb"));
    EXPECT_EQ(f.Write(reinterpret_cast<const unsigned char*>("hello"), 5), 5);
    // The member form gives back the whole path passed to Open; the static GetFileName in the next
    // test cuts out the last part.
    EXPECT_EQ(vz::strutf8(f.GetFileName()), vz::strutf8(name.c_str()));
    // Closing comes before the read through a second stream, so the five bytes cannot still be
    // waiting in a buffer.
    ASSERT_TRUE(f.Close());

    // The bytes on disk carry exactly the UTF-8 name.
    EXPECT_EQ(ReadFile(name), "hello");
    EXPECT_TRUE(CFile::IsExisted(name.c_str()));
    EXPECT_EQ(vzio_fsize(name.c_str()), 5u);

    // The UTF-16 form reaches the same file.
    vz::strutf16 wide(name.c_str());
    CFile g;
    ASSERT_TRUE(g.Open(wide.c_str(), "rb"));
    vz::strutf8 text;
    EXPECT_EQ(g.Read(text, 100), 5);
    EXPECT_EQ(text, "hello");
    g.Close();

    // The file goes to a second non-ASCII name through the UTF-8 call and comes back through the
    // UTF-16 Move, so the removal below finds it under its first name. Removing it again must
    // report an error.
    const std::string renamed = Path("Überweisung ✓.bin");
    EXPECT_EQ(vzio_rename(name.c_str(), renamed.c_str()), 0);
    EXPECT_FALSE(CFile::IsExisted(wide.c_str()));
    EXPECT_TRUE(CFile::Move(vz::strutf16(renamed.c_str()).c_str(), wide.c_str()));
    EXPECT_EQ(ReadFile(name), "hello");
    EXPECT_EQ(vzio_remove(name.c_str()), 0);
    EXPECT_FALSE(CFile::IsExisted(name.c_str()));
    EXPECT_NE(vzio_remove(name.c_str()), 0);
}

TEST(FileNames, FileAndFolderParts) {
    // The split is at the last separator of either kind: "mixed/dir\f" breaks at the backslash
    // into "mixed/dir" and "f". A path with no separator is returned whole as its own folder, and
    // a trailing separator leaves an empty file part.
    struct Case {
        const char* path;
        const char* file;
        const char* folder;
    } cases[] = {
        {"dir/sub/file.txt", "file.txt", "dir/sub"},
        {"file.txt", "file.txt", "file.txt"},
        {"/x", "x", "/x"},  // the only separator is the first character
        {"/a/b", "b", "/a"},
        {"dir\\sub\\f.doc", "f.doc", "dir\\sub"},
        {"mixed/dir\\f", "f", "mixed/dir"},
        {"dir/", "", "dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CFile::GetFileName(c.path), c.file);
        EXPECT_EQ(CFile::GetFolderName(c.path), c.folder);
        // The UTF-16 overloads must give the same parts, so their results are converted to UTF-8
        // and held against the same row.
        vz::strutf16 wide(c.path);
        EXPECT_EQ(vz::strutf8(CFile::GetFileName(wide.c_str())), c.file);
        EXPECT_EQ(vz::strutf8(CFile::GetFolderName(wide.c_str())), c.folder);
    }
}

TEST_F(FilesTest, StoredNameUsesForwardSlashes) {
    // '\' is an ordinary name character here; only the stored name rewrites it.
    const std::string name = Path("a\\b.txt");
    CFile f;
    ASSERT_TRUE(f.Open(name.c_str(), "wb"));
    EXPECT_EQ(vz::strutf8(f.GetFileName()), vz::strutf8((root_ + "/a/b.txt").c_str()));
    // The folder is cut from the rewritten name, so it ends in "/a" although no such folder exists
    // on disk.
    EXPECT_EQ(vz::strutf8(f.GetFolderName()), vz::strutf8((root_ + "/a").c_str()));
    f.Close();
    // An empty result rather than "<missing>" shows that the file was created under the name with
    // the backslash.
    EXPECT_EQ(ReadFile(name), "");
}

TEST_F(FilesTest, SixtyFourBitPositionsAndSizes) {
    const std::string name = Path("big.bin");
    CFile f;
    // The plus is needed because the test reads back through the same object what it has written.
    ASSERT_TRUE(f.Open(name.c_str(), "w+b"));
    // 5 * 2^30 is 5368709120. Cut to 32 bits it would be 1073741824, so a narrowed size or
    // position shows up as a plainly different number. The LL suffix keeps the shift itself from
    // overflowing an int.
    const long long five_gib = 5LL << 30;
    // A sparse file past 4 GiB: sizes and positions must not wrap at 32 bits.
    ASSERT_TRUE(f.SetSize(five_gib));
    EXPECT_EQ(f.GetSize(), five_gib);
    // Starting three bytes before the end lets the write finish exactly at five_gib, so the size
    // stays the same while the position reaches it.
    ASSERT_TRUE(f.Seek(five_gib - 3, vz::io::eSeekBegin));
    EXPECT_EQ(f.Write(reinterpret_cast<const unsigned char*>("xyz"), 3), 3);
    EXPECT_EQ(f.GetPos(), five_gib);
    ASSERT_TRUE(f.Seek(-3, vz::io::eSeekEnd));
    unsigned char buf[8] = {};
    EXPECT_EQ(f.Read(buf, 8), 3);  // stops at the end of the file
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
    // Flushing first lets the query by path, which does not go through this object, see everything
    // written.
    EXPECT_TRUE(f.Flush());
    EXPECT_EQ(vzio_fsize(name.c_str()), static_cast<uint64_t>(five_gib));

    // Shrinking keeps the position.
    ASSERT_TRUE(f.Seek(100, vz::io::eSeekBegin));
    ASSERT_TRUE(f.SetSize(10));
    // Position 100 now lies beyond the 10-byte end; SetSize does not pull it back.
    EXPECT_EQ(f.GetPos(), 100);
    EXPECT_EQ(f.GetSize(), 10);
    f.Close();
}

// On a closed object the calls that return a number give -1 and the others give false. Opening or
// attaching is refused while a stream is already held.
TEST_F(FilesTest, ClosedAndBusyObjectsRefuse) {
    CFile f;
    unsigned char b = 0;
    EXPECT_FALSE(f.IsOpened());
    EXPECT_EQ(f.Read(&b, 1), -1);
    EXPECT_EQ(f.Write(&b, 1), -1);
    EXPECT_EQ(f.GetPos(), -1);
    EXPECT_EQ(f.GetSize(), -1);
    EXPECT_FALSE(f.Seek(0, vz::io::eSeekBegin));
    EXPECT_FALSE(f.SetSize(0));
    EXPECT_FALSE(f.Flush());
    // The cast picks the UTF-8 overload; a bare nullptr would fit the UTF-16 one equally well.
    EXPECT_FALSE(f.Open(static_cast<const char*>(nullptr), "rb"));
    // A failed Open leaves the object free, which the successful Open on the same object below
    // depends on.
    EXPECT_FALSE(f.Open(Path("missing").c_str(), "rb"));

    ASSERT_TRUE(f.Open(Path("one").c_str(), "wb"));
    EXPECT_FALSE(f.Open(Path("two").c_str(), "wb"));  // already in use
    // Detach hands the stream to the caller and leaves the object closed, while the stream itself
    // stays usable. Attach then takes it back, and a second Attach is refused even for the same
    // pointer.
    FILE* fp = f.Detach();
    ASSERT_NE(fp, nullptr);
    EXPECT_FALSE(f.IsOpened());
    EXPECT_TRUE(f.Attach(fp));
    EXPECT_TRUE(f.IsOpened());
    EXPECT_FALSE(f.Attach(fp));
}

TEST_F(FilesTest, ReadIntoTextAppendsInChunks) {
    const std::string bytes = Pattern(3000);
    WriteFile(Path("t"), bytes);
    CFile f;
    ASSERT_TRUE(f.Open(Path("t").c_str(), "rb"));
    // Existing text must survive both reads: 4 bytes of "head", then 2500, then the remaining 500,
    // make 3004.
    vz::strutf8 out("head");
    EXPECT_EQ(f.Read(out, 2500), 2500);
    EXPECT_EQ(f.Read(out, 2500), 500);
    ASSERT_EQ(out.size(), 3004u);
    // The length is given explicitly because the pattern can contain zero bytes, which would end a
    // C string early.
    EXPECT_EQ(std::string(out.c_str() + 4, 3000), bytes);
}

TEST_F(FilesTest, CreateMakesEveryLevelOnce) {
    const std::string abc = Path("a/b/c");
    EXPECT_TRUE(CDirectory::Create(abc.c_str()));
    EXPECT_TRUE(CDirectory::IsDir(Path("a").c_str()));
    EXPECT_TRUE(CDirectory::IsDir(Path("a/b").c_str()));
    EXPECT_TRUE(CDirectory::IsDir(abc.c_str()));
    // False therefore does not mean that the folder is absent; callers who accept an existing one
    // have to ask IsDir as well.
    EXPECT_FALSE(CDirectory::Create(abc.c_str()));  // already there
    EXPECT_FALSE(CDirectory::Create(nullptr));
    EXPECT_FALSE(CDirectory::Create(""));

    WriteFile(Path("plain"), "x");
    EXPECT_FALSE(CDirectory::Create(Path("plain/sub").c_str()));  // a level is a file
    EXPECT_FALSE(CDirectory::IsDir(Path("plain").c_str()));
    EXPECT_FALSE(CDirectory::IsDir(Path("nothing").c_str()));
    EXPECT_TRUE(CDirectory::IsExisted(abc.c_str()));
    EXPECT_FALSE(CDirectory::IsExisted(Path("nothing").c_str()));
}

TEST_F(FilesTest, ListFollowsDepthAndFlags) {
    ASSERT_TRUE(CDirectory::Create(Path("t/d1/d2").c_str()));
    ASSERT_TRUE(CDirectory::Create(Path("t/.hd").c_str()));
    WriteFile(Path("t/f1"), "1");
    WriteFile(Path("t/.hidden"), "h");
    WriteFile(Path("t/d1/f2"), "2");
    WriteFile(Path("t/d1/d2/f3"), "3");
    WriteFile(Path("t/.hd/f4"), "4");
    // A link back to the top: listed as a folder, never followed.
    ASSERT_EQ(symlink(Path("t").c_str(), Path("t/d1/up").c_str()), 0);
    const std::string t = Path("t");

    // The rows fix the meaning of the arguments. Depth 1 stops at direct children and 0 has no
    // limit; flag 1 lists files, 2 folders, and 4 adds dot names. With depth 2, "d1/d2" appears
    // but "d1/d2/f3", one level deeper, does not. Folders are entered even when they are not
    // listed, except dot folders without flag 4.
    struct Case {
        int maxDepth;
        int flags;
        std::vector<std::string> expected;  // relative to t, sorted
    } cases[] = {
        {1, 3, {"d1", "f1"}},
        {1, 1, {"f1"}},
        {1, 2, {"d1"}},
        {0, 1, {"d1/d2/f3", "d1/f2", "f1"}},
        {2, 3, {"d1", "d1/d2", "d1/f2", "d1/up", "f1"}},
        {0, 3, {"d1", "d1/d2", "d1/d2/f3", "d1/f2", "d1/up", "f1"}},
        {0, 1 | 4, {".hd/f4", ".hidden", "d1/d2/f3", "d1/f2", "f1"}},
        {1, 7, {".hd", ".hidden", "d1", "f1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "maxDepth " << c.maxDepth << " flags " << c.flags);
        std::vector<vz::strutf8> out;
        ASSERT_TRUE(CDirectory::List(t.c_str(), out, c.maxDepth, c.flags));
        std::vector<std::string> got;
        // List returns paths that begin with the folder it was given, so the prefix and the slash
        // after it are cut off.
        for (const vz::strutf8& s : out) got.push_back(std::string(s.c_str()).substr(t.size() + 1));
        // Nothing is sorted here, so the order in which List returns the entries is part of what
        // is checked.
        EXPECT_EQ(got, c.expected);
    }

    std::vector<vz::strutf8> out;
    EXPECT_FALSE(CDirectory::List(Path("nothing").c_str(), out, 0, 3));
    EXPECT_FALSE(CDirectory::List("", out, 0, 3));
    EXPECT_FALSE(CDirectory::List(nullptr, out, 0, 3));
}

TEST_F(FilesTest, EnumerateAnOpenedFolder) {
    ASSERT_TRUE(CDirectory::Create(Path("e/sub").c_str()));
    WriteFile(Path("e/file"), "x");
    CDirectory dir;
    ASSERT_TRUE(dir.Open(Path("e").c_str()));
    EXPECT_FALSE(dir.Open(Path("e").c_str()));
    EXPECT_EQ(dir.GetFolderName(), Path("e").c_str());
    // Exactly one of each also proves that "." and ".." are not reported. Counting keeps the test
    // independent of the order in which the file system returns entries.
    int files = 0, dirs = 0;
    vz::strutf8 name;
    bool isDir = false;
    while (dir.Next(name, &isDir)) (isDir ? dirs : files)++;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(dirs, 1);
    // A separate object is used because dir is still open and would refuse for that reason alone.
    CDirectory missing;
    EXPECT_FALSE(missing.Open(Path("none").c_str()));
}

// The large source has 1024123 bytes: two full chunks and a last one of 123. The empty source must
// still produce a destination file.
TEST_F(FilesTest, CopyFileInChunks) {
    // Larger than two 512000-byte chunks, not a multiple of one.
    const std::string bytes = Pattern(512000 * 2 + 123);
    WriteFile(Path("src"), bytes);
    EXPECT_TRUE(vzio_copyfile(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ(ReadFile(Path("dst")), bytes);

    WriteFile(Path("empty"), "");
    EXPECT_TRUE(vzio_copyfile(Path("empty").c_str(), Path("empty2").c_str()));
    EXPECT_EQ(ReadFile(Path("empty2")), "");

    EXPECT_FALSE(vzio_copyfile(Path("missing").c_str(), Path("x").c_str()));
    EXPECT_FALSE(vzio_copyfile(nullptr, Path("x").c_str()));
}

// The copy replaces an existing target whole (a longer old file leaves no tail), keeps its
// permission bits, writes through a link as target, and leaves no temporary file.
TEST_F(FilesTest, CopyReplacesTheTargetWhole) {
    const std::string bytes = Pattern(700000);
    WriteFile(Path("src"), bytes);
    WriteFile(Path("old"), Pattern(900000));
    ASSERT_EQ(chmod(Path("old").c_str(), 0640), 0);
    EXPECT_TRUE(vzio_copyfile(Path("src").c_str(), Path("old").c_str()));
    EXPECT_TRUE(ReadFile(Path("old")) == bytes);
    struct stat st;
    ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    WriteFile(Path("pointee"), "x");
    ASSERT_EQ(symlink(Path("pointee").c_str(), Path("link").c_str()), 0);
    EXPECT_TRUE(vzio_copyfile(Path("src").c_str(), Path("link").c_str()));
    ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(ReadFile(Path("pointee")) == bytes);

    std::vector<vz::strutf8> names;
    ASSERT_TRUE(CDirectory::List(root_.c_str(), names, 1, 1 | 4));  // hidden files too
    EXPECT_EQ(names.size(), 4u);                                    // src, old, pointee, link
}

// Opening the destination for writing would truncate the source when both are one file, so such a
// copy has to be refused before that happens.
TEST_F(FilesTest, CopyOntoItselfKeepsTheSource) {
    const std::string bytes = Pattern(1000);
    WriteFile(Path("src"), bytes);
    ASSERT_EQ(link(Path("src").c_str(), Path("hard").c_str()), 0);
    // The second path differs in spelling and the third is another name for the same inode, so
    // comparing path strings would not catch them.
    const std::string same[] = {Path("src"), root_ + "/./src", Path("hard")};
    for (const std::string& to : same) {
        SCOPED_TRACE(to);
        EXPECT_FALSE(vzio_copyfile(Path("src").c_str(), to.c_str()));
        EXPECT_EQ(ReadFile(Path("src")), bytes);
    }
}

TEST_F(FilesTest, VolumeSpaceAndInstallDir) {
    unsigned long long total = 0;
    unsigned long long free_bytes = vzio_fsinfo(root_.c_str(), &total);
    EXPECT_GT(free_bytes, 0u);
    EXPECT_GE(total, free_bytes);
    EXPECT_EQ(vzio_fsinfo(nullptr, &total), 0u);
    EXPECT_EQ(vzio_fsinfo(Path("nothing").c_str(), nullptr), 0u);

    char exe[4096];
    // readlink does not terminate its result, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string exe_path(exe, static_cast<size_t>(n));
    // The +1 keeps the final slash: "/opt/t/run" gives "/opt/t/".
    std::string dir = exe_path.substr(0, exe_path.rfind('/') + 1);
    // This must stop the test on null, since comparing a null pointer with a std::string below
    // would be undefined.
    ASSERT_NE(vzio_getinstalldir(), nullptr);
    EXPECT_EQ(vzio_getinstalldir(), dir);
    EXPECT_EQ(vzio_getappdir(), dir);
    EXPECT_EQ(vzio_getdocdir(), dir);
}

TEST_F(FilesTest, ExpandDirUsesTheConfigFolder) {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string saved_xdg = xdg ? xdg : "";
    bool had_xdg = xdg != nullptr;
    const char* home = getenv("HOME");
    std::string saved_home = home ? home : "";

    setenv("XDG_CONFIG_HOME", Path("cfg").c_str(), 1);
    EXPECT_EQ(CDirectory::ExpandDir("%appdata%/x"), (Path("cfg") + "/x").c_str());
    EXPECT_TRUE(CDirectory::IsDir(Path("cfg").c_str()));  // created when missing

    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", Path("home").c_str(), 1);
    EXPECT_EQ(CDirectory::ExpandDir("%appdata%/app/y"), (Path("home") + "/.config/app/y").c_str());
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(CDirectory::ExpandDir("%appdata%"), (Path("home") + "/.config").c_str());

    EXPECT_EQ(CDirectory::ExpandDir("/plain/path"), "/plain/path");
    EXPECT_EQ(CDirectory::ExpandDir("x%appdata%"), "x%appdata%");
    EXPECT_EQ(CDirectory::ExpandDir(""), "");
    EXPECT_EQ(CDirectory::ExpandDir(nullptr), "");

    if (had_xdg) {
        setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    setenv("HOME", saved_home.c_str(), 1);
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

// Write failures: a 1 MiB source in the test's folder, written to a small volume the test
// mounts (see common/small_volume.h), or under a file-size limit.
class FileWriteErrors : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        m_source = Pattern(1 << 20);
        WriteFile(Src(), m_source);
    }
    std::string Src() const { return Path("src"); }

    std::string m_source;
};

struct RoomCase {
    const char* name;
    bool fill;           // no room at all before the write
    bool target_exists;  // the target holds older bytes that must survive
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
        EXPECT_EQ(Entries(vol.dir()), c.target_exists ? std::vector<std::string>{"copy.bin"}
                                                      : std::vector<std::string>{});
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
    const std::string dst = Path("limited");
    const std::string big = Path("big");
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
    EXPECT_EQ(Entries(root_), (std::vector<std::string>{"big", "src"}));
}

}  // namespace
