// The tuner: its SPSA core against a noisy objective whose optimum is known,
// the mirrored perturbations, the progress file and a restart from it, and
// the tool itself through a short run of real games.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "spsa.h"
#include "tune.h"

namespace Velmora::Tune {
namespace {

struct TempFile {
    explicit TempFile(const std::string& name)
        : path((std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string()) {}
    ~TempFile() {
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }
    std::string path;
};

std::vector<SpsaParam> startParams() {
    return {{"x", 20.0, 0, 200, 8.0}, {"y", -300.0, -1000, 1000, 40.0}, {"z", 5.0, 1, 12, 1.0}};
}

// A match simulated by coin tosses: the plus set wins a game with a
// probability that grows with how much closer it is to the optimum
// (70, 150, 9) on the quadratic -sum(((v - optimum) / scale)^2); no draws.
double simulatedMatch(const Perturbation& p, int games, std::mt19937_64& random) {
    const double optimum[] = {70, 150, 9}, scale[] = {40, 200, 5};
    auto quality = [&](const std::vector<int>& v) {
        double q = 0;
        for (int i = 0; i < 3; ++i)
            q -= std::pow((v[i] - optimum[i]) / scale[i], 2);
        return q;
    };
    const double win = 1 / (1 + std::exp(-(quality(p.plus) - quality(p.minus))));
    std::bernoulli_distribution plusWins(win);
    int balance = 0;
    for (int g = 0; g < games; ++g)
        balance += plusWins(random) ? 1 : -1;
    return double(balance) / games;
}

TEST(Spsa, FindsTheOptimumOfANoisyQuadratic) {
    SpsaSettings settings;
    settings.a = 4;
    settings.bigA = 100;
    settings.c = 2;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        settings.seed = seed;
        Spsa spsa(startParams(), settings);
        std::mt19937_64 random(seed);
        for (int k = 0; k < 3000; ++k) {
            const Perturbation p = spsa.perturb(k);
            spsa.update(k, p, simulatedMatch(p, 16, random));
        }
        const auto& v = spsa.parameters();
        EXPECT_NEAR(v[0].value, 70, 5) << "seed " << seed;
        EXPECT_NEAR(v[1].value, 150, 30) << "seed " << seed;
        EXPECT_NEAR(v[2].value, 9, 0.75) << "seed " << seed;
    }
}

TEST(Spsa, GainScheduleAndMirroredPerturbations) {
    SpsaSettings settings;
    settings.a = 3;
    settings.bigA = 9;
    settings.c = 2;
    Spsa spsa(startParams(), settings);
    EXPECT_DOUBLE_EQ(spsa.gainA(0), 3 / std::pow(10.0, 0.602));
    EXPECT_DOUBLE_EQ(spsa.gainC(4), 2 / std::pow(5.0, 0.101));
    for (int k : {0, 7, 500}) {
        const Perturbation p = spsa.perturb(k);
        const Perturbation again = spsa.perturb(k);
        EXPECT_EQ(p.plus, again.plus) << "iteration " << k;
        EXPECT_EQ(p.minus, again.minus) << "iteration " << k;
        const auto& params = spsa.parameters();
        for (std::size_t i = 0; i < params.size(); ++i) {
            ASSERT_TRUE(p.delta[i] == 1 || p.delta[i] == -1);
            const double shift = spsa.gainC(k) * params[i].step * p.delta[i];
            EXPECT_EQ(p.plus[i], std::clamp(int(std::lround(params[i].value + shift)), params[i].min, params[i].max));
            EXPECT_EQ(p.minus[i], std::clamp(int(std::lround(params[i].value - shift)), params[i].min, params[i].max));
        }
    }
    // z starts at 5 with step 1 in [1, 12] and c_0 = 2: the sets are 7 and 3.
    const Perturbation p = spsa.perturb(0);
    EXPECT_EQ(p.plus[2] + p.minus[2], 10);
    EXPECT_EQ(std::abs(p.plus[2] - p.minus[2]), 4);

    // A win of the plus set moves every estimate towards it, by
    // a_k / (2 c_k) steps, and never out of its range.
    spsa.update(0, p, 1.0);
    const double moved = spsa.gainA(0) / (2 * spsa.gainC(0));
    EXPECT_DOUBLE_EQ(spsa.parameters()[0].value, 20 + moved * 8 * p.delta[0]);
    Spsa edge({{"w", 199.0, 0, 200, 50.0}}, settings);
    const Perturbation q = edge.perturb(0);
    EXPECT_EQ(std::max(q.plus[0], q.minus[0]), 200);
    edge.update(0, q, q.plus[0] > q.minus[0] ? 1.0 : -1.0);
    EXPECT_DOUBLE_EQ(edge.parameters()[0].value, 200);
}

TEST(Spsa, AResumedRunEndsWhereAnUninterruptedOneDoes) {
    TempFile state("velmora_spsa_state");
    SpsaSettings settings;
    auto result = [](int k) { return std::sin(k * 1.7); };

    Spsa whole(startParams(), settings);
    for (int k = 0; k < 20; ++k)
        whole.update(k, whole.perturb(k), result(k));

    Spsa first(startParams(), settings);
    for (int k = 0; k < 8; ++k)
        first.update(k, first.perturb(k), result(k));
    ASSERT_TRUE(saveProgress(state.path, 8, first.parameters()));

    std::vector<SpsaParam> params = startParams();
    int next = 0;
    std::string error;
    ASSERT_TRUE(loadProgress(state.path, next, params, error)) << error;
    EXPECT_EQ(next, 8);
    Spsa second(params, settings);
    for (int k = next; k < 20; ++k)
        second.update(k, second.perturb(k), result(k));
    for (std::size_t i = 0; i < params.size(); ++i)
        EXPECT_DOUBLE_EQ(second.parameters()[i].value, whole.parameters()[i].value) << params[i].name;
}

TEST(Spsa, ProgressFilesThatDoNotFitAreRefused) {
    TempFile state("velmora_spsa_bad");
    const struct {
        const char* text;
        const char* error;  // part of the message
    } cases[] = {
        {"iteration 3\nx 1\ny 2\n", "no value for z"},
        {"iteration 3\nx 1\ny 2\nz 3\nq 4\n", "q is not being tuned"},
        {"x 1\ny 2\nz 3\n", "iteration"},
        {"iteration 3\nx 1\ny two\nz 3\n", "NAME VALUE"},
    };
    for (const auto& c : cases) {
        std::ofstream(state.path) << c.text;
        std::vector<SpsaParam> params = startParams();
        int next = 0;
        std::string error;
        EXPECT_FALSE(loadProgress(state.path, next, params, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << error;
    }
    std::vector<SpsaParam> params = startParams();
    int next = 0;
    std::string error;
    EXPECT_FALSE(loadProgress(state.path + ".missing", next, params, error));
    EXPECT_EQ(error, "");
}

TEST(TuneTable, DefaultsLieInTheirRangesAndNamesAreUnique) {
    for (int i = 0; i < TUNE_PARAM_N; ++i) {
        const TuneEntry& e = TUNE_TABLE[i];
        EXPECT_LE(e.min, e.value) << e.name;
        EXPECT_LE(e.value, e.max) << e.name;
        EXPECT_GT(e.step, 0) << e.name;
        for (int j = 0; j < i; ++j)
            EXPECT_NE(e.name, TUNE_TABLE[j].name);
        // The normal build reads the defaults.
        if (!TUNING_BUILD) {
            EXPECT_EQ(tuned(TuneParam(i)), e.value) << e.name;
        }
    }
}

std::string runTool(const std::string& args) {
    std::string output;
    FILE* pipe = popen((std::string(TOOL_BINARY) + " " + args + " 2>&1").c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (pipe)
        pclose(pipe);
    return output;
}

// Two iterations of one pair each at depth 1 with the engine beside the test
// binary, stopped after the first and resumed: the plumbing of games, state
// file and restart. (The normal build ignores the constants' options; the
// tuning build is exercised by the command in docs/search.md.)
TEST(TuneTool, PlaysIterationsAndResumesFromItsStateFile) {
    TempFile state("velmora_tune_state");
    const std::string binary = VELMORA_BINARY;
    const std::string common = "--engine " + binary + " --dir " + std::filesystem::path(binary).parent_path().string()
                               + " --state " + state.path + " --pairs 1 --only RFPMargin,ProbCutMargin"
                               + " --depth 1 --concurrency 1 --openings " + VELMORA_DATA
                               + "/openings/8moves_v3.epd";
    const std::string first = runTool(common + " --iterations 1");
    EXPECT_NE(first.find("Iteration 1/1: plus W "), std::string::npos) << first;
    EXPECT_NE(first.find("Final values:\nRFPMargin "), std::string::npos) << first;
    std::ifstream saved(state.path);
    std::string word;
    int next = 0;
    saved >> word >> next;
    EXPECT_EQ(word, "iteration");
    EXPECT_EQ(next, 1);

    const std::string second = runTool(common + " --iterations 2");
    EXPECT_NE(second.find("Resuming at iteration 2"), std::string::npos) << second;
    EXPECT_NE(second.find("Iteration 2/2: plus W "), std::string::npos) << second;
    EXPECT_EQ(second.find("Iteration 1/"), std::string::npos) << second;

    EXPECT_NE(runTool(common + " --only NoSuchConstant").find("no tunable constant NoSuchConstant"),
              std::string::npos);
}

}  // namespace
}  // namespace Velmora::Tune
