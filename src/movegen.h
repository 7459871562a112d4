// Fully legal move generation from the check and pin masks kept in every
// BoardState. No move is made and tested: the masks make each group exact.
#pragma once

#include "move.h"
#include "position.h"

namespace Velmora {

enum GenType { ALL, CAPTURES, QUIETS };

// A generated move with a score slot for the move picker; the generator
// writes only the move.
struct GenMove {
    Move move;
    int score;

    operator Move() const { return move; }
    void operator=(Move m) { move = m; }
    static GenMove none() { return {Move::none(), 0}; }
    static GenMove null() { return {Move::null(), 0}; }
    bool operator<(const GenMove& other) const { return score < other.score; }
};

// Writes the moves of type T in the fixed generation order; returns the new end.
template <GenType T>
GenMove* generateMoves(GenMove* moves, const Position& pos);

template <GenType T>
inline GenMove* generateMoves(const Position& pos, GenMove* moves) {
    return generateMoves<T>(moves, pos);
}

// The number of legal moves, counted without writing them.
std::size_t countMoves(const Position& pos);

// Computes the masks of the current state: checks, pins and king bans; the
// opponent's attacks are left to Position::opponentAttacks. Expects
// checkMask to be FULLBB or the square of a checking pawn or knight, and
// kingBan to be empty.
void refreshMasks(const Position& pos);

template <GenType T>
struct MoveList {
    explicit MoveList(const Position& pos) : last(generateMoves<T>(moves, pos)) {}

    const GenMove* begin() const { return moves; }
    const GenMove* end() const { return last; }
    GenMove* begin() { return moves; }
    GenMove* end() { return last; }
    std::size_t size() const { return std::size_t(last - moves); }
    bool empty() const { return last == moves; }
    const GenMove& operator[](std::size_t i) const { return moves[i]; }
    bool contains(Move m) const {
        for (const GenMove& gm : *this)
            if (gm.move == m) return true;
        return false;
    }

    // More than the most legal moves any position has, so no bound is checked.
    // Left uninitialised, as in the move picker: only generated entries are
    // read, and zeroing the whole buffer cost more than generating the moves.
    union {
        GenMove moves[MAX_MOVES];
    };
    GenMove* last;
};

}  // namespace Velmora
