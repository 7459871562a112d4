// Match statistics: Elo estimates from game results and the sequential
// probability ratio test on game pairs.
#pragma once

#include <array>
#include <cstdint>

namespace Velmora::Match {

// Win/draw/loss counts from the first engine's point of view.
struct GameCounts {
    int64_t wins = 0;
    int64_t draws = 0;
    int64_t losses = 0;

    int64_t games() const { return wins + draws + losses; }
    double score() const; // points per game, 0.5 when no game was played
};

// Game pairs (one opening, both colours) by the first engine's pair score in
// half points: [0] lost both, [1] one loss one draw, [2] two draws or a win and
// a loss, [3] one win one draw, [4] won both.
using Pentanomial = std::array<int64_t, 5>;

// Logistic Elo difference for an expected score and back.
double scoreToElo(double score);
double eloToScore(double elo);

// Elo estimate and the half width of its 95% confidence interval, from the
// per-game variance of the score. The interval is infinite while the score
// or one end of its interval is 0 or 1.
struct EloEstimate {
    double elo = 0;
    double error = 0;
};
EloEstimate eloEstimate(const GameCounts& counts);

// Hypotheses of the test in logistic Elo with the error probabilities.
struct SprtBounds {
    double elo0 = 0;
    double elo1 = 5;
    double alpha = 0.05;
    double beta = 0.05;

    double lowerLLR() const; // crossing it accepts H0 (elo = elo0)
    double upperLLR() const; // crossing it accepts H1 (elo = elo1)
};

// Every pentanomial cell that is still empty counts as this many pairs, so
// the constrained maximum-likelihood distributions below always exist and a
// run of identical pair results cannot fake a zero variance.
inline constexpr double EMPTY_CELL_PAIRS = 1e-3;

// Generalised log-likelihood ratio of elo1 against elo0 for the pair results:
// for each hypothesis the pentanomial distribution of largest likelihood whose
// mean pair score is the hypothesis' expected score, then the sum over pairs
// of log(p1 / p0). 0 when no pair has finished.
double pentanomialLLR(const Pentanomial& pairs, double elo0, double elo1);

enum class SprtDecision { CONTINUE, ACCEPT_H0, ACCEPT_H1 };
SprtDecision sprtDecision(double llr, const SprtBounds& bounds);

// Index into Pentanomial for the first engine's two game scores of a pair
// (each 0, 0.5 or 1 given in half points 0, 1, 2).
inline int pentanomialIndex(int firstHalfPoints, int secondHalfPoints) {
    return firstHalfPoints + secondHalfPoints;
}

} // namespace Velmora::Match
