// The fit of the win/draw/loss model: from positions with the search score
// and the game's result, the model's parameters for every material count,
// then cubic polynomials through them (the form the engine evaluates, see
// WdlModel in uci.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "uci.h"

namespace Velmora::WdlFit {

// One position: the score (side to move's view, engine units), the
// material count (wdlMaterial) and the result for the side to move.
struct Sample {
    int16_t score;
    uint8_t material;
    int8_t result;  // 1 win, 0 draw, -1 loss
};

// Positions of the games in `path` from ply `minPly` of each stored game on,
// with |score| at most `maxScore`; false when the file cannot be read.
bool readSamples(const std::string& path, int minPly, int maxScore, std::vector<Sample>& out);

// The maximum-likelihood a and b of one group of samples (WdlModel's form
// with constant a and b), found by the simplex method from a = 200, b = 100.
std::array<double, 2> fitGroup(const std::vector<Sample>& samples);

struct Fit {
    WdlModel model;
    // Per material count from WDL_MIN_MATERIAL to WDL_MAX_MATERIAL: samples,
    // and the group's own a and b (0 with fewer than minSamples).
    std::vector<int> counts;
    std::vector<std::array<double, 2>> groups;
};

// Fits every material count with at least `minSamples` samples, then the
// cubics through their a and b, weighted by the sample counts. Material
// counts outside the model's range join its ends.
Fit fitModel(const std::vector<Sample>& samples, int minSamples);

// The mean negative log-likelihood of the samples under `model`.
double logLoss(const WdlModel& model, const std::vector<Sample>& samples);

// Rows "material range, score range: samples, observed W D L, model W D L"
// (per mille) for the documentation's calibration table.
std::string calibrationTable(const WdlModel& model, const std::vector<Sample>& samples);

}  // namespace Velmora::WdlFit
