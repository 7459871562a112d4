// Training positions and their HalfKP features, real and virtual.
#pragma once

#include <cstdint>

#include "nnue.h"

namespace Velmora::Train {

constexpr int HALF_DIMS = kHalfDimensions;              // accumulator width per perspective
constexpr int SLOTS = PS_END;                           // piece-square slots per king square; slot 0 is never active
constexpr int REAL_ROWS = FtInDims;                     // 41024 engine features
constexpr int VIRTUAL_ROWS = SLOTS;                     // one shared row per slot, whatever the king square
constexpr int FT_ROWS = REAL_ROWS + VIRTUAL_ROWS;       // feature-transformer rows of the float model
constexpr int MAX_PIECES = 32;                          // two kings and at most 30 other pieces

// One training position. The placement is packed as the occupied squares plus
// one 4-bit evaluator piece code (wking .. bpawn) per occupied square, in
// increasing square order: 24 bytes instead of 64.
struct Sample {
    uint64_t occupied;
    uint8_t codes[16];
    int16_t score;   // search score for the side to move, engine units
    uint8_t result;  // game result for the side to move: 0 loss, 1 draw, 2 win
    uint8_t stm;     // side to move, a `colors` value
};
static_assert(sizeof(Sample) == 32);

// The evaluator's arrays of a position: kings at 0 (white) and 1 (black), the
// other pieces after them, terminated by `blank`, as nnue_evaluate takes them.
struct EvalArrays {
    int pieces[MAX_PIECES + 1];
    int squares[MAX_PIECES + 1];
};

// Active rows of both perspectives, indexed by `colors`.
struct ActiveFeatures {
    int count;                             // non-king pieces, the same for both perspectives
    uint32_t real[2][MAX_PIECES - 2];      // engine feature indices, 0 .. REAL_ROWS - 1
    uint32_t virt[2][MAX_PIECES - 2];      // REAL_ROWS + slot
};

// Packs a placement given as evaluator piece codes per square (0 = empty).
// Returns false unless there is exactly one king of each colour and at most 30
// other pieces, the only placements the network accepts.
bool packSample(const int board[64], int stm, int score, int result, Sample& out);

// Unpacks into the evaluator's array form; false for a malformed sample.
bool toEvalArrays(const Sample& s, EvalArrays& out);

// The engine's features of both perspectives (make_index in nnue.h) and the
// virtual row of each one's slot.
void activeFeatures(const EvalArrays& a, ActiveFeatures& out);

// Mirrors the placement left to right (a-file <-> h-file). The network has no
// castling input, so this is an equally valid position for positions without
// castling rights; the caller decides when it applies.
Sample mirrorFiles(const Sample& s);

}  // namespace Velmora::Train
