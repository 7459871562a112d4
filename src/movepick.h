// Move-ordering statistics kept per search thread, and the staged move picker
// that reads them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>

#include "defs.h"
#include "move.h"

namespace Velmora {

// One table element. Integer entries with a limit D > 0 take bounded
// "gravity" updates: the closer the entry already is to +-D, the less a bonus
// of that sign moves it, so the value never leaves [-D, D].
template <typename T, int D>
class StatsEntry {
public:
    void operator=(const T& v) { entry = v; }
    T* operator&() { return &entry; }
    const T* operator&() const { return &entry; }
    T* operator->() { return &entry; }
    operator const T&() const { return entry; }

    void operator<<(int bonus) {
        static_assert(D > 0, "only bounded integer tables take bonuses");
        const int b = std::clamp(bonus, -D, D);
        entry += b - entry * std::abs(b) / D;
    }

private:
    T entry;
};

// A multi-dimensional table of StatsEntry, indexed [Size][Sizes...].
template <typename T, int D, int Size, int... Sizes>
struct Stats : public std::array<Stats<T, D, Sizes...>, Size> {
    // Sets every element of the flattened table.
    void fill(const T& v) {
        using Entry = StatsEntry<T, D>;
        static_assert(sizeof(Stats) % sizeof(Entry) == 0);
        Entry* p = reinterpret_cast<Entry*>(this);
        std::fill(p, p + sizeof(Stats) / sizeof(Entry), v);
    }
};

template <typename T, int D, int Size>
struct Stats<T, D, Size> : public std::array<StatsEntry<T, D>, Size> {
    void fill(const T& v) {
        for (auto& e : *this)
            e = v;
    }
};

constexpr int STATS_LIMIT = 16384;

// [ply][slot]
using KillerTable = Stats<Move, 0, MAX_PLY + 1, 2>;
// [colour that played the previous move][piece type on its destination][destination]
using CounterMoveTable = Stats<Move, 0, COLOUR_N, PIECE_TYPE_N, SQ_N>;
// [side to move][from attacked][to attacked][from][to]
using HistoryTable = Stats<int, STATS_LIMIT, COLOUR_N, 2, 2, SQ_N, SQ_N>;
// [moving piece type][from attacked][to attacked][to][captured piece type]
using CaptureHistoryTable = Stats<int, STATS_LIMIT, PIECE_TYPE_N, 2, 2, SQ_N, 7>;
// [piece type][to] of the move being scored; rows 0..7 of 16 used
using ContinuationHistory = Stats<int, STATS_LIMIT, 16, SQ_N>;
// [in check][move is a capture][moved piece type (0..7 of 16)][to]
using ContinuationTable = Stats<ContinuationHistory, 0, 2, 2, 16, SQ_N>;

// History bonus for a search of the given depth; flat 32 beyond depth 13.
int statBonus(int depth);

}  // namespace Velmora
