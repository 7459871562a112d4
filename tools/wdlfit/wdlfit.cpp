/*
 * Turns stored games into samples of score, material and result, then fits a win/draw/loss model
 * to them in two stages. Samples are grouped by material, and a simplex search finds a and b for
 * the groups that are large enough; weighted cubics are then put through those values. The search
 * and the reported log loss share one likelihood function, so their figures agree in meaning. The
 * calibration table sets a model's predictions beside the observed results.
 */
#include "wdlfit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bitboard.h"
#include "gamedata.h"

namespace Velmora::WdlFit {

namespace {

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The probability the model gives the sample's result, kept off 0.
double likelihood(double a, double b, const Sample& s) {
    // a is the score at which a win has probability one half, and b sets how gradually that
    // changes. With a = 200, b = 100 and score 300, win is logistic(1) = 0.731, loss is
    // logistic(-5) = 0.007 and the draw keeps the remaining 0.262.
    const double win = logistic((s.score - a) / b), loss = logistic((-s.score - a) / b);
    const double p = s.result > 0 ? win : s.result < 0 ? loss : 1.0 - win - loss;
    // A negative a can push the draw term below zero, and the callers take the logarithm of this
    // value.
    return std::max(p, 1e-12);
}

double groupLoss(const std::vector<Sample>& samples, double a, double b) {
    // b is a divisor and the search has no bounds of its own, so a huge loss turns it back here.
    if (b <= 1.0)
        return 1e300;
    double sum = 0;
    for (const Sample& s : samples)
        sum -= std::log(likelihood(a, b, s));
    return sum;
}

// Least squares cubic in x through (x, y) weighted by w; coefficients from the
// cube down, the form WdlModel keeps.
std::array<double, 4> weightedCubic(const std::vector<double>& x, const std::vector<double>& y,
                                    const std::vector<double>& w) {
    // Normal equations: four columns of weighted products of the powers, then their products with
    // y.
    double m[4][5] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double p[4] = {x[i] * x[i] * x[i], x[i] * x[i], x[i], 1.0};
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c)
                m[r][c] += w[i] * p[r] * p[c];
            m[r][4] += w[i] * p[r] * y[i];
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c]))
                pivot = r;
        std::swap(m[c], m[pivot]);
        // Clearing the column above the pivot as well as below leaves a diagonal matrix, so no
        // back substitution is needed.
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                const double f = m[r][c] / m[c][c];
                for (int k = c; k < 5; ++k)
                    m[r][k] -= f * m[c][k];
            }
    }
    return {m[0][4] / m[0][0], m[1][4] / m[1][1], m[2][4] / m[2][2], m[3][4] / m[3][3]};
}

}  // namespace

bool readSamples(const std::string& path, int minPly, int maxScore, std::vector<Sample>& out) {
    GameData::GameReader reader;
    if (!reader.open(path))
        return false;
    GameData::Game game;
    while (reader.next(game)) {
        const int whiteResult = game.result == GameData::WHITE_WIN ? 1 : game.result == GameData::BLACK_WIN ? -1 : 0;
        GameData::replayGame(game, [&](const Position& pos, size_t ply, Move, int score) {
            if (int(ply) < minPly || std::abs(score) > maxScore)
                return;
            // Scores are from the side to move, so the result must be too: after a White win, a
            // position with Black to move gets -1.
            const int result = pos.getSideToMove() == WHITE ? whiteResult : -whiteResult;
            out.push_back({int16_t(score), uint8_t(wdlMaterial(pos)), int8_t(result)});
        });
    }
    return true;
}

std::array<double, 2> fitGroup(const std::vector<Sample>& samples) {
    // Nelder-Mead over (a, b).
    struct Point {
        double a, b, loss;
    };
    auto point = [&](double a, double b) { return Point{a, b, groupLoss(samples, a, b)}; };
    Point p[3] = {point(200, 100), point(300, 100), point(200, 150)};
    for (int iteration = 0; iteration < 400; ++iteration) {
        std::sort(p, p + 3, [](const Point& x, const Point& y) { return x.loss < y.loss; });
        if (std::abs(p[2].a - p[0].a) + std::abs(p[2].b - p[0].b) < 1e-3)
            break;
        const double ca = (p[0].a + p[1].a) / 2, cb = (p[0].b + p[1].b) / 2;
        // With (200, 150) as the worst point and (200, 100), (300, 100) as the others, the centre
        // is (250, 100) and the reflection (300, 50). Expansion would reach (350, 0), where
        // groupLoss returns 1e300, so the reflection would be kept.
        const Point reflected = point(2 * ca - p[2].a, 2 * cb - p[2].b);
        if (reflected.loss < p[0].loss) {
            const Point expanded = point(3 * ca - 2 * p[2].a, 3 * cb - 2 * p[2].b);
            p[2] = expanded.loss < reflected.loss ? expanded : reflected;
        } else if (reflected.loss < p[1].loss) {
            p[2] = reflected;
        } else {
            // Halfway from the centre to the worst point. If that is no improvement, the other two
            // points move halfway to the best one, which stays.
            const Point contracted = point((ca + p[2].a) / 2, (cb + p[2].b) / 2);
            if (contracted.loss < p[2].loss)
                p[2] = contracted;
            else
                for (int i = 1; i < 3; ++i)
                    p[i] = point((p[0].a + p[i].a) / 2, (p[0].b + p[i].b) / 2);
        }
    }
    // The last pass may have replaced points after its sort, so the best need not be first.
    std::sort(p, p + 3, [](const Point& x, const Point& y) { return x.loss < y.loss; });
    return {p[0].a, p[0].b};
}

Fit fitModel(const std::vector<Sample>& samples, int minSamples) {
    const int groups = WDL_MAX_MATERIAL - WDL_MIN_MATERIAL + 1;
    std::vector<std::vector<Sample>> byMaterial(groups);
    for (const Sample& s : samples)
        byMaterial[std::clamp(int(s.material), WDL_MIN_MATERIAL, WDL_MAX_MATERIAL) - WDL_MIN_MATERIAL].push_back(s);
    Fit fit;
    std::vector<double> x, as, bs, w;
    for (int g = 0; g < groups; ++g) {
        // Count and zero placeholder are stored before the size test, so index g means the same
        // material in both vectors even when a group is skipped.
        fit.counts.push_back(int(byMaterial[g].size()));
        fit.groups.push_back({0, 0});
        if (int(byMaterial[g].size()) < minSamples)
            continue;
        fit.groups.back() = fitGroup(byMaterial[g]);
        x.push_back(double(g + WDL_MIN_MATERIAL) / WDL_REFERENCE_MATERIAL);
        as.push_back(fit.groups.back()[0]);
        bs.push_back(fit.groups.back()[1]);
        w.push_back(double(byMaterial[g].size()));
    }
    fit.model.as = weightedCubic(x, as, w);
    fit.model.bs = weightedCubic(x, bs, w);
    return fit;
}

double logLoss(const WdlModel& model, const std::vector<Sample>& samples) {
    double sum = 0;
    for (const Sample& s : samples)
        sum -= std::log(likelihood(model.a(s.material), model.b(s.material), s));
    return samples.empty() ? 0 : sum / double(samples.size());
}

std::string calibrationTable(const WdlModel& model, const std::vector<Sample>& samples) {
    const int materials[] = {17, 30, 45, 60, 79};
    const int scores[] = {-2000, -600, -300, -150, -50, 50, 150, 300, 600, 2001};
    std::string text = "| material | score | positions | observed W D L | model W D L |\n|---|---|---|---|---|\n";
    for (int mi = 0; mi + 1 < 5; ++mi)
        for (int si = 0; si + 1 < 10; ++si) {
            long n = 0;
            double observed[3] = {}, predicted[3] = {};
            for (const Sample& s : samples) {
                const int m = std::clamp(int(s.material), WDL_MIN_MATERIAL, WDL_MAX_MATERIAL);
                // Ranges include their lower bound and exclude the upper, so the final 2001 lets a
                // score of 2000 in. Samples outside the ranges appear in no row.
                if (m < materials[mi] || m >= materials[mi + 1] || s.score < scores[si] || s.score >= scores[si + 1])
                    continue;
                ++n;
                observed[1 - s.result] += 1;
                const auto wdl = model.wdl(s.score, s.material);
                for (int k = 0; k < 3; ++k)
                    predicted[k] += wdl[k];
            }
            if (n == 0)
                continue;
            char row[200];
            // Observed counts are scaled to per mille here, while the model's sums are only
            // averaged: 30 wins in 120 positions print as 250.
            std::snprintf(row, sizeof row, "| %d-%d | %d to %d | %ld | %.0f %.0f %.0f | %.0f %.0f %.0f |\n",
                          materials[mi], materials[mi + 1] - 1, scores[si], scores[si + 1] - 1, n,
                          1000 * observed[0] / n, 1000 * observed[1] / n, 1000 * observed[2] / n,
                          predicted[0] / n, predicted[1] / n, predicted[2] / n);
            text += row;
        }
    return text;
}

}  // namespace Velmora::WdlFit
