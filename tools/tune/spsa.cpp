/*
 * Turns match results into parameter steps and keeps the progress on disk. For each iteration
 * perturb builds two integer sets around the current estimates, the caller measures them against
 * each other, and update moves the estimates using the same k and the same Perturbation. Only the
 * estimates change between iterations, which is why the progress file needs no more than them and
 * the next iteration.
 */
#include "spsa.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace Velmora::Tune {

namespace {

int roundClamped(double v, const SpsaParam& p) {
    return std::clamp(int(std::lround(v)), p.min, p.max);
}

}  // namespace

double Spsa::gainA(int k) const { return settings.a / std::pow(settings.bigA + k + 1, settings.alpha); }

double Spsa::gainC(int k) const { return settings.c / std::pow(k + 1, settings.gamma); }

Perturbation Spsa::perturb(int k) const {
    // The generator is rebuilt from the seed and k on each call, so no random state has to be
    // saved.
    std::mt19937_64 random(settings.seed * 0x9E3779B97F4A7C15ull + std::uint64_t(k));
    Perturbation p;
    const double ck = gainC(k);
    for (const SpsaParam& param : params) {
        const int d = (random() & 1) ? 1 : -1;
        p.delta.push_back(d);
        // Clamping can make the two sets lopsided: value 99.6, step 4, c_k 1 and a maximum of 100
        // give 100 and 96.
        p.plus.push_back(roundClamped(param.value + ck * param.step * d, param));
        p.minus.push_back(roundClamped(param.value - ck * param.step * d, param));
    }
    return p;
}

void Spsa::update(int k, const Perturbation& p, double result) {
    // The difference of the two measurements over the distance between the
    // two sets, 2 c_k delta in step units; the estimate stays in its range.
    const double ratio = gainA(k) * result / (2 * gainC(k));
    // With the default gains at k = 0, a_k is about 0.472 and c_k is 1, so a result of 0.1875 and
    // a step of 4 move the value by about 0.18 along delta.
    for (std::size_t i = 0; i < params.size(); ++i) {
        SpsaParam& param = params[i];
        param.value = std::clamp(param.value + ratio * param.step * p.delta[i], double(param.min), double(param.max));
    }
}

bool saveProgress(const std::string& path, int nextIteration, const std::vector<SpsaParam>& params) {
    // Written beside the file and renamed over it, so that a restart never
    // reads half a file.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // 17 significant digits bring a double back exactly, so a restart does not shift the
        // estimates.
        out.precision(17);
        out << "iteration " << nextIteration << "\n";
        for (const SpsaParam& p : params)
            out << p.name << " " << p.value << "\n";
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool loadProgress(const std::string& path, int& nextIteration, std::vector<SpsaParam>& params, std::string& error) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string word;
    if (!(in >> word >> nextIteration) || word != "iteration" || nextIteration < 0) {
        error = path + ": no \"iteration K\" line at the start";
        return false;
    }
    std::vector<bool> seen(params.size(), false);
    std::string name;
    double value;
    while (in >> name >> value) {
        const auto it = std::find_if(params.begin(), params.end(), [&](const SpsaParam& p) { return p.name == name; });
        if (it == params.end()) {
            error = path + ": parameter " + name + " is not being tuned";
            return false;
        }
        // On a later error the rows read so far stay changed, so the caller must not go on with
        // params.
        it->value = std::clamp(value, double(it->min), double(it->max));
        seen[std::size_t(it - params.begin())] = true;
    }
    // The loop also ends at a value that is not a number; only a real end of file sets eof.
    if (!in.eof()) {
        error = path + ": a line is not \"NAME VALUE\"";
        return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!seen[i]) {
            error = path + ": no value for " + params[i].name;
            return false;
        }
    return true;
}

}  // namespace Velmora::Tune
