// Uploads the embedded server stores in files, as a user must be able to trust them: a disk
// that has no room, or runs out of room mid-way, is a failure answered 507 whose byte count
// is what reached the file; the body goes to a hidden partial file that takes the target's
// place only when whole, so the folder keeps what it held until then, and resumes continue
// from that partial file; one upload per name at a time (409 for the second). The same
// through the tool: `vzkit put` to `vzkit serve --upload DIR`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/syslog.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

using srvtest::WaitLog;
struct LogSetup {
    LogSetup() { srvtest::InstallLogRecorder(); }
} g_logSetup;

using srvtest::SmallDisk;

long long FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Receives every "/up/NAME" request into folder/NAME with the given flags and records each
// channel's result.
class UploadHandler : public CHttpRequestNotify, public CHttpNotify {
public:
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
        const std::string name = std::string(info.path.c_str()).substr(4);
        std::string target;
        uint32_t flags = 0;
        {
            std::lock_guard<std::mutex> g(rec.m);
            target = folder + "/" + name;
            flags = recvFlags;
        }
        GetHttpServerInstance()->Accept_RecvFileEx(id, target.c_str(), this, false, flags);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& result) override {
        std::lock_guard<std::mutex> g(rec.m);
        results.push_back(result);
        rec.Notify();
    }
    // The next result (in completion order).
    bool NextResult(tagHttpSvrResult& out) {
        if (!rec.WaitFor([&] { return results.size() > taken; })) return false;
        std::lock_guard<std::mutex> lock(rec.m);
        out = results[taken++];
        return true;
    }
    void Set(const std::string& dir, uint32_t flags) {
        std::lock_guard<std::mutex> g(rec.m);
        folder = dir;
        recvFlags = flags;
    }

    srvtest::Recorder rec;
    std::vector<tagHttpSvrResult> results;
    size_t taken = 0;
    std::string folder;
    uint32_t recvFlags = 0;
};

class UploadStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        IHttpServer* server = GetHttpServerInstance();
        ASSERT_TRUE(server->Listen(0, 0, port, htonl(0x7F000001)));
        server->RegisterRequest("/up/", port, &handler);
    }
    void TearDown() override { GetHttpServerInstance()->StopListen(port, 0); }

    std::string Head(const std::string& name, size_t length, const std::string& range = "") {
        std::string head = "PUT /up/" + name +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                           "\r\n";
        if (!range.empty()) head += "Range: " + range + "\r\n";
        return head + "\r\n";
    }
    // One whole upload on its own connection; the server's answer.
    srvtest::Response Upload(const std::string& name, const std::string& body,
                             const std::string& range = "") {
        const int fd = srvtest::Connect(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(srvtest::SendAll(fd, Head(name, body.size(), range) + body));
        srvtest::Response r = srvtest::ReadResponse(fd);
        ::close(fd);
        return r;
    }

    // The same as the file part of a multipart form, a field after it.
    srvtest::Response UploadForm(const std::string& name, const std::string& data) {
        const std::string boundary = "vzkitFormBoundary";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"" +
                                 name + "\"\r\n\r\n" + data + "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; "
                                 "name=\"note\"\r\n\r\nhi\r\n--" +
                                 boundary + "--\r\n";
        const int fd = srvtest::Connect(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(srvtest::SendAll(
            fd, "POST /up/" + name +
                    " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                    "boundary=" +
                    boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body));
        srvtest::Response r = srvtest::ReadResponse(fd);
        ::close(fd);
        return r;
    }

    uint16_t port = 0;
    UploadHandler handler;
};

// The final flush (a body smaller than the write cache) and the writes of a larger body both
// meet the full disk: either way the upload fails with 507, the result counts exactly the
// bytes in the partial file, and the file already stored under the name is untouched.
TEST_F(UploadStoreTest, FullDiskIsAFailureThatCountsTheStoredBytes) {
    struct Row {
        const char* name;
        size_t diskSize;
        bool fill;  // no room at all before the upload starts
        size_t bodySize;
        bool multipart;  // the file as the part of a form
    };
    const Row rows[] = {
        {"no room at all", 256 * 1024, true, 200000, false},
        {"room runs out mid-way", 1024 * 1024, false, 3 * 1024 * 1024 + 17, false},
        {"multipart, room runs out mid-way", 1024 * 1024, false, 3 * 1024 * 1024, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SmallDisk disk(row.diskSize);
        if (!disk.mounted) GTEST_SKIP() << disk.error;
        handler.Set(disk.path, VZ_HTTPSVR_RECVFILE_REPLACE);
        const std::string old = "stored before";
        srvtest::WriteFile(disk.File("doc.bin"), old);
        if (row.fill) {
            ASSERT_TRUE(disk.Fill());
        }
        const std::string body = srvtest::Pattern(row.bodySize, 7);

        srvtest::Response r = row.multipart ? UploadForm("doc.bin", body) : Upload("doc.bin", body);
        EXPECT_EQ(r.status, 507);
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Connection"), "close");
        tagHttpSvrResult result;
        ASSERT_TRUE(handler.NextResult(result));
        EXPECT_EQ(result.code, 4);
        const std::string part = srvtest::ReadFile(disk.File(".doc.bin.part"));
        EXPECT_EQ(result.length, part.size());
        EXPECT_TRUE(part == body.substr(0, part.size()));
        if (!row.fill) {
            EXPECT_GT(part.size(), 0u);
            EXPECT_LT(part.size(), body.size());
        }
        EXPECT_EQ(srvtest::ReadFile(disk.File("doc.bin")), old);
    }
}

// A store error other than a lack of room (here the rename over a folder) is answered 500;
// the body stays in the partial file and the folder is left as it was.
TEST_F(UploadStoreTest, OtherStoreErrorIsAnswered500) {
    srvtest::TempDir dir;
    handler.Set(dir.path, VZ_HTTPSVR_RECVFILE_REPLACE);
    ASSERT_EQ(::mkdir(dir.File("doc.bin").c_str(), 0755), 0);
    srvtest::WriteFile(dir.File("doc.bin/inside"), "kept");
    const std::string body = srvtest::Pattern(5000, 6);
    srvtest::Response r = Upload("doc.bin", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "the upload could not be stored\n");
    tagHttpSvrResult result;
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 4);
    EXPECT_EQ(result.length, body.size());
    EXPECT_TRUE(srvtest::ReadFile(dir.File(".doc.bin.part")) == body);
    EXPECT_EQ(srvtest::ReadFile(dir.File("doc.bin/inside")), "kept");
}

// A body that breaks off leaves the target as it was and its bytes in the partial file; the
// resume answer names the partial file's length, a resume from there completes the file and
// removes the partial file. A new upload without Range (the replace flag) drops a stale
// partial file and replaces the target whole.
TEST_F(UploadStoreTest, PartialFileHoldsTheBodyUntilItIsWhole) {
    srvtest::TempDir dir;
    handler.Set(dir.path, VZ_HTTPSVR_RECVFILE_REPLACE);
    const std::string target = dir.File("doc.bin");
    const std::string part = dir.File(".doc.bin.part");
    srvtest::WriteFile(target, "version 1");
    // Past the server's write-behind step, so the resumed part is handed to the disk while
    // it arrives.
    const std::string body = srvtest::Pattern(9 * 1024 * 1024 + 700000, 3);
    const size_t cut = 300000;

    int fd = srvtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(srvtest::SendAll(fd, Head("doc.bin", body.size()) + body.substr(0, cut)));
    ASSERT_TRUE(WaitLog("Open File [" + part + "]"));
    EXPECT_EQ(srvtest::ReadFile(target), "version 1");
    ::close(fd);
    tagHttpSvrResult result;
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.length, cut);
    EXPECT_EQ(srvtest::ReadFile(target), "version 1");
    EXPECT_TRUE(srvtest::ReadFile(part) == body.substr(0, cut));

    // A resume from another offset learns what is held.
    srvtest::Response r = Upload("doc.bin", "xx", "bytes=5-");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(srvtest::HeaderValue(r.head, "Range"), "bytes=" + std::to_string(cut) + "-");
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(srvtest::ReadFile(target), "version 1");

    r = Upload("doc.bin", body.substr(cut), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(srvtest::HeaderValue(r.head, "Range"), "bytes=" + std::to_string(body.size()) + "-");
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.length, body.size() - cut);
    EXPECT_TRUE(srvtest::ReadFile(target) == body);
    EXPECT_EQ(FileSize(part), -1);

    // A stale partial file does not leak into a new upload without Range.
    srvtest::WriteFile(part, "stale bytes");
    const std::string next = srvtest::Pattern(1000, 4);
    r = Upload("doc.bin", next);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(srvtest::HeaderValue(r.head, "Range"), "bytes=1000-");
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(srvtest::ReadFile(target) == next);
    EXPECT_EQ(FileSize(part), -1);
}

// Two uploads of one name at once: the second is answered 409 and ends with code 8 while
// the first runs; the first completes and the file holds its data; once it is over the
// name takes a new upload again.
TEST_F(UploadStoreTest, SecondUploadOfANameIsRefusedWhileTheFirstRuns) {
    srvtest::TempDir dir;
    handler.Set(dir.path, VZ_HTTPSVR_RECVFILE_REPLACE);
    const std::string first = srvtest::Pattern(400000, 1);
    const std::string second = srvtest::Pattern(50000, 2);
    int fd = srvtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(srvtest::SendAll(fd, Head("same.bin", first.size()) + first.substr(0, 1000)));
    ASSERT_TRUE(WaitLog("Open File [" + dir.File(".same.bin.part") + "]"));

    srvtest::Response r = Upload("same.bin", second);
    EXPECT_EQ(r.status, 409);
    tagHttpSvrResult result;
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 8);

    ASSERT_TRUE(srvtest::SendAll(fd, first.substr(1000)));
    r = srvtest::ReadResponse(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 206);
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(srvtest::ReadFile(dir.File("same.bin")) == first);

    r = Upload("same.bin", second);
    EXPECT_EQ(r.status, 206);
    ASSERT_TRUE(handler.NextResult(result));
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(srvtest::ReadFile(dir.File("same.bin")) == second);
}

// ---- the tool ----

class ToolUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(srvtest::ToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "vzkit tool not built";
    }
    // `vzkit put URL FILE`: its exit status, its error output in err.
    int Put(const std::string& url, const std::string& file, std::string& err) {
        const std::string errFile = scratch.File("put.err");
        const int status = srvtest::RunCommand(srvtest::ToolPath() + " put --quiet " + url + " " +
                                               file + " 2>" + errFile);
        err = srvtest::ReadFile(errFile);
        return status;
    }
    srvtest::TempDir scratch;
};

// A put to a folder on a disk that fills up mid-way fails with the server's words, and the
// server's line counts the bytes its partial file holds.
TEST_F(ToolUploadTest, PutToAFullDiskFailsAndSaysSo) {
    SmallDisk disk(1024 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.error;
    const std::string data = srvtest::Pattern(3 * 1024 * 1024, 5);
    srvtest::WriteFile(scratch.File("big.bin"), data);
    srvtest::ServeProcess serve;
    const std::string serveErr = scratch.File("serve.err");
    ASSERT_TRUE(serve.Start({"--upload", disk.path}, serveErr));

    std::string err;
    EXPECT_NE(Put(serve.Base() + "/upload/big.bin", scratch.File("big.bin"), err), 0);
    EXPECT_NE(err.find("the server could not store the file (HTTP 507)"), std::string::npos) << err;
    EXPECT_EQ(FileSize(disk.File("big.bin")), -1);
    const long long held = FileSize(disk.File(".big.bin.part"));
    EXPECT_GT(held, 0);
    // The server's line follows its answer (another process: watched with a deadline).
    std::string line;
    for (int i = 0; i < 1000 && line.find(" code ") == std::string::npos; ++i) {
        ::usleep(10 * 1000);
        line = srvtest::ReadFile(serveErr);
    }
    EXPECT_NE(line.find("code 4, " + std::to_string(held) + " bytes"), std::string::npos) << line;
    EXPECT_EQ(serve.Stop(), 0);
}

// While an upload of a name runs, `vzkit put` of that name learns the conflict and exits
// non-zero, a GET of the partial file is not found, and the running upload completes with
// its own data.
TEST_F(ToolUploadTest, OverlappingPutLearnsTheConflict) {
    const std::string folder = scratch.File("shared");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    srvtest::ServeProcess serve;
    ASSERT_TRUE(serve.Start({"--root", folder, "--upload", folder, "--quiet"}));
    const std::string first = srvtest::Pattern(300000, 8);
    const std::string other = srvtest::Pattern(20000, 9);
    srvtest::WriteFile(scratch.File("other.bin"), other);

    int fd = srvtest::Connect(serve.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(srvtest::SendAll(fd,
                                 "PUT /upload/same.bin HTTP/1.1\r\nHost: x\r\n"
                                 "Content-Length: " +
                                     std::to_string(first.size()) + "\r\n\r\n" +
                                     first.substr(0, 100)));
    // The partial file appears when the server starts receiving (another process: watched on
    // the disk, with a deadline).
    const std::string part = folder + "/.same.bin.part";
    for (int i = 0; i < 1000 && FileSize(part) < 0; ++i) ::usleep(10 * 1000);
    ASSERT_GE(FileSize(part), 0);

    std::string err;
    EXPECT_NE(Put(serve.Base() + "/upload/same.bin", scratch.File("other.bin"), err), 0);
    EXPECT_NE(err.find("another upload of this file is running on the server (HTTP 409)"),
              std::string::npos)
        << err;
    const int get = srvtest::Connect(serve.Port());
    ASSERT_GE(get, 0);
    ASSERT_TRUE(srvtest::SendAll(get, "GET /files/.same.bin.part HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(srvtest::ReadResponse(get).status, 404);
    ::close(get);

    ASSERT_TRUE(srvtest::SendAll(fd, first.substr(100)));
    EXPECT_EQ(srvtest::ReadResponse(fd).status, 201);  // a new file
    ::close(fd);
    EXPECT_TRUE(srvtest::ReadFile(folder + "/same.bin") == first);
    EXPECT_EQ(serve.Stop(), 0);
}

}  // namespace
