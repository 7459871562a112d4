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

// Network score scaled, offset, damped by the fifty-move counter and kept
// strictly inside the mate range.
Value evaluate(const Position& pos, AccumulatorCache* cache = nullptr);

}  // namespace Eval

}  // namespace Velmora
