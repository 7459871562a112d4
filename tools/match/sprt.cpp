#include "sprt.h"

#include <cmath>
#include <limits>

namespace Velmora::Match {

namespace {

// Two-sided 95% quantile of the standard normal distribution.
constexpr double Z95 = 1.959963984540054;

// Mean pair score of a pentanomial cell, in points per game.
constexpr std::array<double, 5> PAIR_SCORE = {0.0, 0.25, 0.5, 0.75, 1.0};

// Among distributions q with q_i = p_i / (1 + lambda (x_i - s)), the one with
// mean s maximises the likelihood of the observed frequencies p under that
// mean (Lagrange condition). The mean condition
//     sum p_i (x_i - s) / (1 + lambda (x_i - s)) = 0
// has a left side that falls strictly in lambda and runs from +inf to -inf on
// (-1 / (1 - s), 1 / s), where every q_i stays positive, so bisection finds it.
std::array<double, 5> constrainedDistribution(const std::array<double, 5>& p, double s) {
    double lo = -1.0 / (1.0 - s);
    double hi = 1.0 / s;
    for (int iteration = 0; iteration < 1000; ++iteration) {
        double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi)
            break;
        double sum = 0;
        for (int i = 0; i < 5; ++i) {
            double d = PAIR_SCORE[i] - s;
            sum += p[i] * d / (1.0 + mid * d);
        }
        (sum > 0 ? lo : hi) = mid;
    }
    double lambda = 0.5 * (lo + hi);
    std::array<double, 5> q{};
    for (int i = 0; i < 5; ++i)
        q[i] = p[i] / (1.0 + lambda * (PAIR_SCORE[i] - s));
    return q;
}

} // namespace

double GameCounts::score() const {
    int64_t n = games();
    return n == 0 ? 0.5 : (wins + 0.5 * draws) / n;
}

double scoreToElo(double score) {
    if (score <= 0)
        return -std::numeric_limits<double>::infinity();
    if (score >= 1)
        return std::numeric_limits<double>::infinity();
    return 400.0 * std::log10(score / (1.0 - score));
}

double eloToScore(double elo) { return 1.0 / (1.0 + std::pow(10.0, -elo / 400.0)); }

EloEstimate eloEstimate(const GameCounts& counts) {
    int64_t n = counts.games();
    if (n == 0)
        return {};
    double s = counts.score();
    double variance = (counts.wins * (1 - s) * (1 - s) + counts.draws * (0.5 - s) * (0.5 - s) +
                       counts.losses * s * s) /
                      n;
    double margin = Z95 * std::sqrt(variance / n);
    if (s - margin <= 0 || s + margin >= 1)
        return {scoreToElo(s), std::numeric_limits<double>::infinity()};
    return {scoreToElo(s), (scoreToElo(s + margin) - scoreToElo(s - margin)) / 2};
}

double SprtBounds::lowerLLR() const { return std::log(beta / (1 - alpha)); }
double SprtBounds::upperLLR() const { return std::log((1 - beta) / alpha); }

double pentanomialLLR(const Pentanomial& pairs, double elo0, double elo1) {
    std::array<double, 5> cells{};
    double total = 0;
    bool anyPair = false;
    for (int i = 0; i < 5; ++i) {
        anyPair |= pairs[i] > 0;
        cells[i] = pairs[i] > 0 ? double(pairs[i]) : EMPTY_CELL_PAIRS;
        total += cells[i];
    }
    if (!anyPair)
        return 0;
    std::array<double, 5> p{};
    for (int i = 0; i < 5; ++i)
        p[i] = cells[i] / total;
    auto q0 = constrainedDistribution(p, eloToScore(elo0));
    auto q1 = constrainedDistribution(p, eloToScore(elo1));
    double llr = 0;
    for (int i = 0; i < 5; ++i)
        llr += cells[i] * std::log(q1[i] / q0[i]);
    return llr;
}

SprtDecision sprtDecision(double llr, const SprtBounds& bounds) {
    if (llr >= bounds.upperLLR())
        return SprtDecision::ACCEPT_H1;
    if (llr <= bounds.lowerLLR())
        return SprtDecision::ACCEPT_H0;
    return SprtDecision::CONTINUE;
}

} // namespace Velmora::Match
