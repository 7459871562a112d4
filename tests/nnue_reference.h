// Test support for the network evaluator: a plain scalar implementation of
// the network arithmetic written directly against the file-order parameters,
// random networks, random piece lists and a scratch directory for network
// files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "netwrite.h"
#include "nnue.h"

namespace Velmora::TestNet {

using Accumulation = std::array<int16_t, kHalfDimensions>;

inline int orient_square(int c, int s) { return c == white ? s : s ^ 63; }

// Feature index of a non-king piece for perspective c: 641 slots per king
// square, slot 0 unused, then 64 squares for each (piece type, own/their).
inline uint32_t feature_index(int c, int pc, int sq, int kingSq) {
    const bool whitePiece = pc <= wpawn;
    const int type = whitePiece ? wpawn - pc : bpawn - pc;  // pawn 0 .. queen 4
    const bool own = whitePiece == (c == white);
    return uint32_t(1 + 64 * (2 * type + (own ? 0 : 1)) + orient_square(c, sq) + 641 * orient_square(c, kingSq));
}

// Accumulation of perspective c: biases plus the weights of every non-king
// piece, wrapping at 16 bits.
inline Accumulation reference_accumulation(const NetworkParams& p, int c, const int* pieces, const int* squares) {
    Accumulation acc;
    std::copy(p.ft_biases.begin(), p.ft_biases.end(), acc.begin());
    for (int i = 2; pieces[i]; ++i) {
        const size_t base = size_t(feature_index(c, pieces[i], squares[i], squares[c])) * kHalfDimensions;
        for (int j = 0; j < kHalfDimensions; ++j)
            acc[j] = int16_t(uint16_t(acc[j]) + uint16_t(p.ft_weights[base + j]));
    }
    return acc;
}

inline int32_t saturate(int64_t v, int64_t lo, int64_t hi) { return int32_t(std::clamp(v, lo, hi)); }

// Sum of a hidden neuron in exact 32-bit two's-complement arithmetic.
inline int32_t wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Hidden layers and output from the two accumulations, side to move first.
inline int reference_layers(const NetworkParams& p, const Accumulation acc[2], int player) {
    int8_t input[FtOutDims];
    const int perspectives[2] = {player, 1 - player};
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < kHalfDimensions; ++j)
            input[kHalfDimensions * h + j] = int8_t(saturate(acc[perspectives[h]][j], -128, 127));

    int8_t hidden1[HiddenDims];
    for (int r = 0; r < HiddenDims; ++r) {
        int64_t s = p.hidden1_biases[r];
        for (int i = 0; i < FtOutDims; ++i)
            if (input[i] > 0)
                s += int64_t(input[i]) * p.hidden1_weights[size_t(r) * FtOutDims + i];
        hidden1[r] = int8_t(saturate(saturate(wrap32(s), -32768, 32767) >> SHIFT, -128, 127));
    }
    int16_t hidden2[HiddenDims];
    for (int r = 0; r < HiddenDims; ++r) {
        int64_t s = p.hidden2_biases[r];
        for (int i = 0; i < HiddenDims; ++i)
            if (hidden1[i] > 0)
                s += int64_t(hidden1[i]) * p.hidden2_weights[size_t(r) * HiddenDims + i];
        hidden2[r] = int16_t(saturate(saturate(wrap32(s), -32768, 32767) >> SHIFT, 0, 127));
    }
    int64_t out = p.output_bias;
    for (int r = 0; r < HiddenDims; ++r)
        out += int64_t(hidden2[r]) * p.output_weights[r];
    return wrap32(out) / FV_SCALE;
}

inline int reference_evaluate(const NetworkParams& p, int player, const int* pieces, const int* squares) {
    const Accumulation acc[2] = {reference_accumulation(p, white, pieces, squares),
                                 reference_accumulation(p, black, pieces, squares)};
    return reference_layers(p, acc, player);
}

// Random parameters. The wide form uses the full int16 range for the
// transformer (so accumulators wrap) and large hidden biases (so layer sums
// leave the int16 range and saturate before the shift).
inline NetworkParams random_params(uint32_t seed, bool wide) {
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    NetworkParams p;
    const int ftRange = wide ? 32767 : 40;
    for (auto& b : p.ft_biases)
        b = int16_t(uniform(wide ? -32768 : -40, wide ? 32767 : 90));
    for (auto& w : p.ft_weights)
        w = int16_t(uniform(-ftRange - (wide ? 1 : 0), ftRange));
    const int hidden1Range = wide ? 128 : 12, hidden2Range = wide ? 128 : 40;
    const int hidden1Bias = wide ? 100000 : 8000, hidden2Bias = wide ? 50000 : 4000;
    for (auto& b : p.hidden1_biases)
        b = uniform(-hidden1Bias, hidden1Bias);
    for (auto& b : p.hidden2_biases)
        b = uniform(-hidden2Bias, hidden2Bias);
    for (auto& w : p.hidden1_weights)
        w = int8_t(uniform(-hidden1Range, std::min(hidden1Range, 127)));
    for (auto& w : p.hidden2_weights)
        w = int8_t(uniform(-hidden2Range, std::min(hidden2Range, 127)));
    for (auto& w : p.output_weights)
        w = int8_t(uniform(-128, 127));
    p.output_bias = uniform(-100000, 100000);
    return p;
}

// A piece list as the evaluator takes it: the two kings first, then up to 30
// other pieces on distinct squares, ended by blank.
struct PieceList {
    int pieces[33];
    int squares[33];
};

inline PieceList random_piece_list(std::mt19937& rng) {
    PieceList list{};
    std::array<int, 64> order;
    for (int s = 0; s < 64; ++s)
        order[s] = s;
    std::shuffle(order.begin(), order.end(), rng);
    list.pieces[0] = wking;
    list.squares[0] = order[0];
    list.pieces[1] = bking;
    list.squares[1] = order[1];
    const int count = std::uniform_int_distribution<int>(0, 30)(rng);
    std::uniform_int_distribution<int> code(0, 9);
    for (int i = 0; i < count; ++i) {
        const int c = code(rng);
        list.pieces[2 + i] = c < 5 ? wqueen + c : bqueen + (c - 5);
        list.squares[2 + i] = order[2 + i];
    }
    list.pieces[2 + count] = blank;
    list.squares[2 + count] = 0;
    return list;
}

// A per-process scratch directory for network files, removed at exit.
class ScratchDir {
public:
    ScratchDir()
        : path_(std::filesystem::temp_directory_path() / ("velmora-nnue-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { remove(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // For processes that end without running destructors (death-test children).
    void remove() const {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::filesystem::path path_;
};

}  // namespace Velmora::TestNet
