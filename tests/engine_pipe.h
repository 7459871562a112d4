// Helpers of the tests that drive the real engine binary over two pipes: a
// scratch working directory holding the material network under the network
// file's name, a copy of the binary with no network beside it, and the engine
// process with line reads under a deadline.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netwrite.h"
#include "uci.h"

namespace Velmora::TestUtil {

// Slack a clock test allows the engine beyond its budget: the sanitizer
// builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long MARGIN_MS = 400;
#else
constexpr long MARGIN_MS = 50;
#endif

inline long nowMs() {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A scratch working directory with the material network, shared by the tests
// of one test program and removed when the program ends.
struct ScratchDir {
    ScratchDir() : path(std::filesystem::temp_directory_path() / ("velmora_engine_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path);
        EXPECT_TRUE(nnue_write((path / std::string(NNUE_FILE)).string().c_str(), nnue_material_params()));
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

inline const std::filesystem::path& engineDir() {
    static const ScratchDir dir;
    return dir.path;
}

// A copy of the engine binary in a directory of its own. The build puts the
// shipped network beside the binary, where the engine also looks for it; the
// copy has none beside it, so it runs without a network unless its working
// directory holds one. Removed when the test program ends.
struct LoneBinary {
    LoneBinary()
        : dir(std::filesystem::temp_directory_path() / ("velmora_lone_" + std::to_string(getpid()))),
          path(dir / "velmora") {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(VELMORA_BINARY, path, std::filesystem::copy_options::overwrite_existing);
    }
    ~LoneBinary() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::filesystem::path path;
};

inline std::string loneBinary() {
    static const LoneBinary binary;
    return binary.path.string();
}

// An engine binary on two pipes, started in `workDir` (the scratch directory
// unless named).
class EngineProcess {
public:
    explicit EngineProcess(const std::filesystem::path& workDir = engineDir(),
                           const std::string& binary = VELMORA_BINARY) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(fromChild), 0);
        const std::string dir = workDir.string();
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[1]);
            close(fromChild[0]);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }

    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    ~EngineProcess() {
        if (in >= 0)
            close(in);
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size())) << line;
    }

    // Closes the engine's standard input (end of input).
    void closeInput() {
        close(in);
        in = -1;
    }

    // The next line, or nothing once the deadline has passed or output ended.
    std::optional<std::string> readLine(long timeoutMs) {
        const long deadline = nowMs() + timeoutMs;
        while (true) {
            const auto nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            const long left = deadline - nowMs();
            if (left <= 0)
                return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, std::size_t(n));
        }
    }

    // Lines up to and including the first that starts with `prefix`; the last
    // element is that line (empty vector on timeout).
    std::vector<std::string> readUntil(const std::string& prefix, long timeoutMs) {
        const long deadline = nowMs() + timeoutMs;
        std::vector<std::string> lines;
        while (auto line = readLine(deadline - nowMs())) {
            lines.push_back(*line);
            if (startsWith(*line, prefix))
                return lines;
        }
        return {};
    }

    // Exit code once the process has ended, or -1 after the timeout.
    int waitExit(long timeoutMs) {
        const long deadline = nowMs() + timeoutMs;
        while (nowMs() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int in = -1, out = -1;
    bool exited = false;
    std::string buffer;
};

}  // namespace Velmora::TestUtil
