// Training positions from stored self-play games: replay, quiet-position
// filter, de-duplication and a validation split by whole games.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halfkp.h"

namespace Velmora::Train {

struct DatasetOptions {
    int minPly = 2;                    // skip the first plies after the stored start position
    int maxScore = 3000;               // skip positions whose |score| is larger (decided games, mates)
    double validationFraction = 0.02;  // share of games held out
    bool mirror = false;               // add the file-mirrored copy of positions without castling rights
};

struct Dataset {
    std::vector<Sample> train, validation;
    uint64_t games = 0, badGames = 0;  // badGames: records whose moves do not replay (all skipped)
    uint64_t plies = 0, duplicates = 0;
};

// Loads every game of the given files. Keeps positions that are not in check,
// whose played move is no capture or promotion, from ply minPly on, with a
// score inside maxScore, each placement and side to move once. Prints a line
// per file; false when a file cannot be opened.
bool loadDataset(const std::vector<std::string>& files, const DatasetOptions& opt, Dataset& out);

// K minimising the mean of (result - sigmoid(score / K))^2 over the samples.
float fitK(const std::vector<Sample>& samples);

// Random placements (two kings, 2..30 other pieces) whose score is the
// material balance for the side to move, with results drawn to match: a
// learnable stand-in for real data in benchmarks and tests.
std::vector<Sample> syntheticSamples(size_t count, uint64_t seed);

// Positions from an EPD/FEN file (one position per line, e.g. the opening
// suite), each continued by 0..maxRandomPlies random legal moves and given the
// material balance as score: real placements for benchmarks and checks.
// Lines that do not set up a playable position are skipped. Engine tables
// must be initialised.
std::vector<Sample> samplesFromOpenings(const std::string& path, size_t count, int maxRandomPlies, uint64_t seed);

}  // namespace Velmora::Train
