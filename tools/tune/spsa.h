// Simultaneous perturbation stochastic approximation (SPSA) over integer
// parameters: each iteration compares the parameters moved by +c_k x step x
// delta against the parameters moved by the same amount the other way, and
// moves them along delta by the measured difference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Tune {

struct SpsaParam {
    std::string name;
    double value;  // the current estimate, kept fractional between iterations
    int min;
    int max;
    double step;   // the perturbation at the first iteration
};

// The standard gain schedule: a_k = a / (A + k + 1)^alpha, c_k = c / (k + 1)^gamma,
// both in units of each parameter's step.
struct SpsaSettings {
    double a = 2.0;
    double bigA = 10.0;
    double c = 1.0;
    double alpha = 0.602;
    double gamma = 0.101;
    std::uint64_t seed = 1;
};

// The two parameter sets of one iteration, rounded and clamped to the ranges.
struct Perturbation {
    std::vector<int> delta;  // +1 or -1 per parameter
    std::vector<int> plus;
    std::vector<int> minus;
};

class Spsa {
public:
    Spsa(std::vector<SpsaParam> params, SpsaSettings settings) : params(std::move(params)), settings(settings) {}

    // The perturbation of iteration k; the same k gives the same signs, so
    // an iteration repeated after a restart plays the same parameters.
    Perturbation perturb(int k) const;

    // `result` is the first set's score less the second's, in [-1, 1] (for
    // games: (wins - losses) / games of the plus set). Higher is better.
    void update(int k, const Perturbation& p, double result);

    double gainA(int k) const;
    double gainC(int k) const;
    const std::vector<SpsaParam>& parameters() const { return params; }

private:
    std::vector<SpsaParam> params;
    SpsaSettings settings;
};

// The progress file: the next iteration and the current estimates, one
// "NAME VALUE" line per parameter after an "iteration K" line.
bool saveProgress(const std::string& path, int nextIteration, const std::vector<SpsaParam>& params);
// Reads a progress file into `params` (matched by name; every parameter
// must be present) and `nextIteration`. False when the file is missing or
// does not fit the parameters, with `error` set when it exists.
bool loadProgress(const std::string& path, int& nextIteration, std::vector<SpsaParam>& params, std::string& error);

}  // namespace Velmora::Tune
