// The training driver: batches over both cores, validation, learning-rate
// decay, checkpoints, the loss plot, and the exactness check of an export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace Velmora::Train {

struct TrainOptions {
    int epochs = 10;
    size_t batchSize = 16384;
    int threads = 2;
    LossConfig loss;
    float lrDecay = 0.3f;         // factor applied when validation loss stalls
    uint64_t seed = 1;
    std::string outPrefix = "velmora-net";  // <prefix>.ckpt, .nnue, .loss.csv, .loss.png
    ExportOptions exportOptions;
};

// Everything needed to continue a run: model, optimiser state and progress.
struct TrainState {
    Params params;
    Adam adam;
    int epoch = 0;                  // completed epochs
    uint64_t positionsSeen = 0;
    float bestValidation = 1e30f;
};

// Writes atomically (temporary file, then rename), so a kill never leaves a
// damaged checkpoint behind.
bool saveCheckpoint(const std::string& path, const TrainState& state);
bool loadCheckpoint(const std::string& path, TrainState& state);

// Mean loss over `samples` (no gradient), using `threads` threads.
double meanLoss(const Params& p, const std::vector<Sample>& samples, const LossConfig& cfg, int threads);

// One optimiser step on samples[order[begin..end)]; returns the batch's mean loss.
double trainBatch(TrainState& state, std::vector<Gradient>& grads, const std::vector<Sample>& samples,
                  const std::vector<uint32_t>& order, size_t begin, size_t end, const LossConfig& cfg);

// Runs epochs until options.epochs are complete, printing progress lines and
// a validation line per epoch; checkpoints, exports and plots after each.
// Stops with false (after a line naming the file) when the checkpoint, the
// network or the loss table cannot be written.
bool trainRun(TrainState& state, const std::vector<Sample>& train, const std::vector<Sample>& validation,
              const TrainOptions& options);

struct CheckResult {
    size_t checked = 0, mismatches = 0;  // engine evaluation != integer reference
    double meanAbsDiff = 0.0;            // mean |integer reference - float model|, network units
    double meanDiff = 0.0;
    double floatLoss = 0.0, integerLoss = 0.0;  // mean loss of the float model and of the integer network
    ExportReport report;
    bool passed() const { return checked > 0 && mismatches == 0 && report.accumulatorSafe; }
};

// Writes the export of `params` to `path`, loads it into the engine's
// evaluator and compares nnue_evaluate with the integer reference on the
// given positions; also measures the reference against the float model (with
// its rounding when cfg.quantised) and the loss of each, which shows what the
// rounding of the export costs.
// Prints the figures (and the first mismatches).
CheckResult checkExport(const Params& params, const ExportOptions& opt, const std::vector<Sample>& samples,
                        const LossConfig& cfg, const std::string& path);

}  // namespace Velmora::Train
