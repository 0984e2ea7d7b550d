// The embedded HTTP server on loopback while its socket calls misbehave (the I/O fault plan):
// short reads and sends, EAGAIN bursts and EINTR while it sends a buffer, sends a file and
// receives an upload. The peer is first a plain blocking client (only the server is faulted),
// then the library's own HTTP client (both ends faulted). Every copy must stay byte-identical
// and every exchange complete with code 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/httpclient.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"
#include "net/io_fault_impl.h"
#include "net/vznet.h"
#include "tests/http/client_testutil.h"

using namespace vz::detail;

namespace {

// Puts the embedded server under fault plans and checks what it sends and receives, from both ends
// of each exchange. The fixture listens on a loopback port and registers a Files object, which
// picks buffer, file or upload by path and queues the completion codes the server reports. A test
// arms a plan, runs one exchange at a time, and takes its code with NextCode before starting the
// next; a code left in the queue would be credited to the following exchange.
IoFaultPlan Rules(std::vector<IoFaultRule> rules) {
    IoFaultPlan p;
    p.rules = std::move(rules);
    return p;
}

struct PlanCase {
    const char* name;
    IoFaultPlan plan;
};

// Answers /buf with a buffer, /file with a file and takes /up into a file; records each
// channel's completion code.
class Files : public CHttpRequestNotify, public CHttpNotify {
public:
    Files(std::string buf, std::string file, std::string upPath)
        : m_buf(std::move(buf)), m_file(std::move(file)), m_up(std::move(upPath)) {}
    // Passing this as the last step of each accept brings the channel's result back to OnComplete.
    // Any path other than /buf and /file is taken as an upload.
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
        IHttpServer* s = GetHttpServerInstance();
        const std::string path = info.path.c_str();
        if (path == "/buf") {
            // The pointer refers to m_buf, which is not changed after construction, so it stays
            // valid as long as this object lives.
            s->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>(m_buf.data()),
                              static_cast<uint32_t>(m_buf.size()), this);
        } else if (path == "/file") {
            s->Accept_SendFile(id, m_file.c_str(), this, false, 0);
        } else {
            s->Accept_RecvFile(id, m_up.c_str(), this, false);
        }
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& result) override {
        // The codes are appended under the same mutex that NextCode waits with, so a completion
        // cannot slip in between its check and its sleep.
        std::lock_guard<std::mutex> g(rec.m);
        codes.push_back(result.code);
        rec.Notify();
    }
    // Waits for the next completion code; -1 on time-out.
    int NextCode(int ms = 20000) {
        // A code that came before the call is returned at once, because the predicate is checked
        // before waiting. Codes are handed out once each, in order of arrival: with two codes and
        // taken at 1, the second is returned and taken becomes 2. A time-out leaves taken as it
        // was.
        std::unique_lock<std::mutex> g(rec.m);
        if (!rec.cv.wait_for(g, std::chrono::milliseconds(ms),
                             [&] { return codes.size() > taken; }))
            return -1;
        return codes[taken++];
    }

    srvtest::Recorder rec;
    std::vector<int> codes;
    size_t taken = 0;

private:
    std::string m_buf, m_file, m_up;
};

class ServerUnderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        vznet_init();
        // The three contents differ in size (1, 3 and 2 MiB), so one served or stored in place of
        // another cannot compare equal.
        m_buf = srvtest::Pattern(1u << 20, 3);
        m_fileBytes = srvtest::Pattern(3u << 20, 5);
        m_upload = srvtest::Pattern(2u << 20, 7);
        srvtest::WriteFile(m_dir.File("served"), m_fileBytes);
        m_files.reset(new Files(m_buf, m_dir.File("served"), m_dir.File("received")));
        ASSERT_TRUE(GetHttpServerInstance()->Listen(0, 0, m_port, htonl(0x7F000001)));
        GetHttpServerInstance()->RegisterRequest("*.*", m_port, m_files.get());
    }
    void TearDown() override {
        // Disarmed before unregistering, also for a test that ended early, so no plan carries over
        // into the next test.
        io_fault_disarm();
        GetHttpServerInstance()->UnRegisterRequest("*.*", m_port);
        // The notify may still be called briefly after unregistering: it lives with the
        // process (see the server's notify lifetime rule), reachable from here.
        static std::vector<Files*>& kept = *new std::vector<Files*>;
        // release() gives up ownership, so the fixture's destructor does not delete the object.
        // The vector is never deleted either, which keeps the pointer reachable until the process
        // ends.
        kept.push_back(m_files.release());
    }
    srvtest::TempDir m_dir;
    std::string m_buf, m_fileBytes, m_upload;
    std::unique_ptr<Files> m_files;
    uint16_t m_port = 0;
};

// A blocking client: one request on its own connection, the parsed response.
srvtest::Response Exchange(uint16_t port, const std::string& request, const std::string& body) {
    // A failed connection gives an empty Response, which then fails the caller's checks. The body
    // goes out in full before the answer is read.
    const int fd = srvtest::Connect(port);
    if (fd < 0) return {};
    srvtest::SendAll(fd, request);
    if (!body.empty()) srvtest::SendAll(fd, body);
    srvtest::Response r = srvtest::ReadResponse(fd, 20000);
    ::close(fd);
    return r;
}

TEST_F(ServerUnderFaults, ServesAndReceivesWholeWhenOnlyTheServerIsFaulted) {
    const PlanCase cases[] = {
        {"short reads every 2nd + EAGAIN bursts on reads",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kShort, 2, 2, 1, 100),
                io_fault_rule(IoCall::kRecv, IoFault::kEagain, 5, 9, 3)})},
        {"short sends every 2nd + EAGAIN bursts on sends",
         Rules({io_fault_rule(IoCall::kSend, IoFault::kShort, 1, 2, 1, 1000),
                io_fault_rule(IoCall::kSend, IoFault::kEagain, 4, 7, 3)})},
        {"EINTR every 3rd read and send",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kEintr, 3, 3, 1),
                io_fault_rule(IoCall::kSend, IoFault::kEintr, 3, 3, 1)})},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays armed for all three exchanges of the case, so the statistics at the end cover them
        // together.
        IoFaultScope armed(c.plan);
        ::unlink(m_dir.File("received").c_str());
        {
            SCOPED_TRACE("buffer");
            const srvtest::Response r =
                Exchange(m_port, "GET /buf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "");
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.complete && r.body == m_buf) << r.body.size();
            EXPECT_EQ(m_files->NextCode(), 0);
        }
        {
            SCOPED_TRACE("file");
            const srvtest::Response r =
                Exchange(m_port, "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "");
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.complete && r.body == m_fileBytes) << r.body.size();
            EXPECT_EQ(m_files->NextCode(), 0);
        }
        {
            SCOPED_TRACE("upload");
            const srvtest::Response r =
                Exchange(m_port,
                         "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(m_upload.size()) + "\r\n\r\n",
                         m_upload);
            // The upload is expected to be answered with 206, not with the 200 of the two
            // downloads.
            EXPECT_EQ(r.status, 206);
            // Waiting for the completion code comes before reading the file; the other way round,
            // the comparison could see a file still being written.
            EXPECT_EQ(m_files->NextCode(), 0);
            EXPECT_TRUE(srvtest::ReadFile(m_dir.File("received")) == m_upload);
        }
        const IoFaultStats st = io_fault_stats();
        EXPECT_GT(st.Faults(IoCall::kSend) + st.Faults(IoCall::kRecv), 0u);
    }
}

TEST_F(ServerUnderFaults, ClientAndServerBothFaultedStillCopyWhole) {
    // Only EAGAIN and short counts get a rate here; the fixed seed keeps the random settings the
    // same from run to run.
    IoFaultPlan mixed;
    mixed.random = true;
    mixed.rnd.seed = 99;
    for (int k : {0, 1}) {
        mixed.rnd.eagain[k] = 0.15;
        mixed.rnd.shortcount[k] = 0.3;
    }
    const PlanCase cases[] = {
        {"short counts and EAGAIN bursts both ways",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kShort, 2, 3, 1, 64),
                io_fault_rule(IoCall::kRecv, IoFault::kEagain, 4, 11, 2),
                io_fault_rule(IoCall::kSend, IoFault::kShort, 1, 3, 1, 500),
                io_fault_rule(IoCall::kSend, IoFault::kEagain, 5, 7, 2)})},
        {"seeded mix of short counts and EAGAIN", mixed},
    };
    httpc_test::RecordingSink sink;
    vz::IHttpClient* client = vz_create_httpclient();
    client->SetSink(&sink);
    client->SetTimeout(5000, 10000, 3);
    const std::string base = "http://127.0.0.1:" + std::to_string(m_port);
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        IoFaultScope armed(c.plan);
        for (const char* path : {"/buf", "/file"}) {
            SCOPED_TRACE(path);
            sink.Reset();
            const std::string out = m_dir.File("dl");
            ::unlink(out.c_str());
            EXPECT_EQ(httpc_test::RunDownload(client, sink, base + path, out, false, 60000), 0);
            // The client's own code was checked above; this one is the server's view of the same
            // transfer, and taking it keeps the queue in step.
            EXPECT_EQ(m_files->NextCode(), 0);
            EXPECT_TRUE(srvtest::ReadFile(out) ==
                        (std::string(path) == "/buf" ? m_buf : m_fileBytes));
        }
        {
            SCOPED_TRACE("upload");
            sink.Reset();
            ::unlink(m_dir.File("received").c_str());
            // Writes the same bytes for each case, so the received copy can be compared with
            // m_upload directly.
            srvtest::WriteFile(m_dir.File("up"), m_upload);
            ASSERT_TRUE(client->Upload(vz::strutf16((base + "/up").c_str()),
                                       vz::strutf16(m_dir.File("up").c_str())));
            EXPECT_EQ(sink.WaitComplete(60000), 0);
            EXPECT_EQ(m_files->NextCode(), 0);
            EXPECT_TRUE(srvtest::ReadFile(m_dir.File("received")) == m_upload);
        }
    }
    // The client holds a pointer to the local sink, so it is released before sink goes out of
    // scope.
    client->Release();
}

}  // namespace
