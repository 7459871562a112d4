// Protocol tests of the options beyond the basic four: real command lines
// sent to the real engine binary, which runs in a scratch directory holding
// the material network under the network file's name.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitboard.h"
#include "engine_pipe.h"
#include "movegen.h"
#include "position.h"
#include "nnue.h"
#include "uci.h"

using namespace Velmora;
using TestUtil::EngineProcess;
using TestUtil::MARGIN_MS;
using TestUtil::nowMs;
using TestUtil::startsWith;

namespace {

std::vector<std::string> startEngine(EngineProcess& engine, const std::vector<std::string>& options) {
    for (const std::string& o : options)
        engine.send("setoption name " + o);
    engine.send("isready");
    return engine.readUntil("readyok", 10000);
}

std::string bestMoveText(const std::string& line) {
    const std::size_t end = line.find(' ', 9);
    return line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
}

// A time control for the laggy-link games: a clock of `baseMs` plus `incMs`
// a move, and with `movesToGo` > 0 the base again after every `movesToGo`
// moves (a repeating "40 moves in 5 s" control).
struct Control {
    long baseMs, incMs;
    int movesToGo;
};

// A GUI whose link adds `delayMs` to every reply: the engine plays White on
// the control's clock, and every reply costs it the search time plus the
// delay (the engine learns of it only through the clock of the next "go", so
// adding it to the measured time is the same as waiting it out). Black's
// replies come from a depth-1 search off the clock; when a game ends before
// `moves` replies (the engine mates such play quickly), the next starts from
// the start position on the same clock. Returns the lowest White clock seen
// when a reply arrived (negative: it came too late), or LONG_MIN when the
// engine did not reply.
long lowestClockOverLaggyLink(EngineProcess& engine, int moves, const Control& c, long delayMs) {
    const std::string start = "position startpos moves";
    std::string position = start;
    long clock = c.baseMs, lowest = c.baseMs;
    int toGo = c.movesToGo;
    for (int move = 0; move < moves; ++move) {
        engine.send(position);
        const long sent = nowMs();
        std::string go = "go wtime " + std::to_string(clock) + " btime " + std::to_string(c.baseMs) + " winc "
                         + std::to_string(c.incMs) + " binc " + std::to_string(c.incMs);
        if (toGo > 0)
            go += " movestogo " + std::to_string(toGo);
        engine.send(go);
        const auto lines = engine.readUntil("bestmove", clock + 5000);
        if (lines.empty())
            return LONG_MIN;
        clock -= nowMs() - sent + delayMs;
        lowest = std::min(lowest, clock);
        clock += c.incMs;
        if (toGo > 0 && --toGo == 0) {
            clock += c.baseMs;
            toGo = c.movesToGo;
        }
        if (lines.back() == "bestmove none") {
            position = start;
            continue;
        }
        position += ' ' + bestMoveText(lines.back());
        engine.send(position);
        engine.send("go depth 1");
        const auto reply = engine.readUntil("bestmove", 10000);
        if (reply.empty())
            return LONG_MIN;
        position = reply.back() == "bestmove none" ? start : position + ' ' + bestMoveText(reply.back());
    }
    return lowest;
}

// The words after "ponder" on a bestmove line, or empty.
std::string ponderText(const std::string& line) {
    const std::size_t at = line.find(" ponder ");
    return at == std::string::npos ? std::string() : line.substr(at + 8);
}

// Whether `text` names a legal move after the moves of `line` from `fen`.
bool legalAfter(const std::string& fen, const std::vector<std::string>& line, const std::string& text) {
    static const bool tables = [] {
        initBitboards();
        initZobrist();
        return true;
    }();
    (void)tables;
    StateListPtr states(new std::deque<BoardState>(1));
    Position pos;
    pos.set(fen, states->back(), nullptr);
    for (const std::string& m : line) {
        const Move move = UCI::toMove(pos, m);
        if (!move)
            return false;
        states->emplace_back();
        pos.makeMove(move, states->back());
    }
    return UCI::toMove(pos, text) != Move::none();
}

long budgetLine(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& l : lines)
        if (startsWith(l, name + ": "))
            return std::stol(l.substr(name.size() + 2));
    ADD_FAILURE() << "no " << name << " line";
    return 0;
}

// The "Eval:" figure of the board display of the game's position.
int displayedEval(EngineProcess& engine) {
    engine.send("b");
    const auto lines = engine.readUntil("Fen string: ", 10000);
    for (const std::string& l : lines)
        if (startsWith(l, "Eval: "))
            return std::stoi(l.substr(6));
    ADD_FAILURE() << "no board display";
    return 0;
}

int shownEval(EngineProcess& engine, const std::string& fen) {
    engine.send("position fen " + fen);
    return displayedEval(engine);
}

// The lines an engine writes for one "setoption", up to the next "readyok".
std::vector<std::string> optionReplies(EngineProcess& engine, const std::string& option) {
    engine.send("setoption name " + option);
    engine.send("isready");
    auto lines = engine.readUntil("readyok", 10000);
    if (!lines.empty())
        lines.pop_back();
    return lines;
}

}  // namespace

// "EvalFile" loads another network, looked for as the shipped one is; a file
// that does not load is reported as at start and the engine keeps the
// network it had, also for a game whose accumulators were computed before.
TEST(UciOptions, EvalFileLoadsANetworkOrKeepsTheOneItHad) {
    namespace fs = std::filesystem;
    const fs::path dir = TestUtil::engineDir();
    NetworkParams other = nnue_material_params();
    // Another transformer bias gives other accumulators (and another score).
    other.ft_biases[0] = 64;
    ASSERT_TRUE(nnue_write((dir / "other net.nnue").string().c_str(), other));
    std::ofstream(dir / "short.nnue", std::ios::binary) << std::string(100, 'x');
    const std::string wd = fs::canonical(dir).string();

    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {}).empty());
    // Plies past the start, so that the display updates the accumulators
    // kept in the game's states instead of computing afresh.
    const std::string game = "position startpos moves e2e4 d7d5 e4d5 d8d5 b1c3";
    engine.send(game);
    const int material = displayedEval(engine);
    const struct {
        std::string file;
        std::vector<std::string> replies;
        bool otherNet;  // whether "other net.nnue" is in use afterwards
    } rows[] = {
        {"other net.nnue", {"Loading NNUE : other net.nnue", "NNUE loaded !"}, true},
        {"missing.nnue",
         {"Loading NNUE : missing.nnue", "NNUE file not found!",
          "info string network file missing: tried " + wd + "/missing.nnue and "
              + fs::path(VELMORA_BINARY).parent_path().string() + "/missing.nnue"},
         true},
        {"short.nnue",
         {"Loading NNUE : short.nnue", "NNUE file not found!",
          "info string network file " + wd + "/short.nnue has the wrong size: 100 bytes, expected 21022697"},
         true},
        {std::string(NNUE_FILE), {"Loading NNUE : " + std::string(NNUE_FILE), "NNUE loaded !"}, false},
        {wd + "/other net.nnue  ", {"Loading NNUE : " + wd + "/other net.nnue", "NNUE loaded !"}, true},
    };
    int otherEval = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(optionReplies(engine, "EvalFile value " + r.file), r.replies) << r.file;
        // The display evaluates the game's position, whose accumulator was
        // computed with the network before.
        const int eval = displayedEval(engine);
        if (!r.otherNet) {
            EXPECT_EQ(eval, material) << r.file;
        } else if (otherEval == 0) {
            otherEval = eval;
        } else {
            EXPECT_EQ(eval, otherEval) << r.file;
        }
    }
    EXPECT_NE(otherEval, material);
    // A fresh engine given the other network from the start agrees.
    EngineProcess fresh;
    ASSERT_FALSE(startEngine(fresh, {"EvalFile value other net.nnue"}).empty());
    fresh.send(game);
    EXPECT_EQ(displayedEval(fresh), otherEval);
}

// An engine that started without a network gets one through the option.
TEST(UciOptions, EvalFileGivesANetworkToAnEngineWithout) {
    namespace fs = std::filesystem;
    const fs::path empty = fs::temp_directory_path() / ("velmora_nonet_" + std::to_string(getpid()));
    fs::create_directories(empty);
    {
        EngineProcess engine(empty, TestUtil::loneBinary());
        ASSERT_FALSE(startEngine(engine, {}).empty());
        const std::string fen = "4k3/8/8/8/8/8/8/R3K3 w Q - 0 30";
        EXPECT_EQ(shownEval(engine, fen), 28);  // the fixed offset alone
        const std::string file = (TestUtil::engineDir() / std::string(NNUE_FILE)).string();
        EXPECT_EQ(optionReplies(engine, "EvalFile value " + file),
                  (std::vector<std::string>{"Loading NNUE : " + file, "NNUE loaded !"}));
        EXPECT_GT(shownEval(engine, fen), 1000);
    }
    fs::remove_all(empty);
}

// The overhead is what the engine keeps back from its clock, with a link that
// adds 300 ms to every reply: over 40 moves at 5 s + 0.3 s a reserve of
// 500 ms keeps every move within the clock (the increment pays for the lag:
// 40 replies of 300 ms lag each take 12 s, more than a 5 s clock holds), and
// so it does in a control of one move a second, where the engine may spend
// the whole clock but the reserve. Without a reserve that move comes too late.
TEST(UciOptions, MoveOverheadKeepsALaggyLinkWithinTheClock) {
    const Control increment{5000, 300, 0}, oneASecond{1000, 0, 1};
    struct Row {
        int overhead;
        Control control;
        int moves;
        bool withinClock;
    };
    const Row rows[] = {{500, increment, 40, true}, {500, oneASecond, 3, true}, {0, oneASecond, 3, false}};
    for (const Row& r : rows) {
        EngineProcess engine;
        ASSERT_FALSE(
            startEngine(engine, {"Move Overhead value " + std::to_string(r.overhead), "Hash value 16"}).empty());
        const long lowest = lowestClockOverLaggyLink(engine, r.moves, r.control, 300);
        ASSERT_NE(lowest, LONG_MIN) << "no reply, overhead " << r.overhead << ", movestogo " << r.control.movesToGo;
        EXPECT_EQ(lowest > 0, r.withinClock) << "overhead " << r.overhead << ", movestogo "
                                             << r.control.movesToGo << ": lowest clock " << lowest;
    }
}


constexpr const char* MIDDLE_FEN = "r1bq1rk1/pp2bppp/2n2n2/2Pp4/8/5NP1/PP2PPBP/RNBQ1RK1 w - - 1 9";

// A ponder search ignores its clock until "ponderhit"; from then on the clock
// of its "go" line applies, counted from the ponderhit. "stop" ends it at once.
TEST(UciOptions, PonderSearchWaitsForPonderhitOrStop) {
    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {"Ponder value true"}).empty());
    for (const bool hit : {true, false}) {
        const std::string row = hit ? "ponderhit" : "stop";
        engine.send("position fen " + std::string(MIDDLE_FEN));
        engine.send("go ponder wtime 1000 btime 1000 winc 10 binc 10");
        // Far beyond the budgets of a 1 s clock: still searching.
        std::vector<std::string> lines;
        const long until = nowMs() + 700;
        while (auto line = engine.readLine(until - nowMs())) {
            EXPECT_FALSE(startsWith(*line, "bestmove")) << row << ": " << *line;
            lines.push_back(*line);
        }
        const long maximum = budgetLine(lines, "Maximum");
        ASSERT_LT(maximum, 200) << row;
        const long sent = nowMs();
        engine.send(row);
        const auto rest = engine.readUntil("bestmove", 5000);
        ASSERT_FALSE(rest.empty()) << row;
        EXPECT_LE(nowMs() - sent, (hit ? maximum : 0) + MARGIN_MS) << row;
        EXPECT_TRUE(legalAfter(MIDDLE_FEN, {}, rest.back().substr(9, 4))) << rest.back();
    }
    // An infinite ponder search stays infinite after the ponderhit.
    engine.send("go ponder infinite");
    engine.send("ponderhit");
    EXPECT_TRUE(engine.readUntil("bestmove", 500).empty()) << "an infinite search ended by itself";
    engine.send("stop");
    EXPECT_FALSE(engine.readUntil("bestmove", 5000).empty());
}

// With Ponder on, "bestmove" names the expected reply: the second move of the
// line, or the table's move when the search ended after one ply; off (the
// default), it names the move alone.
TEST(UciOptions, BestmoveNamesThePonderMoveWhenPonderIsOn) {
    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {"Hash value 16"}).empty());
    const struct {
        const char* option;  // sent before the search, or null
        const char* go;
        bool ponder;
    } rows[] = {
        {nullptr, "go depth 6", false},
        {"Ponder value true", "go depth 6", true},
        // The deeper search left the reply in the table.
        {nullptr, "go depth 1", true},
        {"Ponder value false", "go depth 6", false},
        {"Ponder value yes", "go depth 6", false},  // refused: stays off
    };
    for (const auto& r : rows) {
        if (r.option)
            engine.send(std::string("setoption name ") + r.option);
        engine.send("position fen " + std::string(MIDDLE_FEN));
        engine.send(r.go);
        const auto lines = engine.readUntil("bestmove", 30000);
        ASSERT_FALSE(lines.empty()) << r.go;
        const std::string best = bestMoveText(lines.back());
        const std::string reply = ponderText(lines.back());
        EXPECT_EQ(!reply.empty(), r.ponder) << (r.option ? r.option : "") << " " << r.go << ": " << lines.back();
        if (!reply.empty()) {
            EXPECT_TRUE(legalAfter(MIDDLE_FEN, {best}, reply)) << lines.back();
        }
    }
}

// With UCI_ShowWDL on, every score line carries "wdl W D L" per mille,
// summing to 1000 and favouring the side that is ahead; off, none does.
TEST(UciOptions, ShowWDLAddsWinDrawLossToEveryScoreLine) {
    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {}).empty());
    const struct {
        const char* fen;
        bool show;
        int sign;  // of win - loss
    } rows[] = {
        {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 30", false, 0},
        {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 30", true, 1},
        {"4k3/8/8/8/8/8/8/R3K3 b Q - 0 30", true, -1},
        {"7k/8/8/8/8/8/R7/1R4K1 w - - 0 1", true, 1},  // a mate: "wdl 1000 0 0"
    };
    for (const auto& r : rows) {
        engine.send(std::string("setoption name UCI_ShowWDL value ") + (r.show ? "true" : "false"));
        engine.send(std::string("position fen ") + r.fen);
        engine.send("go depth 6");
        const auto lines = engine.readUntil("bestmove", 30000);
        ASSERT_FALSE(lines.empty()) << r.fen;
        int scoreLines = 0;
        for (const std::string& l : lines) {
            if (l.find(" score ") == std::string::npos)
                continue;
            ++scoreLines;
            const std::size_t at = l.find(" wdl ");
            EXPECT_EQ(at != std::string::npos, r.show) << l;
            if (at == std::string::npos)
                continue;
            std::istringstream words(l.substr(at + 5));
            int w = -1, d = -1, lo = -1;
            std::string next;
            words >> w >> d >> lo >> next;
            EXPECT_EQ(next, "time") << l;
            EXPECT_EQ(w + d + lo, 1000) << l;
            EXPECT_TRUE(w >= 0 && d >= 0 && lo >= 0) << l;
            EXPECT_EQ((w > lo) - (w < lo), r.sign) << l;
        }
        EXPECT_GT(scoreLines, 0) << r.fen;
    }
}

// A weaker level keeps to its node budget and plays one of the best few
// lines of its last completed iteration, at most its weakness below the best
// (here all four lines are reported); the generator is seeded by the
// position, so a position gets the same move again. Without
// UCI_LimitStrength, UCI_Elo changes nothing.
TEST(UciOptions, LimitStrengthPlaysOneOfTheBestLinesWithinItsBudget) {
    const char* fens[] = {
        MIDDLE_FEN,
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
        "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    };
    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {"MultiPV value 4", "Hash value 16"}).empty());
    const struct {
        bool limit;
        int elo;
    } rows[] = {{true, 1000}, {true, 1600}, {true, 2300}, {false, 1000}};
    for (const auto& r : rows) {
        engine.send(std::string("setoption name UCI_LimitStrength value ") + (r.limit ? "true" : "false"));
        engine.send("setoption name UCI_Elo value " + std::to_string(r.elo));
        const Strength strength = strengthFor(r.elo);
        int notTheTop = 0;
        for (const char* fen : fens) {
            const std::string row = std::to_string(r.elo) + (r.limit ? "" : " (not limited)") + " " + fen;
            std::string moves[2];
            for (std::string& move : moves) {
                engine.send("ucinewgame");
                engine.send(std::string("position fen ") + fen);
                engine.send(r.limit ? "go wtime 60000 btime 60000" : "go depth 3");
                const auto lines = engine.readUntil("bestmove", 30000);
                ASSERT_FALSE(lines.empty()) << row;
                move = bestMoveText(lines.back());
                // The last block of four lines: its first moves and scores.
                std::vector<std::pair<std::string, int>> block;
                long nodes = 0;
                int depth = 0;
                for (const std::string& l : lines) {
                    const std::size_t mpv = l.find(" multipv "), cp = l.find(" score cp "), pv = l.find(" pv ");
                    if (mpv == std::string::npos || cp == std::string::npos || pv == std::string::npos)
                        continue;
                    if (l.compare(mpv, 11, " multipv 1 ") == 0) {
                        block.clear();
                        depth = std::stoi(l.substr(11));
                    }
                    block.emplace_back(l.substr(pv + 4, 4), std::stoi(l.substr(cp + 10)));
                    nodes = std::stol(l.substr(l.find(" nodes ") + 7));
                }
                ASSERT_FALSE(block.empty()) << row;
                if (r.limit && depth > 1) {  // the first iteration always completes
                    EXPECT_LE(nodes, strength.nodes + 64) << row;
                }
                const int weaknessCp = r.limit ? strength.weakness * 100 / PAWN_UNIT + 1 : 0;
                bool listed = false;
                for (const auto& [first, cp] : block)
                    if (first == move) {
                        listed = true;
                        EXPECT_GE(cp, block[0].second - weaknessCp) << row << ": " << move;
                    }
                EXPECT_TRUE(listed) << row << ": " << move << " is not among the lines";
                notTheTop += move != block[0].first;
            }
            EXPECT_EQ(moves[0], moves[1]) << row;
        }
        if (!r.limit || strength.weakness == 0) {
            EXPECT_EQ(notTheTop, 0) << r.elo;
        } else if (r.elo == 1000) {
            EXPECT_GT(notTheTop, 0) << "the weakest level always played the best line";
        }
    }
}
