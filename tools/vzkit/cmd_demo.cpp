// `vzkit demo`: the library's main jobs in one command, on loopback, with nothing to set up.
// It is a list of steps over the jobs the subcommands run: `vzkit serve` serves a
// pseudo-random sample, `vzkit get` downloads it (cut, then resumed), `vzkit put` uploads it
// back (cut, then resumed from what the server says it holds), the same two over TLS, and
// `vzkit udp-send` offers it to `vzkit udp-serve` through a relay that drops datagrams; every
// copy is proven byte-identical with SHA-256.
//
// Every wait is bounded: each step has a deadline (a timed-out step is cancelled and fails),
// and a watchdog ends the process if the whole run ever outlives the sum of them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vzkit/cli.h"
#include "tools/vzkit/demo_frame.h"
#include "tools/vzkit/demo_report.h"
#include "tools/vzkit/demo_steps.h"
#include "tools/vzkit/sha256.h"

namespace {

using vzdemo::Demo;
using vzdemo::kMiB;
using vzdemo::Row;

const char kUsage[] =
    "usage: vzkit demo [--loss PCT] [--size MIB] [--dir DIR] [--keep] [--timeout S] [--json]\n"
    "                  [--quiet]\n"
    "\n"
    "Shows the library's main jobs on loopback (127.0.0.1, ports the system picks), with\n"
    "nothing to configure, and checks every copy with SHA-256:\n"
    "\n"
    "  1. sample     writes MIB MiB of deterministic pseudo-random bytes into a new temporary\n"
    "                folder and starts the embedded HTTP server and the UDP transfer service.\n"
    "  2. download   the HTTP client fetches the sample from the server; the first attempt is\n"
    "                cancelled after about a third, the second resumes from the bytes already\n"
    "                on disk (\"Range: bytes=N-\", answered 206).\n"
    "  3. upload     the HTTP client posts the sample back to the server; the first attempt is\n"
    "                cancelled after about a third, then the client asks the server what it\n"
    "                holds (the server answers \"Range: bytes=N-\") and sends the rest from N.\n"
    "  4. https      the download and the upload again over TLS, from a second port of the\n"
    "                server with a throw-away certificate the client is told to trust\n"
    "                (rows \"https download\" and \"https upload\"; left out in a build without\n"
    "                TLS).\n"
    "  5. udp        a UDP transfer sender offers the sample to the transfer service, which\n"
    "                takes it with a receiver; every datagram in both directions passes an\n"
    "                in-process relay that drops PCT % of them (picked by a seeded generator).\n"
    "\n"
    "Each step runs the job of a subcommand: the server is `vzkit serve`'s, the download\n"
    "`vzkit get`'s (then with --resume), the upload `vzkit put --post`'s (then with --resume),\n"
    "the UDP transfer `vzkit udp-send` offering to `vzkit udp-serve`.\n"
    "\n"
    "Then it prints a table (job, bytes, time, speed, sha256 match) and removes the folder.\n"
    "The folder needs room for six copies of the sample; an interrupted run (Ctrl-C) removes\n"
    "it as well.\n"
    "\n"
    "  --loss PCT    share of datagrams the relay drops, 0 to 50 (default 5; decimals allowed)\n"
    "  --size MIB    size of the sample in MiB, 1 to 4096 (default 64)\n"
    "  --dir DIR     make the temporary folder inside DIR (default $TMPDIR, else /tmp)\n"
    "  --keep        keep the folder and its files, and print where it is\n"
    "  --timeout S   time limit of each step in seconds (default 60 + 2 per MiB); a step that\n"
    "                runs out is cancelled and counts as failed\n"
    "  --json        print one JSON line with every job instead of the table\n"
    "  --quiet       no step lines or progress bars on stderr (they appear only on a terminal)\n"
    "\n"
    "Exit status 0 when every copy is byte-identical and every job succeeded, 1 when one\n"
    "failed or timed out, 2 for bad options, 128 + the signal number when interrupted.\n";

// "5", "2.5", "0.25" in [0, 50].
bool ParsePercent(const std::string& text, double& out) {
    // The characters are checked by hand because strtod alone would also take "1e1", " 5", "inf"
    // or a hexadecimal number. ".5" and "5." pass, while "." fails for want of a digit.
    if (text.empty() || text.size() > 12) return false;
    bool dot = false, digit = false;
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    const double v = std::strtod(text.c_str(), nullptr);
    if (!(v >= 0 && v <= 50)) return false;
    // Set on success alone, so the default in RunDemo survives when the text is refused.
    out = v;
    return true;
}

// Step lines go to stderr on a terminal only, as the progress bars do.
struct Narrator {
    bool on = false;
    void Step(const std::string& text) const {
        if (!on) return;
        std::fprintf(stderr, "vzkit demo: %s\n", text.c_str());
        std::fflush(stderr);
    }
};

// One step: the line it is announced with, the job it runs (the row says whether the job
// succeeded), and the folder of the copy whose SHA-256 must equal the sample's afterwards.
struct Step {
    std::string (*line)(const Demo&);
    Row (*run)(Demo&);
    const char* copyDir;        // nullptr: the step makes no copy
    bool (*skip)(const Demo&);  // nullptr, or whether an earlier step's failure leaves it out
};

// ---- the list of steps --------------------------------------------------------------------

std::string SampleLine(const Demo& d) {
    return "writing the " + vzdemo::Mib(d.size) + " sample and starting the servers";
}

std::string HttpDownloadLine(const Demo& d) {
    return "HTTP download from " + d.http.base + ", cut after a third, then resumed";
}
Row HttpDownload(Demo& d) {
    return vzdemo::Download(d, d.http, "http download", "download    ", "downloaded");
}

std::string HttpUploadLine(const Demo& d) {
    return "HTTP upload to " + d.http.base + ", cut after a third, then resumed";
}
Row HttpUpload(Demo& d) { return vzdemo::Upload(d, d.http, "http upload", "upload      "); }

#ifdef VZKIT_HAS_TLS
std::string HttpsDownloadLine(const Demo& d) {
    if (!d.httpsError.empty()) return "HTTPS: " + d.httpsError;
    return "HTTPS download from " + d.https.base + ", cut after a third, then resumed";
}
// The download from the TLS port, or the row "https" that says why the port is missing.
Row HttpsDownload(Demo& d) {
    if (!d.httpsError.empty()) {
        Row failed;
        failed.job = "https";
        failed.bytes = d.size;
        failed.note = d.httpsError;
        return failed;
    }
    return vzdemo::Download(d, d.https, "https download", "https down  ", "https-downloaded");
}

std::string HttpsUploadLine(const Demo& d) {
    return "HTTPS upload to " + d.https.base + ", cut after a third, then resumed";
}
Row HttpsUpload(Demo& d) { return vzdemo::Upload(d, d.https, "https upload", "https up    "); }
// Its port did not come up: the download step's row said so already.
bool NoHttps(const Demo& d) { return !d.httpsError.empty(); }
#endif

std::string UdpLine(const Demo& d) {
    char line[96];
    std::snprintf(line, sizeof line, "UDP transfer through a relay that drops %.4g %% of datagrams",
                  d.lossPct);
    return line;
}

// What the demo runs, in order; each row's copy is compared with the sample.
const Step kSteps[] = {
    {SampleLine, vzdemo::MakeSampleAndServe, nullptr, nullptr},
    {HttpDownloadLine, HttpDownload, "downloaded", nullptr},
    {HttpUploadLine, HttpUpload, "uploaded", nullptr},
#ifdef VZKIT_HAS_TLS
    {HttpsDownloadLine, HttpsDownload, "https-downloaded", nullptr},
    {HttpsUploadLine, HttpsUpload, "https-uploaded", NoHttps},
#endif
    {UdpLine, vzdemo::UdpTransfer, "udp", nullptr},
};
constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

// ---- the command --------------------------------------------------------------------------

int RunDemo(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string lossText, sizeText, dir, timeoutText;
    const bool haveLoss = vzcli::take_value(args, "--loss", lossText);
    const bool haveSize = vzcli::take_value(args, "--size", sizeText);
    const bool haveDir = vzcli::take_value(args, "--dir", dir);
    const bool haveTimeout = vzcli::take_value(args, "--timeout", timeoutText);
    const bool keep = vzcli::take_flag(args, "--keep");
    if (!args.empty()) {
        vzcli::fail("demo", "unexpected argument '" + args[0] + "' (see vzkit demo --help)");
        return 2;
    }
    double lossPct = 5;
    if (haveLoss && !ParsePercent(lossText, lossPct)) {
        vzcli::fail("demo", "--loss needs a percentage from 0 to 50, got '" + lossText + "'");
        return 2;
    }
    uint64_t sizeMiB = 64;
    if (haveSize && !vzcli::parse_u64(sizeText, 1, 4096, sizeMiB)) {
        vzcli::fail("demo", "--size needs MiB from 1 to 4096, got '" + sizeText + "'");
        return 2;
    }
    uint64_t timeoutS = 60 + 2 * sizeMiB;
    if (haveTimeout && !vzcli::parse_u64(timeoutText, 1, 86400, timeoutS)) {
        vzcli::fail("demo", "--timeout needs seconds from 1 to 86400, got '" + timeoutText + "'");
        return 2;
    }
    if (!haveDir) {
        const char* t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
    }
    struct stat st;
    char real[PATH_MAX];
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !::realpath(dir.c_str(), real)) {
        vzcli::fail("demo", "--dir: not a folder: " + dir);
        return 2;
    }
    dir = real;
    if (!vzcli::Sha256SelfTest()) {
        vzcli::fail("demo", "SHA-256 self-test failed: this build cannot check copies");
        return 1;
    }
    vzdemo::Watchdog::BlockStopSignals();
    Demo d;
    d.size = sizeMiB * kMiB;
    d.lossPct = lossPct;
    d.timeoutS = static_cast<double>(timeoutS);
    d.progress = !common.quiet && !common.json;
    Narrator say;
    say.on = d.progress && isatty(STDERR_FILENO);

    std::string tmpl = dir + "/vzkit-demo-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        vzcli::fail("demo", "cannot make a folder in " + dir + ": " + std::strerror(errno));
        return 1;
    }
    d.work = buf.data();
    // Every step within timeoutS, plus room for the sample and the checks.
    vzdemo::Watchdog watchdog(static_cast<double>(kStepCount) * d.timeoutS + 60,
                              keep ? std::string() : d.work);
    for (const char* sub :
         {"served", "downloaded", "uploaded", "udp", "https-downloaded", "https-uploaded"})
        ::mkdir(d.Dir(sub).c_str(), 0700);
    d.sample = d.Copy("served");

    std::vector<Row> rows;
    for (size_t i = 0; i < kStepCount; ++i) {
        const Step& step = kSteps[i];
        if (step.skip && step.skip(d)) continue;
        say.Step("[" + std::to_string(i + 1) + "/" + std::to_string(kStepCount) + "] " +
                 step.line(d));
        Row row = step.run(d);
        if (row.ok && step.copyDir) vzdemo::CheckCopy(row, d.Copy(step.copyDir), d.sha);
        rows.push_back(row);
        // Without the sample and the server nothing else can run.
        if (i == 0 && !row.ok) {
            vzcli::fail("demo", row.note);
            if (!row.reference) rows.clear();  // no sample: no table
            break;
        }
    }
    bool all = rows.size() > 1;
    for (const Row& r : rows) all = all && r.ok && r.match;
    const int exitCode = all ? 0 : 1;

    if (common.json)
        vzdemo::PrintJson(rows, d.size, lossPct, d.sha, exitCode, keep ? d.work : std::string());
    else if (!rows.empty())
        vzdemo::PrintTable(rows, d.size, lossPct, d.sha);
    if (keep) {
        if (!common.json) std::printf("files kept in %s\n", d.work.c_str());
    } else {
        vzdemo::RemoveTree(d.work);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The HTTP server and its threads live for the process; leave without their teardown.
    _exit(exitCode);
}

// Runs before main and adds the command to the list that commands() returns; nothing else in this
// file refers to RunDemo.
vzcli::Registration g_demo({"demo",
                            "download, upload and UDP-send a sample on loopback, checked by "
                            "SHA-256",
                            kUsage, RunDemo});

}  // namespace
