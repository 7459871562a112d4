/*
 * Counts the leaves of the legal move tree, and reports them either move by move for one position
 * or as pass or fail against a file of known counts. Every walk works on one shared position,
 * making a move, counting below it and taking it back before the next. The divide report plays the
 * first ply itself and gives the remaining depth to the plain counter or to the one that can be
 * interrupted. The bench parses its whole file first, then runs the plain counter on each accepted
 * entry.
 */
#include "perft.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include "movegen.h"
#include "thread.h"
#include "utils.h"

namespace Velmora {

// The last ply is counted from the move list without making its moves. Depth 0 would also return
// the number of moves, not 1, so callers must not pass it for a single leaf.
PerftCount perftDriver(Position& pos, int depth) {
    if (depth <= 1) return countMoves(pos);

    // One record serves all sibling moves, as makeMove overwrites it from the parent's state. The
    // position points into it until unmakeMove, so each recursion level needs its own.
    BoardState state;
    PerftCount nodes = 0;
    for (const GenMove& m : MoveList<ALL>(pos)) {
        pos.makeMove(m, state);
        nodes += perftDriver(pos, depth - 1);
        pos.unmakeMove(m);
    }
    return nodes;
}

namespace {

// Depths counted in one piece between two questions to `stopped`: a few
// million leaves at most from ordinary positions.
constexpr int PERFT_UNSTOPPED_DEPTH = 4;

// perftDriver that asks `stopped` between its parts; nullopt once stopped.
std::optional<PerftCount> perftStoppable(Position& pos, int depth, const std::function<bool()>& stopped) {
    // A call with depth 6 asks before each move at 6 and at 5, then counts each depth-4 subtree in
    // one piece.
    if (depth <= PERFT_UNSTOPPED_DEPTH)
        return perftDriver(pos, depth);
    BoardState state;
    PerftCount nodes = 0;
    for (const GenMove& m : MoveList<ALL>(pos)) {
        if (stopped())
            return std::nullopt;
        pos.makeMove(m, state);
        const std::optional<PerftCount> count = perftStoppable(pos, depth - 1, stopped);
        // Taken back before the result is examined, so a stop unwinding through all levels still
        // restores the position.
        pos.unmakeMove(m);
        if (!count)
            return std::nullopt;
        nodes += *count;
    }
    return nodes;
}

}  // namespace

void perftTest(Position& pos, int depth, const std::function<bool()>& stopped) {
    writeLine("\n\n\tPerft Test: Depth " + std::to_string(depth) + "\n\n");

    const TimePt start = getTimeMs();
    BoardState state;
    PerftCount total = 0;
    for (const GenMove& m : MoveList<ALL>(pos)) {
        pos.makeMove(m, state);
        // At depth 1 the root move is itself the leaf. An empty `stopped` tests false and selects
        // the plain counter.
        const std::optional<PerftCount> count =
            depth <= 1 ? 1 : stopped ? perftStoppable(pos, depth - 1, stopped) : perftDriver(pos, depth - 1);
        pos.unmakeMove(m);
        if (!count) {
            writeLine("info string perft stopped: the moves not listed were not counted");
            return;
        }
        writeLine("\tMove: " + move2Str(m, pos) + " Nodes: " + std::to_string(*count));
        total += *count;
    }
    const TimePt elapsed = getTimeMs() - start;
    // A count finishing within the clock's millisecond would give 0 and divide by zero below.
    const PerftCount duration = elapsed > 0 ? PerftCount(elapsed) : 1;

    // Thousands of nodes per millisecond are millions per second: 5,000,000 nodes in 25 ms give
    // 5000 / 25 = 200.
    writeLine("\n\n==========================================\n\n\tTotal Nodes:\t" + std::to_string(total)
              + "\n\tDuration:\t" + std::to_string(duration) + " ms\n\tPerformance:\t"
              + std::to_string((total / 1000) / duration) + " MNPS\n\n==========================================\n");
}

namespace {

// Leading white space, an optional '+', then decimal digits; whatever follows
// the digits (a carriage return, say) is ignored. Empty when no digit comes
// or the value does not fit.
std::optional<U64> parseCount(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    U64 value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const U64 digit = U64(text[i] - '0');
        // Tested before multiplying, since U64 would wrap silently. After 1844674407370955161 a
        // digit 5 still fits exactly, while 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (std::numeric_limits<U64>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<PerftPosition> readBenchFile(std::string filePath) {
    std::vector<PerftPosition> positions;
    std::ifstream file(filePath);
    if (!file) {
        writeLine("Error: Could not open bench file");
        return positions;
    }

    // A line runs only with a FEN the board code accepts, a depth from 1 to
    // MAX_PLY and a count; any other line (a header or an empty line
    // included) is reported as skipped, with its 1-based number and the
    // reason, and reading goes on.
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const auto skip = [number](const std::string& reason) {
            writeLine("Skipped line " + std::to_string(number) + ": " + reason);
        };
        const std::size_t firstComma = line.find(',');
        const std::size_t secondComma = firstComma == std::string::npos ? firstComma : line.find(',', firstComma + 1);
        if (secondComma == std::string::npos) {
            skip("not of the form fen,depth,nodes");
            continue;
        }
        const std::string_view view(line);
        const std::string_view depthText = view.substr(firstComma + 1, secondComma - firstComma - 1);
        const auto depth = parseCount(depthText);
        const auto nodes = parseCount(view.substr(secondComma + 1));
        const std::size_t sign = depthText.find_first_not_of(" \t\r\n\v\f");
        // parseCount knows no minus sign, so "-3" is recognised here to be reported as too low,
        // while "-x" remains not a number. The order of the chain matters: depth is dereferenced
        // only once known to exist, and bounded as U64 before it is narrowed to int.
        if (!depth && sign != std::string_view::npos && depthText[sign] == '-' && parseCount(depthText.substr(sign + 1)))
            skip("depth below 1");
        else if (!depth) skip("depth is not a number");
        else if (!nodes) skip("node count is not a number");
        else if (*depth < 1) skip("depth below 1");
        else if (*depth > U64(MAX_PLY)) skip("depth above " + std::to_string(MAX_PLY));
        else if (std::string fen = line.substr(0, firstComma), error = fenError(fen); !error.empty())
            skip("invalid FEN: " + error);
        else
            positions.push_back({std::move(fen), int(*depth), *nodes});
    }
    writeLine("\tBench file read successfully");
    return positions;
}

void perftBench(ThreadPool& threads, std::string filePath) {
    const std::vector<PerftPosition> positions = readBenchFile(filePath);
    Position pos;
    BoardState state;
    for (const PerftPosition& p : positions) {
        // set starts from a fresh position and state, so both objects can be reused between
        // entries.
        pos.set(p.fen, state, threads.empty() ? nullptr : threads.main());
        const TimePt start = getTimeMs();
        const PerftCount nodes = perftDriver(pos, p.depth);
        const TimePt elapsed = getTimeMs() - start;
        const PerftCount duration = elapsed > 0 ? PerftCount(elapsed) : 1;

        // A failure shows the expected count first: 400 expected and 399 counted print as
        // "400(399) Failed in ".
        const std::string result = nodes == p.nodes
                                       ? std::to_string(nodes) + " Passed in "
                                       : std::to_string(p.nodes) + "(" + std::to_string(nodes) + ") Failed in ";
        writeLine("\tPerft Test: " + p.fen + " Depth: " + std::to_string(p.depth) + " Nodes: " + result
                  + std::to_string(duration) + " ms with " + std::to_string((nodes / 1000) / duration) + " Mnps");
    }
}

}  // namespace Velmora
