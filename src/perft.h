// Perft: leaf counts of the legal move tree, the per-move divide report and
// the bench over a file of positions with known counts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "defs.h"
#include "position.h"

namespace Velmora {

class ThreadPool;

// Counts are 64-bit: the deeper published counts exceed 2^32, and a wrapped
// count would print a wrong number and could pass a wrong result.
using PerftCount = U64;

// Deepest "go perft": the recursion stays far inside the stack, and no
// position with moves to play finishes a deeper count in a sane time.
constexpr int MAX_PERFT_DEPTH = 20;

// One line of the bench file: "fen,depth,nodes".
struct PerftPosition {
    std::string fen;
    int depth;
    PerftCount nodes;
};

// Leaf nodes at `depth` plies (depth >= 1); leaves `pos` as it found it.
PerftCount perftDriver(Position& pos, int depth);
// Divide report of `pos` to `depth` on standard output. `stopped`, when
// given, is asked every few million nodes; once it answers true the count
// ends, the moves not yet counted are left out and no total is printed.
void perftTest(Position& pos, int depth, const std::function<bool()>& stopped = {});
// Bench entries in file order; a line that cannot run (malformed, depth out
// of range, invalid FEN) is reported as skipped on its own line.
std::vector<PerftPosition> readBenchFile(std::string filePath);
// Runs every bench entry and prints one pass/fail line per entry.
void perftBench(ThreadPool& threads, std::string filePath);

}  // namespace Velmora
