// Trainer: feature packing, the gradient against finite differences, loss
// reduction on synthetic data, the K fit, checkpoints, and the export checked
// bit for bit against the engine's evaluator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bitboard.h"
#include "dataset.h"
#include "gamedata.h"
#include "hash.h"
#include "trainer.h"

using namespace Velmora;
using namespace Velmora::Train;

namespace {

class TrainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }
    std::string tempPath(const std::string& name) const {
        return (std::filesystem::temp_directory_path() /
                (std::string("velmora_train_test_") + std::to_string(::getpid()) + "_" + name))
            .string();
    }
};

Sample sampleOf(std::initializer_list<std::pair<int, int>> pieces, int stm, int score, int result) {
    int board[64] = {};
    for (auto [sq, code] : pieces)
        board[sq] = code;
    Sample s;
    EXPECT_TRUE(packSample(board, stm, score, result, s));
    return s;
}

TEST_F(TrainTest, FeatureIndicesFollowTheEngineLayout) {
    // White king e1, black king e8, white pawn e2, black knight f6.
    Sample s = sampleOf({{4, wking}, {60, bking}, {12, wpawn}, {45, bknight}}, white, 0, 1);
    EvalArrays a;
    ASSERT_TRUE(toEvalArrays(s, a));
    ActiveFeatures f;
    activeFeatures(a, f);
    ASSERT_EQ(f.count, 2);
    // Pieces come out in square order: e2 pawn, then f6 knight.
    // White view: king block 4, own pawn at base 1, their knight at base 193.
    EXPECT_EQ(f.real[white][0], 641u * 4 + 1 + 12);
    EXPECT_EQ(f.real[white][1], 641u * 4 + 193 + 45);
    // Black view: board turned (sq ^ 63), king e8 -> 3, their pawn at base 65, own knight at base 129.
    EXPECT_EQ(f.real[black][0], 641u * 3 + 65 + (12 ^ 63));
    EXPECT_EQ(f.real[black][1], 641u * 3 + 129 + (45 ^ 63));
    // Virtual rows carry the same slot whatever the king square.
    for (int c : {white, black})
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(f.virt[c][i], uint32_t(REAL_ROWS) + f.real[c][i] % 641);
}

TEST_F(TrainTest, PackingRejectsPlacementsTheNetworkCannotTake) {
    int board[64] = {};
    board[4] = wking;
    Sample s;
    EXPECT_FALSE(packSample(board, white, 0, 1, s)) << "black king missing";
    board[60] = bking;
    board[61] = bking;
    EXPECT_FALSE(packSample(board, white, 0, 1, s)) << "two black kings";
    board[61] = blank;
    for (int sq = 8; sq < 39; ++sq)
        board[sq] = wpawn;  // 31 non-king pieces
    EXPECT_FALSE(packSample(board, white, 0, 1, s)) << "31 pieces besides the kings";
    board[38] = blank;
    EXPECT_TRUE(packSample(board, white, 0, 1, s));
    Sample broken = s;
    broken.codes[0] = 0xEE;  // code 14 is no piece
    EvalArrays a;
    EXPECT_FALSE(toEvalArrays(broken, a));
}

TEST_F(TrainTest, MirroringSwapsFilesAndTwiceRestoresTheSample) {
    Sample s = sampleOf({{4, wking}, {60, bking}, {8, wpawn}}, black, -40, 0);
    Sample m = mirrorFiles(s);
    EXPECT_EQ(m.occupied, (1ULL << 3) | (1ULL << 59) | (1ULL << 15));  // d1, d8, h2
    EXPECT_EQ(m.stm, black);
    EXPECT_EQ(m.score, -40);
    for (const Sample& r : syntheticSamples(200, 5)) {
        Sample back = mirrorFiles(mirrorFiles(r));
        EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
    }
}

TEST_F(TrainTest, DatasetKeepsQuietUniquePositionsOfGoodGames) {
    auto mv = [](Square from, Square to) { return Move::encode<NORMAL>(from, to, KNIGHT).raw(); };
    GameData::Game game{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", GameData::WHITE_WIN,
                        {{mv(E2, E4), 30},    // kept
                         {mv(D7, D5), -20},   // kept, black to move: result 0
                         {mv(E4, D5), 150},   // capture
                         {mv(D8, D5), -10},   // capture
                         {mv(G1, F3), 5000},  // score beyond the limit
                         {mv(D5, E4), -40},   // kept: gives check, but is played from a quiet position
                         {mv(F1, E2), 60}}};  // played in check
    GameData::Game broken{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", GameData::DRAW,
                          {{mv(E7, E5), 0}, {mv(E5, E3), 0}}};  // second move is not legal
    const std::string path = tempPath("dataset.games");
    std::filesystem::remove(path);
    {
        GameData::GameWriter writer;
        ASSERT_TRUE(writer.open(path));
        ASSERT_TRUE(writer.write(game));
        ASSERT_TRUE(writer.write(broken));
        ASSERT_TRUE(writer.write(game));  // every kept position again: duplicates
    }
    DatasetOptions opt;
    opt.minPly = 0;
    opt.validationFraction = 0.0;
    Dataset data;
    ASSERT_TRUE(loadDataset({path}, opt, data));
    std::filesystem::remove(path);
    EXPECT_EQ(data.games, 3u);
    EXPECT_EQ(data.badGames, 1u);
    EXPECT_EQ(data.duplicates, 3u);
    EXPECT_TRUE(data.validation.empty());
    ASSERT_EQ(data.train.size(), 3u);
    const int scores[] = {30, -20, -40}, stms[] = {white, black, black}, results[] = {2, 0, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data.train[i].score, scores[i]) << "sample " << i;
        EXPECT_EQ(data.train[i].stm, stms[i]) << "sample " << i;
        EXPECT_EQ(data.train[i].result, results[i]) << "sample " << i;
    }
    Dataset none;
    EXPECT_FALSE(loadDataset({path + ".missing"}, opt, none));
}

TEST_F(TrainTest, GradientMatchesFiniteDifferences) {
    Params p = initRandom(3);
    // Non-zero virtual rows and larger output weights make every path count.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    for (size_t i = size_t(REAL_ROWS) * HALF_DIMS; i < FT_BIAS; ++i)
        p[i] = d(rng);
    LossConfig cfg{150.0f, 0.5f};
    std::vector<Sample> samples = samplesFromOpenings(VELMORA_DATA "/openings/8moves_v3.epd", 3, 10, 4);
    ASSERT_EQ(samples.size(), 3u);

    Gradient grad;
    auto totalLoss = [&](const Params& q) {
        double sum = 0.0;
        for (const Sample& s : samples)
            sum += lossAndGradient(q, s, cfg, nullptr, 0.0f);
        return sum;
    };
    for (const Sample& s : samples)
        lossAndGradient(p, s, cfg, &grad, 1.0f);

    EvalArrays a;
    ActiveFeatures f;
    ASSERT_TRUE(toEvalArrays(samples[0], a));
    activeFeatures(a, f);
    const size_t checks[] = {
        size_t(f.real[white][0]) * HALF_DIMS + 7, size_t(f.virt[black][3]) * HALF_DIMS + 100,
        FT_BIAS + 17, L1_WEIGHT + 5 * L1_IN + 3, L1_WEIGHT + 20 * L1_IN + 300, L1_BIAS + 9,
        L2_WEIGHT + 4 * L1_OUT + 11, L2_BIAS + 30, OUT_WEIGHT + 6, OUT_BIAS,
    };
    int compared = 0;
    for (size_t i : checks) {
        const float h = 1e-3f, saved = p[i];
        p[i] = saved + h;
        double lossUp = totalLoss(p);
        p[i] = saved - h;
        double lossDown = totalLoss(p);
        p[i] = saved;
        double numeric = (lossUp - lossDown) / (2.0 * h);
        double analytic = grad.g[i];
        if (std::abs(numeric) < 1e-6 && std::abs(analytic) < 1e-6)
            continue;  // a neuron clamped for these positions: nothing to compare
        ++compared;
        EXPECT_NEAR(analytic, numeric, 0.02 * std::abs(numeric) + 1e-6) << "parameter " << i;
    }
    EXPECT_GE(compared, 7);
}

TEST_F(TrainTest, TrainingReducesLossAndRowsStayConsistentAcrossThreads) {
    std::vector<Sample> samples = syntheticSamples(1024, 11);
    TrainState state;
    state.params = initRandom(2);
    state.adam.lr = 2e-3f;
    LossConfig cfg{220.0f, 0.7f};
    const double before = meanLoss(state.params, samples, cfg, 2);
    std::vector<Gradient> grads(2);
    std::vector<uint32_t> order(samples.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    for (int step = 0; step < 100; ++step) {
        size_t begin = (step * 128) % samples.size();
        trainBatch(state, grads, samples, order, begin, begin + 128, cfg);
    }
    const double after = meanLoss(state.params, samples, cfg, 2);
    EXPECT_LT(after, 0.1 * before) << "before " << before << " after " << after;
    // Every gradient buffer is left zeroed and unmarked for the next batch.
    for (const Gradient& g : grads) {
        EXPECT_TRUE(g.rows.empty());
        EXPECT_EQ(std::count(g.touched.begin(), g.touched.end(), 1), 0);
        EXPECT_EQ(std::count_if(g.g.begin(), g.g.end(), [](float v) { return v != 0.0f; }), 0);
    }
    // Weights stay inside their int8 export range.
    for (size_t i = L1_WEIGHT; i < L1_BIAS; ++i)
        ASSERT_LE(std::abs(state.params[i]), HIDDEN_WEIGHT_LIMIT);
    for (size_t i = OUT_WEIGHT; i < OUT_BIAS; ++i)
        ASSERT_LE(std::abs(state.params[i]), OUTPUT_WEIGHT_LIMIT);
}

// The material network uses 32 of the 256 transformer neurons; the others
// have no weights, sit at 0 and so get no gradient. Started alive, every
// neuron learns, and the neurons in use keep their values.
TEST_F(TrainTest, LiveStartGivesEveryNeuronGradientAndKeepsTheMaterialOnes) {
    const Params material = fromNetwork(nnue_material_params());
    const Params live = withLiveNeurons(material, 5);
    std::vector<Sample> samples = samplesFromOpenings(VELMORA_DATA "/openings/8moves_v3.epd", 8, 10, 4);
    ASSERT_EQ(samples.size(), 8u);
    LossConfig cfg{400.0f, 0.5f};
    // The neurons without weights in the material network.
    std::vector<int> unused;
    for (int j = 0; j < HALF_DIMS; ++j) {
        bool any = material[FT_BIAS + j] != 0.0f;
        for (int row = 0; row < REAL_ROWS && !any; ++row)
            any = material[size_t(row) * HALF_DIMS + j] != 0.0f;
        if (!any)
            unused.push_back(j);
    }
    ASSERT_EQ(unused.size(), size_t(HALF_DIMS - 32));
    auto unusedWithGradient = [&](const Params& p) {
        Gradient grad;
        for (const Sample& s : samples)
            lossAndGradient(p, s, cfg, &grad, 1.0f);
        return std::count_if(unused.begin(), unused.end(), [&](int j) { return grad.g[FT_BIAS + j] != 0.0f; });
    };
    EXPECT_EQ(unusedWithGradient(material), 0);
    EXPECT_EQ(unusedWithGradient(live), HALF_DIMS - 32);

    int changed = 0;
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        if (material[i] != 0.0f) {
            ASSERT_EQ(live[i], material[i]) << "parameter " << i;
        }
        changed += live[i] != material[i];
    }
    EXPECT_GT(changed, 0);
}

// Row decay shrinks the touched per-king-square rows only: a zero gradient
// moves no parameter through Adam, so what changes is the decay alone.
TEST_F(TrainTest, RowDecayScalesTouchedRealRowsOnly) {
    Params p = initRandom(6);
    const Params before = p;
    Adam adam;
    adam.lr = 0.01f;
    adam.realRowDecay = 2.0f;
    std::vector<Gradient> grads(1);
    const uint32_t realRow = 1000, virtualRow = REAL_ROWS + 7;
    for (uint32_t row : {realRow, virtualRow}) {
        grads[0].touched[row] = 1;
        grads[0].rows.push_back(row);
    }
    adam.apply(p, grads, 1);
    const float keep = 1.0f - 0.01f * 2.0f;
    for (int j = 0; j < HALF_DIMS; ++j) {
        EXPECT_FLOAT_EQ(p[size_t(realRow) * HALF_DIMS + j], keep * before[size_t(realRow) * HALF_DIMS + j]);
        EXPECT_EQ(p[size_t(realRow + 1) * HALF_DIMS + j], before[size_t(realRow + 1) * HALF_DIMS + j]);
        EXPECT_EQ(p[size_t(virtualRow) * HALF_DIMS + j], before[size_t(virtualRow) * HALF_DIMS + j]);
    }
}

// A checkpoint that cannot be written ends the run with false instead of
// training on without one.
TEST_F(TrainTest, RunStopsWhenItsFilesCannotBeWritten) {
    const std::vector<Sample> samples = syntheticSamples(256, 5);
    TrainState state;
    state.params = initRandom(3);
    TrainOptions options;
    options.epochs = 3;
    options.batchSize = 128;
    options.loss = LossConfig{220.0f, 0.7f};
    options.outPrefix = tempPath("no-such-dir") + "/net";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(trainRun(state, samples, samples, options));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.epoch, 1);
    EXPECT_NE(printed.find("cannot write checkpoint " + options.outPrefix + ".ckpt"), std::string::npos) << printed;
}

TEST_F(TrainTest, FitKRecoversTheCurveResultsWereDrawnFrom) {
    std::mt19937_64 rng(21);
    std::uniform_int_distribution<int> score(-1500, 1500);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Sample> samples(40000);
    for (Sample& s : samples) {
        s.score = int16_t(score(rng));
        s.result = u(rng) < 1.0 / (1.0 + std::exp(-s.score / 300.0)) ? 2 : 0;
    }
    EXPECT_NEAR(fitK(samples), 300.0f, 20.0f);
}

TEST_F(TrainTest, CheckpointRoundTripsModelAndOptimiser) {
    TrainState state;
    state.params = initRandom(4);
    state.adam.step = 17;
    state.adam.lr = 3e-4f;
    state.adam.m[FT_BIAS + 1] = 0.25f;
    state.adam.v[OUT_BIAS] = 0.5f;
    state.epoch = 3;
    state.positionsSeen = 123456789;
    state.bestValidation = 0.0425f;
    const std::string path = tempPath("state.ckpt");
    ASSERT_TRUE(saveCheckpoint(path, state));
    TrainState back;
    ASSERT_TRUE(loadCheckpoint(path, back));
    EXPECT_EQ(back.params, state.params);
    EXPECT_EQ(back.adam.m, state.adam.m);
    EXPECT_EQ(back.adam.v, state.adam.v);
    EXPECT_EQ(back.adam.step, 17u);
    EXPECT_EQ(back.adam.lr, 3e-4f);
    EXPECT_EQ(back.epoch, 3);
    EXPECT_EQ(back.positionsSeen, 123456789u);
    EXPECT_EQ(back.bestValidation, 0.0425f);
    // A cut checkpoint is refused, not half loaded.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
    EXPECT_FALSE(loadCheckpoint(path, back));
    EXPECT_EQ(back.epoch, 3);
    std::filesystem::remove(path);
}

TEST_F(TrainTest, ExportInvertsTheFloatModelOfAnIntegerNetwork) {
    NetworkParams material = nnue_material_params();
    ExportReport report;
    NetworkParams back = exportNetwork(fromNetwork(material), ExportOptions{false}, report);
    EXPECT_EQ(back.ft_biases, material.ft_biases);
    EXPECT_EQ(back.ft_weights, material.ft_weights);
    EXPECT_EQ(back.hidden1_biases, material.hidden1_biases);
    EXPECT_EQ(back.hidden1_weights, material.hidden1_weights);
    EXPECT_EQ(back.hidden2_biases, material.hidden2_biases);
    EXPECT_EQ(back.hidden2_weights, material.hidden2_weights);
    EXPECT_EQ(back.output_bias, material.output_bias);
    EXPECT_EQ(back.output_weights, material.output_weights);
}

TEST_F(TrainTest, ExportedNetworkEvaluatesExactlyLikeTheReference) {
    // A trained-looking model: random weights plus virtual rows, so that the
    // fold, both halves, every layer and negative accumulators are exercised.
    Params p = initRandom(8);
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<float> d(-0.04f, 0.04f);
    for (size_t i = size_t(REAL_ROWS) * HALF_DIMS; i < FT_BIAS; ++i)
        p[i] = d(rng);
    std::vector<Sample> samples = syntheticSamples(1500, 3);
    std::vector<Sample> real = samplesFromOpenings(VELMORA_DATA "/openings/8moves_v3.epd", 1500, 30, 6);
    samples.insert(samples.end(), real.begin(), real.end());
    const std::string path = tempPath("export.nnue");
    for (bool roundShift : {true, false}) {
        CheckResult r = checkExport(p, ExportOptions{roundShift}, samples, LossConfig{}, path);
        EXPECT_EQ(r.checked, samples.size());
        EXPECT_EQ(r.mismatches, 0u) << "round shift " << roundShift;
        EXPECT_TRUE(r.report.accumulatorSafe);
        // Quantisation costs a few network units; a layout fault costs tens or more.
        EXPECT_LT(r.meanAbsDiff, 6.0) << "round shift " << roundShift;
        // So the two losses differ in the third decimal at most.
        EXPECT_GT(r.floatLoss, 0.0);
        EXPECT_NEAR(r.integerLoss, r.floatLoss, 1e-3) << "round shift " << roundShift;
    }
    std::filesystem::remove(path);
}

TEST_F(TrainTest, QuantisedForwardPassIsTheIntegerNetwork) {
    // A model already on the export grid (the import of an export without the
    // rounding shift's half unit in its biases): the quantised forward pass
    // must give the integer network's score up to the final truncation, and
    // the plain float pass must be further off.
    Params p = initRandom(21);
    ExportReport report;
    Params q = fromNetwork(exportNetwork(p, ExportOptions{false}, report));
    const NetworkParams net = exportNetwork(q, ExportOptions{true}, report);
    const std::vector<float> before = quantiseDense(q);
    std::vector<float> after(q.begin() + FT_BIAS, q.end());
    EXPECT_EQ(after, before) << "the import of an export is already on the grid";
    p = q;
    quantiseDense(p);
    restoreDense(p, before);
    EXPECT_EQ(p, q);

    double roundedDiff = 0.0, plainDiff = 0.0;
    std::vector<Sample> samples = samplesFromOpenings(VELMORA_DATA "/openings/8moves_v3.epd", 800, 30, 4);
    for (const Sample& s : samples) {
        EvalArrays a;
        ASSERT_TRUE(toEvalArrays(s, a));
        ActiveFeatures f;
        activeFeatures(a, f);
        const int reference = referenceEvaluate(net, a, s.stm);
        const double rounded = SCORE_SCALE * forward(q, f, s.stm, true);
        roundedDiff += std::abs(reference - rounded);
        plainDiff += std::abs(reference - SCORE_SCALE * forward(q, f, s.stm, false));
    }
    // The truncating division by 16 alone costs about 0.47 on average; the
    // rounding shift's exact ties, which float sums may round either way, add a little.
    EXPECT_LT(roundedDiff / double(samples.size()), 0.6);
    EXPECT_GT(plainDiff / double(samples.size()), 0.8);
}

TEST_F(TrainTest, WrapCheckFlagsAnAccumulatorThatCanOverflow) {
    Params p = initRandom(1);
    // 30 weights of 10 float units (1270 each) in one king block exceed 32767.
    for (int slot = 1; slot <= 30; ++slot)
        p[size_t(5 * SLOTS + slot) * HALF_DIMS + 9] = 10.0f;
    ExportReport report;
    exportNetwork(p, ExportOptions{}, report);
    EXPECT_FALSE(report.accumulatorSafe);
    EXPECT_GE(report.worstAccumulator, 30 * 1270);
}

}  // namespace
