/*
 * Holds the run-time copy of the search constants, one slot per TUNE_TABLE row under the same
 * index, so a name found in the table also locates the value that tuned() reads in the tuning
 * build.
 */
#include "tune.h"

#include <algorithm>

namespace Velmora {

std::array<int, TUNE_PARAM_N> tuneValues = [] {
    std::array<int, TUNE_PARAM_N> values{};
    for (int i = 0; i < TUNE_PARAM_N; ++i)
        values[i] = TUNE_TABLE[i].value;
    return values;
}();

bool setTuneValue(std::string_view name, int value) {
    for (int i = 0; i < TUNE_PARAM_N; ++i)
        if (TUNE_TABLE[i].name == name) {
            // An out-of-range value still succeeds, stored as the nearest bound: 500 for RFPMargin
            // becomes 150.
            tuneValues[i] = std::clamp(value, TUNE_TABLE[i].min, TUNE_TABLE[i].max);
            return true;
        }
    return false;
}

std::string tuneOptionLines() {
    std::string lines;
    if constexpr (TUNING_BUILD)
        for (const TuneEntry& e : TUNE_TABLE)
            lines += "option name " + std::string(e.name) + " type spin default " + std::to_string(e.value) + " min "
                     + std::to_string(e.min) + " max " + std::to_string(e.max) + "\n";
    return lines;
}

}  // namespace Velmora
