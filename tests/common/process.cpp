/*
 * Starts and ends helper processes. Start spawns a program with its stdout on a pipe and can take
 * a port number from the first line; Stop ends and reaps it, then closes the pipe. posix_spawn
 * does no PATH search, so FindProgram can supply the full path for argv[0]. RunInChild is
 * separate: it forks and runs a function without an exec.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace vztest {

bool ChildProcess::Start(const std::vector<std::string>& argv, bool readPort) {
    if (argv.empty() || m_pid > 0) return false;
    int fds[2];
    // Both pipe ends close on exec in the child; the copy dup2 makes as descriptor 1 lacks the
    // flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read() can return 0 once the program has ended.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    m_pid = pid;
    m_out = fds[0];
    if (!readPort) return true;
    // Read the first line without blocking past the deadline.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    fcntl(m_out, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        const ssize_t n = read(m_out, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            line += c;
        } else if (n == 0) {
            break;  // the program ended without a line
        } else {
            std::this_thread::yield();
        }
    }
    // On false here the program may still be running; m_pid is already set, so Stop() ends it.
    if (line.rfind("PORT ", 0) != 0) return false;
    m_port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    return m_port != 0;
}

void ChildProcess::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int st;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // WNOHANG returns 0 while the child runs, so the deadline is checked about every 10 ms.
        // The matching return also reaps the child.
        while (waitpid(m_pid, &st, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
}

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string d;
    while (std::getline(ss, d, ':')) {
        std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

int RunInChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips the atexit handlers and stdio buffers inherited from the parent. The mask keeps
    // the low byte: -1 becomes 255, 256 becomes 0.
    if (pid == 0) _exit(fn() & 0xff);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vztest
