// A download past 4 GiB from nginx (a sparse file on the server), streamed to a checking
// writer instead of the disk: every length and offset on the way must stay 64-bit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "http/httpclient.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

constexpr uint64_t kZeros = (4ull << 30) + 12345;  // not a multiple of any buffer size
constexpr size_t kTail = 1 << 16;

// Checks the body as it passes: zeros, then the tail pattern.
class CheckingWriter : public IVZStreamWriter {
public:
    explicit CheckingWriter(uint64_t* total, bool* ok) : m_total(total), m_ok(ok) {}
    void Close() override {}
    int64_t Write(const unsigned char* p, uint32_t n) override {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t at = *m_total + i;
            unsigned char want = at < kZeros ? 0 : static_cast<unsigned char>(m_tail[at - kZeros]);
            if (p[i] != want) *m_ok = false;
        }
        *m_total += n;
        return n;
    }
    std::string m_tail = BodyBytes(kTail);

private:
    uint64_t* m_total;
    bool* m_ok;
};

TEST(ClientHugeSlow, StreamedDownloadPastFourGiB) {
    if (FindProgram("nginx").empty())
        GTEST_SKIP() << "nginx is not installed (package nginx-light)";
    std::string root = MakeTempDir(), prefix = MakeTempDir();
    chmod(root.c_str(), 0755);
    int fd = open((root + "/huge.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string tail = BodyBytes(kTail);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kZeros)),
              static_cast<ssize_t>(kTail));
    close(fd);
    PeerProcess nginx;
    uint16_t port = 0;
    ASSERT_TRUE(StartNginx(nginx, prefix, root, port));

    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    uint64_t total = 0;
    bool ok = true;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/huge.bin";
    ASSERT_TRUE(
        c->DownloadToStream(vz::strutf16(url.c_str()), new CheckingWriter(&total, &ok), {}));
    EXPECT_EQ(sink.WaitComplete(600000), 0);
    EXPECT_EQ(total, kZeros + kTail);
    EXPECT_TRUE(ok);
    EXPECT_EQ(c->GetContentLength(), kZeros + kTail);
    c->Release();
    nginx.Stop();
    RemoveTree(root);
    RemoveTree(prefix);
}

}  // namespace
