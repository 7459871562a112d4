// HalfKP network evaluator: state records kept in every BoardState, the
// evaluator's piece codes, and the procedural inference entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora {

// Network file layout. The two block offsets follow from the fixed 177-byte
// description: 12 + 177, and 193 + 512 + 41024 * 256 * 2.
constexpr uint32_t NnueVersion = 0x7AF32F16;
constexpr uint32_t NnueNetworkHash = 0x3E5AA6EE;
constexpr uint32_t NnueTransformerHash = 0x5D69D7B8;
constexpr uint32_t NnueHiddenHash = 0x63337156;
constexpr uint32_t NnueDescriptionLength = 177;
constexpr size_t NnueFileSize = 21022697;
constexpr size_t TransformerStart = 189;
constexpr size_t NetworkStart = 21004993;

constexpr int kHalfDimensions = 256;
constexpr int FtInDims = 64 * 641;
constexpr int FtOutDims = kHalfDimensions * 2;
constexpr int HiddenDims = 32;
constexpr int FV_SCALE = 16;
constexpr int SHIFT = 6;

using weight_t = int16_t;
using clipped_t = int8_t;

// The evaluator's perspectives.
enum colors { white = 0, black = 1 };

// The evaluator's piece codes: king to pawn, the reverse of PieceType order.
enum pieces {
    blank = 0,
    wking, wqueen, wrook, wbishop, wknight, wpawn,
    bking, bqueen, brook, bbishop, bknight, bpawn,
};

// HalfKP features, as the evaluator and the trainer both number them. A
// perspective sees the board turned by 180 degrees for Black, its own pieces
// at the "W" offsets and the opponent's at the "B" offsets; each of its king
// squares owns a block of PS_END slots, of which slot 0 is never a feature.
enum : uint32_t {
    PS_W_PAWN = 1,
    PS_B_PAWN = 1 * 64 + 1,
    PS_W_KNIGHT = 2 * 64 + 1,
    PS_B_KNIGHT = 3 * 64 + 1,
    PS_W_BISHOP = 4 * 64 + 1,
    PS_B_BISHOP = 5 * 64 + 1,
    PS_W_ROOK = 6 * 64 + 1,
    PS_B_ROOK = 7 * 64 + 1,
    PS_W_QUEEN = 8 * 64 + 1,
    PS_B_QUEEN = 9 * 64 + 1,
    PS_END = 10 * 64 + 1,
};
static_assert(FtInDims == 64 * PS_END);

// Base offset by perspective and piece code; kings map to 0 and never
// become features.
constexpr uint32_t PieceToIndex[2][14] = {
    {0, 0, PS_W_QUEEN, PS_W_ROOK, PS_W_BISHOP, PS_W_KNIGHT, PS_W_PAWN, 0, PS_B_QUEEN, PS_B_ROOK,
     PS_B_BISHOP, PS_B_KNIGHT, PS_B_PAWN, 0},
    {0, 0, PS_B_QUEEN, PS_B_ROOK, PS_B_BISHOP, PS_B_KNIGHT, PS_B_PAWN, 0, PS_W_QUEEN, PS_W_ROOK,
     PS_W_BISHOP, PS_W_KNIGHT, PS_W_PAWN, 0},
};

// Square `s` as perspective `c` sees it.
constexpr int orient(int c, int s) { return s ^ (c == white ? 0x00 : 0x3F); }

// The slot of piece `pc` on square `s` within a king block of perspective `c`.
constexpr uint32_t piece_slot(int c, int s, int pc) { return uint32_t(orient(c, s)) + PieceToIndex[c][pc]; }

// The feature of piece `pc` on `s` for perspective `c`, whose king stands on
// `ksq` (already oriented).
constexpr uint32_t make_index(int c, int s, int pc, int ksq) { return piece_slot(c, s, pc) + uint32_t(PS_END * ksq); }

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

// One search thread's accumulators for rebuilds, one per king square and
// perspective, each with the pieces it was built from. A perspective that
// must be rebuilt (its king moved, or no earlier accumulator is computed)
// starts from the entry of its king square and applies only the pieces that
// differ, instead of adding every piece to the biases. Entries built with an
// earlier network are started afresh.
struct AccumulatorCache {
    struct alignas(64) Entry {
        int16_t accumulation[kHalfDimensions];
        uint64_t pieceSquares[13];  // squares of each evaluator piece code
        uint32_t network;           // the network load it belongs to; 0 = never built
    };
    Entry entries[64][2];
};

// The instruction set the evaluator was compiled for, as the build names its
// targets: "avx2", "avx512" or "avx512vnni".
constexpr const char* nnue_target() {
#if defined(VELMORA_AVX512) && defined(__AVX512VNNI__)
    return "avx512vnni";
#elif defined(VELMORA_AVX512)
    return "avx512";
#else
    return "avx2";
#endif
}

// Loads the network file from the working directory or, when it is not there
// and the name is relative, from beside the program. Prints "Loading NNUE :
// <name>" and the outcome, and returns what went wrong on one line (missing,
// wrong size, wrong header, with the path tried), or empty when it loaded.
std::string nnue_init(const char* evalFile);

// Where the pieces stand: the squares of each evaluator piece code, kings
// included (entry `blank` stays empty).
struct PieceSquares {
    uint64_t squares[13];
};

// The placement of a piece list: kings at 0 and 1, other pieces after them,
// terminated by `blank`.
PieceSquares piece_squares(const int* pieces, const int* squares);

// Network score for `player`, accumulator computed (from the cache when one
// is given) and discarded.
int nnue_evaluate(int player, const PieceSquares& placement, AccumulatorCache* cache = nullptr);
int nnue_evaluate(int player, const int* pieces, const int* squares, AccumulatorCache* cache = nullptr);

// Network score using and updating the accumulators of data[0..2]; data[0]
// must be non-null and 64-byte aligned, data[2] null whenever data[1] is.
// When neither data[1] nor data[2] is computed, data[1]'s accumulator is
// built first and data[0]'s updated from it. Rebuilds start from the cache
// when one is given.
int nnue_evaluate_incremental(int player, const PieceSquares& placement, NNUEdata** data,
                              AccumulatorCache* cache = nullptr);
int nnue_evaluate_incremental(int player, const int* pieces, const int* squares, NNUEdata** data,
                              AccumulatorCache* cache = nullptr);

// Starts loading the transformer rows that updating past the move recorded
// in `dp` adds and subtracts, for each perspective whose king did not move;
// `kings` are the two kings' squares after the move.
void nnue_prefetch_update(const DirtyPiece& dp, const int kings[2]);

// Where a hidden layer keeps the weight from input c to neuron r: by blocks
// of four inputs, each block's 128 bytes in two whole cache lines. A block
// holds four 32-byte registers, one per eight neurons (r / 8), each with one
// 32-bit lane per neuron of the neuron's weights from the block's four
// inputs. Block c / 4 thus starts 32 * (c / 4 * 4) bytes in: 32 times the
// offset of its first input. A layer with few non-zero inputs reads only
// their blocks' lines.
constexpr unsigned hidden_weight_index(unsigned r, unsigned c) {
    return (c / 4) * 128 + (r / 8) * 32 + (r % 8) * 4 + c % 4;
}

// Where the input layer stores input c of layer 1: in the order a 256-bit
// pack of two registers leaves its bytes, each 32 inputs as 0-7, 16-23, 8-15
// and 24-31, so that no permute restores the order. Blocks of four inputs
// stay whole, and layer 1's weights are kept in the same order.
constexpr unsigned packed_input_position(unsigned c) { return (c & ~24u) | (c & 8u) << 1 | (c & 16u) >> 1; }

// How many blocks of inputs, 1, 2 or 4, hidden layer 1 or 2 of the loaded
// network multiplies together, adding their byte products in 16 bits before
// they are widened: chosen at load, the most for which the layer's weights
// keep those sums within int16.
unsigned hiddenLayerBlockGroup(int layer);

// The accumulator slot that holds transformer neuron `neuron`: the loader
// orders the neurons so that layer 1's inputs that are often positive fill
// few blocks of four.
unsigned nnue_neuron_slot(unsigned neuron);

// The loaded parameters, in the evaluator's in-memory layout: feature-major
// transformer weights and biases with each neuron at its slot
// (nnue_neuron_slot), hidden weights as bytes in blocks of four inputs
// (hidden_weight_index), output weights widened to 16 bits. Zero until a
// network loads; read-only afterwards.
extern int16_t ft_biases[kHalfDimensions];
extern int16_t ft_weights[kHalfDimensions * FtInDims];
extern int32_t hidden1_biases[HiddenDims];
extern int8_t hidden1_weights[HiddenDims * FtOutDims];
extern int32_t hidden2_biases[HiddenDims];
extern int8_t hidden2_weights[HiddenDims * HiddenDims];
extern int32_t output_biases[1];
extern weight_t output_weights[HiddenDims];

}  // namespace Velmora
