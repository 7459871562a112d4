/*
 * Checks move generation by counting the leaves of the legal move tree with perftDriver and
 * comparing them with stored counts, for standard and Chess960 positions. It also pins the text
 * that perftTest and perftBench print, and how readBenchFile treats good, malformed and missing
 * input. The counting tests share one path: fenError has to accept the FEN, pos.set builds the
 * board on a local BoardState, and the driver walks the tree from there. Reports are read as
 * strings through gtest's stdout capture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core_test_util.h"
#include "movegen.h"
#include "perft.h"
#include "thread.h"

using namespace Velmora;

namespace {

// SetUp runs before each test, so a test picked out alone by a filter still finds the tables
// built.
class PerftTest : public ::testing::Test {
   protected:
    void SetUp() override { TestUtil::initTables(); }
};

std::string tempFile(const std::string& name, const std::string& contents) {
    const auto path = std::filesystem::temp_directory_path() / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the returned path can be opened at once. An existing file of that name is truncated
    // first.
    std::ofstream(path) << contents;
    return path.string();
}

TEST_F(PerftTest, SuitesMatchAtEveryDepthUpToOneMillionNodes) {
    const auto cases = TestUtil::allPerftCases();
    // A suite that is missing or cut short would otherwise let the loop pass with little or
    // nothing tested.
    ASSERT_GE(cases.size(), 280u);
    int checked = 0;
    for (const auto& c : cases) {
        Position pos;
        // The position keeps a pointer to this state, so the state has to live as long as the
        // position is used.
        BoardState state;
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, state, nullptr);
        // The same position serves all depths of a case. Comparing FEN and key afterwards catches
        // a make that was not exactly undone, even where the counts agree.
        const std::string fen = pos.fen();
        const Key key = pos.getKey();
        for (const auto& [depth, count] : c.counts) {
            // Skipping instead of breaking means the counts need not be sorted by depth. A count
            // of exactly 1,000,000 is still run.
            if (count > 1'000'000) continue;
            EXPECT_EQ(perftDriver(pos, depth), count) << c.fen << " depth " << depth;
            ++checked;
        }
        EXPECT_EQ(pos.fen(), fen);
        EXPECT_EQ(pos.getKey(), key) << c.fen;
    }
    // Counts the comparisons really made, because the node limit above could skip most of them
    // unnoticed.
    EXPECT_GT(checked, 500);
}

// Every count to depth 5 with the Chess960 option on, 1.65e9 leaves, about
// 5 s in a release build; depth 6 is run by tools/perftsuite
// (docs/results.md). Sanitizer builds, many times slower (depth 5 took 80 s
// under AddressSanitizer on a loaded machine), stop at depth 4.
TEST_F(PerftTest, Chess960PositionsMatchToDepthFive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int MAX_DEPTH = 4;
#else
    constexpr int MAX_DEPTH = 5;
#endif
    const auto cases = TestUtil::readChess960Perft();
    ASSERT_EQ(cases.size(), 100u);
    for (const auto& c : cases) {
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, state, nullptr, true);
        // The text has to come back unchanged, castling letters included, so the data must use the
        // same form that fen() writes in Chess960 mode.
        EXPECT_EQ(pos.fen(), c.fen);
        for (const auto& [depth, count] : c.counts) {
            if (depth <= MAX_DEPTH) {
                EXPECT_EQ(perftDriver(pos, depth), count) << c.fen << " depth " << depth;
            }
        }
    }
}

// A root without legal moves has no leaves at depth 1 or deeper, so mate and stalemate both give
// 0. The queen on g7 checks h8 with the king behind it; on f7 it covers g8, g7 and h7 but not h8.
TEST_F(PerftTest, MateAndStalemateGiveZeroAtEveryDepth) {
    for (const char* fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",   // checkmate
                            "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {  // stalemate
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(fen), "");
        pos.set(fen, state, nullptr);
        for (int depth = 1; depth <= 3; ++depth) EXPECT_EQ(perftDriver(pos, depth), 0u) << fen << " " << depth;
    }
}

TEST_F(PerftTest, DivideReportListsRootMovesAndTotal) {
    Position pos;
    BoardState state;
    ASSERT_EQ(fenError(startPos), "");
    pos.set(startPos, state, nullptr);
    // Depths 0 and -3 appear in the heading as given, yet the counts are those of depth 1: one
    // node for each of the 20 root moves.
    for (int depth : {1, 0, -3}) {
        testing::internal::CaptureStdout();
        perftTest(pos, depth);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind starting at position 0 can match nowhere but at the start, so a result of 0 is a
        // prefix test. It also fixes a2a3 as the first move listed.
        EXPECT_EQ(out.rfind("\n\n\tPerft Test: Depth " + std::to_string(depth) + "\n\n\n\tMove: a2a3 Nodes: 1\n", 0), 0u)
            << out;
        // The duration differs from run to run, so the report is compared in pieces on either side
        // of it.
        EXPECT_NE(out.find("\tMove: g1h3 Nodes: 1\n\n\n==========================================\n\n"
                           "\tTotal Nodes:\t20\n\tDuration:\t"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(" ms\n\tPerformance:\t0 MNPS\n\n==========================================\n\n"),
                  std::string::npos)
            << out;
    }
    testing::internal::CaptureStdout();
    perftTest(pos, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // At depth 3 a root move's figure is the leaf count of its subtree: 600 of the 8902 leaves lie
    // below e2e4.
    EXPECT_NE(out.find("\tMove: e2e4 Nodes: 600\n"), std::string::npos);
    EXPECT_NE(out.find("\tTotal Nodes:\t8902\n"), std::string::npos);
    EXPECT_EQ(pos.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
}

TEST_F(PerftTest, BenchReaderKeepsCountsBeyond32Bits) {
    // A count of 2^32 + 20 must not be taken for 20.
    const std::string path = tempFile("velmora_bench_big.csv", "8/8/8/8/8/8/8/K6k w - - 0 1,1,4294967316\n");
    testing::internal::CaptureStdout();
    const auto entries = readBenchFile(path);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].nodes, 4294967316ull);
}

TEST_F(PerftTest, BenchFileReaderSkipsMalformedLines) {
    // Of the nine lines, the third and the ninth are kept. They show that a space before the
    // depth, a carriage return at the end and text after the digits of the node count are
    // tolerated. The heading gets no special treatment: it is skipped because "depth" is not a
    // number.
    const std::string path = tempFile("velmora_bench_read.csv",
                                      "fen,depth,nodes\n"
                                      "\n"
                                      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1, 2,400\r\n"
                                      "8/8/8/8/8/8/8/K6k w - - 0 1,0,3\n"
                                      "8/8/8/8/8/8/8/K6k w - - 0 1,x,3\n"
                                      "8/8/8/8/8/8/8/K6k w - - 0 1,2\n"
                                      "8/8/8/8/8/8/8/K6k w - - 0 1,129,3\n"
                                      "8/8/8/8/8/8/8/K6K w - - 0 1,1,3\n"
                                      "4k3/8/8/8/8/8/8/4K2R w K - 0 1,3,1197junk\n");
    testing::internal::CaptureStdout();
    const auto entries = readBenchFile(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Skipped line 1: depth is not a number\n"
              "Skipped line 2: not of the form fen,depth,nodes\n"
              "Skipped line 4: depth below 1\n"
              "Skipped line 5: depth is not a number\n"
              "Skipped line 6: not of the form fen,depth,nodes\n"
              "Skipped line 7: depth above 128\n"
              "Skipped line 8: invalid FEN: White has 2 kings\n"
              "\tBench file read successfully\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    EXPECT_EQ(entries[0].depth, 2);
    EXPECT_EQ(entries[0].nodes, 400u);
    EXPECT_EQ(entries[1].depth, 3);
    EXPECT_EQ(entries[1].nodes, 1197u);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(readBenchFile("/nonexistent/velmora/bench.csv").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Could not open bench file\n");
}

TEST_F(PerftTest, BenchReportsPassAndFail) {
    const std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    // The start position has 4865609 leaves at depth 5, so the first entry passes. The second is
    // one short and fails, printing the expected count first and the count found in brackets.
    const std::string path = tempFile("velmora_bench_run.csv", fen + ",5,4865609\n" + fen + ",5,4865608\n" +
                                                                   "8/8/8/8/8/8/8/8 w - - 0 1,1,0\n");
    ThreadPool threads;
    testing::internal::CaptureStdout();
    perftBench(threads, path);
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line;
    // A FEN without kings is reported as skipped, never searched, and the
    // bench goes on.
    std::getline(lines, line);
    EXPECT_EQ(line, "Skipped line 3: invalid FEN: White has 0 kings");
    std::getline(lines, line);
    EXPECT_EQ(line, "\tBench file read successfully");
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("\tPerft Test: " + fen + " Depth: 5 Nodes: 4865609 Passed in ", 0), 0u) << line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("\tPerft Test: " + fen + " Depth: 5 Nodes: 4865608(4865609) Failed in ", 0), 0u) << line;
    // Nothing may follow the two results: the empty board gets no result line and there is no
    // closing summary.
    EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
