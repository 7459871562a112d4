// Static evaluation: the network score of a position turned into the
// engine's scale.
#pragma once

#include "defs.h"
#include "nnue.h"

namespace Velmora {

class Position;

namespace Eval {

// The evaluator's piece code of each engine Piece; 0 for the non-piece indices.
constexpr int nnuePieces[PIECE_N] = {
    blank, wpawn, wknight, wbishop, wrook, wqueen, wking, blank,
    blank, bpawn, bknight, bbishop, brook, bqueen, bking, blank,
};

constexpr int toNNUEPiece(Piece piece) { return nnuePieces[piece]; }

// Raw network score for the side to move. A search thread passes its
// accumulator cache; rebuilds then start from it.
Value evaluate_nnue(const Position& pos, AccumulatorCache* cache = nullptr);

// Starts loading the network weights that updating the evaluation past the
// move just made will read.
void prefetchUpdate(const Position& pos);

// No pawn on the board and neither side has the material to force mate
// (bare kings, a lone minor piece, two knights, a minor piece each): the
// search and the evaluation score the position as a draw.
bool isKnownDraw(const Position& pos);

// Network score scaled, offset, damped by the fifty-move counter, scaled down
// when the side it favours has no pawn and too little material to win, and
// kept strictly inside the mate range. A known draw is 0.
Value evaluate(const Position& pos, AccumulatorCache* cache = nullptr);

}  // namespace Eval

}  // namespace Velmora
