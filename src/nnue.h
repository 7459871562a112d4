// HalfKP network evaluator: state records kept in every BoardState, the
// evaluator's piece codes, and the procedural inference entry points.
#pragma once

#include <cstdint>

namespace Velmora {

// The evaluator's perspectives.
enum colors { white = 0, black = 1 };

// The evaluator's piece codes: king to pawn, the reverse of PieceType order.
enum pieces {
    blank = 0,
    wking, wqueen, wrook, wbishop, wknight, wpawn,
    bking, bqueen, brook, bbishop, bknight, bpawn,
};

// Pieces changed by the move that led to a position. Entry 0 is always the
// moving piece; 64 in `from` means the piece appeared, in `to` that it left.
struct DirtyPiece {
    int dirtyNum;
    int pc[3];
    int from[3];
    int to[3];
};

// Feature-transformer output of one position, indexed by perspective.
struct alignas(64) Accumulator {
    alignas(64) int16_t accumulation[2][256];
    int computedAccumulation;
};

struct alignas(64) NNUEdata {
    Accumulator accumulator;
    DirtyPiece dirtyPiece;
};

// Loads the network file; prints "Loading NNUE : <name>" and the outcome.
void nnue_init(const char* evalFile);

// Network score for `player`, accumulator computed from scratch and discarded.
int nnue_evaluate(int player, int* pieces, int* squares);

// Network score using and updating the accumulators of data[0..2]; data[0]
// must be non-null and 64-byte aligned, data[2] null whenever data[1] is.
int nnue_evaluate_incremental(int player, int* pieces, int* squares, NNUEdata** data);

}  // namespace Velmora
