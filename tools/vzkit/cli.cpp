/*
 * Holds the process-wide list of subcommands and the helpers they share. Static Registration
 * objects fill the list, and commands() hands it out for lookup. The take_* scanners each remove
 * what they recognise from the caller's args, so whatever is left afterwards is an operand or an
 * unknown argument. The number parsers report bad text by returning false, and the caller words
 * the error. Progress draws on stderr while print_json writes to stdout, so the two do not mix.
 */
#include "tools/vzkit/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vzcli {

namespace {
// The list is a function-local static, built on the first call, so a Registration constructed
// during static initialisation finds it ready whichever source file is initialised first.
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}
}  // namespace

Registration::Registration(Command cmd) { registry().push_back(std::move(cmd)); }

const std::vector<Command>& commands() { return registry(); }

// Removes the first match only, so a repeated flag leaves its second copy in args. Scanning stops
// at "--", which stays in place.
bool take_flag(std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == name) {
            args.erase(args.begin() + i);
            return true;
        }
    }
    return false;
}

// The word after the name is taken as the value even if it starts with "--". A name that comes
// last has no value: it stays in args and the result is false.
bool take_value(std::vector<std::string>& args, const std::string& name, std::string& value) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == name && i + 1 < args.size()) {
            value = args[i + 1];
            args.erase(args.begin() + i, args.begin() + i + 2);
            return true;
        }
        // Comparing one character past the name includes the "=", so "--size=8" matches "--size"
        // but "--sizes=8" does not. "--size=" yields an empty value.
        if (args[i].compare(0, name.size() + 1, name + "=") == 0) {
            value = args[i].substr(name.size() + 1);
            args.erase(args.begin() + i);
            return true;
        }
    }
    return false;
}

std::vector<std::string> take_values(std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> out;
    std::string v;
    while (take_value(args, name, v)) out.push_back(v);
    return out;
}

CommonOptions take_common(std::vector<std::string>& args) {
    CommonOptions o;
    o.json = take_flag(args, "--json");
    // Both spellings are taken out of args, so neither is left over as an unknown argument.
    const bool quietLong = take_flag(args, "--quiet");
    const bool quietShort = take_flag(args, "-q");
    o.quiet = quietLong || quietShort;
    const bool helpLong = take_flag(args, "--help");
    const bool helpShort = take_flag(args, "-h");
    o.help = helpLong || helpShort;
    return o;
}

bool parse_seconds(const std::string& text, uint64_t maxSeconds, uint64_t& ms) {
    size_t dot = text.find('.');
    uint64_t whole = 0;
    // parse_u64 rejects the empty text before the dot in ".5"; the second test lets that form
    // through with whole still 0.
    if (!parse_u64(dot == std::string::npos ? text : text.substr(0, dot), 0, maxSeconds, whole) &&
        !(dot == 0 && text.size() > 1))
        return false;
    uint64_t frac = 0;  // milliseconds from the fraction; digits past the third are dropped
    if (dot != std::string::npos) {
        const std::string digits = text.substr(dot + 1);
        if (digits.empty()) return false;
        uint64_t scale = 100;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            // "2.25" adds 2*100 and 5*10, giving 250 ms. After three digits scale is 0, so later
            // ones add nothing but are still checked.
            frac += static_cast<uint64_t>(c - '0') * scale;
            scale /= 10;
        }
    }
    uint64_t total = whole * 1000 + frac;
    // A non-zero input below one millisecond, such as "0.0004", is raised to 1; "0.0" stays 0 and
    // is refused below.
    if (total == 0 &&
        (whole != 0 || frac != 0 || text.find_first_not_of("0.") != std::string::npos))
        total = 1;
    if (total == 0 || total > maxSeconds * 1000) return false;
    ms = total;
    return true;
}

std::string seconds_text(uint64_t ms) {
    std::string s = std::to_string(ms / 1000);
    uint64_t frac = ms % 1000;
    if (frac) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), ".%03u", static_cast<unsigned>(frac));
        // 2250 gives ".250", trimmed to ".25". The trimming stops before the dot because frac is
        // not zero here.
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s;
}

bool parse_u64(const std::string& text, uint64_t lo, uint64_t hi, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits in 64 bits; out is written only on
        // success, so a caller's default survives a failure.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

void fail(const char* cmd, const std::string& message) {
    std::fprintf(stderr, "vzkit %s: %s\n", cmd, message.c_str());
}

std::string real_path(const std::string& path, int& err) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
        err = errno;
        return std::string();
    }
    err = 0;
    return buf;
}

// stat follows symbolic links, so a link to a regular file gives the target's length. An empty
// file also gives 0.
uint64_t regular_file_length(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Progress::Progress(bool enabled, std::string label)
    : enabled_(enabled && isatty(STDERR_FILENO)), label_(std::move(label)) {}

void Progress::update(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    uint64_t now = static_cast<uint64_t>(now_seconds() * 1000);
    // Redraws at most every 100 ms, but lets the first call and the one reaching the total
    // through.
    if (drawn_ && now - last_draw_ms_ < 100 && done != total) return;
    last_draw_ms_ = now;
    drawn_ = true;
    if (total > 0) {
        int pct = static_cast<int>(done * 100 / total);
        // Each mark stands for 4 percent of the 25-wide bar: 50 percent prints 12.
        int bars = pct / 4;
        std::fprintf(stderr, "\r%s [%-25.*s] %3d%% %" PRIu64 "/%" PRIu64, label_.c_str(), bars,
                     "#########################", pct, done, total);
    } else {
        std::fprintf(stderr, "\r%s %" PRIu64 " bytes", label_.c_str(), done);
    }
    std::fflush(stderr);
}

void Progress::finish() {
    if (enabled_ && drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
}

std::string json_escape(const std::string& text) {
    std::string out;
    // Unsigned, so UTF-8 bytes from 0x80 up are not negative, miss the control-character test and
    // are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

void print_json(const JobResult& r) {
    uint64_t bps = r.seconds > 0 ? static_cast<uint64_t>(r.bytes / r.seconds) : 0;
    std::printf("{\"code\":%d,\"bytes\":%" PRIu64 ",\"resumed_from\":%" PRIu64
                ",\"seconds\":%.3f,\"bytes_per_second\":%" PRIu64 "%s}\n",
                r.code, r.bytes, r.resumed_from, r.seconds, bps, r.extra_json.c_str());
    std::fflush(stdout);
}

}  // namespace vzcli
