// The search: per-ply frames, root moves, the time manager and the search
// worker that every thread owns (statistics tables, root position, the
// alpha-beta and quiescence searches, iterative deepening and reports).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "defs.h"
#include "move.h"
#include "movepick.h"
#include "position.h"
#include "thread.h"
#include "uci.h"

namespace Velmora {

class TTable;

// Compile-time kind of a search node.
enum NodeType { PV, NON_PV, ROOT };

// One frame per ply; the search reads frames up to five plies back and one ahead.
struct SearchStack {
    Move* pv;                 // this ply's principal-variation buffer (PV children only)
    ContinuationHistory* ch;  // continuation table chosen for the move played at this ply
    int ply;
    Move currentMove;
    Move excludedMove;  // left out by a singular verification search
    Value staticEval;
    int moveCount;
    bool inCheck;
    bool ttPV;
    bool ttHit;
};

struct RootMove {
    explicit RootMove(Move m) : pv{m} {}
    bool operator==(Move m) const { return pv[0] == m; }
    // Best first: higher score, then higher previous score.
    bool operator<(const RootMove& o) const {
        return o.score != score ? o.score < score : o.prevScore < prevScore;
    }

    Value score = -VAL_INFINITE;
    Value prevScore = -VAL_INFINITE;
    std::uint64_t effort = 0;  // nodes spent on this move in its latest root search
    int selDepth = 0;
    std::vector<Move> pv;
};

using RootMoves = std::vector<RootMove>;

// Optimum and maximum time for one move, from the side to move's clock.
class TimeManager {
public:
    void init(const Limits& limits, Colour us, int ply, const Config& config);
    TimePt optimum() const { return optimumTime; }
    TimePt maximum() const { return maximumTime; }
    TimePt elapsed() const;
    void clear();

    TimePt startTime = 0;
    TimePt optimumTime = 0;
    TimePt maximumTime = 0;
};

// Late-move reduction table [depth][moveCount] and late-move pruning counts
// [improving][depth]; filled once by initLMR at start-up.
extern int LMRTable[64][64];
extern const int LateMovePruningCounts[2][11];
void initLMR();

// Correction history: per side to move and pawn-structure slot, a running
// average of the search result less the static evaluation, in units of
// 1 / CORRECTION_GRAIN and within ±CORRECTION_LIMIT (128 centipawns).
constexpr int CORRECTION_SIZE = 16384;
constexpr int CORRECTION_GRAIN = 256;
constexpr int CORRECTION_LIMIT = 128 * CORRECTION_GRAIN;
using CorrectionTable = std::array<std::array<int, CORRECTION_SIZE>, COLOUR_N>;

class alignas(64) SearchWorker {
public:
    SearchWorker(SearchState& sharedState, std::size_t threadId);
    // A worker's statistics tables (about 17 MiB, read at random places)
    // live in huge pages where the system has them.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* memory, std::size_t bytes);

    // Entry of every thread for a "go"; the main thread also stops, chooses
    // and prints "bestmove".
    void startSearch();
    // Resets the statistics tables for a new game.
    void clear();

    bool isMainThread() const { return threadId == 0; }
    int getCompletedDepth() const { return completedDepth; }
    // The best root score of the last completed iteration: the score of the
    // last report line, which a search cut off by its limit does not change.
    Value getCompletedScore() const { return completedScore; }
    int getSelDepth() const { return selDepth; }

    // Statistics reads and updates (this thread's tables only).
    int getQuietHistory(const Position& pos, Move move) const;
    int getCaptureHistory(const Position& pos, Move move) const;
    void updateQuietHistory(const Position& pos, SearchStack* ss, Move move, int bonus);
    void updateCaptureHistory(const Position& pos, SearchStack* ss, Move move, int bonus);
    void updateContinuationHistory(SearchStack* ss, PieceType pt, Square to, int bonus);
    void updateKillerMoves(Move move, int ply);
    void updateCounterMoves(const Position& pos, Move move, Square prevSq);
    void updateAllStats(const Position& pos, SearchStack* ss, Move bestMove, Square prevSq,
                        std::vector<Move>& quietsSearched, std::vector<Move>& capturesSearched,
                        Depth depth);
    // The static evaluation `raw` plus the correction learnt for the
    // position's pawn structure, kept strictly inside the mate range.
    Value correctedEval(const Position& pos, Value raw) const;
    // Moves the pawn structure's correction towards `diff` (search result
    // less the uncorrected evaluation), the more the deeper the search.
    void updateCorrection(const Position& pos, Value diff, Depth depth);
    // Starts loading the position's correction entry, which the static
    // evaluation reads soon after the table probe.
    void prefetchCorrection(const Position& pos) const;

    template <NodeType nodeType>
    Value search(Position& pos, SearchStack* ss, Depth depth, Value alpha, Value beta, bool cutNode);
    template <NodeType nodeType>
    Value qSearch(Position& pos, SearchStack* ss, Value alpha, Value beta);

    void iterativeDeepening();
    void searchPosition(SearchStack* ss, Value& bestValue);
    // One "info" line per principal variation of best's root moves.
    void getPV(SearchWorker& best, int depth) const;
    // Main thread, every node: stop once the clock, the move time or the node
    // count (summed over all threads) is used up.
    void checkTime();
    // After a completed iteration: whether the scaled optimum time is used up.
    bool checkTM(int lastBestMoveDepth, int& pvStability, Value bestValue, Value iterationAverage,
                 std::uint64_t iterationNodes) const;
    static void updatePV(Move* pv, Move move, const Move* childPv);
    // Main thread: whether the search still ponders; at the first call after
    // "ponderhit" the clock restarts from the ponderhit.
    bool stillPondering();
    // The reply expected to best's move: the second move of its line, else
    // the table's move for the position after it; Move::none() if neither.
    Move ponderMove(const SearchWorker& best);
    // A weaker level's move: of the lines of the last completed iteration,
    // the one whose score plus a random bonus of 0 to `weakness` is highest,
    // drawn from a generator seeded by the root position (the same position
    // gives the same choice). Moves it, with its line, to the front of rootMoves.
    void chooseWeakerMove();

    TimeManager tm;
    KillerTable killerTable;
    CounterMoveTable counterMoveTable;
    HistoryTable historyTable;
    CaptureHistoryTable captureHistoryTable;
    ContinuationTable continuationTable;
    CorrectionTable correctionTable;
    AccumulatorCache accumulatorCache{};

    std::size_t threadId;
    SearchState& sharedState;
    Limits limits;
    const Config& config;
    ThreadPool& threads;
    TTable& tt;

    std::size_t pvIdx = 0;
    int selDepth = 0;
    int completedDepth = 0;
    Value completedScore = VAL_NONE;
    std::atomic<std::uint64_t> nodes{0};
    Position rootPos;
    BoardState rootState;
    RootMoves rootMoves;
    Depth rootDepth = 0;
    // Main thread: the score of its previous search's last completed
    // iteration (the side to move's view), VAL_NONE after a new game.
    Value previousMoveScore = VAL_NONE;
    // Principal variations to search, taken from the options when the search
    // is prepared (the command thread may change the option meanwhile).
    std::size_t multiPV = 1;
    std::size_t reportedPV = 1;  // lines reported: the option's, even when more are searched
    int weakness = 0;  // a weaker level's widest random bonus to a root move's score
    RootMoves choices;  // a weaker level's lines of the last completed iteration

private:
    // True when the side to move at the root has a clock time; set when the
    // search starts (the root position changes while it is searched). A search
    // that gives only the opponent's clock is treated as untimed: its budgets
    // were never computed, so consulting them would apply a previous search's
    // (or zero) time to this one.
    bool usesClock = false;
    bool pondering = false;  // main thread: a ponder search before its "ponderhit"
    // Calls of checkTime left before it reads the clock again.
    int callsUntilClock = 0;

    // Moves searched without becoming best, [ply][verification search][quiet, capture];
    // reused from node to node so that no node allocates.
    std::vector<Move> searchedMoves[MAX_PLY][2][2];
};

}  // namespace Velmora
