// A form's file part wherever it stands among its fields: the search over the request bytes
// (a table, and every prefix of each request, which may only ask for more bytes or give the
// final answer), and a real channel storing the file part of forms sent as curl -F and
// browsers send them, the fields arriving apart from the head.
#include "http/detail/form_file_part.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/server_testutil.h"

namespace {

using vz::detail::FilePartSearch;

const char kHead[] =
    "POST /upload/ HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=BnD\r\n"
    "Content-Length: 0\r\n\r\n";

std::string Field(const std::string& name, const std::string& value) {
    return "--BnD\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}
std::string FilePart(const std::string& disposition, const std::string& data) {
    return "--BnD\r\nContent-Disposition: form-data; name=\"file\"; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
const char kClose[] = "--BnD--\r\n";

TEST(FormFilePart, SearchTableAndEveryPrefix) {
    struct Case {
        const char* name;
        std::string body;
        FilePartSearch result;
        const char* dataStart;  // what follows the file part's head (kFound)
    } cases[] = {
        {"file first", FilePart("filename=\"a.bin\"", "AAAA") + Field("note", "hi") + kClose,
         FilePartSearch::kFound, "AAAA"},
        {"fields first",
         Field("note", "hi") + Field("n2", "") + FilePart("filename=\"a\"", "BBB") + kClose,
         FilePartSearch::kFound, "BBB"},
        {"filename* form", Field("x", "1") + FilePart("filename*=UTF-8''%C3%A4.txt", "CC") + kClose,
         FilePartSearch::kFound, "CC"},
        {"field value that looks like a delimiter",
         Field("v", "--BnD\r\n\r\n--BnDx\r\n--BnD-") + FilePart("filename=\"f\"", "DD") + kClose,
         FilePartSearch::kFound, "DD"},
        {"field whose value names a file",
         Field("v", "filename=\"no.txt\"") + FilePart("filename=\"yes\"", "EE") + kClose,
         FilePartSearch::kFound, "EE"},
        {"no file part", Field("a", "1") + Field("b", "2") + kClose, FilePartSearch::kNone, ""},
        {"two file parts: the first",
         Field("a", "1") + FilePart("filename=\"one\"", "11") + FilePart("filename=\"two\"", "22") +
             kClose,
         FilePartSearch::kFound, "11"},
    };
    for (const Case& c : cases) {
        const std::string req = kHead + c.body;
        size_t end = 0;
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vz::detail::FindFormFilePart(req.data(), req.size(), "BnD", end), c.result);
        if (c.result == FilePartSearch::kFound) {
            EXPECT_EQ(req.compare(end, std::strlen(c.dataStart), c.dataStart), 0)
                << req.substr(end);
        }
        for (size_t n = 0; n < req.size(); ++n) {
            size_t e = 0;
            const FilePartSearch r = vz::detail::FindFormFilePart(req.data(), n, "BnD", e);
            if (r == FilePartSearch::kNeedMore) continue;
            EXPECT_EQ(r, c.result) << "prefix " << n;
            if (r == FilePartSearch::kFound) {
                EXPECT_EQ(e, end) << "prefix " << n;
            }
        }
    }
}

// Stores every form it is asked about into one file.
class FormReceiver : public CHttpServerChannelSink {
public:
    CHttpServerChannel* channel = nullptr;
    std::string path;
    srvtest::Recorder rec;
    bool done = false;
    int code = -1;
    std::string head;

    void OnRequest(uint64_t id, const vz::strutf8& h, const tagHttpSvrRequestInfo&) override {
        {
            std::lock_guard<std::mutex> g(rec.m);
            head = h.c_str();
        }
        channel->Accept_RecvFile(id, path.c_str(), false);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& r) override {
        std::lock_guard<std::mutex> g(rec.m);
        done = true;
        code = r.code;
        rec.Notify();
    }
    void OnKeepAlive(uint64_t, uint64_t) override {}
};

TEST(FormFilePart, ChannelStoresTheFilePartWhereverItStands) {
    srvtest::TempDir dir;
    srvtest::Listener listener;
    CHttpServerTask* task = new CHttpServerTask("HttpServerTask96");
    ASSERT_TRUE(task->Start());
    const std::string file = srvtest::Pattern(300000, 9);
    const std::string big(3000, 'f');  // fields larger than the 1024-byte head limit below
    struct Case {
        const char* name;
        std::string body;
        std::string stored;
        uint32_t headLimit;  // 0: the default
    } cases[] = {
        {"curl -F note=hi -F file=@x",
         Field("note", "hi") + FilePart("filename=\"x\"", file) + kClose, file, 0},
        {"curl -F file=@x -F note=hi",
         FilePart("filename=\"x\"", file) + Field("note", "hi") + kClose, file, 0},
        {"browser form: fields around the file",
         Field("a", "1") + Field("b", "") + FilePart("filename=\"x\"", file) + Field("c", "3") +
             kClose,
         file, 0},
        {"fields past the head limit: the first part, as before",
         Field("a", big) + FilePart("filename=\"x\"", "late") + kClose, big, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string("got_") + std::to_string(&c - cases));
        FormReceiver sink;
        sink.path = path;
        int client = -1;
        CHttpServerChannel* channel =
            srvtest::OpenChannel(task, listener, &sink, client, [&c](CHttpServerChannel* ch) {
                if (c.headLimit) ch->SetHeadLimit(c.headLimit);
            });
        ASSERT_NE(channel, nullptr);
        sink.channel = channel;
        std::string head = kHead;
        head.replace(head.find("Content-Length: 0"), 17,
                     "Content-Length: " + std::to_string(c.body.size()));
        // The head alone first, then the body in two pieces: the fields arrive later.
        ASSERT_TRUE(srvtest::SendAll(client, head));
        ASSERT_TRUE(srvtest::SendAll(client, c.body.substr(0, 20)));
        ASSERT_TRUE(srvtest::SendAll(client, c.body.substr(20)));
        srvtest::Response r = srvtest::ReadResponse(client);
        EXPECT_TRUE(sink.rec.WaitFor([&] { return sink.done; }));
        EXPECT_EQ(sink.code, 0);
        EXPECT_GE(r.status, 200);
        EXPECT_LT(r.status, 300);
        EXPECT_TRUE(srvtest::ReadFile(path) == c.stored) << srvtest::ReadFile(path).size();
        srvtest::CloseChannel(task, channel, client);
    }
    task->Stop();
    task->Release();
}

}  // namespace
