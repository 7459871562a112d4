/*
 * Trains a model in epochs of shuffled batches and, after each epoch, measures the validation
 * loss, adjusts the learning rate and writes a checkpoint, an exported network, a loss row and a
 * plot. TrainState carries what lasts from batch to batch: trainBatch changes it in place, and the
 * checkpoint functions store and restore it. The loss loops split the samples between threads that
 * each write to their own slot, and the slots are combined after the join. A quantised run takes
 * its losses at rounded dense weights while the optimiser moves the unrounded ones. A separate
 * check loads an export into the engine and compares its evaluations with an integer reference and
 * the float model.
 */
#include "trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

namespace Velmora::Train {

namespace {

constexpr uint32_t CHECKPOINT_MAGIC = 0x4B435456;  // "VTCK"
constexpr uint32_t CHECKPOINT_VERSION = 1;

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs work(t, begin, end) over [0, n) split evenly between `threads` threads.
template <typename Work>
void parallelFor(int threads, size_t n, Work&& work) {
    // The calling thread takes slice 0 itself, so only threads - 1 are started; t is captured by
    // value because the loop changes it. With n = 10 and 3 threads the slices are [0,3), [3,6) and
    // [6,10): neighbours share a bound, so no index is missed or done twice.
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&, t] { work(t, n * t / threads, n * (t + 1) / threads); });
    work(0, 0, n / threads);
    for (auto& th : pool)
        th.join();
}

template <typename T>
void writeValue(std::ofstream& out, const T& v) {
    // Raw bytes in the machine's own layout, so T must be trivially copyable and the reader must
    // use the same types in the same order.
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
bool readValue(std::ifstream& in, T& v) {
    return bool(in.read(reinterpret_cast<char*>(&v), sizeof v));
}

void plotLoss(const std::string& prefix) {
    std::string script = "set terminal png size 900,500\n"
                         "set output '" + prefix + ".loss.png'\n"
                         "set xlabel 'epoch'\nset ylabel 'loss'\nset grid\n"
                         "plot '" + prefix + ".loss.csv' using 1:2 with linespoints title 'train', "
                         "'' using 1:3 with linespoints title 'validation'\n";
    // Without gnuplot the shell exits at once, and writing the script into
    // its closed pipe would end the whole training run by SIGPIPE after its
    // export; with the signal ignored the write just fails.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // popen starts a shell, so a missing gnuplot still gives a valid pipe; the failure shows in
    // the exit status from pclose.
    std::FILE* gp = popen("gnuplot 2>/dev/null", "w");
    bool ok = gp && std::fputs(script.c_str(), gp) >= 0;
    if (gp)
        ok = pclose(gp) == 0 && ok;
    // The script may sit in the stdio buffer until pclose, so the old handler comes back only
    // after that.
    std::signal(SIGPIPE, previous);
    if (!ok)
        std::printf("loss plot not written (gnuplot unavailable); the figures are in %s.loss.csv\n",
                    prefix.c_str());
}

// A copy of p with its dense part rounded: the model a quantised run trains.
Params roundedCopy(Params p) {
    quantiseDense(p);
    return p;
}

}  // namespace

bool saveCheckpoint(const std::string& path, const TrainState& state) {
    const std::string tmp = path + ".tmp";
    {
        // The inner block closes the file before the rename. The field order is the format:
        // loadCheckpoint reads the same sequence, so both must change together, with a new
        // CHECKPOINT_VERSION.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        writeValue(out, CHECKPOINT_MAGIC);
        writeValue(out, CHECKPOINT_VERSION);
        writeValue(out, int32_t(state.epoch));
        writeValue(out, state.positionsSeen);
        writeValue(out, state.bestValidation);
        writeValue(out, state.adam.lr);
        writeValue(out, state.adam.step);
        writeValue(out, uint64_t(PARAM_COUNT));
        for (const Params* v : {&state.params, &state.adam.m, &state.adam.v})
            out.write(reinterpret_cast<const char*>(v->data()), std::streamsize(v->size() * sizeof(float)));
        // Stream errors stick, so this one test also covers a failed open and the writes above;
        // the old checkpoint is then still in place.
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

bool loadCheckpoint(const std::string& path, TrainState& state) {
    std::ifstream in(path, std::ios::binary);
    uint32_t magic = 0, version = 0;
    int32_t epoch = 0;
    uint64_t count = 0;
    // Filled on the side and moved into state only once everything has been read, so a missing,
    // foreign or short file leaves the caller's state as it was.
    TrainState s;
    if (!readValue(in, magic) || !readValue(in, version) || magic != CHECKPOINT_MAGIC ||
        version != CHECKPOINT_VERSION || !readValue(in, epoch) || !readValue(in, s.positionsSeen) ||
        !readValue(in, s.bestValidation) || !readValue(in, s.adam.lr) || !readValue(in, s.adam.step) ||
        !readValue(in, count) || count != PARAM_COUNT)
        return false;
    s.epoch = epoch;
    // Only params is sized here; the reads into m and v rely on a new TrainState already holding
    // PARAM_COUNT floats in each.
    s.params.resize(PARAM_COUNT);
    for (Params* v : {&s.params, &s.adam.m, &s.adam.v})
        if (!in.read(reinterpret_cast<char*>(v->data()), std::streamsize(PARAM_COUNT * sizeof(float))))
            return false;
    state = std::move(s);
    return true;
}

double meanLoss(const Params& params, const std::vector<Sample>& samples, const LossConfig& cfg, int threads) {
    // The rounding is done once per call, on a copy since params is const; without it p refers to
    // the caller's model and nothing is copied.
    const Params rounded = cfg.quantised ? roundedCopy(params) : Params();
    const Params& p = cfg.quantised ? rounded : params;
    std::vector<double> sums(threads, 0.0);
    parallelFor(threads, samples.size(), [&](int t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            sums[t] += lossAndGradient(p, samples[i], cfg, nullptr, 0.0f);
    });
    // An empty sample set gives 0 instead of a division by zero.
    return std::accumulate(sums.begin(), sums.end(), 0.0) / double(std::max<size_t>(samples.size(), 1));
}

double trainBatch(TrainState& state, std::vector<Gradient>& grads, const std::vector<Sample>& samples,
                  const std::vector<uint32_t>& order, size_t begin, size_t end, const LossConfig& cfg) {
    const int threads = int(grads.size());
    // The weight divides by the batch size, so begin < end is required. It is meant for the
    // gradients; the loss sums are divided separately at the return.
    const float weight = 1.0f / float(end - begin);
    std::vector<double> sums(threads, 0.0);
    const std::vector<float> floatDense = cfg.quantised ? quantiseDense(state.params) : std::vector<float>();
    parallelFor(threads, end - begin, [&](int t, size_t b, size_t e) {
        for (size_t i = begin + b; i < begin + e; ++i)
            sums[t] += lossAndGradient(state.params, samples[order[i]], cfg, &grads[t], weight);
    });
    // The gradients were taken at the rounded weights, but the step goes to the float ones: steps
    // smaller than the rounding would otherwise be lost instead of adding up over batches.
    if (cfg.quantised)
        restoreDense(state.params, floatDense);
    state.adam.apply(state.params, grads, threads);
    state.positionsSeen += end - begin;
    return std::accumulate(sums.begin(), sums.end(), 0.0) / double(end - begin);
}

bool trainRun(TrainState& state, const std::vector<Sample>& train, const std::vector<Sample>& validation,
              const TrainOptions& options) {
    std::vector<Gradient> grads(std::max(options.threads, 1));
    std::vector<uint32_t> order(train.size());
    std::iota(order.begin(), order.end(), 0u);
    // Rounded up, so a short last batch is trained too: 40000 samples at 16384 give 3 batches, the
    // last with 7232. batchSize must not be 0.
    const size_t batches = (train.size() + options.batchSize - 1) / options.batchSize;

    // The counter lives in the state, so options.epochs is the total: a state loaded with 4 epochs
    // done and a limit of 10 runs 6 more.
    for (; state.epoch < options.epochs;) {
        std::mt19937_64 rng(options.seed + uint64_t(state.epoch));
        std::shuffle(order.begin(), order.end(), rng);
        const double start = seconds();
        double lastPrint = start, lossSum = 0.0;
        size_t done = 0;
        for (size_t b = 0; b < batches; ++b) {
            size_t begin = b * options.batchSize, end = std::min(train.size(), begin + options.batchSize);
            // Turns the batch mean back into a sum, so that a short last batch counts by its size
            // in the epoch's mean.
            lossSum += trainBatch(state, grads, train, order, begin, end, options.loss) * double(end - begin);
            done += end - begin;
            double now = seconds();
            if (now - lastPrint >= 10.0 || b + 1 == batches) {
                std::printf("epoch %d batch %zu/%zu positions %llu pos/s %.0f train-loss %.6f\n", state.epoch + 1,
                            b + 1, batches, (unsigned long long)state.positionsSeen, done / (now - start),
                            lossSum / double(done));
                std::fflush(stdout);
                lastPrint = now;
            }
        }
        const double trainLoss = lossSum / double(std::max<size_t>(done, 1));
        const double valLoss = meanLoss(state.params, validation, options.loss, options.threads);
        // Raised before the checkpoint is written, so a resumed run starts with the next epoch
        // instead of repeating this one.
        ++state.epoch;
        std::printf("epoch %d done train-loss %.6f validation-loss %.6f lr %g\n", state.epoch, trainLoss,
                    valLoss, double(state.adam.lr));
        // Learning-rate decay when the held-out loss stops improving.
        if (valLoss > state.bestValidation * (1.0 - 1e-3))
            state.adam.lr *= options.lrDecay;
        // Updated after the test above, which needs the earlier best. A gain under 0.1% still
        // counts as a stall: with a best of 0.1 the limit is 0.0999, so 0.09995 lowers the rate
        // and yet becomes the new best.
        state.bestValidation = std::min(state.bestValidation, float(valLoss));

        if (!saveCheckpoint(options.outPrefix + ".ckpt", state)) {
            std::printf("cannot write checkpoint %s.ckpt\n", options.outPrefix.c_str());
            return false;
        }
        ExportReport report;
        NetworkParams net = exportNetwork(state.params, options.exportOptions, report);
        const std::string netPath = options.outPrefix + ".nnue";
        const bool written = nnue_write(netPath.c_str(), net);
        std::printf("export %s: %s, saturated values %zu, accumulator bound %d%s\n", netPath.c_str(),
                    written ? "written" : "WRITE FAILED", report.saturated, report.worstAccumulator,
                    report.accumulatorSafe ? "" : " (CAN WRAP)");
        if (!written)
            return false;
        std::ofstream csv(options.outPrefix + ".loss.csv", std::ios::app);
        // Spaces separate the columns because gnuplot splits at whitespace by default; plotLoss
        // reads columns 1 to 3, so their order matters.
        csv << state.epoch << ' ' << trainLoss << ' ' << valLoss << ' ' << state.adam.lr << '\n';
        // Closing flushes the row, so a write error shows in the test below and gnuplot finds the
        // complete table.
        csv.close();
        if (!csv) {
            std::printf("cannot write %s.loss.csv\n", options.outPrefix.c_str());
            return false;
        }
        plotLoss(options.outPrefix);
        std::fflush(stdout);
    }
    return true;
}

CheckResult checkExport(const Params& params, const ExportOptions& opt, const std::vector<Sample>& samples,
                        const LossConfig& cfg, const std::string& path) {
    CheckResult r;
    NetworkParams net = exportNetwork(params, opt, r.report);
    // On a failed write nothing has been checked, and passed() is false for such a result.
    if (!nnue_write(path.c_str(), net)) {
        std::printf("cannot write %s\n", path.c_str());
        return r;
    }
    // nnue_evaluate below is given no network, so it depends on this load having taken place
    // first.
    nnue_init(path.c_str());
    // The float model as training saw it: with rounded dense weights when it
    // trained through the rounding.
    const Params model = cfg.quantised ? roundedCopy(params) : params;
    for (const Sample& s : samples) {
        EvalArrays a;
        if (!toEvalArrays(s, a))
            continue;
        ActiveFeatures f;
        activeFeatures(a, f);
        int reference = referenceEvaluate(net, a, s.stm);
        int engine = nnue_evaluate(s.stm, a.pieces, a.squares);
        if (engine != reference && r.mismatches++ < 5)
            std::printf("mismatch: engine %d reference %d\n", engine, reference);
        const float y = forward(model, f, s.stm, cfg.quantised);
        double diff = reference - SCORE_SCALE * y;
        // The signed mean shows a bias that the absolute one hides: differences of +3 and -3 give
        // mean |d| 3 but mean d 0.
        r.meanAbsDiff += std::abs(diff);
        r.meanDiff += diff;
        r.floatLoss += scoreLoss(y, s, cfg);
        r.integerLoss += scoreLoss(reference / SCORE_SCALE, s, cfg);
        ++r.checked;
    }
    const double n = double(std::max<size_t>(r.checked, 1));
    r.meanAbsDiff /= n;
    r.meanDiff /= n;
    r.floatLoss /= n;
    r.integerLoss /= n;
    std::printf("exactness: %zu positions, %zu mismatches; reference - float model: mean |d| %.3f, mean d %.3f "
                "(network units); saturated values %zu; accumulator bound %d%s\n",
                r.checked, r.mismatches, r.meanAbsDiff, r.meanDiff, r.report.saturated,
                r.report.worstAccumulator, r.report.accumulatorSafe ? "" : " (CAN WRAP)");
    std::printf("loss on these positions: float model %.6f, integer network %.6f\n", r.floatLoss, r.integerLoss);
    std::fflush(stdout);
    return r;
}

}  // namespace Velmora::Train
