// The network trainer: training runs, the K fit, a speed benchmark, export
// and the exactness check of an export against the engine's evaluator.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bitboard.h"
#include "dataset.h"
#include "hash.h"
#include "trainer.h"
#include "utils.h"

using namespace Velmora;
using namespace Velmora::Train;

namespace {

const char* USAGE =
    "usage:\n"
    "  train train --data FILE... --out PREFIX [--epochs N] [--batch N] [--lr X] [--lambda X] [--k X]\n"
    "              [--threads N] [--resume CKPT] [--init random|material|material-live] [--val-fraction X]\n"
    "              [--min-ply N] [--max-score N] [--mirror] [--floor-shift] [--seed N]\n"
    "              [--row-decay X]   weight decay of the per-king-square rows (default 0)\n"
    "              [--quantised]     train through the export's rounding of activations and dense weights\n"
    "  train fit-k --data FILE...                 print the K that fits scores to results\n"
    "  train bench [--openings EPD] [--positions N] [--batch N] [--threads N]\n"
    "              training speed on positions from an opening file (random plies added) or random placements\n"
    "  train export --checkpoint CKPT --out NET   write the network file of a checkpoint\n"
    "  train material --out NET                   write the engine's material network (generation 0)\n"
    "  train check --checkpoint CKPT (--data FILE... | --synthetic N) [--positions N] [--out NET]\n"
    "              [--lambda X] [--k X] [--quantised]\n"
    "              engine evaluation against the integer reference, bit for bit\n";

// One set of options serves every mode, and parseArgs does not check that an option has a meaning
// in the chosen one. A k or synthetic of 0 stands for "not given": the parser accepts only
// positive values for both.
struct Args {
    std::vector<std::string> data;
    std::string out = "velmora-net", resume, checkpoint, init = "random", openings;
    int epochs = 10, threads = 2, minPly = 2, maxScore = 3000;
    size_t batch = 16384, positions = 200000, synthetic = 0;
    float lr = 1e-3f, lambda = 0.5f, k = 0.0f, rowDecay = 0.0f;
    double valFraction = 0.02;
    bool mirror = false, floorShift = false, quantised = false;
    uint64_t seed = 1;
};

// Reads the options after the mode name in argv[1] and stops at the first one it rejects. A
// repeated option overwrites the earlier value, except that --data adds to its list.
bool parseArgs(int argc, char** argv, Args& a) {
    for (int i = 2; i < argc; ++i) {
        std::string_view opt = argv[i];
        // Moves i on to the option's value, or returns null and leaves i alone when the arguments
        // have run out. The branch below that calls it catches whatever was not matched above it,
        // so an option without a value has to be tested before that branch or it would swallow the
        // next argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        bool ok = true;
        if (opt == "--data") {
            // Takes arguments up to the next one that starts with a dash: --data a b --out x
            // yields two files and leaves --out for the next round.
            while (i + 1 < argc && argv[i + 1][0] != '-')
                a.data.push_back(argv[++i]);
            ok = !a.data.empty();
        } else if (opt == "--mirror")
            a.mirror = true;
        else if (opt == "--floor-shift")
            a.floorShift = true;
        else if (opt == "--quantised")
            a.quantised = true;
        else if (!(v = value()))
            ok = false;
        else if (opt == "--out") a.out = v;
        else if (opt == "--openings") a.openings = v;
        else if (opt == "--resume") a.resume = v;
        else if (opt == "--checkpoint") a.checkpoint = v;
        else if (opt == "--init") ok = (a.init = v) == "random" || a.init == "material" || a.init == "material-live";
        else if (opt == "--epochs") ok = parseNumber(v, a.epochs) && a.epochs >= 0;
        else if (opt == "--threads") ok = parseNumber(v, a.threads) && a.threads >= 1 && a.threads <= 64;
        else if (opt == "--min-ply") ok = parseNumber(v, a.minPly);
        else if (opt == "--max-score") ok = parseNumber(v, a.maxScore);
        else if (opt == "--batch") ok = parseNumber(v, a.batch) && a.batch > 0;
        else if (opt == "--positions") ok = parseNumber(v, a.positions) && a.positions > 0;
        else if (opt == "--synthetic") ok = parseNumber(v, a.synthetic) && a.synthetic > 0;
        else if (opt == "--lr") ok = parseNumber(v, a.lr) && a.lr > 0;
        else if (opt == "--lambda") ok = parseNumber(v, a.lambda) && a.lambda >= 0 && a.lambda <= 1;
        else if (opt == "--row-decay") ok = parseNumber(v, a.rowDecay) && a.rowDecay >= 0;
        else if (opt == "--k") ok = parseNumber(v, a.k) && a.k > 0;
        else if (opt == "--val-fraction") ok = parseNumber(v, a.valFraction) && a.valFraction >= 0 && a.valFraction < 1;
        else if (opt == "--seed") ok = parseNumber(v, a.seed);
        else ok = false;
        // Once value() has moved i, the rejected value is what gets printed: --epochs x reports x,
        // while a trailing --epochs reports --epochs.
        if (!ok) {
            std::printf("bad option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

// Success means at least one training position. The validation set may still be empty, which is
// why runTrain and runCheck fall back to the training positions.
bool loadData(const Args& a, Dataset& data) {
    DatasetOptions opt;
    opt.minPly = a.minPly;
    opt.maxScore = a.maxScore;
    opt.validationFraction = a.valFraction;
    opt.mirror = a.mirror;
    if (!loadDataset(a.data, opt, data))
        return false;
    std::printf("games %llu (%llu not replayable), plies %llu, duplicates %llu, training positions %zu, "
                "validation positions %zu\n",
                (unsigned long long)data.games, (unsigned long long)data.badGames,
                (unsigned long long)data.plies, (unsigned long long)data.duplicates, data.train.size(),
                data.validation.size());
    std::fflush(stdout);
    return !data.train.empty();
}

// Returns 0 only when training finished and the export passed its check, 1 when a step failed and
// 2 for contradictory options.
int runTrain(const Args& a) {
    // Quantised training rounds an activation of 0.5, or 63.5 steps of 1/127, up to 64, where a
    // flooring shift gives 63. The test comes before the data is loaded, so the conflict costs no
    // time.
    if (a.quantised && a.floorShift) {
        std::printf("--quantised rounds as the rounding shift does; it cannot train for --floor-shift\n");
        return 2;
    }
    Dataset data;
    if (a.data.empty() || !loadData(a, data))
        return 1;
    TrainState state;
    // A resumed run keeps the parameters and learning rate of its checkpoint; --init and --lr have
    // an effect only on a fresh run.
    if (!a.resume.empty()) {
        if (!loadCheckpoint(a.resume, state)) {
            std::printf("cannot read checkpoint %s\n", a.resume.c_str());
            return 1;
        }
        std::printf("resuming after epoch %d (%llu positions seen, lr %g)\n", state.epoch,
                    (unsigned long long)state.positionsSeen, double(state.adam.lr));
    } else {
        if (a.init == "random")
            state.params = initRandom(a.seed);
        else if (a.init == "material")
            state.params = fromNetwork(nnue_material_params());
        else
            state.params = withLiveNeurons(fromNetwork(nnue_material_params()), a.seed);
        state.adam.lr = a.lr;
    }
    // Set for fresh and resumed runs alike, so the decay has to be passed again when resuming;
    // without the option it is 0.
    state.adam.realRowDecay = a.rowDecay;
    TrainOptions opt;
    opt.epochs = a.epochs;
    opt.batchSize = a.batch;
    opt.threads = a.threads;
    opt.seed = a.seed;
    opt.outPrefix = a.out;
    opt.loss.lambda = a.lambda;
    opt.loss.quantised = a.quantised;
    // The fit uses the training positions only, which keeps the validation positions out of the
    // loss definition. Without --k a resumed run fits K again from the files it is given.
    opt.loss.k = a.k > 0 ? a.k : fitK(data.train);
    opt.exportOptions.roundHiddenShift = !a.floorShift;
    std::printf("K %.1f lambda %.2f batch %zu threads %d\n", double(opt.loss.k), double(opt.loss.lambda),
                opt.batchSize, opt.threads);
    if (!trainRun(state, data.train, data.validation, opt))
        return 1;
    // With an empty validation set the check runs on training positions. That is enough for
    // comparing integer arithmetic, but the loss then comes from positions the network was trained
    // on.
    const std::vector<Sample>& held = data.validation.empty() ? data.train : data.validation;
    std::vector<Sample> check(held.begin(), held.begin() + std::min(held.size(), a.positions));
    return checkExport(state.params, opt.exportOptions, check, opt.loss, a.out + ".nnue").passed() ? 0 : 1;
}

int runFitK(const Args& a) {
    Dataset data;
    if (a.data.empty() || !loadData(a, data))
        return 1;
    // Nothing is trained here, so the split serves no purpose and the held-out positions join the
    // fit.
    data.train.insert(data.train.end(), data.validation.begin(), data.validation.end());
    std::printf("K %.1f\n", double(fitK(data.train)));
    return 0;
}

// Times trainBatch alone on a freshly initialised network; loading or generating the samples stays
// outside the measured span.
int runBench(const Args& a) {
    std::vector<Sample> samples = a.openings.empty() ? syntheticSamples(a.positions, a.seed)
                                                     : samplesFromOpenings(a.openings, a.positions, 40, a.seed);
    if (samples.empty()) {
        std::printf("no positions from %s\n", a.openings.c_str());
        return 1;
    }
    TrainState state;
    state.params = initRandom(a.seed);
    // One gradient buffer per thread, each as large as the whole parameter vector, so memory use
    // grows with --threads.
    std::vector<Gradient> grads(a.threads);
    std::vector<uint32_t> order(samples.size());
    // The identity order: the batches run through the samples as generated, without a shuffle. The
    // indices are 32-bit, which limits the number of samples.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    // Default loss settings; --k, --lambda and --quantised do not change what the benchmark runs.
    LossConfig cfg;
    // One warm-up batch touches every buffer once before timing.
    trainBatch(state, grads, samples, order, 0, std::min(a.batch, samples.size()), cfg);
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    // The last batch may be short: 200000 positions in batches of 16384 make 12 full ones and a
    // last one of 3392. The warm-up batch is not counted in done.
    for (size_t begin = 0; begin < samples.size(); begin += a.batch) {
        size_t end = std::min(samples.size(), begin + a.batch);
        trainBatch(state, grads, samples, order, begin, end, cfg);
        done += end - begin;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("trained %zu positions in %.2f s with %d threads, batch %zu: %.0f positions/s\n", done, secs,
                a.threads, a.batch, done / secs);
    return 0;
}

int runExport(const Args& a) {
    TrainState state;
    if (a.checkpoint.empty() || !loadCheckpoint(a.checkpoint, state)) {
        std::printf("cannot read checkpoint %s\n", a.checkpoint.c_str());
        return 1;
    }
    ExportOptions opt;
    opt.roundHiddenShift = !a.floorShift;
    ExportReport report;
    NetworkParams net = exportNetwork(state.params, opt, report);
    bool written = nnue_write(a.out.c_str(), net);
    std::printf("export %s: %s, saturated values %zu, accumulator bound %d%s\n", a.out.c_str(),
                written ? "written" : "WRITE FAILED", report.saturated, report.worstAccumulator,
                report.accumulatorSafe ? "" : " (CAN WRAP)");
    // A network whose accumulator bound is too large is still written, but the exit status is 1 so
    // that a script can tell. Saturated values are only reported.
    return written && report.accumulatorSafe ? 0 : 1;
}

int runMaterial(const Args& a) {
    bool written = nnue_write(a.out.c_str(), nnue_material_params());
    std::printf("material network %s: %s\n", a.out.c_str(), written ? "written" : "WRITE FAILED");
    return written ? 0 : 1;
}

// Compares on synthetic positions when --synthetic is given, even if --data is present too;
// otherwise on the held-out positions of the files.
int runCheck(const Args& a) {
    TrainState state;
    if (a.checkpoint.empty() || !loadCheckpoint(a.checkpoint, state)) {
        std::printf("cannot read checkpoint %s\n", a.checkpoint.c_str());
        return 1;
    }
    std::vector<Sample> samples;
    LossConfig loss;
    loss.lambda = a.lambda;
    loss.quantised = a.quantised;
    // This branch leaves loss.k at its default, as there are no game files to fit it to.
    if (a.synthetic) {
        samples = syntheticSamples(a.synthetic, a.seed);
    } else {
        Dataset data;
        if (a.data.empty() || !loadData(a, data))
            return 1;
        samples = data.validation.empty() ? data.train : data.validation;
        // The loss uses the K of the training run when it is given, else the
        // one that fits these files.
        loss.k = a.k > 0 ? a.k : fitK(data.train);
    }
    // The minimum makes this a cut, never a growth. --positions limits synthetic samples too:
    // --synthetic 500000 alone is cut to the default 200000.
    samples.resize(std::min(samples.size(), a.positions));
    ExportOptions opt;
    opt.roundHiddenShift = !a.floorShift;
    return checkExport(state.params, opt, samples, loss, a.out + ".nnue").passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    // The count is tested first because the mode is read from argv[1] below. Options are parsed
    // before the mode is known, so a bad option is reported even for an unknown mode.
    if (argc < 2 || !parseArgs(argc, argv, args)) {
        std::fputs(USAGE, stdout);
        return 2;
    }
    // Both tables are set up once, ahead of the dispatch, so each mode can rely on them.
    initBitboards();
    initZobrist();
    std::string_view mode = argv[1];
    if (mode == "train") return runTrain(args);
    if (mode == "fit-k") return runFitK(args);
    if (mode == "bench") return runBench(args);
    if (mode == "export") return runExport(args);
    if (mode == "check") return runCheck(args);
    if (mode == "material") return runMaterial(args);
    std::fputs(USAGE, stdout);
    return 2;
}
