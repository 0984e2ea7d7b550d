// How a stored upload is confirmed: with upload answers on (SetUploadAnswers), 201 Created for
// a file that was not there and 200 for one that is extended or replaced, both with the
// "Range: bytes=LEN-" line; the resume answer to a range that does not match stays 206; the
// library default confirms with 206.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/server_testutil.h"

namespace {

class Receiver : public CHttpServerChannelSink {
public:
    CHttpServerChannel* channel = nullptr;
    std::string path;
    void OnRequest(uint64_t id, const vz::strutf8&, const tagHttpSvrRequestInfo&) override {
        channel->Accept_RecvFile(id, path.c_str(), false);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult&) override {}
    void OnKeepAlive(uint64_t, uint64_t) override {}
};

std::string Put(const std::string& body, const std::string& extra = "") {
    return "PUT /upload/f.bin HTTP/1.1\r\nHost: h\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(UploadAnswers, CreatedExtendedMismatchedAndDefault) {
    srvtest::TempDir dir;
    srvtest::Listener listener;
    CHttpServerTask* task = new CHttpServerTask("HttpServerTask95");
    ASSERT_TRUE(task->Start());
    Receiver sink;
    sink.path = dir.File("f.bin");
    struct Step {
        const char* name;
        bool uploadAnswers;
        std::string request;
        int status;
        const char* range;   // the Range line of the answer
        const char* stored;  // the file afterwards
    } steps[] = {
        {"a new file", true, Put("hello"), 201, "bytes=5-", "hello"},
        {"the rest of it", true, Put(" world", "Range: bytes=5-\r\n"), 200, "bytes=11-",
         "hello world"},
        {"a range that does not match", true, Put("xx", "Range: bytes=3-\r\n"), 206, "bytes=11-",
         "hello world"},
        {"the library default", false, Put("!", "Range: bytes=11-\r\n"), 206, "bytes=12-",
         "hello world!"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        int client = -1;
        CHttpServerChannel* channel = srvtest::OpenChannel(
            task, listener, &sink, client,
            [&s](CHttpServerChannel* ch) { ch->SetUploadAnswers(s.uploadAnswers); });
        ASSERT_NE(channel, nullptr);
        sink.channel = channel;
        ASSERT_TRUE(srvtest::SendAll(client, s.request));
        srvtest::Response r = srvtest::ReadResponse(client);
        EXPECT_EQ(r.status, s.status) << r.head;
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Range"), s.range);
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), "0");
        EXPECT_EQ(srvtest::ReadFile(sink.path), s.stored);
        srvtest::CloseChannel(task, channel, client);
    }
    task->Stop();
    task->Release();
}

}  // namespace
