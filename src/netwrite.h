// Network files for the tools and the tests: a network's parameters in file
// order, the writer of files the evaluator loads, and the material network.
// The engine itself only loads networks (nnue.h).
#pragma once

#include <cstdint>
#include <vector>

#include "nnue.h"

namespace Velmora {

// Parameters of a network in file order: hidden weights are row-major (row r
// holds neuron r's weights for every input), exactly as the file stores them.
struct NetworkParams {
    std::vector<int16_t> ft_biases = std::vector<int16_t>(kHalfDimensions);
    std::vector<int16_t> ft_weights = std::vector<int16_t>(size_t(kHalfDimensions) * FtInDims);
    std::vector<int32_t> hidden1_biases = std::vector<int32_t>(HiddenDims);
    std::vector<int8_t> hidden1_weights = std::vector<int8_t>(HiddenDims * FtOutDims);
    std::vector<int32_t> hidden2_biases = std::vector<int32_t>(HiddenDims);
    std::vector<int8_t> hidden2_weights = std::vector<int8_t>(HiddenDims * HiddenDims);
    int32_t output_bias = 0;
    std::vector<int8_t> output_weights = std::vector<int8_t>(HiddenDims);
};

// Writes a complete network file that nnue_init accepts, under a temporary
// name (`fileName` + ".tmp") renamed to `fileName` once whole. Fails (false,
// no file left at the temporary name, an earlier `fileName` untouched) when a
// vector has the wrong length or the file cannot be written.
bool nnue_write(const char* fileName, const NetworkParams& params);

// A network whose score is the material balance from the side to move's view.
// The engine's evaluation of it is about 126 per pawn, 781 per knight, 825 per
// bishop, 1276 per rook and 2538 per queen (plus its fixed offset).
NetworkParams nnue_material_params();

}  // namespace Velmora
