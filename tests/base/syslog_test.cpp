// The log line handed to the hook: layout, the 10240-byte cut, bounded header fields, level
// filtering and format safety. One capturing hook is installed per process.
#include "base/syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/vztime.h"

namespace {

struct Captured {
    int level;
    std::string module;
    int line;
    std::string text;
    int header_length;
    std::string message() const { return text.substr(static_cast<size_t>(header_length)); }
};

std::mutex g_mu;
std::vector<Captured> g_lines;

void capture_hook(int level, const char* module, int line, const char* text, int header_length) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.push_back({level, module, line, text, header_length});
}

void second_hook(int, const char*, int, const char*, int) {}

uint32_t fixed_regular_time() { return 1700000000u; }  // 2023-11-14 22:13:20 UTC

bool g_regular_installed = false;

// Log times are printed in local time; pin the zone before the first line.
const bool g_tz_pinned = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

std::vector<Captured> take_lines() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Captured> out;
    out.swap(g_lines);
    return out;
}

// Logs through a helper so the va_list path is exercised as well.
void log_v(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void log_v(int level, const char* module, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    syslogv(level, module, line, format, args);
    va_end(args);
}

Captured log_one(int level, const char* module, int line, const char* message) {
    take_lines();
    vzsyslog(level, module, line, "%s", message);
    std::vector<Captured> got = take_lines();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Captured{} : got[0];
}

}  // namespace

// Declared first: in a process where no hook was ever installed, nothing is formatted, so a
// pointer that would crash if read is never touched.
TEST(SyslogNoHook, ArgumentsAreNotRead) {
    if (vz::detail::syslog_enabled(VZ_LOG_IMPORTANT)) GTEST_SKIP() << "a hook is already installed";
    const char* poison = reinterpret_cast<const char*>(1);
    vzsyslog(VZ_LOG_IMPORTANT, "test", __LINE__, "%s", poison);
    StopLog();
    SUCCEED();
}

class SyslogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(g_tz_pinned);
        int r = syslog_hook(capture_hook);
        ASSERT_TRUE(r == 0 || r == EEXIST);
    }
    void SetUp() override {
        syslog_setlevel(VZ_LOG_DEBUG);
        take_lines();
    }
};

TEST_F(SyslogTest, LineLayout) {
    const std::string time_re = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";
    const std::string tail_re = R"(\[(\d+)\]\[warning \]\[unnamed thread:(\d+)\]\[mymod:123\]: )";
    auto check = [&](const std::string& second_time) {
        uint64_t before = vz_gettickcount();
        take_lines();
        log_v(VZ_LOG_WARNING, "mymod", 123, "hello %d %s", 42, "x");
        uint64_t after = vz_gettickcount();
        std::vector<Captured> got = take_lines();
        ASSERT_EQ(got.size(), 1u);
        const Captured& c = got[0];
        std::smatch m;
        std::regex re("^" + time_re + second_time + tail_re + "hello 42 x$");
        ASSERT_TRUE(std::regex_match(c.text, m, re)) << c.text;
        uint64_t tick = std::stoull(m[1].str());
        EXPECT_GE(tick, before);
        EXPECT_LE(tick, after);
        EXPECT_EQ(std::stoul(m[2].str()), static_cast<unsigned long>(gettid()));
        EXPECT_EQ(c.message(), "hello 42 x");
        EXPECT_EQ(c.level, VZ_LOG_WARNING);
        EXPECT_EQ(c.module, "mymod");
        EXPECT_EQ(c.line, 123);
    };
    if (!g_regular_installed) check("");
    if (!g_regular_installed) {
        ASSERT_EQ(sysregulartime_hook(fixed_regular_time), 0);
        g_regular_installed = true;
    }
    check(R"(\[2023-11-14 22:13:20\])");
}

TEST_F(SyslogTest, LevelTags) {
    const char* tags[] = {"[important   ]", "[error   ]", "[warning ]", "[notice  ]", "[debug   ]"};
    for (int level = 0; level <= 4; ++level) {
        Captured c = log_one(level, "m", 1, "x");
        EXPECT_NE(c.text.find(std::string(tags[level]) + "[unnamed thread:"), std::string::npos)
            << c.text;
    }
}

TEST_F(SyslogTest, SecondHookIsRefusedAndFirstKept) {
    errno = 0;
    EXPECT_EQ(syslog_hook(second_hook), EEXIST);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(syslog_hook(nullptr), EINVAL);
    log_one(VZ_LOG_ERROR, "m", 1, "still captured");  // expects exactly one line
    if (!g_regular_installed) {
        ASSERT_EQ(sysregulartime_hook(fixed_regular_time), 0);
        g_regular_installed = true;
    }
    errno = 0;
    EXPECT_EQ(sysregulartime_hook(fixed_regular_time), EEXIST);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(SyslogTest, LevelFiltering) {
    struct Case {
        int set_level;
        int passed_mask;  // bit i: a line of level i passes
    } cases[] = {{4, 0x1F}, {1, 0x03}, {0, 0x01}, {-1, 0x00}};
    for (const Case& c : cases) {
        EXPECT_EQ(syslog_setlevel(c.set_level), 0);
        for (int level = 0; level <= 5; ++level) {
            take_lines();
            vzsyslog(level, "m", 1, "x");
            bool passed = !take_lines().empty();
            EXPECT_EQ(passed, ((c.passed_mask >> level) & 1) != 0)
                << "set " << c.set_level << " line level " << level;
        }
    }
}

TEST_F(SyslogTest, FormatSafety) {
    // Outside text passed through "%s" is printed as it stands.
    EXPECT_EQ(log_one(VZ_LOG_DEBUG, "m", 1, "100% %n %s %x").message(), "100% %n %s %x");
    // Null format and module give an empty message and field instead of a crash.
    take_lines();
    vzsyslog(VZ_LOG_DEBUG, nullptr, 7, nullptr);
    std::vector<Captured> got = take_lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message(), "");
    EXPECT_NE(got[0].text.find("][:7]: "), std::string::npos) << got[0].text;
}

// Lengths around the 10240-byte text limit, with and without a multi-byte character at
// the cut.
TEST_F(SyslogTest, LongMessagesAreCutWithEllipsis) {
    const size_t header = static_cast<size_t>(log_one(VZ_LOG_DEBUG, "cut", 1, "").header_length);
    const size_t room = VZ_LOG_LINE_MAX - header;
    struct Case {
        std::string message;
        size_t line_length;
        bool ellipsis;
    } cases[] = {
        {std::string(room - 1, 'a'), VZ_LOG_LINE_MAX - 1, false},
        {std::string(room, 'a'), 10243, true},  // exactly full: ellipsis although nothing cut
        {std::string(room + 1, 'a'), 10243, true},
        {std::string(20000, 'a'), 10243, true},
        // "\xC3\xA9" cut after its lead byte: the ellipsis replaces the lead.
        {std::string(room - 1, 'a') + "\xC3\xA9" + "tail", 10242, true},
        // "\xE4\xB8\xAD" cut after two bytes: both go.
        {std::string(room - 2, 'a') + "\xE4\xB8\xAD" + "tail", 10241, true},
    };
    for (const Case& c : cases) {
        Captured got = log_one(VZ_LOG_DEBUG, "cut", 1, c.message.c_str());
        ASSERT_EQ(static_cast<size_t>(got.header_length), header);
        EXPECT_EQ(got.text.size(), c.line_length) << "message of " << c.message.size();
        std::string body = got.message();
        if (c.ellipsis) {
            ASSERT_GE(body.size(), 3u);
            EXPECT_EQ(body.substr(body.size() - 3), "...");
            body.resize(body.size() - 3);
        }
        EXPECT_EQ(body, c.message.substr(0, body.size()));
    }
}

// Over-long caller strings in the header are cut so the message always has room.
TEST_F(SyslogTest, HeaderFieldsAreBounded) {
    std::string module(20000, 'm');
    std::string name(5000, 'n');
    ASSERT_EQ(vzthread_setname(name.c_str()), 0);
    Captured c = log_one(VZ_LOG_DEBUG, module.c_str(), 9, "message");
    vzthread_setname(nullptr);
    EXPECT_EQ(c.message(), "message");
    EXPECT_NE(c.text.find("[" + std::string(64, 'n') + ":"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find(std::string(65, 'n')), std::string::npos);
    EXPECT_NE(c.text.find("[" + std::string(64, 'm') + ":9]: message"), std::string::npos);
    EXPECT_LT(c.header_length, 400);
}

TEST_F(SyslogTest, ThreadNameFromThreadKey) {
    static const char kName[] = "worker-7";
    std::string text;
    std::thread t([&] {
        vzthread_setname(kName);
        vzsyslog(VZ_LOG_DEBUG, "m", 1, "named");
        vzthread_setname(nullptr);
        vzsyslog(VZ_LOG_DEBUG, "m", 2, "unnamed");
    });
    t.join();
    std::vector<Captured> got = take_lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].text.find("[worker-7:"), std::string::npos) << got[0].text;
    EXPECT_NE(got[1].text.find("[unnamed thread:"), std::string::npos) << got[1].text;
}

// Many threads log at once; every line arrives whole and without a line end.
TEST_F(SyslogTest, ConcurrentLogging) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                vzsyslog(VZ_LOG_NOTICE, "conc", t, "thread %d line %d", t, i);
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<Captured> got = take_lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const Captured& c : got) {
        ASSERT_EQ(c.text.find('\n'), std::string::npos);
        int t = c.line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(c.message(), "thread " + std::to_string(t) + " line " + std::to_string(next[t]));
        ++next[t];
    }
}
