// Long-running protocol tests against the real engine binary: many
// consecutive fixed-depth searches along real games, and a fast game on real
// clocks. Each ends with "quit" and asserts exit code 0, so the build with
// AddressSanitizer (whose leak checker turns a leak into a non-zero exit code)
// also proves the engine releases everything it allocates, and the build with
// ThreadSanitizer (exit code 66 after any report) that the two-thread searches
// share nothing unsynchronised.
//
// Sanitized builds run shorter versions (fewer rounds, fewer moves) and allow
// a wider time margin: the sanitizers slow the engine several times over, and
// the engine's own budget does not know about that.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bitboard.h"
#include "engine_pipe.h"
#include "hash.h"
#include "movegen.h"
#include "position.h"
#include "uci.h"

using namespace Velmora;
using TestUtil::EngineProcess;
using TestUtil::nowMs;
using TestUtil::startsWith;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr int ROUNDS = SANITIZED ? 100 : 1000;
constexpr int TWO_THREAD_ROUNDS = SANITIZED ? 30 : 200;
constexpr int GAME_PLY_LIMIT = 80;  // the round test restarts its game after this many plies
constexpr int FAST_GAME_MOVES = SANITIZED ? 30 : 150;
constexpr int LOW_CLOCK_MOVES = SANITIZED ? 20 : 60;
constexpr long BUDGET_MARGIN_MS = SANITIZED ? 400 : 50;
// No single answer may take this long: beyond it the engine counts as hung.
constexpr long HANG_MS = SANITIZED ? 120000 : 30000;

// The game the test plays with the engine, kept with the library's board so
// that every answer can be checked for legality and the game's end is known.
class Game {
public:
    explicit Game(unsigned seed) : rng(seed) {
        static const bool tables = [] {
            initBitboards();
            initZobrist();
            return true;
        }();
        (void)tables;
        restart();
    }

    // A new game from the start position after two to eight random legal
    // plies, so that the games differ from one another.
    void restart() {
        states.clear();
        states.emplace_back();
        pos.set(startPos, states.back(), nullptr);
        moves.clear();
        plies = 0;
        const int opening = std::uniform_int_distribution<int>(2, 8)(rng);
        while (plies < opening && !over()) {
            const MoveList<ALL> legal(pos);
            play(legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)].move);
        }
        if (over())
            restart();
    }

    std::string positionCommand() const { return "position startpos" + (moves.empty() ? "" : " moves" + moves); }

    // Checks that the "bestmove" line names a legal move and plays it.
    ::testing::AssertionResult playBest(const std::string& line) {
        if (!startsWith(line, "bestmove "))
            return ::testing::AssertionFailure() << "not a bestmove line: " << line;
        const std::string text = line.substr(9);
        const Move m = UCI::toMove(pos, text);
        if (m == Move::none() || !MoveList<ALL>(pos).contains(m))
            return ::testing::AssertionFailure() << "illegal move " << text << " in " << pos.fen();
        play(m);
        return ::testing::AssertionSuccess();
    }

    // Mate, stalemate, the fifty-move rule or a threefold repetition.
    bool over() const {
        const BoardState& st = states.back();
        return MoveList<ALL>(pos).empty() || st.fiftyMove >= 100 || st.repetition < 0;
    }

    int length() const { return plies; }
    Colour sideToMove() const { return plies % 2 == 0 ? WHITE : BLACK; }

private:
    void play(Move m) {
        states.emplace_back();
        pos.makeMove(m, states.back());
        moves += ' ';
        moves += move2Str(m);
        ++plies;
    }

    std::mt19937 rng;
    std::deque<BoardState> states;  // addresses stay valid as the game grows
    Position pos;
    std::string moves;
    int plies = 0;
};

void startEngine(EngineProcess& engine, int threads) {
    if (threads > 1)
        engine.send("setoption name Threads value " + std::to_string(threads));
    engine.send("isready");
    ASSERT_FALSE(engine.readUntil("readyok", 10000).empty()) << "the engine did not start";
}

void quitEngine(EngineProcess& engine) {
    engine.send("quit");
    EXPECT_EQ(engine.waitExit(HANG_MS), 0) << "crash, hang or leak at exit";
}

// `rounds` times "position startpos moves ..." and "go depth 6" along games
// made of the engine's own answers.
void depthSixRounds(int threads, int rounds) {
    EngineProcess engine;
    startEngine(engine, threads);
    Game game(20261215u + unsigned(threads));
    for (int round = 0; round < rounds; ++round) {
        if (game.over() || game.length() >= GAME_PLY_LIMIT) {
            game.restart();
            engine.send("ucinewgame");
        }
        engine.send(game.positionCommand());
        engine.send("go depth 6");
        const auto lines = engine.readUntil("bestmove", HANG_MS);
        ASSERT_FALSE(lines.empty()) << "no answer in round " << round << " to " << game.positionCommand();
        ASSERT_TRUE(game.playBest(lines.back())) << "round " << round << ": " << game.positionCommand();
    }
    quitEngine(engine);
}

// The move of a "bestmove" answer came from a completed iteration that
// searched the root moves: the last report before it has a selective depth
// and its line starts with the move played.
::testing::AssertionResult playsASearchedMove(const std::vector<std::string>& lines) {
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
        const auto sel = l->find(" seldepth "), pv = l->find(" pv ");
        if (!startsWith(*l, "info depth ") || sel == std::string::npos || pv == std::string::npos)
            continue;
        const std::string first = l->substr(pv + 4, l->find(' ', pv + 4) - pv - 4);
        if (std::stoi(l->substr(sel + 10)) <= 0 || lines.back() != "bestmove " + first)
            return ::testing::AssertionFailure() << lines.back() << " after the report " << *l;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << lines.back() << " without a report";
}

long maximumBudget(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (startsWith(l, "Maximum: "))
            return std::stol(l.substr(9));
    return -1;
}

}  // namespace

TEST(Robustness, DepthSixRounds) { depthSixRounds(1, ROUNDS); }

TEST(Robustness, TwoThreadDepthSixRounds) { depthSixRounds(2, TWO_THREAD_ROUNDS); }

// Both sides on 2 s with 20 ms increment, the test keeping the clocks: every
// search ends within its printed maximum (plus a margin for the pipe and the
// scheduler) and no clock runs out. A game that ends by rule is followed by
// a new one on fresh clocks; the move count runs on.
TEST(Robustness, FastGameKeepsTheClock) {
    constexpr long START_MS = 2000, INC_MS = 20;
    EngineProcess engine;
    startEngine(engine, 1);
    Game game(7u);
    long clock[COLOUR_N] = {START_MS, START_MS};
    for (int ply = 0; ply < 2 * FAST_GAME_MOVES; ++ply) {
        if (game.over()) {
            game.restart();
            engine.send("ucinewgame");
            clock[WHITE] = clock[BLACK] = START_MS;
        }
        const Colour us = game.sideToMove();
        engine.send(game.positionCommand());
        const std::string go = "go wtime " + std::to_string(clock[WHITE]) + " btime " + std::to_string(clock[BLACK]) +
                               " winc " + std::to_string(INC_MS) + " binc " + std::to_string(INC_MS);
        const long start = nowMs();
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", clock[us] + HANG_MS);
        const long elapsed = nowMs() - start;
        ASSERT_FALSE(lines.empty()) << "no answer to " << go << " after " << game.positionCommand();
        const long maximum = maximumBudget(lines);
        if (maximum >= 0) {
            EXPECT_LE(elapsed, maximum + BUDGET_MARGIN_MS) << go << " after " << game.positionCommand();
        }
        clock[us] -= elapsed;
        ASSERT_GE(clock[us], 0) << "time ran out: " << go << " took " << elapsed << " ms";
        clock[us] += INC_MS;
        ASSERT_TRUE(game.playBest(lines.back())) << go << " after " << game.positionCommand();
    }
    quitEngine(engine);
}

// A clock of 300 ms with 100 ms increments leaves a budget of 0: the move
// still comes from an iteration that searched the root moves.
TEST(Robustness, ZeroBudgetPlaysASearchedMove) {
    EngineProcess engine;
    startEngine(engine, 1);
    engine.send("position fen r1bq1rk1/ppp1bppp/1n2pn2/3p4/2PP4/1Q3NP1/PP1BPPBP/RN3RK1 w - - 6 9 moves c4d5 e6d5 "
                "b1c3 b6c4 d2f4 f6h5");
    engine.send("go wtime 300 btime 300 winc 100 binc 100");
    const auto lines = engine.readUntil("bestmove", HANG_MS);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(maximumBudget(lines), 0);
    EXPECT_TRUE(playsASearchedMove(lines));
    quitEngine(engine);
}

// 1 s with 100 ms increments, the clocks kept as a GUI keeps them (from
// sending "go" to reading "bestmove"): the budget keeps a reserve, so no
// clock runs out, and every move comes from a searched iteration.
TEST(Robustness, LowClockKeepsAReserve) {
    constexpr long START_MS = 1000, INC_MS = 100;
    EngineProcess engine;
    startEngine(engine, 1);
    Game game(11u);
    long clock[COLOUR_N] = {START_MS, START_MS};
    for (int move = 0; move < LOW_CLOCK_MOVES; ++move) {
        if (game.over()) {
            game.restart();
            engine.send("ucinewgame");
            clock[WHITE] = clock[BLACK] = START_MS;
        }
        const Colour us = game.sideToMove();
        engine.send(game.positionCommand());
        const std::string go = "go wtime " + std::to_string(clock[WHITE]) + " btime " + std::to_string(clock[BLACK]) +
                               " winc " + std::to_string(INC_MS) + " binc " + std::to_string(INC_MS);
        const long start = nowMs();
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", clock[us] + HANG_MS);
        const long elapsed = nowMs() - start;
        ASSERT_FALSE(lines.empty()) << "no answer to " << go << " after " << game.positionCommand();
        clock[us] -= elapsed;
        ASSERT_GE(clock[us], 0) << "time ran out: " << go << " took " << elapsed << " ms";
        clock[us] += INC_MS;
        EXPECT_TRUE(playsASearchedMove(lines)) << go << " after " << game.positionCommand();
        ASSERT_TRUE(game.playBest(lines.back())) << go << " after " << game.positionCommand();
    }
    quitEngine(engine);
}
