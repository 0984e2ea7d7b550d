// The server channel on its own (no pool, no registry): head reading and its limits, hostile
// heads, every answer operation with byte-exact responses, ranges, uploads with resume,
// multipart bodies, surplus bytes and the keep-alive hand-over.
#include "http/detail/server_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/thread.h"
#include "http/detail/server_pool.h"
#include "http/server_testutil.h"
#include "net/vzsocket_sendfile.h"
#include "runtime/task_call.h"

namespace {

using srvtest::Response;

// Callbacks store what they receive under rec.m and, except for progress, wake the waiting test.
// Tests wait for an event first and then look at the stored entries.
class RecordingSink : public CHttpServerChannelSink {
public:
    struct Request {
        uint64_t id;
        std::string head;
        tagHttpSvrRequestInfo info;
    };
    void OnRequest(uint64_t id, const vz::strutf8& head,
                   const tagHttpSvrRequestInfo& info) override {
        std::lock_guard<std::mutex> g(rec.m);
        // Built from pointer and size, so the copy does not stop at a zero byte inside the head.
        requests.push_back({id, std::string(head.c_str(), head.size()), info});
        rec.Notify();
    }
    // No notification here: nothing waits for progress, and the tests read these values after
    // completion.
    void OnProgress(uint64_t, uint64_t, uint64_t done, uint64_t) override {
        std::lock_guard<std::mutex> g(rec.m);
        lastProgress = done;
        ++progressCount;
    }
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8& desc,
                    const tagHttpSvrResult& result) override {
        std::lock_guard<std::mutex> g(rec.m);
        results.push_back(result);
        descriptions.push_back(desc.c_str());
        rec.Notify();
    }
    void OnKeepAlive(uint64_t oldId, uint64_t newId) override {
        std::lock_guard<std::mutex> g(rec.m);
        ++keepAlives;
        keptIds.push_back({oldId, newId});
        rec.Notify();
    }

    bool WaitRequest() {
        return rec.WaitFor([&] { return !requests.empty(); });
    }
    // True from the first completion onwards, so it cannot be used to wait for a second exchange
    // on the same connection; such tests wait for an exact count instead.
    bool WaitComplete() {
        return rec.WaitFor([&] { return !results.empty(); });
    }
    bool WaitKeepAlive() {
        return rec.WaitFor([&] { return keepAlives > 0; });
    }

    srvtest::Recorder rec;
    std::vector<Request> requests;
    std::vector<tagHttpSvrResult> results;
    std::vector<std::string> descriptions;
    int keepAlives = 0;
    std::vector<std::pair<uint64_t, uint64_t>> keptIds;
    uint64_t lastProgress = 0;
    int progressCount = 0;
};

class ServerChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        task = new CHttpServerTask("HttpServerTask99");
        ASSERT_TRUE(task->Start());
    }
    void TearDown() override {
        if (channel) {
            CHttpServerChannel* ch = channel;
            srvtest::RunOnTask(task, [ch] { delete ch; });
        }
        if (client >= 0) ::close(client);
        task->Stop();
        task->Release();
    }
    void Open() {
        vzsocket_t s = srvtest::ConnectAccepted(listener, client);
        ASSERT_TRUE(vzsocket_isvalid(s));
        channel = new CHttpServerChannel(task, listener.port, &sink);
        channel->Attach(s, vz::stream());
    }
    // Ends this case's task, channel and client and starts afresh with an empty sink, so a
    // table can run each row on a clean fixture.
    void Restart() {
        TearDown();
        channel = nullptr;
        client = -1;
        sink.requests.clear();
        sink.results.clear();
        sink.keepAlives = 0;
        SetUp();
    }
    // Opens, sends the request and waits until the channel reported it.
    void Request(const std::string& request) {
        Open();
        ASSERT_TRUE(srvtest::SendAll(client, request));
        ASSERT_TRUE(sink.WaitRequest()) << request;
    }

    CHttpServerTask* task = nullptr;
    srvtest::Listener listener;
    RecordingSink sink;
    CHttpServerChannel* channel = nullptr;
    int client = -1;
    srvtest::TempDir dir;
};

// ---- head reading ----

struct HeadRow {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    bool reported;                    // OnRequest expected
    int status;                       // refusal status the client reads (0: just closed)
    int code;                         // completion code when not reported
};

TEST_F(ServerChannelTest, HeadTable) {
    const std::string big(4096 - 20, 'a');
    const std::string exact =
        "GET /x HTTP/1.1\r\nX: " + std::string(4096 - 24, 'b') + "\r\n\r\n";  // 4096 bytes
    ASSERT_EQ(exact.size(), 4096u);
    const HeadRow rows[] = {
        {"whole", {"GET /files/a HTTP/1.1\r\nHost: h\r\n\r\n"}, true, 0, 0},
        {"split", {"GE", "T /files/a HTT", "P/1.1\r\nHo", "st: h\r", "\n\r", "\n"}, true, 0, 0},
        {"exactly 4096", {exact}, true, 0, 0},
        {"4096 without end", {"GET /x HTTP/1.1\r\nX: ", big}, false, 0, 3},
        {"two lengths",
         {"POST /u HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
         false,
         400,
         3},
        {"length with chunked",
         {"POST /u HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
         false,
         400,
         3},
        {"bad length", {"POST /u HTTP/1.1\r\nContent-Length: 12x\r\n\r\n"}, false, 400, 3},
        {"not http", {"HELLO\r\n\r\n"}, false, 400, 3},
        {"closed early", {"GET /x HTTP/1.1\r\n"}, false, 0, 2},
    };
    for (const HeadRow& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        Open();
        for (const std::string& piece : row.pieces) ASSERT_TRUE(srvtest::SendAll(client, piece));
        if (std::string(row.name) == "closed early") ::shutdown(client, SHUT_WR);
        if (row.reported) {
            ASSERT_TRUE(sink.WaitRequest());
            EXPECT_STREQ(sink.requests[0].info.method.c_str(), "GET");
            EXPECT_EQ(sink.requests[0].id, channel->GetId());
            channel->Refuse(channel->GetId(), "nope", 404);
            Response r = srvtest::ReadResponse(client);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "nope");
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Connection"), "close");
            ASSERT_TRUE(sink.WaitComplete());
            EXPECT_EQ(sink.results[0].code, 0);
            continue;
        }
        if (row.status) {
            Response r = srvtest::ReadResponse(client);
            EXPECT_EQ(r.status, row.status);
        }
        EXPECT_TRUE(srvtest::WaitClosed(client));
        ASSERT_TRUE(sink.WaitComplete());
        EXPECT_EQ(sink.results[0].code, row.code);
        EXPECT_TRUE(sink.requests.empty());
    }
}

// ---- sending ----

TEST_F(ServerChannelTest, SendFileRangeTable) {
    const std::string data = srvtest::Pattern(5000);
    const std::string path = dir.File("f.bin");
    srvtest::WriteFile(path, data);
    struct Row {
        // Ranges are inclusive, so 1000-1999 is 1000 bytes. An end past the file is cut to the
        // last byte: 4000-99999 becomes 4000-4999. A start at 5000 is one past the end and gives
        // 416. The row with the largest 64-bit number checks that a start which would wrap to 0
        // when incremented is refused too. A range covering the whole file is answered as a plain
        // 200.
        const char* range;  // Range header value, "" for none
        int status;
        const char* contentRange;
        size_t offset;  // first body byte
        size_t length;  // body bytes
        int code;
    } rows[] = {
        {"", 200, "", 0, 5000, 0},
        {"bytes=0-", 200, "", 0, 5000, 0},
        {"bytes=1000-", 206, "bytes 1000-4999/5000", 1000, 4000, 0},
        {"bytes=1000-1999", 206, "bytes 1000-1999/5000", 1000, 1000, 0},
        {"bytes=0-99", 206, "bytes 0-99/5000", 0, 100, 0},
        {"bytes=4000-99999", 206, "bytes 4000-4999/5000", 4000, 1000, 0},
        {"bytes=4999-", 206, "bytes 4999-4999/5000", 4999, 1, 0},
        {"bytes=5000-", 416, "bytes */5000", 0, 0, 5},
        {"bytes=18446744073709551615-", 416, "bytes */5000", 0, 0, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        Restart();
        std::string req = "GET /f HTTP/1.1\r\nHost: h\r\n";
        // The first row sends no Range header at all, which is a different case from a header with
        // an empty value.
        if (*row.range) req += std::string("Range: ") + row.range + "\r\n";
        Request(req + "\r\n");
        channel->Accept_SendFile(channel->GetId(), path.c_str(), true, 0);
        Response r = srvtest::ReadResponse(client);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, row.status);
        // A header that is absent reads as an empty string, so the 200 rows also prove that no
        // Content-Range is sent.
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Range"), row.contentRange);
        if (row.status == 416) {
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), "0");
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), std::to_string(row.length));
            // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of thousands
            // of raw bytes.
            EXPECT_TRUE(r.body == data.substr(row.offset, row.length)) << r.body.size();
        }
        ASSERT_TRUE(sink.WaitComplete());
        EXPECT_EQ(sink.results[0].code, row.code);
        if (row.code == 0) {
            // The length counts body bytes alone; the head is not included.
            EXPECT_EQ(sink.results[0].length, row.length);
            EXPECT_TRUE(sink.WaitKeepAlive());  // keep-alive: the next exchange begins
            EXPECT_EQ(sink.descriptions[0], "send file[" + path + "]");
        } else {
            // An unsatisfiable range ends the connection, unlike the successful rows, which keep
            // it.
            EXPECT_TRUE(srvtest::WaitClosed(client));
        }
    }
}

TEST_F(ServerChannelTest, HeadOnlyAndLargeFile) {
    // 3145745 bytes, so the transfer has to continue over many socket writes, and the odd 17 leave
    // a last piece that is no round block.
    const std::string data = srvtest::Pattern(3 * 1024 * 1024 + 17, 7);
    const std::string path = dir.File("big.bin");
    srvtest::WriteFile(path, data);
    Request("HEAD /big HTTP/1.1\r\n\r\n");
    channel->Accept_SendFile(channel->GetId(), path.c_str(), false, VZ_HTTPSVR_SENDFILE_HEADONLY);
    // Content-Length announces the full file though no body follows. The last argument lets the
    // reader accept that instead of waiting for 3145745 bytes.
    Response h = srvtest::ReadResponse(client, 10000, true);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(srvtest::HeaderValue(h.head, "Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(h.body.empty());
    ASSERT_TRUE(sink.WaitKeepAlive());

    Restart();
    Request("GET /big HTTP/1.1\r\n\r\n");
    channel->Accept_SendFile(channel->GetId(), path.c_str(), true, 0);
    Response r = srvtest::ReadResponse(client, 20000);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.body == data);
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].length, data.size());
    EXPECT_GE(sink.progressCount, 1);
    // The last progress report has to reach the full size, so a listener sees the transfer arrive
    // at its end.
    EXPECT_EQ(sink.lastProgress, data.size());
}

TEST_F(ServerChannelTest, SendBufRawBufPostAndAddHead) {
    Request("GET /b HTTP/1.1\r\n\r\n");
    const uint64_t id = channel->GetId();
    channel->AddHead(id, "X-One: 1\r\n");
    // Given without a line end on purpose: the channel has to supply it, or this header would run
    // into whatever follows.
    channel->AddHead(id, "X-Two: 2");
    channel->AddHead(id + 1000, "X-Stale: 3\r\n");  // not this exchange: dropped
    channel->Accept_SendBuf(id, vz::stream("buffer body", 11));
    Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "buffer body");
    EXPECT_EQ(srvtest::HeaderValue(r.head, "X-One"), "1");
    EXPECT_EQ(srvtest::HeaderValue(r.head, "X-Two"), "2");
    EXPECT_EQ(srvtest::HeaderValue(r.head, "X-Stale"), "");
    // The head still ends in exactly the line end and blank line the client needs, whichever way
    // the added headers were terminated.
    EXPECT_EQ(r.head.substr(r.head.size() - 4), "\r\n\r\n");
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].code, 0);

    Restart();
    Request("GET /raw HTTP/1.1\r\n\r\n");
    // Raw answers bring their own head. Comparing everything the client reads with this text shows
    // that the channel adds nothing around it.
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nraw";
    channel->Accept_SendRawBuf(channel->GetId(),
                               vz::stream(raw.data(), static_cast<uint32_t>(raw.size())));
    EXPECT_EQ(srvtest::ReadAll(client), raw);

    Restart();
    Request("GET /post HTTP/1.1\r\n\r\n");
    // 27 is the length of this text: 23 characters of status line and two line ends of 2 bytes
    // each.
    channel->Post(channel->GetId(), vz::stream("HTTP/1.1 204 No Content\r\n\r\n", 27));
    Response p = srvtest::ReadResponse(client);
    EXPECT_EQ(p.status, 204);
    ASSERT_TRUE(sink.WaitComplete());
}

TEST_F(ServerChannelTest, KeptConnectionServesPipelinedRequestUnderNewId) {
    const std::string path = dir.File("k.bin");
    srvtest::WriteFile(path, "0123456789");
    Open();
    const std::string second = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    // Sent in one write, so the second request can already be in the channel's hands while the
    // first is being answered. It has to be kept and parsed after the hand-over, not thrown away.
    ASSERT_TRUE(srvtest::SendAll(client, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n" + second));
    ASSERT_TRUE(sink.WaitRequest());
    EXPECT_STREQ(sink.requests[0].info.path.c_str(), "/first");
    // Taken before answering, because the hand-over gives the channel a new id and GetId would
    // then return that one.
    const uint64_t first = channel->GetId();
    channel->Accept_SendFile(first, path.c_str(), false, 0);
    Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.body, "0123456789");
    ASSERT_TRUE(sink.WaitKeepAlive());
    // The hand-over and the parsing of the next head are separate events, so the second request
    // needs its own wait.
    ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.requests.size() == 2; }));
    EXPECT_STREQ(sink.requests[1].info.path.c_str(), "/next");
    EXPECT_EQ(sink.keptIds[0].first, first);
    // The new id announced at the hand-over is the one the next request arrives under, which lets
    // an owner move its bookkeeping from the old id to the new.
    EXPECT_EQ(sink.requests[1].id, sink.keptIds[0].second);
    EXPECT_GT(sink.requests[1].id, first);
    // A late call for the first exchange does not touch the second.
    channel->Refuse(first, "late", 500);
    channel->Accept_SendFile(sink.requests[1].id, path.c_str(), false, 0);
    Response r2 = srvtest::ReadResponse(client);
    EXPECT_EQ(r2.status, 200);
    EXPECT_EQ(r2.body, "0123456789");
    EXPECT_FALSE(channel->IsClosed());
}

TEST_F(ServerChannelTest, ConnectionCloseRequestIsNotHandedOver) {
    const std::string path = dir.File("c.bin");
    srvtest::WriteFile(path, "abc");
    Request("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n");
    channel->Accept_SendFile(channel->GetId(), path.c_str(), false, 0);
    Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.body, "abc");
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_TRUE(srvtest::WaitClosed(client));  // half-closed by the server
    // Checked after the connection has closed, when a hand-over would already have been recorded.
    EXPECT_EQ(sink.keepAlives, 0);
}

TEST_F(ServerChannelTest, PeerResetDuringFileSendEndsWithCode2) {
    // A reset in the middle of a sendfile transfer must neither raise SIGPIPE (which would
    // end this process) nor pass for success.
    const std::string path = dir.File("reset.bin");
    // 16 MiB is far more than the client reads below, so the server still has data to send when
    // the reset comes.
    srvtest::WriteFile(path, srvtest::Pattern(16 * 1024 * 1024, 4));
    Request("GET /reset HTTP/1.1\r\n\r\n");
    channel->Accept_SendFile(channel->GetId(), path.c_str(), false, 0);
    EXPECT_EQ(srvtest::ReadAll(client, 100000).size(), 100000u);
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    // Keeps TearDown from closing the descriptor a second time.
    client = -1;
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].code, 2);
    // The reported length is what was sent before the failure, so it has to stay below the file
    // size.
    EXPECT_LT(sink.results[0].length, 16u * 1024 * 1024);
}

// A sendfile to a closed peer gives EPIPE, never a SIGPIPE (which would end this process),
// and leaves the thread's signal mask as it found it: threads the library starts block
// SIGPIPE for good; a caller's own thread keeps its own mask.
TEST(ServerSendfile, ClosedPeerGivesEpipeWithoutSignal) {
    srvtest::TempDir dir;
    const std::string path = dir.File("f");
    srvtest::WriteFile(path, "some file bytes");
    struct Outcome {
        bool blockedBefore = false, blockedAfter = false, pendingAfter = true;
        int64_t n = 0;
        int err = 0;
        uint64_t offset = 99;
    };
    auto sendToClosedPeer = [&path](Outcome& o) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
        ::close(pair[1]);
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return;
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        o.blockedBefore = sigismember(&mask, SIGPIPE);
        o.offset = 0;
        o.n = vzsocket_sendfile(vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(pair[0])),
                                fileno(f), &o.offset, 15);
        o.err = errno;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        o.blockedAfter = sigismember(&mask, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        o.pendingAfter = sigismember(&pending, SIGPIPE);  // something left to fire later
        std::fclose(f);
        ::close(pair[0]);
    };
    struct Job {
        decltype(sendToClosedPeer)* fn;
        Outcome out;
    };

    Outcome own;
    sendToClosedPeer(own);  // the test's own thread: SIGPIPE not blocked there
    Job job{&sendToClosedPeer, {}};
    vzthread_t t = vzthread_create(
        [](void* a) {
            auto* j = static_cast<Job*>(a);
            (*j->fn)(j->out);
        },
        &job, VZ_THREAD_PRIORITY_NORMAL);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(vzthread_waitfor(t), 0);
    vzthread_closehandle(t);

    struct Row {
        const char* thread;
        const Outcome& o;
        bool blocked;
    } rows[] = {{"caller's thread", own, false}, {"library thread", job.out, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.thread);
        EXPECT_EQ(r.o.n, -1);
        EXPECT_EQ(r.o.err, EPIPE);
        EXPECT_EQ(r.o.offset, 0u);
        EXPECT_EQ(r.o.blockedBefore, r.blocked);
        EXPECT_EQ(r.o.blockedAfter, r.blocked);
        EXPECT_FALSE(r.o.pendingAfter);
    }
}

TEST_F(ServerChannelTest, SendFileMissingEndsWithCode6) {
    Request("GET /m HTTP/1.1\r\n\r\n");
    channel->Accept_SendFile(channel->GetId(), dir.File("missing").c_str(), false, 0);
    ASSERT_TRUE(sink.WaitComplete());
    // A file that cannot be opened for sending has its own code, different from the 7 used when an
    // upload's target cannot be opened.
    EXPECT_EQ(sink.results[0].code, 6);
    EXPECT_TRUE(srvtest::WaitClosed(client));
}

// ---- receiving ----

TEST_F(ServerChannelTest, UploadTable) {
    struct Row {
        const char* name;
        std::string existing;  // file content before ("" none)
        const char* range;     // Range header value
        std::string body;
        std::string extra;  // bytes after the body (next request)
        std::string expectFile;
        uint64_t expectRange;  // "Range: bytes=N-" of the answer
        uint64_t expectLength;
    };
    const std::string body = srvtest::Pattern(300000, 3);
    const Row rows[] = {
        {"fresh", "", "", body, "", body, body.size(), body.size()},
        {"surplus dropped", "", "", "hello", "GET /n HTTP/1.1\r\n\r\n", "hello", 5, 5},
        {"resume match", "12345", "bytes=5-", "67890", "", "1234567890", 10, 5},
        {"resume mismatch", "12345", "bytes=3-", "xx", "", "12345", 5, 0},
        {"empty body", "", "", "", "", "", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        const std::string path = dir.File(std::string("up_") + row.name);
        if (!row.existing.empty()) srvtest::WriteFile(path, row.existing);
        std::string head =
            "PUT /upload/x HTTP/1.1\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n";
        if (*row.range) head += std::string("Range: ") + row.range + "\r\n";
        Request(head + "\r\n" + row.body.substr(0, row.body.size() / 3));
        channel->Accept_RecvFile(channel->GetId(), path.c_str(), true);
        ASSERT_TRUE(srvtest::SendAll(client, row.body.substr(row.body.size() / 3) + row.extra));
        Response r = srvtest::ReadResponse(client);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Range"),
                  "bytes=" + std::to_string(row.expectRange) + "-");
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), "0");
        ASSERT_TRUE(sink.WaitComplete());
        EXPECT_EQ(sink.results[0].code, 0);
        EXPECT_EQ(sink.results[0].length, row.expectLength);
        EXPECT_TRUE(srvtest::ReadFile(path) == row.expectFile);
        if (!row.extra.empty()) {
            // The surplus is the next request, read on the kept connection.
            ASSERT_TRUE(sink.WaitKeepAlive());
            ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.requests.size() == 2; }));
            EXPECT_STREQ(sink.requests[1].info.path.c_str(), "/n");
        }
    }
}

TEST_F(ServerChannelTest, RecvBuffKeepsBodyInMemory) {
    Request("POST /m HTTP/1.1\r\nContent-Length: 9\r\n\r\nmemo");
    channel->Accept_RecvBuff(channel->GetId(), false);
    // 4 bytes came with the head and 6 follow, one more than the announced 9. The final "y" is
    // therefore no part of the body.
    ASSERT_TRUE(srvtest::SendAll(client, "rybody"));
    ASSERT_TRUE(sink.WaitComplete());
    ASSERT_EQ(sink.results[0].body.size(), 9u);
    EXPECT_EQ(std::string(sink.results[0].body.tos8(), 9), "memorybod");
}

TEST_F(ServerChannelTest, RecvFileThatCannotOpenIsAnswered500AndEndsWithCode7) {
    Request("PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    channel->Accept_RecvFile(channel->GetId(), dir.File("no/such/dir/f").c_str(), false);
    Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "the upload could not be stored\n");
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].code, 7);
}

// Builds a form with a file part and then a text field. The line end before each delimiter belongs
// to the delimiter, not to the data, and nothing of the second part may reach the saved file.
std::string MultipartBody(const std::string& boundary, const std::string& fileData) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           fileData + "\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" + boundary +
           "--\r\n";
}

TEST_F(ServerChannelTest, MultipartUploadSplitAcrossWrites) {
    const std::string boundary = "----vzkitBoundary7MA4YWxk";
    // Data that keeps nearly matching the delimiter.
    std::string fileData;
    for (int i = 0; i < 500; ++i) fileData += "\r\n--" + boundary.substr(0, i % boundary.size());
    fileData += srvtest::Pattern(150000, 9);
    const std::string body = MultipartBody(boundary, fileData);
    const std::string head =
        "POST /upload/ HTTP/1.1\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const size_t partHead = body.find("\r\n\r\n") + 4;
    for (size_t split :
         {partHead, partHead + 1, partHead + 3000, body.size() - 40, body.size() - 2}) {
        SCOPED_TRACE(split);
        Restart();
        const std::string path = dir.File("mp" + std::to_string(split));
        Request(head + body.substr(0, split));
        EXPECT_STREQ(sink.requests[0].info.boundary.c_str(), boundary.c_str());
        channel->Accept_RecvFile(channel->GetId(), path.c_str(), false);
        // The rest in small odd pieces, so delimiters are cut at many offsets.
        for (size_t off = split; off < body.size(); off += 4093)
            ASSERT_TRUE(srvtest::SendAll(client, body.substr(off, 4093)));
        Response r = srvtest::ReadResponse(client);
        EXPECT_EQ(r.status, 206);
        ASSERT_TRUE(sink.WaitComplete());
        EXPECT_EQ(sink.results[0].code, 0);
        EXPECT_TRUE(srvtest::ReadFile(path) == fileData);
    }
}

TEST_F(ServerChannelTest, MultipartWithoutClosingDelimiterFails) {
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"x\"\r\n\r\nno end here";
    Request(
        "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    channel->Accept_RecvFile(channel->GetId(), dir.File("noend").c_str(), false);
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].code, 4);
}

TEST_F(ServerChannelTest, AnswerTooLargeForTheSendBufferSendsNoHead) {
    Request("GET /huge HTTP/1.1\r\n\r\n");
    // One byte over the limit even before the head is added, so head and text cannot both be
    // queued.
    const std::string text(CHttpServerChannel::kSendBufMax + 1, 'x');
    channel->Refuse(channel->GetId(), text.c_str(), 500);
    ASSERT_TRUE(sink.WaitComplete());
    EXPECT_EQ(sink.results[0].code, 5);
    EXPECT_EQ(srvtest::ReadAll(client), "");  // closed without a head whose body is missing
}

TEST_F(ServerChannelTest, LateAnswersAfterCompletionDoNothing) {
    Request("GET /z HTTP/1.1\r\n\r\n");
    const uint64_t id = channel->GetId();
    // This completes the exchange and closes the connection without a hand-over, so the two calls
    // below still carry the id of an exchange that is already finished.
    channel->Refuse(id, "x", 403);
    ASSERT_TRUE(sink.WaitComplete());
    channel->Accept_SendBuf(id, vz::stream("late", 4));
    channel->Cancel(id);
    Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "x");
    EXPECT_TRUE(srvtest::WaitClosed(client));
    // A second completion for one id could make an owner clean up twice, so the late answer and
    // the cancel must not report anything.
    EXPECT_EQ(sink.results.size(), 1u);
}

}  // namespace
