// The protocol front end: the engine facade that owns every long-lived
// component, the UCI command loop, search limits and the report lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "move.h"
#include "polyglot.h"
#include "position.h"
#include "thread.h"
#include "utils.h"

namespace Velmora {

constexpr std::string_view NAME = "Velmora";
constexpr std::string_view AUTHOR = "the Velmora developers";
constexpr std::string_view VERSION = "1.1 AB";
constexpr std::string_view BENCH_FILE = "bench.csv";
constexpr std::string_view BOOK_FILE = "DIRODUV2403.bin";
constexpr std::string_view NNUE_FILE = "nn-eba324f53044.nnue";
constexpr std::size_t DEFAULT_HASH_SIZE = 32;
constexpr std::size_t DEFAULT_THREADS = 1;
constexpr int DEFAULT_MULTI_PV = 1;
constexpr int MOVE_OVERHEAD = 300;  // default ms kept back from the clock
constexpr int MAX_MOVE_OVERHEAD = 5000;

// The win/draw/loss model, fitted to the engine's own games by tools/wdlfit
// (docs/choices.md has the data and the calibration): for a score v in
// engine units from the side to move's view and the material count m on the
// board (wdlMaterial), win = 1 / (1 + exp((a - v) / b)) and
// loss = 1 / (1 + exp((a + v) / b)), with a and b cubic in
// x = clamp(m, 17, 78) / 58.
constexpr int WDL_MIN_MATERIAL = 17;
constexpr int WDL_MAX_MATERIAL = 78;
constexpr int WDL_REFERENCE_MATERIAL = 58;

struct WdlModel {
    std::array<double, 4> as, bs;  // from the cube down

    constexpr double a(int material) const { return cubic(as, material); }
    constexpr double b(int material) const { return cubic(bs, material); }
    // Win, draw and loss per mille, summing to 1000.
    std::array<int, 3> wdl(Value v, int material) const;

   private:
    static constexpr double cubic(const std::array<double, 4>& c, int material) {
        const double x = double(material < WDL_MIN_MATERIAL   ? WDL_MIN_MATERIAL
                                : material > WDL_MAX_MATERIAL ? WDL_MAX_MATERIAL
                                                              : material)
                       / WDL_REFERENCE_MATERIAL;
        return ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
    }
};

constexpr WdlModel WDL_MODEL{{-1051.3628, 3044.7112, -2911.9445, 1086.5653},
                             {182.1949, -379.6737, 375.9718, 134.6345}};

// Engine units per pawn: the score that wins half the games at the reference
// material, so that "score cp 100" reads as one pawn of advantage.
constexpr int PAWN_UNIT = int(WDL_MODEL.a(WDL_REFERENCE_MATERIAL) + 0.5);

// The one conversion between the engine's unit and centipawns (rounded to
// the nearest). The engine reports centipawns; the tools that read reports
// and keep scores in engine units convert back with fromCentipawns.
int toCentipawns(Value v);
Value fromCentipawns(int cp);

// Pawns count 1, knights and bishops 3, rooks 5 and queens 9, both sides.
int wdlMaterial(const Position& pos);

// The weaker levels of UCI_LimitStrength, from MIN_ELO to MAX_ELO: a node
// budget for every search, and a choice among the best STRENGTH_LINES root
// moves in which each move's score gets a random bonus of up to `weakness`
// units, so that a move at most that much worse than the best may be played.
constexpr int MIN_ELO = 1000;
constexpr int MAX_ELO = 2700;
constexpr int STRENGTH_LINES = 4;
struct Strength {
    std::int64_t nodes;
    int weakness;
};
Strength strengthFor(int elo);

// Option values as last requested through "setoption".
struct Config {
    std::size_t hashSize = DEFAULT_HASH_SIZE;
    int threads = int(DEFAULT_THREADS);
    int multiPV = DEFAULT_MULTI_PV;
    bool chess960 = false;  // UCI_Chess960: applies from the next "position"
    int moveOverhead = MOVE_OVERHEAD;  // ms kept back from every clock budget
    std::string evalFile = std::string(NNUE_FILE);  // the network last loaded or asked for
    bool ponder = false;  // "bestmove" names the expected reply
    bool showWDL = false;  // reports carry win/draw/loss figures
    bool limitStrength = false;
    int elo = MAX_ELO;  // the level played when limitStrength is set
};

// The limits of one "go" command; every field not named on the line is zero.
struct Limits {
    TimePt time[COLOUR_N] = {0, 0};
    TimePt inc[COLOUR_N] = {0, 0};
    TimePt movetime = 0;
    TimePt startTime = 0;  // when parsing began
    int movesToGo = 0;
    int depth = 0;  // search depth limit, or the perft depth
    int mate = 0;
    std::int64_t nodes = 0;  // nodes to search over all threads; 0 or below = no limit
    bool perft = false;
    bool infinite = false;
    bool ponder = false;  // search the expected reply's position until "ponderhit" or "stop"
    std::vector<std::string> searchMoves;  // lower-cased move texts
    // "wtime" / "btime" named on the line: a clock of 0 ms is a clock that has
    // run out, not an absent one, and the engine moves at once.
    bool clockNamed[COLOUR_N] = {false, false};

    bool hasClock(Colour c) const { return time[c] != 0 || clockNamed[c]; }
    bool useTimeManagement() const { return hasClock(WHITE) || hasClock(BLACK); }
};

// The data of one principal-variation report line.
struct PrintInfo {
    Depth depth = 0;
    Depth selDepth = 0;
    int multiPVIdx = 1;
    TimePt timeMs = 0;
    Value score = 0;
    U64 nodes = 0;
    U64 nps = 0;
    std::string_view pv;
    int hashFull = 0;
    bool showWDL = false;  // add "wdl W D L" after the score
    int material = 0;      // wdlMaterial of the searched position
};

class Engine {
   public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void setPosition(std::string fen, const std::vector<std::string>& moves);
    void go(const Limits& limits);
    void stop();
    // The move pondered on was played: the running ponder search goes on
    // under its limits, its clock counted from now.
    void ponderhit();
    // Stops the running search if its limits cannot end it.
    void stopEndlessSearch();
    void waitForSearchFinish();
    // Whether no search runs, waiting at most `timeout` for the running one.
    bool searchIdleWithin(std::chrono::milliseconds timeout);
    void clear();
    void setOption(std::istringstream& is);
    void resizeThreads(int count);
    void setTTSize(std::size_t mb);
    void print() const;
    // A perft of the game's position; `stopped` is asked every few million
    // nodes and ends the count early.
    void perft(const Limits& limits, const std::function<bool()>& stopped);
    void bench();
    // Loads a network file in place of the one in use; a file that does not
    // load is reported and the engine keeps the network it had.
    void loadNetwork(const std::string& file);
    // What kept the network from loading at start; empty when it loaded.
    const std::string& networkProblem() const { return networkError; }

   private:
    Position pos;
    StateListPtr states;
    PolyBook book;
    ThreadPool threads;
    TTable tt;
    Config config;
    SearchState searchState;
    bool searchMayNotEnd = false;  // the last search started runs until stopped
    bool endlessAfterPonderhit = false;  // ... and would still after a "ponderhit"
    std::string networkError;
};

class UCI {
   public:
    void loop();
    // `stopped` tells a perft that a "stop" or "quit" waits in the input.
    void go(std::istringstream& is, const std::function<bool()>& stopped);
    void pos(std::istringstream& is);

    // The legal move of `pos` whose text is `text`, or Move::none().
    static Move toMove(const Position& pos, const std::string& text);
    static Limits parseLimits(std::istringstream& is);
    static void uciReport(const PrintInfo& info);
    static void uciReportCurrentMove(Depth depth, const std::string& move, int moveNumber);

   private:
    // Writes the network problem as an "info string" line unless `told`; sets `told`.
    void tellNetworkProblem(bool& told);

    Engine engine;
    bool networkToldAtReady = false;  // the first "isready" has reported it
    bool networkToldAtGo = false;     // the first searching "go" has reported it
};

}  // namespace Velmora
