// The fit of the win/draw/loss model: on samples drawn from a known model it
// finds that model again, and the calibration table counts what it is given.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <random>
#include <vector>

#include "wdlfit.h"

using namespace Velmora;
using namespace Velmora::WdlFit;

namespace {

// Samples of `model`: scores spread over ±600 at every material from 20 to 76.
std::vector<Sample> drawSamples(const WdlModel& model, int perMaterial, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> score(-600, 600);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<Sample> samples;
    for (int m = 20; m <= 76; ++m)
        for (int i = 0; i < perMaterial; ++i) {
            const int v = score(rng);
            const double win = 1 / (1 + std::exp((model.a(m) - v) / model.b(m)));
            const double loss = 1 / (1 + std::exp((model.a(m) + v) / model.b(m)));
            const double u = unit(rng);
            samples.push_back({int16_t(v), uint8_t(m), int8_t(u < win ? 1 : u < win + loss ? -1 : 0)});
        }
    return samples;
}

}  // namespace

TEST(WdlFit, FindsTheModelTheSamplesCameFrom) {
    const WdlModel models[] = {
        {{0, 0, 0, 200}, {0, 0, 0, 120}},            // the same at every material
        {{0, 0, -150, 320}, {0, 0, 100, 150}},      // fewer units per pawn as material grows
        {{-1051.4, 3044.7, -2911.9, 1086.6}, {182.2, -379.7, 376.0, 134.6}},  // the engine's own shape
    };
    for (const WdlModel& truth : models) {
        const Fit fit = fitModel(drawSamples(truth, 4000, 7), 1000);
        for (int m : {24, 40, 58, 72}) {
            EXPECT_NEAR(fit.model.a(m), truth.a(m), 0.05 * truth.a(m)) << "a at material " << m;
            EXPECT_NEAR(fit.model.b(m), truth.b(m), 0.05 * truth.b(m)) << "b at material " << m;
        }
        // Material counts with too few samples are left out of the cubics.
        EXPECT_EQ(fit.counts[0], 0);
        EXPECT_EQ(fit.groups[0][0], 0);
    }
}

TEST(WdlFit, CalibrationTableMatchesItsOwnModel) {
    const WdlModel truth{{0, 0, 0, 200}, {0, 0, 0, 120}};
    const std::vector<Sample> samples = drawSamples(truth, 2000, 11);
    const std::string table = calibrationTable(truth, samples);
    // Every sample lands in one row; the model's rows sum to 1000.
    long total = 0;
    std::istringstream rows(table);
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        char range[16];
        long n;
        int ow, od, ol, mw, md, ml;
        ASSERT_EQ(std::sscanf(row.c_str(), "| %15s | %*d to %*d | %ld | %d %d %d | %d %d %d |", range, &n, &ow, &od, &ol,
                              &mw, &md, &ml),
                  8)
            << row;
        total += n;
        EXPECT_NEAR(ow + od + ol, 1000, 2) << row;
        EXPECT_NEAR(mw + md + ml, 1000, 2) << row;
        // 2000 samples a material and score bucket or more: observed within a
        // few per cent of the model they were drawn from.
        EXPECT_NEAR(ow, mw, 40) << row;
        EXPECT_NEAR(ol, ml, 40) << row;
    }
    EXPECT_EQ(total, long(samples.size()));
}
