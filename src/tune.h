// Search constants that the tuner (tools/tune) adjusts by games, with their
// defaults and ranges in one table. The normal build reads the defaults as
// compile-time constants; the tuning build (CMake -DVELMORA_TUNE=ON) reads
// them from an array that "setoption" changes, one UCI option per row.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Velmora {

#ifdef VELMORA_TUNE
constexpr bool TUNING_BUILD = true;
#else
constexpr bool TUNING_BUILD = false;
#endif

enum TuneParam : int {
    RFP_MARGIN,             // reverse futility: margin per ply of depth
    NMP_MARGIN_PER_DEPTH,   // null move runs when eval > beta - this x depth + NMP_MARGIN_BASE
    NMP_MARGIN_BASE,
    NMP_REDUCTION_BASE,     // null-move reduction: base + depth / divisor + (eval - beta) / divisor
    NMP_DEPTH_DIVISOR,
    NMP_EVAL_DIVISOR,
    FUTILITY_BASE,          // move-loop futility margin: base + per-depth x reduced depth
    FUTILITY_PER_DEPTH,
    FUTILITY_HISTORY_MARGIN,
    SEE_CAPTURE_MARGIN,     // losing captures must keep SEE above -this x depth^2
    SEE_QUIET_MARGIN,       // quiet moves must keep SEE above -this x depth
    SEE_HISTORY_DIVISOR,    // history / this widens both SEE margins
    LMR_MULTIPLIER,         // reduction table: multiplier x ln d x ln m + base, in 1/10000
    LMR_BASE,
    CAPTURE_LMR_HISTORY_DIVISOR,  // capture reduction less history / this
    QUIET_LMR_HISTORY_DIVISOR,    // quiet reduction less history / this
    PROBCUT_MARGIN,
    SINGULAR_MARGIN,        // singular beta: table value - (margin + PV-node extra) x depth / 64
    SINGULAR_TTPV_MARGIN,
    TUNE_PARAM_N
};

struct TuneEntry {
    std::string_view name;  // the UCI option of the tuning build
    int value;              // the default, the constant of the normal build
    int min;
    int max;
    int step;               // the tuner's perturbation at its first iteration
};

// One row per TuneParam, in its order.
constexpr TuneEntry TUNE_TABLE[TUNE_PARAM_N] = {
    {"RFPMargin", 37, 20, 150, 8},
    {"NMPMarginPerDepth", 40, 0, 60, 4},
    {"NMPMarginBase", 267, 100, 700, 40},
    {"NMPReductionBase", 5, 2, 8, 1},
    {"NMPDepthDivisor", 4, 2, 6, 1},
    {"NMPEvalDivisor", 228, 80, 400, 20},
    {"FutilityBase", 64, 0, 250, 12},
    {"FutilityPerDepth", 54, 20, 150, 6},
    {"FutilityHistoryMargin", 156, 0, 400, 20},
    {"SEECaptureMargin", 19, 5, 60, 3},
    {"SEEQuietMargin", 60, 20, 150, 6},
    {"SEEHistoryDivisor", 118, 30, 300, 12},
    {"LMRMultiplier", 4498, 2500, 6000, 200},
    {"LMRBase", -2807, -10000, 5000, 400},
    {"CaptureLMRHistoryDivisor", 5212, 1500, 15000, 500},
    {"QuietLMRHistoryDivisor", 3565, 2000, 16000, 500},
    {"ProbCutMargin", 178, 80, 400, 15},
    {"SingularMargin", 76, 10, 150, 8},
    {"SingularTTPVMargin", 44, 0, 200, 10},
};

// The values the tuning build searches with; the defaults until changed.
extern std::array<int, TUNE_PARAM_N> tuneValues;

inline int tuned(TuneParam p) {
    if constexpr (TUNING_BUILD)
        return tuneValues[p];
    else
        return TUNE_TABLE[p].value;
}

// Tuning build: sets the constant of that option name, clamped to its range;
// false when no row has the name.
bool setTuneValue(std::string_view name, int value);

// Tuning build: one "option name ... type spin" line per row, each ending in
// a newline; empty in the normal build.
std::string tuneOptionLines();

}  // namespace Velmora
