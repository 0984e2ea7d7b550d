#pragma once

// Write-failure fixtures: a small tmpfs the test mounts at a unique path (root only), to run a
// disk out of room, and a child process with a file-size limit (RLIMIT_FSIZE, SIGXFSZ
// ignored so the write fails with EFBIG instead of killing the process).

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"

namespace vztest {

class SmallVolume {
public:
    // Mounts a tmpfs of `bytes` (rounded up to pages by the kernel); check ok().
    explicit SmallVolume(size_t bytes) {
        m_dir = MakeTempDir("vzvolume");
        if (m_dir.empty()) return;
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("vztest", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0)
            m_mounted = true;
    }
    ~SmallVolume() {
        if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool ok() const { return m_mounted; }
    // Why ok() is false, for GTEST_SKIP.
    static const char* SkipReason() { return "needs root to mount a small tmpfs"; }
    std::string Path(const std::string& rel) const { return m_dir + "/" + rel; }
    const std::string& dir() const { return m_dir; }

    // Fills the volume until a write fails: afterwards there is no room at all. False when
    // the filler file could not be made.
    bool Fill() const {
        FILE* fp = fopen(Path("filler").c_str(), "wb");
        if (!fp) return false;
        setvbuf(fp, nullptr, _IONBF, 0);
        static const char block[4096] = {};
        while (fwrite(block, 1, sizeof block, fp) == sizeof block) {
        }
        fclose(fp);
        return true;
    }

private:
    std::string m_dir;
    bool m_mounted = false;
};

// Runs fn in a child process whose files may grow to at most `limit` bytes; fn's return value
// is the child's exit status (-1 here when the child did not exit normally).
template <class Fn>
int RunWithFileSizeLimit(rlim_t limit, Fn fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vztest
