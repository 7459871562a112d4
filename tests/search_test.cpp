// Search tests on the library: reduction tables, root-move order, best-thread
// choice, the report structure of a search, MultiPV, root-move restriction,
// clock decisions and tactics with the material network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "movegen.h"
#include "netwrite.h"
#include "nnue.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

// Tables and the material network, once per test program.
void initEngineTables() {
    static const bool done = [] {
        initBitboards();
        initZobrist();
        initLMR();
        // One file per process: test cases may run as parallel processes, and
        // the evaluator maps the file while it loads.
        const auto net = std::filesystem::temp_directory_path() /
                         ("velmora_search_test_" + std::to_string(getpid()) + ".nnue");
        EXPECT_TRUE(nnue_write(net.string().c_str(), nnue_material_params()));
        std::ostringstream sink;
        std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
        nnue_init(net.string().c_str());
        std::cout.rdbuf(old);
        std::filesystem::remove(net);
        return true;
    }();
    (void)done;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Independent check of forced mates by full enumeration. mateWithin: the side
// to move mates within n moves; matedWithin: every reply of the side to move
// leads to a mate within n further moves of the opponent.
bool matedWithin(Position& pos, int n);

bool mateWithin(Position& pos, int n) {
    for (const GenMove& gm : MoveList<ALL>(pos)) {
        BoardState st;
        pos.makeMove(gm.move, st);
        const bool mates = matedWithin(pos, n - 1);
        pos.unmakeMove(gm.move);
        if (mates)
            return true;
    }
    return false;
}

bool matedWithin(Position& pos, int n) {
    const MoveList<ALL> replies(pos);
    if (replies.empty())
        return pos.isInCheck();
    if (n == 0)
        return false;
    for (const GenMove& gm : replies) {
        BoardState st;
        pos.makeMove(gm.move, st);
        const bool mates = mateWithin(pos, n);
        pos.unmakeMove(gm.move);
        if (!mates)
            return false;
    }
    return true;
}

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        initEngineTables();
        threads.set(1, state);
        tt.resize(16, threads);
    }

    // Runs one search to its end on the pool, from `fen` after `moves`, and
    // returns its output lines.
    std::vector<std::string> run(const std::string& fen, Limits limits, const std::vector<std::string>& moves = {}) {
        Position pos;
        StateListPtr states = std::make_unique<std::deque<BoardState>>(1);
        EXPECT_EQ(fenError(fen), "") << fen;
        pos.set(fen, states->back(), threads.main());
        for (const std::string& text : moves) {
            const Move m = UCI::toMove(pos, text);
            EXPECT_NE(m, Move::none()) << text;
            pos.makeMove(m, states->emplace_back());
        }
        limits.startTime = getTimeMs();

        std::ostringstream out;
        std::streambuf* old = std::cout.rdbuf(out.rdbuf());
        threads.startThinking(pos, states, limits);
        threads.main()->waitForThread();
        std::cout.rdbuf(old);

        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static Limits depthLimit(int depth) {
        Limits limits;
        limits.depth = depth;
        return limits;
    }

    static std::string bestMoveOf(const std::vector<std::string>& lines) {
        return !lines.empty() && startsWith(lines.back(), "bestmove ") ? lines.back().substr(9) : "";
    }

    static std::vector<std::string> infoLines(const std::vector<std::string>& lines) {
        std::vector<std::string> infos;
        for (const std::string& l : lines)
            if (startsWith(l, "info depth") && l.find(" currmove ") == std::string::npos)
                infos.push_back(l);
        return infos;
    }

    static bool isLegal(const std::string& fen, const std::string& text) {
        Position pos;
        BoardState st;
        pos.set(fen, st, nullptr);
        return UCI::toMove(pos, text) != Move::none();
    }

    Config config;
    ThreadPool threads;
    TTable tt;
    SearchState state{config, threads, tt};
};

constexpr const char* START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

}  // namespace

TEST(SearchTables, ReductionTableMatchesSampleRows) {
    initEngineTables();
    const int columns[] = {2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 63};
    const struct {
        int depth;
        int expected[11];
    } rows[] = {
        {3, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
        {8, {0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
        {16, {0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 4}},
        {63, {1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7}},
    };
    for (const auto& row : rows)
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(LMRTable[row.depth][columns[i]], row.expected[i])
                << "depth " << row.depth << " move " << columns[i];
    for (int m = 0; m < 64; ++m)
        EXPECT_EQ(LMRTable[0][m], 0);
    for (int d = 0; d < 64; ++d) {
        EXPECT_EQ(LMRTable[d][0], 0);
        EXPECT_EQ(LMRTable[d][1], 0);
    }
}

TEST(SearchTables, RootMovesSortBestFirstAndKeepOrderOfEquals) {
    const Move a = Move::encode<NORMAL>(E2, E4), b = Move::encode<NORMAL>(D2, D4);
    const Move c = Move::encode<NORMAL>(G1, F3), d = Move::encode<NORMAL>(C2, C4);
    RootMoves rms{RootMove(a), RootMove(b), RootMove(c), RootMove(d)};
    rms[0].score = 10;
    rms[1].score = 30;
    rms[2].score = 10;
    rms[3].score = 10;
    rms[3].prevScore = 50;  // equal score: the higher previous score goes first
    std::stable_sort(rms.begin(), rms.end());
    EXPECT_TRUE(rms[0] == b);
    EXPECT_TRUE(rms[1] == d);
    EXPECT_TRUE(rms[2] == a);  // a and c keep their order
    EXPECT_TRUE(rms[3] == c);
}

TEST_F(SearchTest, BestThreadPrefersDepthUnlessAMateSaysOtherwise) {
    threads.set(3, state);
    const struct {
        int depth[3];
        Value score[3];
        std::size_t expected;
    } cases[] = {
        {{10, 12, 0}, {50, 20, -VAL_INFINITE}, 1},     // deeper wins
        {{12, 10, 0}, {20, 31990, -VAL_INFINITE}, 1},  // a mate found by the shallower thread wins
        {{10, 14, 0}, {31900, 31890, -VAL_INFINITE}, 0},  // a deeper, smaller mate does not
        {{10, 10, 10}, {40, 20, 40}, 0},               // ties keep the earlier thread
        {{10, 10, 10}, {40, 20, 60}, 2},               // equal depth: higher score
        {{10, 9, 0}, {31872, 31873, -VAL_INFINITE}, 1},   // above the bound beats a bound score
        {{10, 9, 0}, {100, 31872, -VAL_INFINITE}, 0},  // exactly the bound is no mate for a candidate
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 3; ++i) {
            SearchWorker& w = *threads[i]->worker;
            w.completedDepth = c.depth[i];
            w.rootMoves = {RootMove(Move::encode<NORMAL>(E2, E4))};
            w.rootMoves[0].score = c.score[i];
        }
        EXPECT_EQ(threads.getBestThread()->idx, c.expected)
            << "depths " << c.depth[0] << "," << c.depth[1] << "," << c.depth[2] << " scores " << c.score[0]
            << "," << c.score[1] << "," << c.score[2];
    }
}

TEST_F(SearchTest, DepthOneReportsOnceAndPlaysALegalMove) {
    const auto lines = run(START_FEN, depthLimit(1));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "0");  // the search start's plies line
    EXPECT_EQ(lines[1], "0");  // thread 0's plies line
    EXPECT_TRUE(startsWith(lines[2], "info depth 1 seldepth ")) << lines[2];
    EXPECT_TRUE(isLegal(START_FEN, bestMoveOf(lines))) << lines.back();
}

TEST_F(SearchTest, EveryIterationSearchesTheRootMoves) {
    // Each depth is reported once, in order, with a searched line: no
    // iteration falls back to the quiescence search at the root, which
    // reported a selective depth of 0.
    const auto infos = infoLines(run(START_FEN, depthLimit(5)));
    ASSERT_EQ(infos.size(), 5u);
    for (int d = 1; d <= 5; ++d) {
        const std::string& l = infos[d - 1];
        const std::string head = "info depth " + std::to_string(d) + " seldepth ";
        ASSERT_TRUE(startsWith(l, head)) << l;
        EXPECT_GE(std::stoi(l.substr(head.size())), 1) << l;
        EXPECT_NE(l.find(" pv "), std::string::npos) << l;
    }
}

TEST_F(SearchTest, NoLegalMovePlaysNone) {
    for (const char* fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
        const auto lines = run(fen, depthLimit(5));
        EXPECT_EQ(lines, (std::vector<std::string>{"0", "0", "bestmove none"})) << fen;
    }
}

TEST_F(SearchTest, FindsForcedMatesAndReportsTheirDistance) {
    // Depths: the quiescence search never scores a mate, and a PV node below
    // the root without a table move is searched three plies shallower. Every
    // root move is searched, so the rook sacrifice of the third row is found
    // at depth 4 (pruning at the root hid it until depth 11).
    const struct {
        const char* fen;
        int mateIn;
        int depth;
    } cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 1, 2},
        {"7k/8/8/8/8/8/R7/1R4K1 w - - 0 1", 2, 4},
        {"6k1/pp4p1/2p5/2bp4/8/P5Pb/1P3rrP/2BRRN1K b - - 0 1", 2, 4},
        {"8/8/7k/8/8/8/R7/1R4K1 w - - 0 1", 3, 9},
        {"1r4k1/r7/8/8/8/7K/8/8 b - - 0 1", 3, 9},
    };
    for (const auto& c : cases) {
        threads.clear();
        tt.clear(threads);
        const auto lines = run(c.fen, depthLimit(c.depth));
        const auto infos = infoLines(lines);
        ASSERT_FALSE(infos.empty()) << c.fen;
        EXPECT_NE(infos.back().find(" score mate " + std::to_string(c.mateIn) + " "), std::string::npos)
            << c.fen << "\n" << infos.back();

        // The move played must really force mate in the announced distance.
        Position pos;
        BoardState root, next;
        pos.set(c.fen, root, nullptr);
        const Move m = UCI::toMove(pos, bestMoveOf(lines));
        ASSERT_NE(m, Move::none()) << c.fen << " " << lines.back();
        pos.makeMove(m, next);
        EXPECT_TRUE(matedWithin(pos, c.mateIn - 1)) << c.fen << " " << lines.back();
    }
}

TEST_F(SearchTest, ARepetitionThroughTheGameHistoryIsADraw) {
    // The queen shuffles e1-e2 and the king a8-b8; the start position has
    // occurred twice when Black is to move after seven plies, so Ka8 repeats
    // it a third time. Black, a queen down, takes the draw; White's Qe1 one
    // cycle earlier lets Black do the same.
    const std::vector<std::string> cycle = {"e1e2", "a8b8", "e2e1", "b8a8", "e1e2", "a8b8", "e2e1"};
    const struct {
        std::size_t plies;
        const char* searchMove;
        const char* best;
    } cases[] = {
        {7, "", "b8a8"},
        {6, "e2e1", "e2e1"},
    };
    for (const auto& c : cases) {
        threads.clear();
        tt.clear(threads);
        Limits limits = depthLimit(8);
        if (*c.searchMove)
            limits.searchMoves = {c.searchMove};
        const auto lines = run("k7/8/8/8/8/8/8/4Q2K w - - 0 1", limits,
                               std::vector<std::string>(cycle.begin(), cycle.begin() + c.plies));
        const auto infos = infoLines(lines);
        ASSERT_FALSE(infos.empty());
        const std::size_t at = infos.back().find(" score cp ");
        ASSERT_NE(at, std::string::npos) << infos.back();
        EXPECT_LE(std::abs(std::stoi(infos.back().substr(at + 10))), 2) << c.plies << ": " << infos.back();
        EXPECT_EQ(bestMoveOf(lines), c.best) << c.plies;
    }
}

// Material that cannot be won is a draw in the search too: a knight or two
// knights against a bare king score 0 at every depth, and a side a bishop
// down takes the last pawn because the ending left is drawn.
TEST_F(SearchTest, MaterialThatCannotWinIsADraw) {
    const struct {
        const char* fen;
        const char* best;  // empty: any move
    } cases[] = {
        {"8/8/8/3k4/8/8/2N5/4K3 w - - 0 1", ""},
        {"8/8/8/3k4/8/8/2NN4/4K3 b - - 0 1", ""},
        {"8/8/7B/8/8/8/Pk6/7K b - - 0 1", "b2a2"},
    };
    for (const auto& c : cases) {
        const auto lines = run(c.fen, depthLimit(10));
        const auto infos = infoLines(lines);
        ASSERT_EQ(infos.size(), 10u) << c.fen;
        for (const std::string& info : infos) {
            const std::size_t at = info.find(" score cp ");
            ASSERT_NE(at, std::string::npos) << c.fen << ": " << info;
            EXPECT_LE(std::abs(std::stoi(info.substr(at + 10))), 2) << c.fen << ": " << info;
        }
        if (*c.best) {
            EXPECT_EQ(bestMoveOf(lines), c.best) << c.fen;
        }
    }
}

TEST_F(SearchTest, MateLimitStopsOnceTheMateIsFound) {
    Limits limits;
    limits.mate = 2;
    const auto lines = run("7k/8/8/8/8/8/R7/1R4K1 w - - 0 1", limits);
    const auto infos = infoLines(lines);
    ASSERT_FALSE(infos.empty());
    EXPECT_NE(infos.back().find(" score mate 2 "), std::string::npos) << infos.back();
    // Rb7 and Ra7 both mate next move.
    EXPECT_TRUE(bestMoveOf(lines) == "b1b7" || bestMoveOf(lines) == "a2a7") << lines.back();
}

TEST_F(SearchTest, CapturesAHangingQueenAtDepthFour) {
    const struct {
        const char* fen;
        const char* capture;
    } cases[] = {
        {"r3k3/ppp2ppp/8/3q4/8/2N5/PPP2PPP/R3K3 w - - 0 1", "c3d5"},
        {"r1b1kbnr/pppp1ppp/2n5/4p1q1/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 4", "f3g5"},
    };
    for (const auto& c : cases) {
        threads.clear();
        tt.clear(threads);
        EXPECT_EQ(bestMoveOf(run(c.fen, depthLimit(4))), c.capture) << c.fen;
    }
}

TEST_F(SearchTest, MultiPVReportsEveryLineOfEveryDepth) {
    config.multiPV = 3;
    const auto infos = infoLines(run(START_FEN, depthLimit(6)));
    std::vector<std::string> lastDepth;
    for (const std::string& l : infos)
        if (startsWith(l, "info depth 6 "))
            lastDepth.push_back(l);
    ASSERT_EQ(lastDepth.size(), 3u);
    std::vector<std::string> firstMoves;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(lastDepth[i].find(" multipv " + std::to_string(i + 1) + " "), std::string::npos) << lastDepth[i];
        const auto pv = lastDepth[i].find(" pv ");
        ASSERT_NE(pv, std::string::npos);
        firstMoves.push_back(lastDepth[i].substr(pv + 4, 4));
    }
    std::sort(firstMoves.begin(), firstMoves.end());
    EXPECT_EQ(std::unique(firstMoves.begin(), firstMoves.end()), firstMoves.end()) << "three distinct lines";
}

TEST_F(SearchTest, MultiPVAboveTheMoveCountReportsEachIteration) {
    // Two legal moves (Kb1, h4) and MultiPV 5: both lines every iteration.
    config.multiPV = 5;
    const auto infos = infoLines(run("8/8/8/8/8/7P/2r5/K6k w - - 0 1", depthLimit(6)));
    int atSix = 0;
    for (const std::string& l : infos)
        atSix += startsWith(l, "info depth 6 ");
    EXPECT_EQ(atSix, 2);
}

TEST_F(SearchTest, SearchMovesRestrictTheRoot) {
    const struct {
        std::vector<std::string> searchMoves;
        std::vector<std::string> allowed;  // empty: any legal move
    } cases[] = {
        {{"e2e4", "d2d4"}, {"e2e4", "d2d4"}},
        {{"e2e5", "none", "null", "g1f3"}, {"g1f3"}},  // texts naming no legal move are skipped
        {{"e2e5", "none", "x"}, {}},                   // none legal: every move is searched
    };
    for (const auto& c : cases) {
        Limits limits = depthLimit(5);
        limits.searchMoves = c.searchMoves;
        const auto lines = run(START_FEN, limits);
        const std::string best = bestMoveOf(lines);
        EXPECT_TRUE(isLegal(START_FEN, best)) << best;
        if (!c.allowed.empty()) {
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), best), c.allowed.end()) << best;
            for (const std::string& l : infoLines(lines)) {
                const std::string first = l.substr(l.find(" pv ") + 4, 4);
                EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), first), c.allowed.end()) << l;
            }
        }
    }
}

TEST_F(SearchTest, AnExhaustedClockStillCompletesTheFirstIteration) {
    // A deep search first, so that the worker has completed iterations behind it.
    run(START_FEN, depthLimit(7));
    Limits limits;
    limits.time[WHITE] = 100;  // below the move overhead: both budgets are negative
    limits.time[BLACK] = 100;
    const auto lines = run(START_FEN, limits);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Optimum: -200"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Maximum: -200"), lines.end());
    ASSERT_FALSE(infoLines(lines).empty()) << "no iteration was reported before the clock stopped the search";
    EXPECT_TRUE(isLegal(START_FEN, bestMoveOf(lines))) << lines.back();
}

// The stop rule after an iteration, with an optimum of 1,000 ms: the time it
// allows is the optimum times the stability, score and node-share factors,
// and each row's elapsed times fall 150 ms either side of that product.
TEST_F(SearchTest, StopRuleGivesMoreTimeToFallingScoresAndContestedMoves) {
    run(START_FEN, depthLimit(6));
    SearchWorker& w = *threads.main()->worker;
    const struct {
        const char* what;
        int depthsSinceChange;  // completed iterations since the best move changed
        double bestShare;       // the best move's share of the iteration's nodes
        Value previousMove, iterations, best;
        double allowed;  // ms
    } cases[] = {
        {"a new best move, half the nodes", 0, 0.5, VAL_NONE, VAL_NONE, 0, 1.2 * 1.15 * 1000},
        {"a clear best move", 0, 0.95, VAL_NONE, VAL_NONE, 0, 1.2 * 0.6 * 1000},
        {"a contested best move", 0, 0.1, VAL_NONE, VAL_NONE, 0, 1.2 * 1.5 * 1000},
        {"stable for three iterations", 3, 0.5, VAL_NONE, VAL_NONE, 0, 1.16 * 1.15 * 1000},
        {"a falling score", 0, 0.5, 60, 40, 0, 1.2 * 1.25 * 1.15 * 1000},
        {"a collapse", 0, 0.5, 300, 300, 0, 1.2 * 1.5 * 1.15 * 1000},
        {"a rising score", 0, 0.5, 0, 0, 100, 1.2 * 0.85 * 1.15 * 1000},
    };
    for (const auto& c : cases)
        for (const double offset : {-150.0, 150.0}) {
            w.completedDepth = 10;
            w.previousMoveScore = c.previousMove;
            w.rootMoves[0].effort = std::uint64_t(c.bestShare * 100000);
            w.tm.optimumTime = 1000;
            w.tm.startTime = getTimeMs() - TimePt(c.allowed + offset);
            int pvStability = 0;
            const int lastChange = w.completedDepth - c.depthsSinceChange;
            EXPECT_EQ(w.checkTM(lastChange, pvStability, c.best, c.iterations, 100000), offset > 0)
                << c.what << ", " << offset << " ms from the allowed time";
        }
}

TEST_F(SearchTest, OnlyTheOpponentsClockMeansNoTimeLimit) {
    Limits limits = depthLimit(6);
    limits.time[BLACK] = 50;  // White to move has no clock
    const auto lines = run(START_FEN, limits);
    for (const std::string& l : lines)
        EXPECT_FALSE(startsWith(l, "Optimum:") || startsWith(l, "Maximum:")) << l;
    const auto infos = infoLines(lines);
    ASSERT_FALSE(infos.empty());
    EXPECT_TRUE(startsWith(infos.back(), "info depth 6 ")) << infos.back();
}

TEST_F(SearchTest, ClearResetsStatisticsAndRememberedClock) {
    run(START_FEN, depthLimit(6));
    SearchWorker& w = *threads.main()->worker;
    w.tm.optimumTime = 123;
    w.previousMoveScore = 0;
    threads.clear();
    EXPECT_EQ(w.tm.optimum(), 0);
    EXPECT_EQ(w.tm.maximum(), 0);
    EXPECT_EQ(w.previousMoveScore, VAL_NONE);
    for (int ply = 0; ply <= MAX_PLY; ++ply)
        EXPECT_EQ(Move(w.killerTable[ply][0]), Move::none());
    std::uint64_t nonZero = 0;
    for (const auto& byColour : w.historyTable)
        for (const auto& a : byColour)
            for (const auto& b : a)
                for (const auto& from : b)
                    for (const auto& cell : from)
                        nonZero += int(cell) != 0;
    EXPECT_EQ(nonZero, 0u);
}

// A search on the calling thread (searchOnThisThread, for a program that
// searches without the protocol) is the pool's own search: over the moves of
// one game, where the table and the statistics carry over from move to move,
// it plays the moves startThinking plays, with the same score of the last
// completed iteration, at a node budget and at a depth.
TEST_F(SearchTest, ASearchOnTheCallingThreadIsThePoolsSearch) {
    Config localConfig;
    ThreadPool localThreads;
    TTable localTT;
    SearchState localState{localConfig, localThreads, localTT};
    localThreads.set(1, localState);
    localTT.resize(16, localThreads);

    const std::string fen = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";
    Limits nodes;
    nodes.nodes = 3000;
    for (const Limits& limits : {nodes, depthLimit(5)}) {
        const std::string what = limits.nodes ? "nodes 3000" : "depth 5";
        tt.clear(threads);
        threads.clear();
        localTT.clear(localThreads);
        localThreads.clear();
        StateListPtr states = std::make_unique<std::deque<BoardState>>(1);
        Position pos;
        pos.set(fen, states->back(), localThreads.main());
        std::vector<std::string> moves;
        for (int ply = 0; ply < 16; ++ply) {
            const std::string poolMove = bestMoveOf(run(fen, limits, moves));
            const Value poolScore = threads.main()->worker->getCompletedScore();
            setLinesOn(false);
            localThreads.searchOnThisThread(pos, limits);
            setLinesOn(true);
            const SearchWorker& local = *localThreads.main()->worker;
            const Move m = local.rootMoves[0].pv[0];
            ASSERT_EQ(move2Str(m), poolMove) << what << " after " << moves.size() << " plies from " << fen;
            EXPECT_EQ(local.getCompletedScore(), poolScore) << what << " at ply " << ply;
            EXPECT_GT(local.getCompletedDepth(), 0) << what << " at ply " << ply;
            moves.push_back(poolMove);
            pos.makeMove(m, states->emplace_back());
        }
    }
}

// The correction learnt from search results belongs to a pawn structure and
// a side to move: positions that share both share it, others do not; it
// approaches the measured difference, stays within 128 centipawns and is
// cleared with the other statistics.
TEST_F(SearchTest, EvaluationCorrectionFollowsThePawnStructure) {
    SearchWorker& w = *threads.main()->worker;
    threads.clear();
    auto position = [](const char* fen, BoardState& st) {
        Position pos;
        EXPECT_EQ(fenError(fen), "") << fen;
        pos.set(fen, st, nullptr);
        return pos;
    };
    BoardState s1, s2, s3, s4;
    const Position learnt = position("4k3/pp3ppp/8/8/8/8/PP3PPP/R3K3 w - - 0 1", s1);
    const Position samePawns = position("1r2k3/pp3ppp/8/8/8/8/PP3PPP/4K1N1 w - - 0 1", s2);
    const Position otherPawns = position("4k3/pp3pp1/8/8/8/8/PP3PPP/R3K3 w - - 0 1", s3);
    const Position otherSide = position("4k3/pp3ppp/8/8/8/8/PP3PPP/R3K3 b - - 0 1", s4);

    for (int i = 0; i < 200; ++i)
        w.updateCorrection(learnt, 60, 12);
    EXPECT_NEAR(w.correctedEval(learnt, 10), 70, 2);
    EXPECT_NEAR(w.correctedEval(samePawns, -10), 50, 2);
    EXPECT_EQ(w.correctedEval(otherPawns, 10), 10);
    EXPECT_EQ(w.correctedEval(otherSide, 10), 10);
    // A shallow result moves it less than a deep one.
    Position copy = learnt;
    w.updateCorrection(copy, -60, 1);
    const Value afterShallow = w.correctedEval(learnt, 0);
    w.updateCorrection(copy, 60, 1);
    w.updateCorrection(copy, -60, 15);
    EXPECT_LT(w.correctedEval(learnt, 0), afterShallow);

    for (int i = 0; i < 200; ++i)
        w.updateCorrection(learnt, -5000, 20);
    EXPECT_GE(w.correctedEval(learnt, 0), -128);
    EXPECT_LE(w.correctedEval(learnt, 0), -127);
    EXPECT_EQ(w.correctedEval(learnt, -(VAL_MATE_BOUND - 1)), -(VAL_MATE_BOUND - 1));

    threads.clear();
    EXPECT_EQ(w.correctedEval(learnt, 10), 10);
    run(START_FEN, depthLimit(8));
    std::uint64_t learntSlots = 0;
    for (const auto& bySide : w.correctionTable)
        for (int cell : bySide)
            learntSlots += cell != 0;
    EXPECT_GT(learntSlots, 0u);
    threads.clear();
    for (const auto& bySide : w.correctionTable)
        for (int cell : bySide)
            ASSERT_EQ(cell, 0);
}
