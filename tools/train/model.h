// The float model behind the engine's integer network, its gradient, the Adam
// optimiser with row-sparse feature-transformer updates, and the export to
// (and the exact integer reference of) the engine's network format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halfkp.h"
#include "netwrite.h"
#include "nnue.h"

namespace Velmora::Train {

constexpr int L1_IN = 2 * HALF_DIMS;  // both accumulator halves, side to move first
constexpr int L1_OUT = 32;
constexpr int L2_OUT = 32;

// Float units -> network score units (the integer output divided by 16).
constexpr float SCORE_SCALE = 600.0f;
// The engine's evaluation is network score * 5 / 4 + 28 (fifty-move damping aside).
constexpr float EVAL_SCALE = SCORE_SCALE * 5.0f / 4.0f;
constexpr float EVAL_OFFSET = 28.0f;

// Offsets of the tensors inside one flat parameter (or gradient) vector. The
// feature transformer comes first so that everything after FT_BIAS is the
// small dense part the optimiser updates in full every step.
enum ParamOffset : size_t {
    FT_WEIGHT = 0,                                      // FT_ROWS rows of HALF_DIMS
    FT_BIAS = size_t(FT_ROWS) * HALF_DIMS,              // HALF_DIMS
    L1_WEIGHT = FT_BIAS + HALF_DIMS,                    // L1_OUT rows of L1_IN (row r = neuron r)
    L1_BIAS = L1_WEIGHT + L1_OUT * L1_IN,
    L2_WEIGHT = L1_BIAS + L1_OUT,                       // L2_OUT rows of L1_OUT
    L2_BIAS = L2_WEIGHT + L2_OUT * L1_OUT,
    OUT_WEIGHT = L2_BIAS + L2_OUT,
    OUT_BIAS = OUT_WEIGHT + L2_OUT,
    PARAM_COUNT = OUT_BIAS + 1,
};

// Integer units per float unit of each exported tensor: the transformer's
// weights and biases, the hidden layers' weights and biases, and the output's.
constexpr double FT_SCALE = 127.0;
constexpr double HIDDEN_WEIGHT_SCALE = 64.0;
constexpr double HIDDEN_BIAS_SCALE = FT_SCALE * HIDDEN_WEIGHT_SCALE;
constexpr double OUTPUT_WEIGHT_SCALE = 16.0 * SCORE_SCALE / FT_SCALE;
constexpr double OUTPUT_BIAS_SCALE = 16.0 * SCORE_SCALE;

// Bounds that keep every exported int8 weight representable.
constexpr float HIDDEN_WEIGHT_LIMIT = float(127.0 / HIDDEN_WEIGHT_SCALE);
constexpr float OUTPUT_WEIGHT_LIMIT = float(127.0 / OUTPUT_WEIGHT_SCALE);

using Params = std::vector<float>;  // PARAM_COUNT floats laid out by ParamOffset

// Target and loss shape shared by training, validation and the K fit.
struct LossConfig {
    float k = 220.0f;       // engine units per logistic unit
    float lambda = 0.5f;    // weight of the search score against the game result
    // Trains through the export's rounding: the forward pass rounds each
    // activation to its integer step (the step of the rounding shift), and the
    // trainer rounds the dense weights before each batch (quantiseDense). The
    // gradient passes the rounding unchanged and updates the float weights.
    bool quantised = false;
};

// Per-thread gradient accumulator: a dense copy of the parameter layout plus
// the list of feature-transformer rows that hold non-zero gradient.
struct Gradient {
    Params g = Params(PARAM_COUNT, 0.0f);
    std::vector<uint8_t> touched = std::vector<uint8_t>(FT_ROWS, 0);
    std::vector<uint32_t> rows;
};

// Small uniform weights, transformer bias in the middle of the clamp so that no
// neuron starts dead. Deterministic for a given seed.
Params initRandom(uint64_t seed);

// The float model that an integer network stands for (the exact inverse of
// the export scales); virtual rows start at zero.
Params fromNetwork(const NetworkParams& net);

// `p` with every first-layer neuron that has no weight and no bias (as the
// material network's unused ones) started alive like a random network's, and
// every zero hidden-layer weight given a small random value, so that training
// can use the whole network; the neurons in use keep their values.
Params withLiveNeurons(Params p, uint64_t seed);

// Rounds every parameter after the transformer's weights (the small dense part)
// to the value its export stands for, and returns the values it replaced so
// that restoreDense can put them back.
std::vector<float> quantiseDense(Params& p);
void restoreDense(Params& p, const std::vector<float>& saved);

// Float model output y (network score = SCORE_SCALE * y) for one position;
// `quantised` rounds the activations as LossConfig::quantised does.
float forward(const Params& p, const ActiveFeatures& f, int stm, bool quantised);

float sigmoid(float x);
float targetOf(const Sample& s, const LossConfig& cfg);
// Predicted score fraction of model output y, through the engine's evaluation scale.
float predictionOf(float y, const LossConfig& cfg);
// Loss of model output y on one position.
float scoreLoss(float y, const Sample& s, const LossConfig& cfg);

// Loss of one position; when grad is non-null adds d(loss)/d(param) * weight.
float lossAndGradient(const Params& p, const Sample& s, const LossConfig& cfg, Gradient* grad,
                      float weight);

// Adam with lazily updated moments for feature-transformer rows: only rows
// that received gradient this step are touched. Clamps the hidden and output
// weights to their int8 range after the step.
struct Adam {
    float lr = 1e-3f, beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
    // Decoupled weight decay of the per-king-square transformer rows: each
    // step that touches such a row scales it by 1 - lr * realRowDecay. It pulls
    // rows with little data towards zero, leaving their slot's shared virtual
    // row to speak for them; 0 turns it off.
    float realRowDecay = 0.0f;
    uint64_t step = 0;
    Params m = Params(PARAM_COUNT, 0.0f), v = Params(PARAM_COUNT, 0.0f);

    // Applies the sum of the given gradients (each then zeroed) using `threads`
    // worker threads for the transformer rows.
    void apply(Params& p, std::vector<Gradient>& grads, int threads);
};

// Export settings. Adding half a unit (32) to both hidden-layer biases turns
// the floor of the ">> 6" into rounding to nearest without changing the format.
struct ExportOptions {
    bool roundHiddenShift = true;
};

struct ExportReport {
    size_t saturated = 0;        // values that hit the limit of their integer type
    int32_t worstAccumulator = 0;// largest |bias| + 30 largest |weights| over neurons and king squares
    bool accumulatorSafe = true; // worstAccumulator < 32767: the 16-bit accumulator cannot wrap
};

// Quantises the float model into the engine's network parameters, folding each
// virtual row into the 64 real copies of its slot.
NetworkParams exportNetwork(const Params& p, const ExportOptions& opt, ExportReport& report);

// The engine's integer arithmetic on `net`, written independently from the
// evaluator: network score for the side to move of `a`.
int referenceEvaluate(const NetworkParams& net, const EvalArrays& a, int stm);

}  // namespace Velmora::Train
