// The frame of `vzkit demo` (tools/vzkit/demo_frame.h).
#include "tools/vzkit/demo_frame.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/vzkit/cli.h"
#include "tools/vzkit/demo_report.h"
#include "tools/vzkit/sha256.h"

namespace vzdemo {

// Turns time budgets into deadlines, writes the demo's sample, removes its folder and ends a run
// that lasts too long or is interrupted. Deadlines are points on the steady clock, so setting the
// system time does not move them. The stop signals have to be blocked before the watchdog's thread
// starts, because that thread collects them with sigtimedwait() instead of a handler. From then on
// either the destructor tells the thread to finish, or the thread removes the folder and ends the
// process itself.
Clock::time_point After(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

uint64_t MsLeft(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast truncates, so 0.4 ms left would come out as 0; returning 1 keeps 0 for a deadline
    // that has passed.
    return ms > 0 ? static_cast<uint64_t>(ms) : 1;
}

// Removes a folder the demo made, without following symbolic links out of it.
void RemoveTree(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat() describes the link itself, so a link to a directory is unlinked and its
            // target stays untouched.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// Deterministic bytes (splitmix64), the same for every run of a given size.
bool MakeSample(const std::string& path, uint64_t size, bool progress, std::string& sha,
                std::string& error) {
    // O_EXCL makes an existing file at path an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    vzcli::Progress bar(progress, "sample      ");
    vzcli::Sha256 h;
    std::vector<uint64_t> block(kMiB / 8);
    uint64_t state = 0x767a6b697464656full;  // any fixed seed
    for (uint64_t done = 0; done < size;) {
        // The whole block is filled even when only part is written: 2.5 MiB goes out as 1, 1 and
        // 0.5 MiB. A smaller sample is therefore a prefix of a larger one.
        for (uint64_t& w : block) {
            uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(block.data());
        // write() may take fewer bytes than asked, so the loop continues from off until the block
        // is out.
        for (size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, p + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = path + ": " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            off += static_cast<size_t>(w);
        }
        h.Update(p, n);
        done += n;
        bar.update(done, size);
    }
    bar.finish();
    // close() can still report a failed write, so sha is set only after it succeeds.
    if (::close(fd) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    sha = h.HexDigest();
    return true;
}

void Watchdog::BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// m_thread is the last member declared, so m_done and m_dir are ready before Run() reads them.
Watchdog::Watchdog(double seconds, std::string dirToRemove)
    : m_dir(std::move(dirToRemove)), m_thread([this, seconds] { Run(seconds); }) {}
Watchdog::~Watchdog() {
    // Run() sees the flag after its current wait, so the join can take about 100 ms.
    m_done = true;
    m_thread.join();
}

sigset_t Watchdog::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void Watchdog::Run(double seconds) {
    const sigset_t set = StopSignals();
    const Clock::time_point end = After(seconds);
    const timespec tick = {0, 100 * 1000 * 1000};
    int sig = -1;
    while (!m_done) {
        sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0 || Clock::now() >= end) break;
    }
    // A run that ended during the last wait takes precedence over the signal or deadline that
    // broke the loop.
    if (m_done) return;
    if (sig > 0)
        std::fprintf(stderr, "\nvzkit demo: interrupted\n");
    else
        std::fprintf(stderr,
                     "\nvzkit demo: the run exceeded its time budget of %.0f s; "
                     "giving up\n",
                     seconds);
    if (!m_dir.empty()) RemoveTree(m_dir);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit() runs no destructors and flushes no stdio buffers, hence the flushes above. SIGINT
    // (2) gives status 130, an exceeded budget 1.
    _exit(sig > 0 ? 128 + sig : 1);
}

}  // namespace vzdemo
