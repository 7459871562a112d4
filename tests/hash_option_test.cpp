// Protocol tests of the table options and of the files read at start-up:
// real command lines sent to the engine binary, started in a scratch
// directory that holds the material network, or in the build folder with the
// files the project ships.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netwrite.h"
#include "uci.h"

using namespace Velmora;
namespace fs = std::filesystem;

namespace {

struct EngineRun {
    std::vector<std::string> lines;
    int exitCode;
};

// Runs the engine on `input` with `workDir` as its working directory;
// `shellPrefix` runs before the engine in the same shell (a resource limit).
// Input and output go through files in a scratch directory of their own.
EngineRun runIn(const fs::path& workDir, const std::string& input, const std::string& shellPrefix = "") {
    static int counter = 0;
    const fs::path io =
        fs::temp_directory_path() / ("velmora_hash_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(io);
    std::ofstream(io / "in.txt") << input;

    const std::string cmd = "cd '" + workDir.string() + "' && " + shellPrefix + " '" + VELMORA_BINARY + "' < '"
                          + (io / "in.txt").string() + "' > '" + (io / "out.txt").string() + "' 2>&1";
    const int status = std::system(("sh -c \"" + cmd + "\"").c_str());

    EngineRun run{{}, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::ifstream out(io / "out.txt");
    for (std::string line; std::getline(out, line);)
        run.lines.push_back(line);
    fs::remove_all(io);
    return run;
}

// Runs the engine in a fresh directory that holds the material network;
// `withBook` puts the sample book there under the book file's name.
EngineRun runEngine(const std::string& input, bool withBook = false, const std::string& shellPrefix = "") {
    static int counter = 0;
    const fs::path dir =
        fs::temp_directory_path() / ("velmora_dir_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir);
    EXPECT_TRUE(nnue_write((dir / std::string(NNUE_FILE)).string().c_str(), nnue_material_params()));
    if (withBook)
        fs::copy_file(fs::path(VELMORA_DATA) / "books" / "polyglot-sample.bin", dir / std::string(BOOK_FILE));
    const EngineRun run = runIn(dir, input, shellPrefix);
    fs::remove_all(dir);
    return run;
}

bool has(const EngineRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

size_t countPrefix(const EngineRun& run, const std::string& prefix) {
    return size_t(std::count_if(run.lines.begin(), run.lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string dump(const EngineRun& run) {
    std::string s;
    for (const std::string& l : run.lines)
        s += l + "\n";
    return s;
}

const std::string BOOK_ERROR = "Error: Could not open polyglot book file (DIRODUV2403.bin)";

TEST(BookAtStartup, MissingBookIsReportedAndTheEngineAnswers) {
    const EngineRun run = runEngine("uci\nquit\n");
    EXPECT_EQ(run.exitCode, 0);
    const auto error = std::find(run.lines.begin(), run.lines.end(), BOOK_ERROR);
    const auto uciok = std::find(run.lines.begin(), run.lines.end(), "uciok");
    ASSERT_NE(error, run.lines.end()) << dump(run);
    ASSERT_NE(uciok, run.lines.end()) << dump(run);
    EXPECT_LT(error, uciok);
    EXPECT_EQ(countPrefix(run, "Error:"), 1u);
}

TEST(BookAtStartup, PresentBookLoadsSilently) {
    const EngineRun run = runEngine("isready\nquit\n", true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(has(run, "readyok")) << dump(run);
    EXPECT_EQ(countPrefix(run, "Error:"), 0u) << dump(run);
}

// The build places the shipped network and book next to the binary, so an
// engine started there loads both silently and plays with the network: a
// queen up from the start position is scored as a clear advantage. The input
// ends without "quit": a "quit" waiting in the input would rightly cut the
// depth-6 search short while the second "go" waits for it.
TEST(ShippedFiles, EngineInTheBuildFolderLoadsTheNetworkAndTheBook) {
    const EngineRun run = runIn(fs::path(VELMORA_BINARY).parent_path(),
                                "position fen rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\n"
                                "go depth 6\ngo depth 1\nisready\n");
    EXPECT_EQ(run.exitCode, 0) << dump(run);
    EXPECT_TRUE(has(run, "NNUE loaded !")) << dump(run);
    EXPECT_EQ(countPrefix(run, "Error:"), 0u) << dump(run);
    const auto depth6 = std::find_if(run.lines.begin(), run.lines.end(),
                                     [](const std::string& l) { return l.rfind("info depth 6 ", 0) == 0; });
    ASSERT_NE(depth6, run.lines.end()) << dump(run);
    std::istringstream words(depth6->substr(depth6->find(" score ")));
    std::string score, unit;
    int value = 0;
    words >> score >> unit >> value;
    EXPECT_EQ(unit, "cp") << *depth6;
    EXPECT_GT(value, 300) << *depth6;
    EXPECT_EQ(countPrefix(run, "bestmove "), 2u) << dump(run);
}

// With the shipped network the engine sees by depth 12 the combination that
// reduced captures at PV nodes hid until depth 14 (generations 11 and 16
// choose it from depth 8 on, generation 10 at depth 12; generations 7 and 9 found it
// at depth 11, generation 5 at 10 against 12): Bxc7 Qxc7, Nxd5 with an attack
// on the queen, Nxe7+ and Qxc4. Every capture of the line is at a PV node.
TEST(ShippedFiles, ShortCombinationThroughCapturesIsFoundByDepthTwelve) {
    const EngineRun run = runIn(fs::path(VELMORA_BINARY).parent_path(),
                                "setoption name Hash value 16\n"
                                "position fen r1bq1rk1/ppp1bppp/1n2pn2/3p4/2PP4/1Q3NP1/PP1BPPBP/RN3RK1 w - - 6 9 "
                                "moves c4d5 e6d5 b1c3 b6c4 d2f4 f6h5\n"
                                "go depth 12\nucinewgame\n");  // "ucinewgame" waits for the search
    EXPECT_EQ(run.exitCode, 0) << dump(run);
    // A slow build also prints "info depth 12 currmove" lines; only the
    // iteration's result line carries "seldepth".
    EXPECT_EQ(countPrefix(run, "info depth 12 seldepth "), 1u) << dump(run);
    EXPECT_TRUE(has(run, "bestmove f4c7")) << dump(run);
}

// Rebuilding the table and the pool over and over must neither fail nor leak
// (the sanitizer build's leak check turns a leak into a failing exit code),
// and the engine must still search afterwards.
TEST(HashOption, RepeatedResizesAndRebuildsKeepTheEngineWorking) {
    std::ostringstream input;
    for (int i = 0; i < 12; ++i)
        input << "setoption name Hash value " << (i % 4 == 0 ? 64 : 1 + i) << "\n"
              << "setoption name Threads value " << 1 + i % 3 << "\n"
              << "setoption name Clear Hash\n"
              << (i % 5 == 0 ? "ucinewgame\n" : "");
    input << "setoption name Hash value 8\nposition startpos moves e2e4\ngo depth 4\nisready\n";
    // "isready" answers at once; wait for the search through a second "go".
    input << "go depth 1\nisready\nquit\n";

    const EngineRun run = runEngine(input.str());
    EXPECT_EQ(run.exitCode, 0) << dump(run);
    EXPECT_EQ(countPrefix(run, "bestmove "), 2u) << dump(run);
    EXPECT_EQ(countPrefix(run, "info string Could not allocate"), 0u) << dump(run);
}

TEST(HashOption, UnallocatableSizeKeepsThePreviousTable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // With 2 GB of address space a 4 GiB table cannot be had; an absurd size
    // is clamped to the largest table, which cannot be had either.
    const EngineRun run = runEngine(
        "setoption name Hash value 8192\n"
        "setoption name Hash value 2000000000\n"
        "setoption name Hash value 64\n"
        "setoption name Hash value 999999\n"
        "position startpos\ngo depth 5\nisready\ngo depth 1\nisready\nquit\n",
        false, "ulimit -v 2000000 &&");
    EXPECT_EQ(run.exitCode, 0) << dump(run);
    EXPECT_TRUE(has(run, "info string Could not allocate the hash table for 8192 MiB; the table stays at 16 MiB"))
        << dump(run);
    EXPECT_TRUE(
        has(run, "info string Could not allocate the hash table for 2000000000 MiB; the table stays at 16 MiB"))
        << dump(run);
    // The 64 MiB request succeeded, so the last failure keeps a 32 MiB table.
    EXPECT_TRUE(has(run, "info string Could not allocate the hash table for 999999 MiB; the table stays at 32 MiB"))
        << dump(run);
    EXPECT_EQ(countPrefix(run, "info string Could not allocate"), 3u) << dump(run);
    EXPECT_EQ(countPrefix(run, "bestmove "), 2u) << dump(run);
#endif
}

}  // namespace
