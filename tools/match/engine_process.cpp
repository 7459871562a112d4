#include "engine_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Match {

namespace {

// A line longer than this without a newline is handed out in pieces, so an
// engine that floods its output cannot make the tool's memory grow without end.
constexpr size_t MAX_LINE = 1 << 20;

// Longest single wait, so that the abort flag is seen promptly.
constexpr int POLL_SLICE_MS = 50;

void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

EngineProcess::~EngineProcess() { stop(0); }

bool EngineProcess::start(const std::string& command, const std::string& workDir,
                          std::string& error) {
    stop(0);
    // A write to an engine that died must fail with EPIPE instead of killing
    // the tool; the child gets the default action back before exec.
    std::signal(SIGPIPE, SIG_IGN);

    // Close-on-exec keeps the pipe ends of one engine out of every other
    // engine started concurrently, so end of output is seen when this child dies.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = "cannot create a pipe";
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error = "cannot create a pipe";
        return false;
    }
    // Everything the child needs is built before fork: between fork and exec
    // a multi-threaded parent's child may only make async-signal-safe calls.
    const char* dir = workDir.empty() ? nullptr : workDir.c_str();

    pid_t child = fork();
    if (child < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        error = "cannot fork";
        return false;
    }
    if (child == 0) {
        setpgid(0, 0);
        std::signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (dir && chdir(dir) != 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Writes wait in poll, with a deadline, never in write itself.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    pid = child;
    toChild = in[1];
    fromChild = out[0];
    endOfOutput = false;
    buffer.clear();
    return true;
}

bool EngineProcess::writeLine(std::string_view line, Clock::time_point deadline) {
    if (toChild < 0)
        return false;
    std::string data(line);
    data += '\n';
    size_t done = 0;
    while (done < data.size()) {
        if (Clock::now() >= deadline)
            return false;
        pollfd fds[2] = {{toChild, POLLOUT, 0}, {fromChild, POLLIN, 0}};
        const nfds_t count = endOfOutput || fromChild < 0 ? 1 : 2;
        if (poll(fds, count, POLL_SLICE_MS) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 2 && fds[1].revents)
            readAvailable();
        if (!fds[0].revents)
            continue;
        ssize_t n = write(toChild, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void EngineProcess::readAvailable() {
    char chunk[4096];
    ssize_t n = read(fromChild, chunk, sizeof chunk);
    if (n > 0)
        buffer.append(chunk, size_t(n));
    else if (n == 0 || errno != EINTR)
        endOfOutput = true;
}

ReadStatus EngineProcess::readLine(std::string& line, Clock::time_point deadline,
                                   const std::atomic<bool>* abort) {
    for (;;) {
        // The deadline comes first, so that an engine flooding its output
        // cannot keep the caller reading forever.
        if (abort && abort->load())
            return ReadStatus::ABORTED;
        auto now = Clock::now();
        if (now >= deadline)
            return ReadStatus::TIMEOUT;
        size_t newline = buffer.find('\n');
        if (newline != std::string::npos || buffer.size() >= MAX_LINE ||
            (endOfOutput && !buffer.empty())) {
            size_t length = std::min({newline, buffer.size(), MAX_LINE});
            line.assign(buffer, 0, length);
            buffer.erase(0, newline == std::string::npos ? length : length + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return ReadStatus::LINE;
        }
        if (endOfOutput || fromChild < 0)
            return ReadStatus::CLOSED;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int waitMs = int(std::min<int64_t>(left, POLL_SLICE_MS));
        pollfd fd{fromChild, POLLIN, 0};
        int ready = poll(&fd, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            endOfOutput = true;
            continue;
        }
        if (ready > 0)
            readAvailable();
    }
}

void EngineProcess::stop(int graceMs) {
    if (pid > 0) {
        writeLine("quit", Clock::now() + std::chrono::milliseconds(graceMs));
        closeFd(toChild);
        int status = 0;
        bool reaped = false;
        auto until = Clock::now() + std::chrono::milliseconds(graceMs);
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            if (Clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!reaped) {
            // The group also takes any helper the engine command started.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid = -1;
    }
    closeFd(toChild);
    closeFd(fromChild);
    buffer.clear();
    endOfOutput = false;
}

} // namespace Velmora::Match
