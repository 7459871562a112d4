// Protocol tests of the search: real command lines sent to the real engine
// binary, answers read back. The engine runs in a scratch directory holding
// the material network under the network file's name. Time bounds here are
// protocol guarantees (answer within a margin of a deadline), not speed
// measurements; builds with sanitizers get a wider margin.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bitboard.h"
#include "engine_pipe.h"
#include "hash.h"
#include "position.h"
#include "uci.h"

using namespace Velmora;
using TestUtil::EngineProcess;
using TestUtil::MARGIN_MS;
using TestUtil::nowMs;
using TestUtil::startsWith;

namespace {

class SearchProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool tables = [] {
            initBitboards();
            initZobrist();
            return true;
        }();
        (void)tables;
        engine.send("isready");
        ASSERT_FALSE(engine.readUntil("readyok", 10000).empty()) << "the engine did not start";
    }

    // The move text of a "bestmove" line, checked to be legal in the position.
    static std::string legalBest(const std::string& fen, const std::string& line) {
        EXPECT_TRUE(startsWith(line, "bestmove ")) << line;
        const std::string text = line.substr(9);
        Position pos;
        BoardState st;
        pos.set(fen, st, nullptr);
        EXPECT_NE(UCI::toMove(pos, text), Move::none()) << fen << ": " << line;
        return text;
    }

    static long budget(const std::vector<std::string>& lines, const std::string& name) {
        for (const std::string& l : lines)
            if (startsWith(l, name + ": "))
                return std::stol(l.substr(name.size() + 2));
        ADD_FAILURE() << "no " << name << " line";
        return 0;
    }

    static int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
        int n = 0;
        for (const std::string& l : lines)
            n += startsWith(l, prefix);
        return n;
    }

    EngineProcess engine;
};

constexpr const char* START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* MIDDLE_FEN = "r1bq1rk1/pp2bppp/2n2n2/2Pp4/8/5NP1/PP2PPBP/RNBQ1RK1 w - - 1 9";

}  // namespace

TEST_F(SearchProtocolTest, DepthLimitedSearchReportsEveryDepthAndPlaysALegalMove) {
    engine.send("position fen " + std::string(MIDDLE_FEN));
    engine.send("go depth 7");
    const auto lines = engine.readUntil("bestmove", 60000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "0");  // plies line of the search start, before anything else
    // One principal-variation line for depth 7; a slow (sanitized) build may add
    // "currmove" lines after 2.5 s, which are not counted here.
    EXPECT_EQ(countStarting(lines, "info depth 7 seldepth "), 1);
    legalBest(MIDDLE_FEN, lines.back());
}

TEST_F(SearchProtocolTest, MoveTimeIsKept) {
    engine.send("position startpos moves e2e4 e7e5");
    const long start = nowMs();
    engine.send("go movetime 400");
    const auto lines = engine.readUntil("bestmove", 5000);
    const long elapsed = nowMs() - start;
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(elapsed, 400 + MARGIN_MS);
    EXPECT_GE(elapsed, 300) << "stopped long before the move time";
    legalBest("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", lines.back());
}

TEST_F(SearchProtocolTest, InfiniteSearchEndsOnStop) {
    engine.send("position startpos");
    engine.send("go infinite");
    EXPECT_FALSE(engine.readLine(400).value_or("").starts_with("bestmove"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long stopAt = nowMs();
    engine.send("stop");
    const auto lines = engine.readUntil("bestmove", 5000);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(nowMs() - stopAt, MARGIN_MS);
    legalBest(START_FEN, lines.back());
}

TEST_F(SearchProtocolTest, ClockSearchesStayWithinTheirMaximum) {
    const char* goLines[] = {
        "go wtime 2000 btime 2000 winc 100 binc 100",
        "go wtime 1500 btime 1500 movestogo 3",
        "go wtime 900 btime 60000",
    };
    for (const char* go : goLines) {
        engine.send("position fen " + std::string(MIDDLE_FEN));
        const long start = nowMs();
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", 10000);
        const long elapsed = nowMs() - start;
        ASSERT_FALSE(lines.empty()) << go;
        EXPECT_LE(elapsed, budget(lines, "Maximum") + MARGIN_MS) << go;
        EXPECT_LE(budget(lines, "Optimum"), budget(lines, "Maximum")) << go;
        legalBest(MIDDLE_FEN, lines.back());
    }
    // A clock that has run out (0 ms or below) is still a clock: the engine
    // moves at once instead of searching until "stop".
    for (const char* go : {"go wtime 0 btime 60000", "go wtime -20 btime 60000 movestogo 1"}) {
        engine.send("position fen " + std::string(MIDDLE_FEN));
        const long start = nowMs();
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", 10000);
        ASSERT_FALSE(lines.empty()) << go;
        EXPECT_LE(nowMs() - start, MARGIN_MS) << go;
        legalBest(MIDDLE_FEN, lines.back());
    }
}

// A mate limit stops the search at the first mate that short; a huge limit
// stops it at any mate (its doubled distance must not overflow).
TEST_F(SearchProtocolTest, MateSearchStopsAtTheMate) {
    const char* fen = "7k/8/8/8/8/8/R7/1R4K1 w - - 0 1";
    for (const char* go : {"go mate 2", "go mate 2147483647"}) {
        engine.send(std::string("position fen ") + fen);
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", 20000);
        ASSERT_GE(lines.size(), 2u) << go;
        EXPECT_NE(lines[lines.size() - 2].find(" score mate 2 "), std::string::npos) << go << ": " << lines[lines.size() - 2];
        const std::string best = legalBest(fen, lines.back());
        EXPECT_TRUE(best == "b1b7" || best == "a2a7") << go << ": " << best;  // both mate next move
    }
}

// A node limit ends the search by itself once the nodes of all threads reach
// it; at least the first iteration that searches the root moves completes,
// however small the limit.
TEST_F(SearchProtocolTest, NodeLimitEndsTheSearch) {
    const struct {
        const char* threads;
        long nodes;
    } rows[] = {{"1", 1}, {"1", 20000}, {"2", 20000}, {"2", 200000}};
    for (const auto& r : rows) {
        const std::string row = std::string("Threads ") + r.threads + ", go nodes " + std::to_string(r.nodes);
        engine.send(std::string("setoption name Threads value ") + r.threads);
        engine.send("position fen " + std::string(MIDDLE_FEN));
        engine.send("go nodes " + std::to_string(r.nodes));
        const auto lines = engine.readUntil("bestmove", 20000);
        ASSERT_FALSE(lines.empty()) << row << ": the search did not end";
        std::vector<long> reported;  // node counts of the searched iterations' reports, in order
        for (const std::string& l : lines) {
            const auto sel = l.find(" seldepth "), at = l.find(" nodes ");
            if (startsWith(l, "info depth ") && at != std::string::npos && std::stoi(l.substr(sel + 10)) > 0)
                reported.push_back(std::stol(l.substr(at + 7)));
        }
        ASSERT_FALSE(reported.empty()) << row << ": no searched iteration reported";
        // Every searched iteration after the first ends below the limit; the
        // count runs on only while the threads see the stop, a small fraction.
        for (std::size_t i = 1; i < reported.size(); ++i)
            EXPECT_LE(reported[i], r.nodes + r.nodes / 2) << row << ", report " << i;
        legalBest(MIDDLE_FEN, lines.back());
    }
}

TEST_F(SearchProtocolTest, IsReadyIsAnsweredDuringASearch) {
    engine.send("position startpos");
    engine.send("go infinite");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long askedAt = nowMs();
    engine.send("isready");
    const auto lines = engine.readUntil("readyok", 5000);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(nowMs() - askedAt, MARGIN_MS);
    EXPECT_EQ(countStarting(lines, "bestmove"), 0) << "the search must go on";
    engine.send("stop");
    legalBest(START_FEN, engine.readUntil("bestmove", 5000).back());
}

// Replies of the command loop and lines of the search threads share standard
// output: each line is written whole, so none lands inside another.
TEST_F(SearchProtocolTest, LinesStayWholeWhileTheSearchPrints) {
    constexpr int ASKED = 500;
    engine.send("setoption name Threads value 2");
    engine.send("setoption name MultiPV value 10");
    engine.send("position fen " + std::string(MIDDLE_FEN));
    engine.send("go infinite");
    for (int i = 0; i < ASKED; ++i)
        engine.send("isready");
    engine.send("stop");
    int answered = 0;
    std::vector<std::string> lines;
    while (lines.empty() || !startsWith(lines.back(), "bestmove")) {
        const auto line = engine.readLine(10000);
        ASSERT_TRUE(line) << "no bestmove after " << lines.size() << " lines";
        lines.push_back(*line);
        answered += *line == "readyok";
        const bool plies = !line->empty() && line->find_first_not_of("0123456789") == std::string::npos;
        EXPECT_TRUE(*line == "readyok" || plies || startsWith(*line, "info depth ") || startsWith(*line, "bestmove "))
            << "broken line: " << *line;
        EXPECT_EQ(line->find("readyok", 1), std::string::npos) << "broken line: " << *line;
    }
    // "stop" comes after the last "isready", so every answer precedes bestmove.
    EXPECT_EQ(answered, ASKED);
}

TEST_F(SearchProtocolTest, QuitDuringAnInfiniteSearchEndsTheProcess) {
    engine.send("position startpos");
    engine.send("go infinite");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine.send("quit");
    EXPECT_EQ(engine.waitExit(1000), 0);
}

TEST_F(SearchProtocolTest, EndOfInputDuringASearchEndsTheProcess) {
    engine.send("position startpos");
    engine.send("go infinite");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(1000), 0);
}

TEST_F(SearchProtocolTest, NoLegalMoveGivesBestmoveNone) {
    for (const char* fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
        engine.send(std::string("position fen ") + fen);
        engine.send("go depth 5");
        EXPECT_EQ(engine.readUntil("bestmove", 5000), (std::vector<std::string>{"0", "0", "bestmove none"})) << fen;
    }
}

TEST_F(SearchProtocolTest, MultiPVGivesThreeLinesPerDepth) {
    engine.send("setoption name MultiPV value 3");
    engine.send("setoption name MultiPV value x");  // refused: the option keeps 3
    engine.send("position fen " + std::string(MIDDLE_FEN));
    engine.send("go depth 6");
    const auto lines = engine.readUntil("bestmove", 30000);
    ASSERT_FALSE(lines.empty());
    for (int depth = 4; depth <= 6; ++depth) {
        const std::string prefix = "info depth " + std::to_string(depth) + " ";
        EXPECT_EQ(countStarting(lines, prefix), 3) << "depth " << depth;
        for (int k = 1; k <= 3; ++k) {
            int found = 0;
            for (const std::string& l : lines)
                found += startsWith(l, prefix) && l.find(" multipv " + std::to_string(k) + " ") != std::string::npos;
            EXPECT_EQ(found, 1) << "depth " << depth << " multipv " << k;
        }
    }
    legalBest(MIDDLE_FEN, lines.back());
}

TEST_F(SearchProtocolTest, TwoThreadsBothSearch) {
    engine.send("setoption name Threads value 2");
    engine.send("position fen " + std::string(MIDDLE_FEN));
    engine.send("go movetime 500");
    const auto lines = engine.readUntil("bestmove", 5000);
    ASSERT_FALSE(lines.empty());
    // One plies line from the search start and one from each search thread.
    EXPECT_EQ(countStarting(lines, "0"), 3);
    legalBest(MIDDLE_FEN, lines.back());
}

TEST_F(SearchProtocolTest, RepeatedThreadChangesKeepTheEngineWorking) {
    for (const char* count : {"3", "1", "0", "-4", "2", "1"}) {
        engine.send(std::string("setoption name Threads value ") + count);
        engine.send("ucinewgame");
        engine.send("position startpos moves d2d4");
        engine.send("go depth 3");
        const auto lines = engine.readUntil("bestmove", 10000);
        ASSERT_FALSE(lines.empty()) << "Threads " << count;
        legalBest("rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1", lines.back());
    }
    engine.send("quit");
    EXPECT_EQ(engine.waitExit(5000), 0);
}

// A command that must wait for the running search first stops one that
// cannot end by itself: a GUI that sends it without "stop" would otherwise
// wait forever. The searches below have no limit that ends them (the
// clock given is only the opponent's; no mate in 3 exists).
TEST_F(SearchProtocolTest, CommandsThatWaitStopASearchThatCannotEnd) {
    const char* endless[] = {"go infinite", "go", "go depth 0", "go mate 3", "go btime 60000", "go infinite depth 2"};
    const char* waiting[] = {"go depth 2", "ucinewgame", "setoption name Threads value 2",
                             "setoption name Hash value 8", "setoption name Clear Hash"};
    for (const char* search : endless)
        for (const char* command : waiting) {
            EngineProcess other;
            other.send("position startpos");
            other.send(search);
            other.send(command);
            other.send("isready");
            const auto lines = other.readUntil("readyok", 10000);
            ASSERT_FALSE(lines.empty()) << search << " then " << command << ": no answer";
            EXPECT_GE(countStarting(lines, "bestmove"), 1) << search << " then " << command;
            other.send("quit");
            EXPECT_EQ(other.waitExit(5000), 0) << search << " then " << command;
        }
}

// A search whose limits are far out of reach (a move time of 24 days, a depth
// no game reaches, a clock of 23 days) still ends on the "stop" or "quit" that
// comes while a later command waits for it. The search is sent twice: one
// "stop" must end every search started before it, not only the first.
TEST_F(SearchProtocolTest, StopAndQuitReachTheSearchWhileACommandWaits) {
    const char* far[] = {"go movetime 2147483647", "go depth 60", "go wtime 2000000000 btime 2000000000"};
    const char* waiting[] = {"go depth 2", "ucinewgame", "setoption name Hash value 8"};
    for (const char* search : far)
        for (const char* command : waiting) {
            const std::string what = std::string(search) + " then " + command;
            EngineProcess stopped;
            stopped.send("position startpos");
            stopped.send(search);
            stopped.send(search);
            stopped.send(command);
            stopped.send("stop");
            stopped.send("isready");
            const auto lines = stopped.readUntil("readyok", 10000);
            ASSERT_FALSE(lines.empty()) << what << ": no answer after stop";
            EXPECT_GE(countStarting(lines, "bestmove"), 2) << what;
            stopped.send("quit");
            EXPECT_EQ(stopped.waitExit(5000), 0) << what;

            EngineProcess quit;
            quit.send("position startpos");
            quit.send(search);
            quit.send(command);
            quit.send("quit");
            EXPECT_EQ(quit.waitExit(5000), 0) << what << ": quit not taken";
        }
}
