// Move-ordering statistics kept by every search worker, and the staged move
// picker that uses them to hand the search its moves best first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>

#include "defs.h"
#include "move.h"
#include "movegen.h"

namespace Velmora {

class Position;
class SearchWorker;
struct SearchStack;

// One table cell. Integer cells with a limit D > 0 take bonuses through the
// gravity update `<<`; cells of moves or of whole sub-tables (D = 0) are only
// assigned.
template <typename T, int D>
class StatsEntry {
    T entry;

public:
    void operator=(const T& v) { entry = v; }
    operator const T&() const { return entry; }
    T* operator&() { return &entry; }
    const T* operator&() const { return &entry; }
    T* operator->() { return &entry; }
    const T* operator->() const { return &entry; }

    // Moves the cell toward ±D by a share of the bonus that shrinks as the
    // cell nears the limit, so a cell starting inside [-D, D] never leaves it
    // and old information decays as new bonuses arrive.
    void operator<<(int bonus) {
        static_assert(D > 0, "only bounded integer cells take bonuses");
        const int b = std::clamp(bonus, -D, D);
        entry += b - entry * std::abs(b) / D;
    }
};

// Multi-dimensional table: Stats<T, D, 2, 64> is 2 rows of 64 cells.
template <typename T, int D, int Size, int... Sizes>
struct Stats : public std::array<Stats<T, D, Sizes...>, Size> {
    void fill(const T& v) {
        for (auto& sub : *this)
            sub.fill(v);
    }
};

template <typename T, int D, int Size>
struct Stats<T, D, Size> : public std::array<StatsEntry<T, D>, Size> {
    void fill(const T& v) {
        for (auto& cell : *this)
            cell = v;
    }
};

constexpr int STATS_LIMIT = 16384;

// History cells are 16-bit: the gravity update keeps them inside
// [-STATS_LIMIT, STATS_LIMIT], and half the bytes keep more of the tables
// (the continuation table is the largest thing a worker reads at random) in
// the processor's caches.
using HistoryCell = std::int16_t;
static_assert(STATS_LIMIT <= 32767, "a history cell must hold the limit");

// [ply 0..MAX_PLY][slot 0..1]
using KillerTable = Stats<Move, 0, MAX_PLY + 1, 2>;
// [colour that played the previous move][type of the piece on its destination][destination]
using CounterMoveTable = Stats<Move, 0, COLOUR_N, PIECE_TYPE_N, SQ_N>;
// [side to move][from attacked][to attacked][from][to]
using HistoryTable = Stats<HistoryCell, STATS_LIMIT, COLOUR_N, 2, 2, SQ_N, SQ_N>;
// [moving piece type][from attacked][to attacked][to][captured piece type]
using CaptureHistoryTable = Stats<HistoryCell, STATS_LIMIT, PIECE_TYPE_N, 2, 2, SQ_N, 7>;
// [piece type][to] of the move being scored; rows 0..7 of 16 are used
using ContinuationHistory = Stats<HistoryCell, STATS_LIMIT, 16, SQ_N>;
// [in check][move is a capture][moved piece type (rows 0..7 of 16)][to]
using ContinuationTable = Stats<ContinuationHistory, 0, 2, 2, 16, SQ_N>;

// History bonus for a best move found at `depth`; beyond depth 13 a flat 32
// rather than a continuation of the curve.
int statBonus(int depth);

// Stages of the three pickers. Each picker moves through its group by
// "stage + 1"; the groups are entered only through the constructors.
enum GenStage : int {
    MAIN_TT,
    CAPTURE_INIT,
    GOOD_CAPTURE,
    QUIET_INIT,
    GOOD_QUIET,
    BAD_CAPTURE,

    QSEARCH_TT,
    QCAPTURE_INIT,
    QCAPTURE,

    PROBCUT_TT,
    PROBCUT_INIT,
    PROBCUT,
};

class MovePicker {
public:
    // Main-search picker for depth > 0, quiescence picker for depth <= 0.
    // `ch` holds the continuation histories of the moves 1..4 plies back.
    MovePicker(const SearchWorker& sw, const Position& pos, SearchStack* ss, Move ttm,
               const ContinuationHistory** ch, int depth);
    // ProbCut picker: the table move if it is a capture, then the captures
    // whose static exchange reaches `threshold`.
    MovePicker(const Position& pos, Move ttm, const CaptureHistoryTable* cht, int threshold);

    MovePicker(const MovePicker&) = delete;
    MovePicker& operator=(const MovePicker&) = delete;

    // The next move, or Move::none() once the picker is exhausted.
    Move selectNext();
    // From now on no quiet move is returned.
    void skipQuietMoves() { skipQuiets = true; }
    // Current stage; the search's pruning asks whether a move came from a later stage.
    int getStage() const { return stage; }

private:
    template <typename Filter>
    Move bestMove(Filter filter);
    bool isSpecial(Move m) const;
    template <GenType T>
    void score();

    int stage;
    const KillerTable* kt = nullptr;
    const CounterMoveTable* cmt = nullptr;
    const HistoryTable* ht = nullptr;
    const CaptureHistoryTable* cht = nullptr;
    const ContinuationHistory** ch = nullptr;
    // Captures' child entries are prefetched from it when scored; none for
    // ProbCut's picker or a worker whose table is not allocated.
    const TTable* tt = nullptr;
    const Position& pos;
    Move ttMove;
    Move killer1 = Move::none(), killer2 = Move::none();
    Move counterMove = Move::none();
    GenMove* cur;
    GenMove* endCaptures;
    GenMove* endMoves;
    int threshold = 0;
    Depth depth = 0;
    int ply = 0;
    bool skipQuiets;
    // In an anonymous union the buffer is left uninitialised: a picker only
    // reads entries its generation stages have written, and zeroing 256 moves
    // for every node would cost more than most nodes spend picking.
    union {
        GenMove moves[MAX_MOVES];
    };
};

}  // namespace Velmora
