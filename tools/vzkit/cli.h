// The frame shared by every vzkit subcommand: registration, argument scanning, the progress
// bar on a terminal and the final --json line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vzcli {

// A subcommand: `run` gets the arguments after the subcommand name and returns the exit
// status. Subcommands register themselves with a static `Registration`.
struct Command {
    const char* name;
    const char* summary;  // one line for `vzkit --help`
    const char* usage;    // full text for `vzkit NAME --help`
    std::function<int(std::vector<std::string>&)> run;
};

struct Registration {
    explicit Registration(Command cmd);
};

const std::vector<Command>& commands();

// Options common to all subcommands, taken out of the argument list by `take_common`.
struct CommonOptions {
    bool json = false;
    bool quiet = false;
    bool help = false;
};
CommonOptions take_common(std::vector<std::string>& args);

// Removes "--name VALUE" (or "--name=VALUE") from args; returns true when present.
bool take_value(std::vector<std::string>& args, const std::string& name, std::string& value);
// Every value of a repeatable option, in order.
std::vector<std::string> take_values(std::vector<std::string>& args, const std::string& name);
// Removes a bare flag "--name"; returns true when present.
bool take_flag(std::vector<std::string>& args, const std::string& name);
// Parses a decimal number in [lo, hi]; false on anything else.
bool parse_u64(const std::string& text, uint64_t lo, uint64_t hi, uint64_t& out);

// Parses seconds as curl takes them ("5", "0.5", "2.25"), in (0, maxSeconds], into
// milliseconds (at least 1); false on anything else.
bool parse_seconds(const std::string& text, uint64_t maxSeconds, uint64_t& ms);
// Milliseconds as seconds text: "5", "0.5", "2.25".
std::string seconds_text(uint64_t ms);

// Prints "vzkit NAME: message" on stderr.
void fail(const char* cmd, const std::string& message);

// A progress bar on stderr, drawn only when stderr is a terminal and --quiet is off.
class Progress {
public:
    Progress(bool enabled, std::string label);
    void update(uint64_t done, uint64_t total);  // total 0 = unknown
    void finish();

private:
    bool enabled_;
    std::string label_;
    uint64_t last_draw_ms_ = 0;
    bool drawn_ = false;
};

// The outcome of a transfer job, printed as one JSON line with --json.
struct JobResult {
    int code = 0;
    uint64_t bytes = 0;
    uint64_t resumed_from = 0;
    double seconds = 0;
    std::string extra_json;  // further ,"key":value pairs, already formatted (may be empty)
};
void print_json(const JobResult& r);

// Escapes text for a JSON string literal (without the quotes).
std::string json_escape(const std::string& text);

// Monotonic seconds, for job timing.
double now_seconds();

// The canonical form of path; "" with err (errno) set when it cannot be resolved.
std::string real_path(const std::string& path, int& err);
// Length of a regular file; 0 for anything else or a missing one.
uint64_t regular_file_length(const std::string& path);

}  // namespace vzcli
