#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_pipe.h"
#include "netwrite.h"
#include "uci.h"

using namespace Velmora;
namespace fs = std::filesystem;

namespace {

struct EngineRun {
    std::vector<std::string> lines;  // everything after the first "readyok"
    int exitCode;
};

// Starts the engine in a fresh working directory (no network, no book, and
// none beside the binary either),
// feeds it `input` and collects its output. The input starts with "isready"
// so that the start-up messages can be told apart from the replies.
EngineRun runEngine(const std::string& input, const std::string& benchCsv = "") {
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() / ("velmora_uci_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter++));
    fs::create_directories(dir);
    if (!benchCsv.empty()) std::ofstream(dir / "bench.csv") << benchCsv;
    std::ofstream(dir / "in.txt") << "isready\n" << input;
    const std::string cmd = "cd '" + dir.string() + "' && '" + TestUtil::loneBinary() + "' < in.txt > out.txt 2>&1";
    const int status = std::system(cmd.c_str());

    EngineRun run{{}, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::ifstream out(dir / "out.txt");
    std::string line;
    bool ready = false;
    while (std::getline(out, line)) {
        if (ready) run.lines.push_back(line);
        else ready = line == "readyok";
    }
    fs::remove_all(dir);
    return run;
}

std::string fenShown(const EngineRun& run) {
    std::string fen = "(no board)";
    for (const std::string& l : run.lines)
        if (l.rfind("Fen string: ", 0) == 0) fen = l.substr(12);
    return fen;
}

const std::string START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(UciProtocol, UciPrintsIdentificationAndOptions) {
    const EngineRun run = runEngine("uci\nquit\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "id name Velmora 1.1 AB",
                             "id author the Velmora developers",
                             "option name Hash type spin default 64 min 1 max 1024",
                             "option name Threads type spin default 1 min 1 max 10",
                             "option name MultiPV type spin default 1 min 1 max 10",
                             "option name Clear Hash type button",
                             "option name UCI_Chess960 type check default false",
                             "option name Move Overhead type spin default 300 min 0 max 5000",
                             "option name EvalFile type string default nn-eba324f53044.nnue",
                             "option name Ponder type check default false",
                             "option name UCI_ShowWDL type check default false",
                             "option name UCI_LimitStrength type check default false",
                             "option name UCI_Elo type spin default 2700 min 1000 max 2700",
                             "uciok",
                         }));
}

TEST(UciProtocol, PositionCommands) {
    struct Row {
        const char* input;
        std::string fen;
        const char* notPlayed = nullptr;  // the move an "info string" line must name
    } rows[] = {
        {"position startpos moves e2e4 e7e5", "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2"},
        // The list is cut at the first illegal move.
        {"position startpos moves e2e4 e2e4 e7e5", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
         "e2e4"},
        {"position startpos moves e2e4 none e7e5", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
        // The word after "startpos" is skipped whatever it is.
        {"position startpos e2e4", START_FEN},
        {"position startpos e2e4 e7e5", START_FEN, "e7e5"},  // e7e5 is not White's move
        {"position fen 8/8/8/8/8/8/8/K6k w - - 0 1", "8/8/8/8/8/8/8/K6k w - - 0 1"},
        {"position fen 8/8/8/8/8/8/8/K6k w - - 0 1 moves a1a2 h1g2", "8/8/8/8/8/8/K5k1/8 w - - 2 2"},
        {"position fen 4k3/1P6/8/8/8/8/8/4K3 w - - 0 1 moves b7b8q", "1Q2k3/8/8/8/8/8/8/4K3 b - - 0 1"},
        // Upper-case promotion letters are not move texts.
        {"position fen 4k3/1P6/8/8/8/8/8/4K3 w - - 0 1 moves b7b8Q e8e7", "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8Q"},
        // Lines that change nothing.
        {"position startpos moves e2e4\nposition frn 8/8/8/8/8/8/8/K6k w - - 0 1",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
        {"position startpos moves e2e4\nposition", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
        {"position startpos moves e2e4\nposition fen", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
        {"position startpos moves e2e4\nposition fen 8/8/8/8/8/8/8/8 w - - 0 1",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
        {"position startpos moves e2e4\nposition fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8/8/8 w",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
    };
    for (const Row& r : rows) {
        const EngineRun run = runEngine(std::string(r.input) + "\nb\nquit\n");
        EXPECT_EQ(run.exitCode, 0) << r.input;
        EXPECT_EQ(fenShown(run), r.fen) << r.input;
        std::vector<std::string> reports;
        for (const std::string& l : run.lines)
            if (l.rfind("info string move ", 0) == 0) reports.push_back(l);
        std::vector<std::string> expected;
        if (r.notPlayed)
            expected.push_back(std::string("info string move ") + r.notPlayed +
                               " is not legal here; it and the moves after it are not played");
        EXPECT_EQ(reports, expected) << r.input;
    }
}

// A FEN the board code cannot play from is reported on one line and the
// previous position stays; empty FEN text is ignored without a word.
TEST(UciProtocol, InvalidFenIsReportedAndChangesNothing) {
    const std::string before = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";
    const struct {
        const char* fen;
        const char* line;
    } rows[] = {
        {"8/8/8/8/8/8/8/8 w - - 0 1", "info string invalid FEN: White has 0 kings"},
        {"4k3/8/8/8/8/8/8/4K3N w - - 0 1", "info string invalid FEN: placement runs off the board"},
        {"4k3/4n3/8/4p3/8/8/8/4K3 w - e6 0 1", "info string invalid FEN: en-passant square e6 with e6 or e7 occupied"},
        {"4k3/8/8/8/8/8/4Q3/4K3 w - - 0 1", "info string invalid FEN: Black is in check with White to move"},
    };
    for (const auto& r : rows) {
        const EngineRun run =
            runEngine(std::string("position startpos moves e2e4\nposition fen ") + r.fen + " moves e1e2\nb\nquit\n");
        ASSERT_FALSE(run.lines.empty()) << r.fen;
        EXPECT_EQ(run.lines[0], r.line);
        EXPECT_EQ(fenShown(run), before) << r.fen;
    }
    const EngineRun empty = runEngine("position startpos moves e2e4\nposition fen moves e7e5\nb\nquit\n");
    ASSERT_FALSE(empty.lines.empty());
    EXPECT_EQ(empty.lines[0], "");  // the board display comes first: nothing was reported
    EXPECT_EQ(fenShown(empty), before);
}

TEST(UciProtocol, BoardDisplay) {
    const EngineRun run = runEngine("position fen 4k3/8/8/8/8/8/8/R3K3 w Q - 10 30\nb\n");
    const std::vector<std::string> expected = {
        "",
        "  +---+---+---+---+---+---+---+---+",
        "8 |   |   |   |   | k |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "7 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "6 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "5 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "4 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "3 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "2 |   |   |   |   |   |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "1 | R |   |   |   | K |   |   |   |",
        "  +---+---+---+---+---+---+---+---+",
        "    a   b   c   d   e   f   g   h",
        "",
        "Side to move: White",
        "Castling rights: -Q--",
        "Enpassant Square: None",
    };
    ASSERT_GE(run.lines.size(), expected.size() + 3);
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + expected.size()), expected);
    EXPECT_EQ(run.lines[expected.size()].rfind("Hash Key: ", 0), 0u);
    // Without a network the raw score is 0: (0 * 5 / 4 + 28) * (100 - 10) / 100.
    EXPECT_EQ(run.lines[expected.size() + 1], "Eval: 25");
    EXPECT_EQ(run.lines[expected.size() + 2], "Fen string: 4k3/8/8/8/8/8/8/R3K3 w Q - 10 30");
    EXPECT_EQ(run.exitCode, 0);  // end of input ends the engine like "quit"
}

TEST(UciProtocol, GoPerftPrintsDivideWithoutBestMove) {
    const EngineRun run = runEngine("position startpos moves e2e4\ngo perft 2\nisready\nquit\n");
    std::string all;
    for (const std::string& l : run.lines) all += l + "\n";
    EXPECT_EQ(all.rfind("\n\n\tPerft Test: Depth 2\n\n\n\tMove: a7a6 Nodes: 30\n", 0), 0u) << all;
    EXPECT_NE(all.find("\tMove: g8h6 Nodes: 30\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\n\n==========================================\n\n\tTotal Nodes:\t600\n\tDuration:\t"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("bestmove"), std::string::npos);
    EXPECT_EQ(run.lines.back(), "readyok");
}

// A perft deeper than the engine allows is refused on one line, so no input
// can overflow the stack or start a count that never ends; the deepest
// allowed one runs (in a mated position it counts nothing).
TEST(UciProtocol, GoPerftRefusesHugeDepths) {
    for (const char* depth : {"21", "2147483647", "99999999999"}) {
        const EngineRun run = runEngine(std::string("go perft ") + depth + "\nisready\nquit\n");
        const std::string shown = depth == std::string("21") ? "21" : "2147483647";
        EXPECT_EQ(run.lines, (std::vector<std::string>{"info string perft depth " + shown + " refused: the deepest is 20",
                                                       "readyok"}))
            << depth;
    }
    const EngineRun run = runEngine("position fen 7k/6Q1/6K1/8/8/8/8/8 b - - 0 1\ngo perft 20\nisready\nquit\n");
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[2], "\tPerft Test: Depth 20");
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "\tTotal Nodes:\t0"), run.lines.end());
    EXPECT_EQ(run.lines.back(), "readyok");
}

// A long perft (a perft 9 of the start position would take hours) ends on
// "stop" or "quit", listing no move it did not count and no total; at the end
// of input without "quit" it runs to its count. The depths are deep enough
// for the count to ask for "stop" along the way.
TEST(UciProtocol, GoPerftEndsOnStopOrQuitAndFinishesAtTheEndOfInput) {
    const std::string stoppedLine = "info string perft stopped: the moves not listed were not counted";
    const EngineRun stopped = runEngine("go perft 9\nstop\nisready\nquit\n");
    EXPECT_EQ(stopped.lines,
              (std::vector<std::string>{"", "", "\tPerft Test: Depth 9", "", "", stoppedLine, "readyok"}));
    const EngineRun quit = runEngine("go perft 9\nquit\n");
    EXPECT_EQ(quit.lines.back(), stoppedLine);
    EXPECT_EQ(quit.exitCode, 0);
    const EngineRun finished = runEngine("position fen 4k3/8/8/8/8/8/8/4K3 w - - 0 1\ngo perft 6\n");
    EXPECT_NE(std::find(finished.lines.begin(), finished.lines.end(), "\tTotal Nodes:\t53896"), finished.lines.end());
    EXPECT_EQ(finished.exitCode, 0);
}

TEST(UciProtocol, BenchAndTestRunBenchFile) {
    const std::string csv = START_FEN + ",3,8902\n" + START_FEN + ",3,8901\n";
    for (const char* command : {"bench", "test"}) {
        const EngineRun run = runEngine(std::string(command) + "\nquit\n", csv);
        ASSERT_EQ(run.lines.size(), 3u) << command;
        EXPECT_EQ(run.lines[0], "\tBench file read successfully");
        EXPECT_EQ(run.lines[1].rfind("\tPerft Test: " + START_FEN + " Depth: 3 Nodes: 8902 Passed in ", 0), 0u)
            << run.lines[1];
        EXPECT_EQ(run.lines[2].rfind("\tPerft Test: " + START_FEN + " Depth: 3 Nodes: 8901(8902) Failed in ", 0), 0u)
            << run.lines[2];
    }
    // Lines that cannot run are reported as skipped and the bench goes on.
    const std::string mixed = "fen,depth,nodes\n" + START_FEN + ",0,1\n" + START_FEN + ",-2,1\n" +
                              "4k3/8/8/8/8/8/8/4K3 w - e6 0 1,1,5\n\n" + START_FEN + ",1,20\n";
    const EngineRun run = runEngine("bench\nquit\n", mixed);
    ASSERT_EQ(run.lines.size(), 7u);
    EXPECT_EQ(run.lines[0], "Skipped line 1: depth is not a number");
    EXPECT_EQ(run.lines[1], "Skipped line 2: depth below 1");
    EXPECT_EQ(run.lines[2], "Skipped line 3: depth below 1");
    EXPECT_EQ(run.lines[3], "Skipped line 4: invalid FEN: en-passant square e6 without a black pawn on e5");
    EXPECT_EQ(run.lines[4], "Skipped line 5: not of the form fen,depth,nodes");
    EXPECT_EQ(run.lines[5], "\tBench file read successfully");
    EXPECT_EQ(run.lines[6].rfind("\tPerft Test: " + START_FEN + " Depth: 1 Nodes: 20 Passed in ", 0), 0u) << run.lines[6];
    const EngineRun missing = runEngine("bench\nquit\n");
    EXPECT_EQ(missing.lines, std::vector<std::string>{"Error: Could not open bench file"});
}

TEST(UciProtocol, QuitEndsTheLoopAndOnlyExactWordsCount) {
    const EngineRun run = runEngine("Quit\nQUIT\nisready\nquit\nisready\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{"readyok"});
}

// Malformed input is ignored or read as zero; the engine must neither crash
// nor hang, and the position must stay as it was.
TEST(UciProtocol, MalformedInputIsHarmless) {
    const std::string input =
        "position startpos moves d2d4\n"
        "\n   \n\t\nxyzzy\n"
        "go perft\ngo perft x\ngo perft -2\n"
        "setoption\nsetoption name\nsetoption name Hash value abc\nsetoption name Hash value -7\n"
        "setoption name Hash value 1\nsetoption name Threads value 0\nsetoption name Threads value -3\n"
        "setoption name Threads value 2\nsetoption name MultiPV value 3\nsetoption name Clear Hash\n"
        "setoption name Clear\nsetoption name Nonsense value 5\nucinewgame\nstop\n"
        "position fen k7/8/8/8/8/8/8/K7 w KQkq z9 -5 99999999999\n"
        "position fen 99999999/8/8/8/8/8/8/8 w\n"
        "position fen kkkkkkkk/kkkkkkkk/8/8/8/8/KKKKKKKK/KKKKKKKK w - - 0 1\n"
        "position fen /////////////// w\n"
        "position moves e2e4\n"
        "b\nisready\nquit\n";
    const EngineRun run = runEngine(input);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(fenShown(run), "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq d3 0 1");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "readyok");
}

// An option value that is not a whole number in the int range is refused on
// one line instead of being read as 0; a number is taken silently.
TEST(UciProtocol, OptionValuesThatAreNotNumbersAreRefused) {
    const struct {
        const char* line;
        const char* reply;
    } rows[] = {
        {"setoption name Hash value abc", "info string option Hash refused: \"abc\" is not a whole number"},
        {"setoption name Hash value 99999999999", "info string option Hash refused: \"99999999999\" is not a whole number"},
        {"setoption name Threads value", "info string option Threads refused: \"\" is not a whole number"},
        {"setoption name Threads value 2x", "info string option Threads refused: \"2x\" is not a whole number"},
        {"setoption name MultiPV value 1.5", "info string option MultiPV refused: \"1.5\" is not a whole number"},
        {"setoption name MultiPV value -3", nullptr},
        {"setoption name Hash value 16", nullptr},
    };
    for (const auto& r : rows) {
        const EngineRun run = runEngine(std::string(r.line) + "\nisready\nquit\n");
        std::vector<std::string> expected;
        if (r.reply) expected.push_back(r.reply);
        expected.push_back("readyok");
        EXPECT_EQ(run.lines, expected) << r.line;
    }
}

// What a directory holds under the network file's name.
enum class NetFile { NONE, MATERIAL, EMPTY, SHORT, BAD_HEADER };

void putNetwork(const fs::path& dir, NetFile kind) {
    const fs::path path = dir / std::string(NNUE_FILE);
    if (kind == NetFile::NONE) return;
    if (kind == NetFile::EMPTY || kind == NetFile::SHORT) {
        std::ofstream(path, std::ios::binary) << std::string(kind == NetFile::SHORT ? 100 : 0, 'x');
        return;
    }
    ASSERT_TRUE(nnue_write(path.string().c_str(), nnue_material_params()));
    if (kind == NetFile::BAD_HEADER) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.put('\x55');  // the first byte of the version word
    }
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The network is looked for in the working directory, then beside the
// binary. A missing or invalid one keeps the specified loading lines and is
// told on one "info string" line at the first "isready" and the first "go",
// naming the path tried; a loaded one evaluates a rook up as a clear lead.
TEST(UciProtocol, NetworkIsFoundBesideTheBinaryAndProblemsAreTold) {
    const struct {
        NetFile workDir, besideBinary;
        const char* report;  // after "info string "; {wd} and {bin} stand for the two paths; null: loaded
    } rows[] = {
        {NetFile::NONE, NetFile::NONE, "network file missing: tried {wd} and {bin}"},
        {NetFile::SHORT, NetFile::NONE, "network file {wd} has the wrong size: 100 bytes, expected 21022697"},
        // The working directory's file is the one used, even when it is invalid.
        {NetFile::EMPTY, NetFile::MATERIAL, "network file {wd} has the wrong size: 0 bytes, expected 21022697"},
        {NetFile::BAD_HEADER, NetFile::NONE, "network file {wd} has a wrong header"},
        {NetFile::NONE, NetFile::BAD_HEADER, "network file {bin} has a wrong header"},
        {NetFile::NONE, NetFile::MATERIAL, nullptr},
        {NetFile::MATERIAL, NetFile::SHORT, nullptr},
    };
    int rowNumber = 0;
    for (const auto& r : rows) {
        const std::string tag = "row " + std::to_string(rowNumber);
        const fs::path base = fs::temp_directory_path() /
                              ("velmora_net_" + std::to_string(::getpid()) + "_" + std::to_string(rowNumber++));
        const fs::path workDir = base / "work", binDir = base / "bin";
        fs::create_directories(workDir);
        fs::create_directories(binDir);
        fs::copy_file(VELMORA_BINARY, binDir / "velmora");
        putNetwork(workDir, r.workDir);
        putNetwork(binDir, r.besideBinary);

        std::vector<std::string> lines;
        {
            TestUtil::EngineProcess engine(workDir, (binDir / "velmora").string());
            for (const char* line : {"isready", "isready", "position fen 4k3/8/8/8/8/8/8/R3K3 w Q - 0 30", "go depth 1",
                                     "go depth 1", "b", "quit"})
                engine.send(line);
            while (auto line = engine.readLine(20000)) lines.push_back(*line);
            EXPECT_EQ(engine.waitExit(5000), 0) << tag;
        }

        ASSERT_GE(lines.size(), 3u) << tag;
        EXPECT_EQ(lines[0], "Loading NNUE : " + std::string(NNUE_FILE)) << tag;
        EXPECT_EQ(lines[1], r.report ? "NNUE file not found!" : "NNUE loaded !") << tag;
        // The start-up names the instruction set the engine was built for.
        EXPECT_EQ(lines[2], std::string("info string built for ") + nnue_target()) << tag;
        // The order of the reports among the replies.
        std::vector<std::string> replies, expected;
        int eval = 0;
        for (const std::string& l : std::vector<std::string>(lines.begin() + 3, lines.end())) {
            if (l == "readyok" || l.rfind("info string", 0) == 0) replies.push_back(l);
            if (l.rfind("bestmove ", 0) == 0) replies.push_back("bestmove");
            if (l.rfind("Eval: ", 0) == 0) eval = std::stoi(l.substr(6));
        }
        const std::string report =
            r.report ? "info string " + replaced(replaced(r.report, "{wd}", (fs::canonical(workDir) / NNUE_FILE).string()),
                                                 "{bin}", (fs::canonical(binDir) / NNUE_FILE).string())
                     : "";
        for (const char* reply : {"R", "readyok", "readyok", "R", "bestmove", "bestmove"})
            if (reply != std::string("R")) expected.push_back(reply);
            else if (r.report) expected.push_back(report);
        EXPECT_EQ(replies, expected) << tag;
        // Without a network the evaluation is the fixed offset alone.
        if (r.report) EXPECT_EQ(eval, 28) << tag;
        else EXPECT_GT(eval, 1000) << tag;
        fs::remove_all(base);
    }
}

TEST(UciLimits, ParseGoLines) {
    struct Row {
        const char* line;
        TimePt wtime, btime, winc, binc, movetime;
        int movesToGo, depth, mate;
        bool perft, infinite;
        std::vector<std::string> searchMoves;
        std::int64_t nodes = 0;
        bool ponder = false;
    } rows[] = {
        {"wtime 60000 btime 60000 winc 1000 binc 1000 movestogo 40", 60000, 60000, 1000, 1000, 0, 40, 0, 0, false,
         false, {}},
        {"perft 5", 0, 0, 0, 0, 0, 0, 5, 0, true, false, {}},
        {"depth 5 perft 4", 0, 0, 0, 0, 0, 0, 4, 0, true, false, {}},
        {"nodes 10000", 0, 0, 0, 0, 0, 0, 0, 0, false, false, {}, 10000},
        {"depth 3 nodes 99999999999 mate 2", 0, 0, 0, 0, 0, 0, 3, 2, false, false, {}, 99999999999},
        {"ponder infinite", 0, 0, 0, 0, 0, 0, 0, 0, false, true, {}, 0, true},
        {"ponder wtime 500", 500, 0, 0, 0, 0, 0, 0, 0, false, false, {}, 0, true},
        {"searchmoves E2E4 d2d4 depth 3", 0, 0, 0, 0, 0, 0, 0, 0, false, false, {"e2e4", "d2d4", "depth", "3"}},
        {"depth x movetime 100", 0, 0, 0, 0, 0, 0, 0, 0, false, false, {}},
        {"movetime 2500 mate 3", 0, 0, 0, 0, 2500, 0, 0, 3, false, false, {}},
        {"wtime -50 btime 99999999999", -50, 99999999999, 0, 0, 0, 0, 0, 0, false, false, {}},
        {"perft", 0, 0, 0, 0, 0, 0, 0, 0, true, false, {}},
        {"wtime 0 btime 0 movestogo 1", 0, 0, 0, 0, 0, 1, 0, 0, false, false, {}},
        {"btime 0", 0, 0, 0, 0, 0, 0, 0, 0, false, false, {}},
    };
    for (const Row& r : rows) {
        std::istringstream is(r.line);
        const TimePt before = getTimeMs();
        const Limits l = UCI::parseLimits(is);
        EXPECT_GE(l.startTime, before) << r.line;
        EXPECT_LE(l.startTime, getTimeMs()) << r.line;
        EXPECT_EQ(l.time[WHITE], r.wtime) << r.line;
        EXPECT_EQ(l.time[BLACK], r.btime) << r.line;
        EXPECT_EQ(l.inc[WHITE], r.winc) << r.line;
        EXPECT_EQ(l.inc[BLACK], r.binc) << r.line;
        EXPECT_EQ(l.movetime, r.movetime) << r.line;
        EXPECT_EQ(l.movesToGo, r.movesToGo) << r.line;
        EXPECT_EQ(l.depth, r.depth) << r.line;
        EXPECT_EQ(l.mate, r.mate) << r.line;
        EXPECT_EQ(l.perft, r.perft) << r.line;
        EXPECT_EQ(l.infinite, r.infinite) << r.line;
        EXPECT_EQ(l.searchMoves, r.searchMoves) << r.line;
        EXPECT_EQ(l.nodes, r.nodes) << r.line;
        EXPECT_EQ(l.ponder, r.ponder) << r.line;
        // A clock named on the line counts even at 0 ms: it has run out.
        const std::string line = r.line;
        EXPECT_EQ(l.hasClock(WHITE), line.find("wtime") != std::string::npos) << r.line;
        EXPECT_EQ(l.hasClock(BLACK), line.find("btime") != std::string::npos) << r.line;
        EXPECT_EQ(l.useTimeManagement(), l.hasClock(WHITE) || l.hasClock(BLACK)) << r.line;
    }
}

// Scores print in centipawns, PAWN_UNIT engine units to the pawn, rounded to
// the nearest; mate scores and their bounds stay as they were. With the WDL
// figures on, "wdl W D L" from the model follows the score.
TEST(UciLimits, ReportLines) {
    static_assert(PAWN_UNIT == 168, "the rows below are worked for 168 units per pawn");
    struct Row {
        Value score;
        const char* text;
        bool showWDL = false;
        int material = 0;
    } rows[] = {
        {150, "cp 89"},     {168, "cp 100"},      {-168, "cp -100"},    {84, "cp 50"},
        {-84, "cp -50"},    {83, "cp 49"},        {1, "cp 1"},          {0, "cp 0"},
        {31871, "cp 18971"}, {-31871, "cp -18971"}, {31872, "mate 64"}, {31999, "mate 1"},
        {-31998, "mate -1"}, {-32000, "mate 0"},
        // At the reference material a pawn wins half the games (a = 167.97,
        // b = 313.13 there: a loss is 1 / (1 + e^(335.97 / 313.13)) = 0.255);
        // in a bare endgame (a = 468.2, b = 216.8) an even score is a draw
        // but for 1 / (1 + e^(468.2 / 216.8)) = 0.103 each way.
        {168, "cp 100 wdl 500 245 255", true, 58},
        {0, "cp 0 wdl 103 794 103", true, 17},
        {0, "cp 0 wdl 103 794 103", true, 3},  // below the model's range: as 17
        {31999, "mate 1 wdl 1000 0 0", true, 40},
        {-31998, "mate -1 wdl 0 0 1000", true, 40},
    };
    for (const Row& r : rows) {
        PrintInfo info;
        info.depth = 7;
        info.selDepth = 11;
        info.multiPVIdx = 2;
        info.timeMs = 1234;
        info.score = r.score;
        info.nodes = 5000000000ull;
        info.nps = 4051863;
        info.pv = "e2e4 e7e5 ";
        info.hashFull = 17;
        info.showWDL = r.showWDL;
        info.material = r.material;
        testing::internal::CaptureStdout();
        UCI::uciReport(info);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("info depth 7 seldepth 11 multipv 2 score ") + r.text +
                      " time 1234 nodes 5000000000 nps 4051863 hashfull 17 pv e2e4 e7e5 \n");
    }
    testing::internal::CaptureStdout();
    UCI::uciReportCurrentMove(20, "g1f3", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "info depth 20 currmove g1f3 currmovenumber 3\n");
}

}  // namespace
