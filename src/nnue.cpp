#include "nnue.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>
#include <immintrin.h>

#include "misc.h"

namespace Velmora {

alignas(64) int16_t ft_biases[kHalfDimensions];
alignas(64) int16_t ft_weights[kHalfDimensions * FtInDims];
alignas(64) int32_t hidden1_biases[HiddenDims];
alignas(64) int8_t hidden1_weights[HiddenDims * FtOutDims];
alignas(64) int32_t hidden2_biases[HiddenDims];
alignas(64) int8_t hidden2_weights[HiddenDims * HiddenDims];
int32_t output_biases[1];
alignas(64) weight_t output_weights[HiddenDims];

namespace {

constexpr int NO_SQUARE = 64;

// Capacity of a feature list: the most non-king pieces a position can hold
// (the board code refuses set-ups with more than 16 pieces a side).
constexpr int MaxActiveFeatures = 30;

struct Board {
    int player;
    const PieceSquares* placement;
    NNUEdata* nnue[3];
    AccumulatorCache* cache;
};

// The square of perspective c's king.
int king_square(const Board* pos, int c) {
    return std::countr_zero(pos->placement->squares[c == white ? wking : bking]);
}

// Counts network loads, so that cache entries of an earlier network are
// recognised; 0 marks an entry never built.
uint32_t networkLoads = 0;

// How many blocks' byte multiply-adds each hidden layer adds in 16 bits
// before widening them (blockGroup); set at load.
unsigned hidden1Group = 1;
unsigned hidden2Group = 1;

// Features listed by where their rows of transformer weights start in
// ft_weights (the feature times kHalfDimensions), so that adding a row to a
// tile of an accumulator takes no address arithmetic beyond the tile's start.
struct FeatureRows {
    size_t size;
    uint32_t starts[MaxActiveFeatures];

    void append(uint32_t feature) { starts[size++] = feature * kHalfDimensions; }
};

struct alignas(64) NetData {
    alignas(64) clipped_t input[FtOutDims];
    alignas(64) clipped_t hidden1_out[HiddenDims];
    alignas(64) int16_t hidden2_out[HiddenDims];
};

// ---------------------------------------------------------------- loading

uint32_t readu_le_u32(const void* p) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
}

uint16_t readu_le_u16(const void* p) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return uint16_t(q[0] | q[1] << 8);
}

// The accumulator slot of each transformer neuron (order_neurons); set at
// load, before layer 1's weights are read.
uint16_t neuronSlot[kHalfDimensions];

void order_neurons();

// Where layer 1 stores its input c, half c / 256's neuron c % 256: at the
// neuron's slot, in the pack's order.
unsigned layer1_input_position(unsigned c) {
    return packed_input_position(c / kHalfDimensions * kHalfDimensions + neuronSlot[c % kHalfDimensions]);
}

// The file stores hidden weights row by row (neuron r's weights for every
// input); the evaluator keeps them by blocks of four inputs, those
// of layer 1 (`layer1`) in the order its inputs are stored.
const char* read_hidden_weights(int8_t* w, unsigned dims, bool layer1, const char* d) {
    for (unsigned r = 0; r < HiddenDims; ++r)
        for (unsigned c = 0; c < dims; ++c)
            w[hidden_weight_index(r, layer1 ? layer1_input_position(c) : c)] = int8_t(*d++);
    return d;
}

// The largest sum, over the 16-bit lanes of a hidden layer's byte
// multiply-adds, of the n largest pair sums |w_a| + |w_b| that the lane takes
// from the layer's blocks. `weights` are in the block layout: a lane's pairs
// lie 128 bytes apart, one in each block.
int largestLaneSum(const int8_t* weights, unsigned dims, unsigned n) {
    std::vector<int> pairSums(dims / 4);
    int largest = 0;
    for (unsigned lane = 0; lane < 64; ++lane) {
        const int8_t* w = weights + lane * 2;
        for (unsigned b = 0; b < dims / 4; ++b)
            pairSums[b] = std::abs(w[128 * b]) + std::abs(w[128 * b + 1]);
        std::partial_sort(pairSums.begin(), pairSums.begin() + n, pairSums.end(), std::greater<>());
        largest = std::max(largest, std::accumulate(pairSums.begin(), pairSums.begin() + n, 0));
    }
    return largest;
}

// The most blocks, 4, 2 or 1, whose byte multiply-adds a layer can add in 16
// bits exactly. A 16-bit lane of one holds in_a * w_a + in_b * w_b for one
// neuron and two inputs of a block, at most 127 * (|w_a| + |w_b|) in size
// since inputs are 0..127; the sum of any n blocks' lanes fits in int16 when
// 127 times the n largest such bounds of every lane does. Most weights of a
// trained layer are small, so a lane's few large pairs rarely meet.
unsigned blockGroup(const int8_t* weights, unsigned dims) {
    for (unsigned group : {4u, 2u})
        if (127 * largestLaneSum(weights, dims, group) <= 32767)
            return group;
    return 1;
}

void read_output_weights(weight_t* w, const char* d) {
    for (unsigned i = 0; i < HiddenDims; ++i)
        w[i] = weight_t(int8_t(d[i]));
}

// The identification words of a file of the right size.
bool verify_header(const void* evalData) {
    const char* d = static_cast<const char*>(evalData);
    return readu_le_u32(d) == NnueVersion && readu_le_u32(d + 4) == NnueNetworkHash
        && readu_le_u32(d + 8) == NnueDescriptionLength
        && readu_le_u32(d + TransformerStart) == NnueTransformerHash
        && readu_le_u32(d + NetworkStart) == NnueHiddenHash;
}

void init_weights(const void* evalData) {
    const char* d = static_cast<const char*>(evalData) + TransformerStart + 4;
    // The updates read rows at random places of the 21 MB of weights.
    advise_huge_pages(ft_weights, sizeof(ft_weights));
    for (int i = 0; i < kHalfDimensions; ++i, d += 2)
        ft_biases[i] = int16_t(readu_le_u16(d));
    for (int i = 0; i < kHalfDimensions * FtInDims; ++i, d += 2)
        ft_weights[i] = int16_t(readu_le_u16(d));
    order_neurons();
    d += 4;  // hidden-layer identification word, already verified
    for (int i = 0; i < HiddenDims; ++i, d += 4)
        hidden1_biases[i] = int32_t(readu_le_u32(d));
    d = read_hidden_weights(hidden1_weights, FtOutDims, true, d);
    for (int i = 0; i < HiddenDims; ++i, d += 4)
        hidden2_biases[i] = int32_t(readu_le_u32(d));
    d = read_hidden_weights(hidden2_weights, HiddenDims, false, d);
    output_biases[0] = int32_t(readu_le_u32(d));
    read_output_weights(output_weights, d + 4);
    hidden1Group = blockGroup(hidden1_weights, FtOutDims);
    hidden2Group = blockGroup(hidden2_weights, HiddenDims);
    ++networkLoads;
}

// Outcome of one attempt to load a network file.
enum class LoadResult { LOADED, MISSING, WRONG_SIZE, UNMAPPABLE, WRONG_HEADER };

// Loads the network at `path`; the size checked is the mapping's, so the file
// cannot change between the check and the read. `size` receives it.
LoadResult load_eval_file(const std::string& path, size_t& size) {
    FD fd = open_file(path.c_str());
    if (fd == FD_ERR)
        return LoadResult::MISSING;
    map_t mapping;
    const void* evalData = map_file(fd, &mapping, &size);
    close_file(fd);
    LoadResult result = LoadResult::LOADED;
    if (size != NnueFileSize)
        result = LoadResult::WRONG_SIZE;
    else if (!evalData)
        result = LoadResult::UNMAPPABLE;
    else if (!verify_header(evalData))
        result = LoadResult::WRONG_HEADER;
    else
        init_weights(evalData);
    unmap_file(evalData, mapping);
    return result;
}

// The path as the user should read it: absolute, as the engine resolved it.
std::string shown_path(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).string();
}

// The report of a file that was found: empty when it loaded.
std::string invalid_network_text(LoadResult result, const std::string& path, size_t size) {
    const std::string file = "network file " + shown_path(path);
    switch (result) {
    case LoadResult::WRONG_SIZE:
        return file + " has the wrong size: " + std::to_string(size) + " bytes, expected "
             + std::to_string(NnueFileSize);
    case LoadResult::UNMAPPABLE:
        return file + " cannot be mapped into memory";
    case LoadResult::WRONG_HEADER:
        return file + " has a wrong header";
    default:
        return std::string();
    }
}

// Where a relative network name is looked for when the working directory
// lacks it: beside the program, since GUIs often start engines elsewhere.
// Empty when there is no second place to look.
std::string beside_executable(const char* evalFile) {
    const std::string exe = executable_path();
    if (exe.empty() || std::filesystem::path(evalFile).is_absolute())
        return std::string();
    return (std::filesystem::path(exe).parent_path() / evalFile).string();
}

// Loads `evalFile` from the working directory, else from beside the program;
// returns what went wrong (empty once loaded).
std::string load_network(const char* evalFile) {
    size_t size = 0;
    const LoadResult result = load_eval_file(evalFile, size);
    if (result != LoadResult::MISSING)
        return invalid_network_text(result, evalFile, size);
    const std::string beside = beside_executable(evalFile);
    const LoadResult besideResult = beside.empty() ? LoadResult::MISSING : load_eval_file(beside, size);
    if (besideResult != LoadResult::MISSING)
        return invalid_network_text(besideResult, beside, size);
    std::string text = "network file missing: tried " + shown_path(evalFile);
    if (!beside.empty())
        text += " and " + beside;
    return text;
}

// ---------------------------------------------------------------- features

// The features of the pieces on `squares` of piece code pc, for perspective c.
void append_squares(int c, uint64_t squares, int pc, int ksq, FeatureRows* list) {
    for (; squares; squares &= squares - 1)
        list->append(make_index(c, std::countr_zero(squares), pc, ksq));
}

// Fills the changed features of the one or two moves since the start
// accumulator, both perspectives in one pass over the dirty pieces; a colour
// whose king moved in either must be rebuilt instead (reset) and gets no
// lists.
void append_changed_indices(const Board* pos, FeatureRows removed[2], FeatureRows added[2], bool reset[2]) {
    const DirtyPiece* dp = &pos->nnue[0]->dirtyPiece;
    const DirtyPiece* dp2 = pos->nnue[1]->accumulator.computedAccumulation ? nullptr : &pos->nnue[1]->dirtyPiece;
    int ksq[2];
    for (int c = white; c <= black; ++c) {
        const int king = c == white ? wking : bking;
        reset[c] = dp->pc[0] == king || (dp2 && dp2->pc[0] == king);
        ksq[c] = orient(c, king_square(pos, c));
    }
    for (const DirtyPiece* d : {dp, dp2}) {
        if (!d)
            break;
        for (int i = 0; i < d->dirtyNum; ++i) {
            const int pc = d->pc[i];
            if (pc == wking || pc == bking)
                continue;
            for (int c = white; c <= black; ++c) {
                if (reset[c])
                    continue;
                if (d->from[i] != NO_SQUARE)
                    removed[c].append(make_index(c, d->from[i], pc, ksq[c]));
                if (d->to[i] != NO_SQUARE)
                    added[c].append(make_index(c, d->to[i], pc, ksq[c]));
            }
        }
    }
}

// Asks for every other cache line of a feature's row: with half the
// instructions it measured at least as fast as asking for every line.
void prefetch_row(uint32_t feature) {
    const char* row = reinterpret_cast<const char*>(ft_weights + size_t(feature) * kHalfDimensions);
    for (size_t line = 0; line < kHalfDimensions * sizeof(int16_t); line += 128)
        _mm_prefetch(row + line, _MM_HINT_T0);
}

// ---------------------------------------------------------------- accumulator
// Vector width: the accumulator uses 512-bit registers when built with
// VELMORA_AVX512 (the avx512 and avx512vnni targets) and 256-bit AVX2
// registers otherwise (the avx2 target, which every supported processor
// runs). Either way a tile is 8 registers held across
// all the features of one update: 256 values in one tile with AVX-512, two
// tiles of 128 with AVX2. The hidden layers use 256-bit registers in both
// builds, since one input's 32 16-bit weights fill exactly two of them.
//
// All accumulator arithmetic wraps at 16 bits, so a refresh and any chain of
// incremental updates give identical bits.

#ifdef VELMORA_AVX512
using vec_t = __m512i;
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm512_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm512_sub_epi16(a, b); }
#else
using vec_t = __m256i;
inline vec_t vec_add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t vec_sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
#endif

constexpr int TileRegs = 8;
constexpr int TileHeight = TileRegs * int(sizeof(vec_t)) / 2;
static_assert(kHalfDimensions % TileHeight == 0);

// acc = start - the weights of every removed feature + those of every added
// one, tile by tile, each tile staying in registers across all features.
void apply_features(int16_t* acc, const int16_t* start, const FeatureRows& removed, const FeatureRows& added) {
    for (int t = 0; t < kHalfDimensions / TileHeight; ++t) {
        const int offset = t * TileHeight;
        const int16_t* tileWeights = ft_weights + offset;
        vec_t regs[TileRegs];
        const vec_t* s = reinterpret_cast<const vec_t*>(start + offset);
        for (int i = 0; i < TileRegs; ++i)
            regs[i] = s[i];
        for (size_t k = 0; k < removed.size; ++k) {
            const vec_t* w = reinterpret_cast<const vec_t*>(tileWeights + removed.starts[k]);
            for (int i = 0; i < TileRegs; ++i)
                regs[i] = vec_sub_16(regs[i], w[i]);
        }
        for (size_t k = 0; k < added.size; ++k) {
            const vec_t* w = reinterpret_cast<const vec_t*>(tileWeights + added.starts[k]);
            for (int i = 0; i < TileRegs; ++i)
                regs[i] = vec_add_16(regs[i], w[i]);
        }
        vec_t* out = reinterpret_cast<vec_t*>(acc + offset);
        for (int i = 0; i < TileRegs; ++i)
            out[i] = regs[i];
    }
}

// Perspective c's accumulator built from the pieces alone: from the cache
// entry of its king square by the pieces that differ, or without a cache from
// the biases by every piece.
void rebuild_perspective(const Board* pos, int c, int16_t* acc) {
    FeatureRows removed, added;
    removed.size = added.size = 0;
    const uint64_t* now = pos->placement->squares;
    const int king = king_square(pos, c);
    const int ksq = orient(c, king);
    if (!pos->cache) {
        for (int pc = wqueen; pc <= bpawn; ++pc)
            if (pc != bking)
                append_squares(c, now[pc], pc, ksq, &added);
        apply_features(acc, ft_biases, removed, added);
        return;
    }
    AccumulatorCache::Entry& entry = pos->cache->entries[king][c];
    if (entry.network != networkLoads) {
        std::memcpy(entry.accumulation, ft_biases, sizeof(entry.accumulation));
        std::memset(entry.pieceSquares, 0, sizeof(entry.pieceSquares));
        entry.network = networkLoads;
    }
    for (int pc = wqueen; pc <= bpawn; ++pc) {
        if (pc == bking)
            continue;
        append_squares(c, entry.pieceSquares[pc] & ~now[pc], pc, ksq, &removed);
        append_squares(c, now[pc] & ~entry.pieceSquares[pc], pc, ksq, &added);
        entry.pieceSquares[pc] = now[pc];
    }
    apply_features(entry.accumulation, entry.accumulation, removed, added);
    std::memcpy(acc, entry.accumulation, sizeof(entry.accumulation));
}

void refresh_accumulator(Board* pos) {
    Accumulator* accumulator = &pos->nnue[0]->accumulator;
    for (int c = white; c <= black; ++c)
        rebuild_perspective(pos, c, accumulator->accumulation[c]);
    accumulator->computedAccumulation = 1;
}

// The accumulator of the previous position, built from its pieces: the
// current ones with the move's dirty pieces put back. A position whose two
// predecessors were never evaluated (their evaluations came from the table)
// is then updated from it, and so are its siblings after it, instead of each
// being rebuilt.
void refresh_previous(const Board* pos) {
    PieceSquares before = *pos->placement;
    const DirtyPiece& dp = pos->nnue[0]->dirtyPiece;
    for (int i = 0; i < dp.dirtyNum; ++i) {
        if (dp.from[i] != NO_SQUARE)
            before.squares[dp.pc[i]] ^= uint64_t(1) << dp.from[i];
        if (dp.to[i] != NO_SQUARE)
            before.squares[dp.pc[i]] ^= uint64_t(1) << dp.to[i];
    }
    Board previous = {1 - pos->player, &before, {pos->nnue[1], nullptr, nullptr}, pos->cache};
    refresh_accumulator(&previous);
}

// Two common placements: the start position, and both sides castled short.
constexpr PieceSquares referencePlacements[] = {
    {{0, 0x10, 0x08, 0x81, 0x24, 0x42, 0xFF00, 0x10ull << 56, 0x08ull << 56, 0x81ull << 56, 0x24ull << 56,
      0x42ull << 56, 0xFFull << 48}},
    {{0, 0x40, 0x08, 0x21, 0x24, 0x42, 0xFF00, 0x40ull << 56, 0x08ull << 56, 0x21ull << 56, 0x24ull << 56,
      0x42ull << 56, 0xFFull << 48}},
};

// Moves the values of `row`, one per transformer neuron, to the neurons' slots.
void permute_neurons(int16_t* row) {
    int16_t copy[kHalfDimensions];
    std::memcpy(copy, row, sizeof(copy));
    for (int n = 0; n < kHalfDimensions; ++n)
        row[neuronSlot[n]] = copy[n];
}

// Gives the transformer's neurons new slots in the accumulator (neuronSlot),
// their biases and weights moving with them: first the neurons positive in
// the most perspectives of the reference placements, then by their summed
// value there. Layer 1 skips its blocks of four inputs that are all zero, and
// neurons that are often positive fill fewer blocks when they stand together
// than when spread over all of them. Only the order of the neurons changes,
// never a sum.
void order_neurons() {
    int positive[kHalfDimensions] = {}, sum[kHalfDimensions] = {};
    for (const PieceSquares& placement : referencePlacements) {
        alignas(64) NNUEdata data;
        Board pos = {white, &placement, {&data, nullptr, nullptr}, nullptr};
        refresh_accumulator(&pos);
        for (const int16_t* half : data.accumulator.accumulation)
            for (int n = 0; n < kHalfDimensions; ++n) {
                positive[n] += half[n] > 0;
                sum[n] += half[n];
            }
    }
    int order[kHalfDimensions];
    std::iota(order, order + kHalfDimensions, 0);
    std::stable_sort(order, order + kHalfDimensions, [&](int a, int b) {
        return positive[a] != positive[b] ? positive[a] > positive[b] : sum[a] > sum[b];
    });
    for (int k = 0; k < kHalfDimensions; ++k)
        neuronSlot[order[k]] = uint16_t(k);
    permute_neurons(ft_biases);
    for (size_t f = 0; f < size_t(FtInDims); ++f)
        permute_neurons(ft_weights + f * kHalfDimensions);
}

bool update_accumulator(Board* pos) {
    Accumulator* accumulator = &pos->nnue[0]->accumulator;
    if (accumulator->computedAccumulation)
        return true;

    const Accumulator* prevAcc;
    if (pos->nnue[1] && pos->nnue[1]->accumulator.computedAccumulation)
        prevAcc = &pos->nnue[1]->accumulator;
    else if (pos->nnue[2] && pos->nnue[2]->accumulator.computedAccumulation)
        prevAcc = &pos->nnue[2]->accumulator;
    else
        return false;

    FeatureRows removed[2], added[2];
    removed[0].size = removed[1].size = 0;
    added[0].size = added[1].size = 0;
    bool reset[2];
    append_changed_indices(pos, removed, added, reset);

    for (int c = white; c <= black; ++c) {
        if (reset[c])
            rebuild_perspective(pos, c, accumulator->accumulation[c]);
        else
            apply_features(accumulator->accumulation[c], prevAcc->accumulation[c], removed[c], added[c]);
    }
    accumulator->computedAccumulation = 1;
    return true;
}

// ---------------------------------------------------------------- layers

// Restores element order after a lane-wise 256-bit pack, which interleaves
// the 128-bit halves of its two sources.
inline __m256i unpack_lanes(__m256i packed) { return _mm256_permute4x64_epi64(packed, 0xD8); }

// Four times the index of each set bit of every byte value, for BlockList.
struct NnzTable {
    alignas(16) uint16_t entries[256][8];
};

constexpr NnzTable make_nnz_table() {
    NnzTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (byte & (1 << bit))
                table.entries[byte][n++] = uint16_t(4 * bit);
    }
    return table;
}

constexpr NnzTable nnzTable = make_nnz_table();

// The blocks of four inputs of a hidden layer that hold a non-zero value, the
// only blocks it multiplies, by the offset of their first input in increasing
// order; the layer before lists them as it stores its outputs.
struct BlockList {
    unsigned count;
    alignas(16) uint16_t offsets[FtOutDims / 4 + 8];
};

// Writes the blocks of the set bits of `mask` to offsets[count ...], bit k
// standing for the block at offset first + 4k, and returns the new count. It
// takes no branch per block: it stores the mask's eight table entries, and
// the unused ones are overwritten by the next append, so the list needs 8
// spare slots.
inline unsigned append_blocks(uint16_t* offsets, unsigned count, unsigned mask, __m128i first) {
    const __m128i bits = _mm_load_si128(reinterpret_cast<const __m128i*>(nnzTable.entries[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + count), _mm_add_epi16(first, bits));
    return count + unsigned(std::popcount(mask));
}

// 32 byte inputs clamped to 0..127 are stored; the returned byte has a bit per
// block of four inputs that holds a non-zero value (as a 32-bit lane of bytes
// 0..127, such a block is positive).
inline unsigned store_clamped(clipped_t* output, __m256i packed) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i clamped = _mm256_max_epi8(packed, zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(output), clamped);
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(clamped, zero))));
}

// Input layer: side to move's half first, saturated to int8 and clamped at 0,
// in the pack's order (packed_input_position), its non-zero blocks listed.
void transform(const Board* pos, clipped_t* output, BlockList* blocks) {
    const Accumulator* accumulator = &pos->nnue[0]->accumulator;
    const int perspectives[2] = {pos->player, !pos->player};
    const __m128i step = _mm_set1_epi16(32);
    __m128i first = _mm_setzero_si128();
    unsigned count = 0;
    for (int p = 0; p < 2; ++p) {
        const __m256i* in = reinterpret_cast<const __m256i*>(accumulator->accumulation[perspectives[p]]);
        for (int j = 0; j < kHalfDimensions / 32; ++j) {
            const __m256i packed = _mm256_packs_epi16(in[2 * j], in[2 * j + 1]);
            const unsigned mask = store_clamped(output + kHalfDimensions * p + 32 * j, packed);
            count = append_blocks(blocks->offsets, count, mask, first);
            first = _mm_add_epi16(first, step);
        }
    }
    blocks->count = count;
}

// Blocks are named by the offset of their first input, four times their
// index: the same number addresses a block's input bytes and, scaled by 32,
// its weights (hidden_weight_index).

// What a hidden layer multiplies: its input bytes and its weights.
struct LayerOperands {
    const clipped_t* input;
    const int8_t* weights;
};

// A block's four input bytes in every 32-bit lane.
inline __m256i broadcastBlock(const LayerOperands& layer, size_t offset) {
    int32_t bytes;
    std::memcpy(&bytes, layer.input + offset, sizeof(bytes));
    return _mm256_set1_epi32(bytes);
}

// A block's weight register i (neurons 8i to 8i+7).
inline __m256i blockWeights(const LayerOperands& layer, size_t offset, int i) {
    return *reinterpret_cast<const __m256i*>(layer.weights + 32 * offset + 32 * i);
}

// The offsets of blocks 0, 1, 2 ... in place of a list of the non-zero
// blocks: when nearly every block is non-zero, multiplying all of them with
// fixed offsets costs less than reading offsets and skipping the few zero ones.
struct EveryBlock {
    size_t operator[](size_t k) const { return 4 * k; }
};

// For weight register i (neurons 8i to 8i+7), the byte multiply-adds of
// blocks[k .. k+Group-1] added in 16 bits: each byte multiply-add gives two
// 16-bit sums of two products, which cannot saturate (inputs are at most
// 127, so 2 * 127 * 128 < 32768); their sum over the group is exact only for
// a layer whose block group (blockGroup) is at least Group.
template <int Group, typename Blocks>
inline __m256i groupProducts(const LayerOperands& layer, const Blocks& blocks, size_t k, int i) {
    if constexpr (Group == 1)
        return _mm256_maddubs_epi16(broadcastBlock(layer, blocks[k]), blockWeights(layer, blocks[k], i));
    else
        return _mm256_add_epi16(groupProducts<Group / 2>(layer, blocks, k, i),
                                groupProducts<Group / 2>(layer, blocks, k + Group / 2, i));
}

#if defined(__AVX512VNNI__) && defined(__AVX512VL__)
// acc + the four products of each 32-bit lane of a block's input bytes and
// weight register i, by the byte dot-product instruction.
inline __m256i addDot(__m256i acc, const LayerOperands& layer, size_t offset, int i) {
    return _mm256_dpbusd_epi32(acc, broadcastBlock(layer, offset), blockWeights(layer, offset, i));
}
#endif

// acc + the 16-bit sums, joined in pairs into 32 bits by a multiply-add by one.
inline __m256i addWidened(__m256i acc, __m256i sums) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(sums, _mm256_set1_epi16(1)));
}

// acc += the products of blocks[0 .. count-1], Group blocks at a time: their
// 16-bit sums (groupProducts) are widened to 32 bits by one multiply-add by
// one. The dot-product instruction, when built for, sums four products into
// 32 bits directly, a block at a time. `Blocks` is a list of block indices or
// EveryBlock.
template <int Group, typename Blocks>
inline void addBlockGroups(__m256i acc[4], const LayerOperands& layer, const Blocks& blocks, unsigned count) {
#if defined(__AVX512VNNI__) && defined(__AVX512VL__)
    // A dot product waits for the previous one on its register, so even and
    // odd blocks go to separate sums, joined at the end.
    __m256i odd[4] = {};
    unsigned k = 0;
    for (; k + 2 <= count; k += 2)
        for (int i = 0; i < 4; ++i) {
            acc[i] = addDot(acc[i], layer, blocks[k], i);
            odd[i] = addDot(odd[i], layer, blocks[k + 1], i);
        }
    for (int i = 0; i < 4; ++i)
        acc[i] = _mm256_add_epi32(k < count ? addDot(acc[i], layer, blocks[k], i) : acc[i], odd[i]);
#else
    unsigned k = 0;
    for (; k + Group <= count; k += Group)
        for (int i = 0; i < 4; ++i)
            acc[i] = addWidened(acc[i], groupProducts<Group>(layer, blocks, k, i));
    for (; k < count; ++k)  // the last count % Group blocks, one at a time
        for (int i = 0; i < 4; ++i)
            acc[i] = addWidened(acc[i], groupProducts<1>(layer, blocks, k, i));
#endif
}

// addBlockGroups with the layer's block group, 1, 2 or 4.
template <typename Blocks>
inline void addBlocks(__m256i acc[4], const LayerOperands& layer, unsigned group, const Blocks& blocks,
                      unsigned count) {
    if (group == 4)
        addBlockGroups<4>(acc, layer, blocks, count);
    else if (group == 2)
        addBlockGroups<2>(acc, layer, blocks, count);
    else
        addBlockGroups<1>(acc, layer, blocks, count);
}

// One hidden layer: 32 sums over the listed blocks of four inputs, each
// saturated to int16 and shifted right by SHIFT. The blocks go in
// groups of the layer's block group (`group`). With more than 7/8 of the
// blocks non-zero, all are multiplied (EveryBlock). Layer 1 stores its
// outputs as bytes and lists their non-zero blocks for layer 2. The input
// count is a template parameter, so that each layer's full block count is a
// constant.
template <unsigned inDims>
void affine_txfm(const clipped_t* input, void* output, const int32_t* biases, const int8_t* weights,
                 unsigned group, const BlockList& inBlocks, BlockList* outBlocks, bool pack8_and_calc_mask) {
    const __m256i* b = reinterpret_cast<const __m256i*>(biases);
    __m256i acc[4] = {b[0], b[1], b[2], b[3]};
    const LayerOperands layer = {input, weights};
    const unsigned blockCount = inDims / 4;
    if (inBlocks.count > blockCount * 7 / 8)
        addBlocks(acc, layer, group, EveryBlock{}, blockCount);
    else
        addBlocks(acc, layer, group, inBlocks.offsets, inBlocks.count);

    // Neurons 0..15 and 16..31, saturated to int16 and shifted arithmetically.
    const __m256i low = _mm256_srai_epi16(unpack_lanes(_mm256_packs_epi32(acc[0], acc[1])), SHIFT);
    const __m256i high = _mm256_srai_epi16(unpack_lanes(_mm256_packs_epi32(acc[2], acc[3])), SHIFT);

    if (pack8_and_calc_mask) {
        const unsigned mask = store_clamped(static_cast<clipped_t*>(output), unpack_lanes(_mm256_packs_epi16(low, high)));
        outBlocks->count = append_blocks(outBlocks->offsets, 0, mask, _mm_setzero_si128());
    } else {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i top = _mm256_set1_epi16(127);
        __m256i* out = static_cast<__m256i*>(output);
        out[0] = _mm256_min_epi16(_mm256_max_epi16(low, zero), top);
        out[1] = _mm256_min_epi16(_mm256_max_epi16(high, zero), top);
    }
}

int32_t affine_propagate(const int16_t* input, const int32_t* biases, const weight_t* weights) {
    const __m256i* in = reinterpret_cast<const __m256i*>(input);
    const __m256i* w = reinterpret_cast<const __m256i*>(weights);
    const __m256i products = _mm256_add_epi32(_mm256_madd_epi16(in[0], w[0]), _mm256_madd_epi16(in[1], w[1]));
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(products), _mm256_extracti128_si256(products, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return int32_t(uint32_t(_mm_cvtsi128_si32(sum)) + uint32_t(biases[0]));
}

int nnue_evaluate_pos(Board* pos) {
    if (!update_accumulator(pos)) {
        if (pos->nnue[1]) {
            refresh_previous(pos);
            update_accumulator(pos);
        } else
            refresh_accumulator(pos);
    }

    NetData buf;
    BlockList inputBlocks, hiddenBlocks;
    transform(pos, buf.input, &inputBlocks);
    affine_txfm<FtOutDims>(buf.input, buf.hidden1_out, hidden1_biases, hidden1_weights, hidden1Group, inputBlocks,
                           &hiddenBlocks, true);
    affine_txfm<HiddenDims>(buf.hidden1_out, buf.hidden2_out, hidden2_biases, hidden2_weights, hidden2Group,
                            hiddenBlocks, nullptr, false);
    return affine_propagate(buf.hidden2_out, output_biases, output_weights) / FV_SCALE;
}

}  // namespace

std::string nnue_init(const char* evalFile) {
    std::printf("Loading NNUE : %s\n", evalFile);
    std::fflush(stdout);
    const std::string problem = load_network(evalFile);
    std::printf(problem.empty() ? "NNUE loaded !\n" : "NNUE file not found!\n");
    std::fflush(stdout);
    return problem;
}

unsigned hiddenLayerBlockGroup(int layer) { return layer == 1 ? hidden1Group : hidden2Group; }

unsigned nnue_neuron_slot(unsigned neuron) { return neuronSlot[neuron]; }

PieceSquares piece_squares(const int* pieces, const int* squares) {
    PieceSquares placement{};
    for (int i = 0; pieces[i]; ++i)
        placement.squares[pieces[i]] |= uint64_t(1) << squares[i];
    return placement;
}

int nnue_evaluate(int player, const PieceSquares& placement, AccumulatorCache* cache) {
    alignas(64) NNUEdata nnue;
    nnue.accumulator.computedAccumulation = 0;
    Board pos = {player, &placement, {&nnue, nullptr, nullptr}, cache};
    return nnue_evaluate_pos(&pos);
}

int nnue_evaluate(int player, const int* pieces, const int* squares, AccumulatorCache* cache) {
    return nnue_evaluate(player, piece_squares(pieces, squares), cache);
}

void nnue_prefetch_update(const DirtyPiece& dp, const int kings[2]) {
    if (dp.pc[0] == wking || dp.pc[0] == bking)
        return;
    for (int c = white; c <= black; ++c) {
        const int ksq = orient(c, kings[c]);
        for (int i = 0; i < dp.dirtyNum; ++i) {
            if (dp.from[i] != NO_SQUARE)
                prefetch_row(make_index(c, dp.from[i], dp.pc[i], ksq));
            if (dp.to[i] != NO_SQUARE)
                prefetch_row(make_index(c, dp.to[i], dp.pc[i], ksq));
        }
    }
}

int nnue_evaluate_incremental(int player, const PieceSquares& placement, NNUEdata** data,
                              AccumulatorCache* cache) {
    assert(data[0] && (uint64_t)(&data[0]->accumulator) % 64 == 0);
    Board pos = {player, &placement, {data[0], data[1], data[2]}, cache};
    return nnue_evaluate_pos(&pos);
}

int nnue_evaluate_incremental(int player, const int* pieces, const int* squares, NNUEdata** data,
                              AccumulatorCache* cache) {
    return nnue_evaluate_incremental(player, piece_squares(pieces, squares), data, cache);
}

}  // namespace Velmora
