// wdlfit: fits the engine's win/draw/loss model to stored games and prints
// the coefficients, the pawn unit they give and a calibration table.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "utils.h"
#include "wdlfit.h"

using namespace Velmora;

// Reads options and file names, pools the samples of the files into one vector, fits them once and
// prints the results. Exit code 2 means a bad command line, 1 a file that readSamples rejected.
int main(int argc, char* argv[]) {
    std::vector<std::string> files;
    int minPly = 0, maxScore = 4000, minSamples = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, with no value after it, fails this test and falls to the usage
        // branch below.
        if ((arg == "--min-ply" || arg == "--max-score" || arg == "--min-samples") && i + 1 < argc) {
            int& target = arg == "--min-ply" ? minPly : arg == "--max-score" ? maxScore : minSamples;
            if (!parseNumber(argv[++i], target) || target < 0) {
                std::cerr << "wdlfit: invalid value for " << arg << "\n";
                return 2;
            }
        } else if (arg.rfind("--", 0) == 0) {
            std::cerr << "usage: wdlfit [--min-ply N] [--max-score N] [--min-samples N] GAMES.bin...\n";
            return 2;
        } else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::cerr << "usage: wdlfit [--min-ply N] [--max-score N] [--min-samples N] GAMES.bin...\n";
        return 2;
    }
    // Both run before readSamples, which replays the games through Position objects.
    initBitboards();
    initZobrist();
    std::vector<WdlFit::Sample> samples;
    // One unreadable file ends the run before anything is fitted, so printed results come from the
    // full list.
    for (const std::string& f : files)
        if (!WdlFit::readSamples(f, minPly, maxScore, samples)) {
            std::cerr << "wdlfit: cannot read " << f << "\n";
            return 1;
        }
    const WdlFit::Fit fit = WdlFit::fitModel(samples, minSamples);
    std::printf("positions %zu\n", samples.size());
    std::printf("material samples a b\n");
    // Index 0 stands for WDL_MIN_MATERIAL. Groups with fewer than minSamples positions still get a
    // row, with 0.0 for a and b.
    for (size_t g = 0; g < fit.counts.size(); ++g)
        std::printf("%zu %d %.1f %.1f\n", g + WDL_MIN_MATERIAL, fit.counts[g], fit.groups[g][0], fit.groups[g][1]);
    std::printf("as %.4f %.4f %.4f %.4f\n", fit.model.as[0], fit.model.as[1], fit.model.as[2], fit.model.as[3]);
    std::printf("bs %.4f %.4f %.4f %.4f\n", fit.model.bs[0], fit.model.bs[1], fit.model.bs[2], fit.model.bs[3]);
    std::printf("pawn unit a(%d) %.1f\n", WDL_REFERENCE_MATERIAL, fit.model.a(WDL_REFERENCE_MATERIAL));
    // Both models are scored on the same samples, so the two figures compare directly and the
    // lower one fits better.
    std::printf("log loss fitted %.5f, engine's model %.5f\n", WdlFit::logLoss(fit.model, samples),
                WdlFit::logLoss(WDL_MODEL, samples));
    std::printf("calibration of the fitted model\n%s", WdlFit::calibrationTable(fit.model, samples).c_str());
    return 0;
}
