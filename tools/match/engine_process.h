// A child process that speaks a line protocol over two pipes: the tool writes
// the child's standard input and reads its standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace Velmora::Match {

using Clock = std::chrono::steady_clock;

enum class ReadStatus {
    LINE,    // a whole line was read
    TIMEOUT, // the deadline passed first
    CLOSED,  // the child closed its output (it exited or crashed)
    ABORTED, // the abort flag was raised while waiting
};

class EngineProcess {
public:
    EngineProcess() = default;
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Runs `command` through /bin/sh in `workDir` (the current directory when
    // empty) in a process group of its own. Standard error is inherited.
    // False with `error` set when the pipes or the process cannot be created;
    // a command that does not exist shows up as a closed output later.
    bool start(const std::string& command, const std::string& workDir, std::string& error);

    bool running() const { return pid > 0; }

    // Writes the line and a newline; false when the child no longer reads or
    // the deadline passes first. While it waits, the child's output is read
    // into the buffer of readLine, so a child blocked on writing its output
    // cannot block the write in turn.
    bool writeLine(std::string_view line, Clock::time_point deadline = Clock::time_point::max());

    // Reads the next line without its line ending ("\n" or "\r\n"); once
    // the deadline has passed nothing more is read. `abort`
    // (may be null) is looked at while waiting, so a match that ends can
    // interrupt a long think.
    ReadStatus readLine(std::string& line, Clock::time_point deadline,
                        const std::atomic<bool>* abort = nullptr);

    // Sends "quit", gives the child `graceMs` to exit, then kills its whole
    // process group, and reaps it. Safe to call more than once.
    void stop(int graceMs);

private:
    // Appends what the child has written to the buffer; sets endOfOutput
    // when it closed its output.
    void readAvailable();

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    bool endOfOutput = false;
    std::string buffer;
};

} // namespace Velmora::Match
