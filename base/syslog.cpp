// Line assembly for the library's log. All state of one line lives on the calling thread's
// stack; the level and the hooks are atomics, so no lock is taken on the way to the hook.
#include "base/syslog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/thread.h"
#include "base/vztime.h"

namespace {

std::atomic<int32_t> g_level{VZ_LOG_DEBUG};
std::atomic<vzsyslog_hook_fn> g_hook{nullptr};
std::atomic<vzsysregulartime_fn> g_regular_time{nullptr};

// Caller strings in the header are cut so that the header always leaves room for a message.
constexpr size_t kMaxThreadName = 64;
constexpr size_t kMaxModule = 64;

const char* const kLevelTags[] = {
    "[important   ]", "[error   ]", "[warning ]", "[notice  ]", "[debug   ]",
};

// The name stored for the calling thread under the reserved name key, or null; lock-free.
const char* log_thread_name() { return vz::detail::current_thread_name(); }

long log_thread_id() {
    static thread_local long tid = 0;
    if (tid == 0) tid = static_cast<long>(gettid());
    return tid;
}

// "[%Y-%m-%d %H:%M:%S]" of a time in local time. Each thread keeps the text of the last second
// it printed, so the time-zone conversion (which locks inside the C library) runs at most once
// a second per thread and clock.
struct TimeText {
    int64_t sec;
    size_t len;
    char text[48];
};

const TimeText& local_time_text(TimeText& cache, int64_t sec) {
    if (cache.len != 0 && cache.sec == sec) return cache;
    time_t t = static_cast<time_t>(sec);
    struct tm tm_local;
    size_t n = 0;
    if (localtime_r(&t, &tm_local) != nullptr)
        n = strftime(cache.text, sizeof cache.text, "[%Y-%m-%d %H:%M:%S]", &tm_local);
    if (n == 0) {
        memcpy(cache.text, "[]", 3);
        n = 2;
    }
    cache.sec = sec;
    cache.len = n;
    return cache;
}

thread_local TimeText t_wall_time{0, 0, {}};
thread_local TimeText t_regular_time{0, 0, {}};

// Appends at most max bytes of s, keeping one byte of dest free for the terminator.
void put_text(char* dest, size_t cap, size_t& pos, const char* s, size_t max) {
    size_t n = strnlen(s, max);
    if (n > cap - 1 - pos) n = cap - 1 - pos;
    memcpy(dest + pos, s, n);
    pos += n;
}

void put_char(char* dest, size_t cap, size_t& pos, char c) {
    if (pos + 1 < cap) dest[pos++] = c;
}

void put_u64(char* dest, size_t cap, size_t& pos, uint64_t v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) put_char(dest, cap, pos, digits[--n]);
}

void put_i64(char* dest, size_t cap, size_t& pos, int64_t v) {
    if (v < 0) {
        put_char(dest, cap, pos, '-');
        put_u64(dest, cap, pos, 0 - static_cast<uint64_t>(v));
    } else {
        put_u64(dest, cap, pos, static_cast<uint64_t>(v));
    }
}

// Builds the header; returns its length (always far below VZ_LOG_LINE_MAX).
size_t build_header(char* buf, size_t cap, int level, const char* module, int line) {
    size_t pos = 0;
    const TimeText& wall = local_time_text(t_wall_time, static_cast<int64_t>(time(nullptr)));
    put_text(buf, cap, pos, wall.text, wall.len);
    if (vzsysregulartime_fn regular = g_regular_time.load(std::memory_order_acquire)) {
        const TimeText& rt = local_time_text(t_regular_time, static_cast<int64_t>(regular()));
        put_text(buf, cap, pos, rt.text, rt.len);
    }
    put_char(buf, cap, pos, '[');
    put_u64(buf, cap, pos, vz_gettickcount());
    put_char(buf, cap, pos, ']');
    if (level >= VZ_LOG_IMPORTANT && level <= VZ_LOG_DEBUG) {
        put_text(buf, cap, pos, kLevelTags[level], 16);
    } else {
        // Levels outside the table still say what they are.
        put_char(buf, cap, pos, '[');
        put_i64(buf, cap, pos, level);
        put_char(buf, cap, pos, ']');
    }
    const char* name = log_thread_name();
    put_char(buf, cap, pos, '[');
    put_text(buf, cap, pos, name ? name : "unnamed thread", kMaxThreadName);
    put_char(buf, cap, pos, ':');
    put_i64(buf, cap, pos, log_thread_id());
    put_text(buf, cap, pos, "][", 2);
    put_text(buf, cap, pos, module, kMaxModule);
    put_char(buf, cap, pos, ':');
    put_i64(buf, cap, pos, line);
    put_text(buf, cap, pos, "]: ", 3);
    return pos;
}

void emit(vzsyslog_hook_fn hook, int level, const char* module, int line, const char* format,
          va_list args) {
    // 10240 bytes of text, then room for "..." and the terminator.
    char buf[VZ_LOG_LINE_MAX + 4];
    if (module == nullptr) module = "";
    size_t header = build_header(buf, VZ_LOG_LINE_MAX + 1, level, module, line);
    size_t room = header < VZ_LOG_LINE_MAX ? VZ_LOG_LINE_MAX - header : 0;

    int r = 0;
    buf[header] = '\0';
    if (format != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        r = vsnprintf(buf + header, room + 1, format, args);
#pragma GCC diagnostic pop
    }
    if (r < 0) {
        // The C library refused the format: its partial output is undefined, so mark the
        // message as lost right after the header rather than show stale stack bytes.
        memcpy(buf + header, "...", 4);
    } else if (static_cast<size_t>(r) >= room) {
        // Exactly full or cut: "..." after the 10240 bytes, moved back over a trailing byte
        // (or two) with the high bit set so that a multi-byte character is not left dangling
        // after its lead byte.
        size_t end = VZ_LOG_LINE_MAX;
        if (static_cast<size_t>(r) > room && end - 1 >= header &&
            (static_cast<unsigned char>(buf[end - 1]) & 0x80) != 0) {
            --end;
            if (end - 1 >= header && (static_cast<unsigned char>(buf[end - 1]) & 0x80) != 0) --end;
        }
        memcpy(buf + end, "...", 4);
    }
    hook(level, module, line, buf, static_cast<int>(header));
}

}  // namespace

extern "C" {

void vzsyslog(int level, const char* module, int line, const char* format, ...) {
    vzsyslog_hook_fn hook = g_hook.load(std::memory_order_acquire);
    if (hook == nullptr || level > g_level.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    emit(hook, level, module, line, format, args);
    va_end(args);
}

void syslogv(int level, const char* module, int line, const char* format, va_list args) {
    vzsyslog_hook_fn hook = g_hook.load(std::memory_order_acquire);
    if (hook == nullptr || level > g_level.load(std::memory_order_relaxed)) return;
    emit(hook, level, module, line, format, args);
}

int syslog_setlevel(int level) {
    g_level.store(level, std::memory_order_relaxed);
    return 0;
}

int syslog_hook(vzsyslog_hook_fn fn) {
    if (fn == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    vzsyslog_hook_fn expected = nullptr;
    if (!g_hook.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) {
        errno = EEXIST;
        return EEXIST;
    }
    return 0;
}

int sysregulartime_hook(vzsysregulartime_fn fn) {
    if (fn == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    vzsysregulartime_fn expected = nullptr;
    if (!g_regular_time.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) {
        errno = EEXIST;
        return EEXIST;
    }
    return 0;
}

void StopLog(void) {}

}  // extern "C"

namespace vz::detail {
bool syslog_enabled(int level) noexcept {
    return g_hook.load(std::memory_order_acquire) != nullptr &&
           level <= g_level.load(std::memory_order_relaxed);
}
}  // namespace vz::detail
