// Runs every position of a perft file to every listed depth whose count is at
// most the given limit (default: all) and prints one line per check plus a
// summary. Exit code 1 on any mismatch. Two formats (data/README.md): EPD
// lines "FEN ;D1 20 ;D2 400 ...", and the Chess960 blocks "epd <four FEN
// fields>" followed by "perft <depth> <count>" lines, run with the Chess960
// option on.
//
//   perftsuite data/perft/perftsuite.epd [maxNodes]
//   perftsuite data/perft/chess960.perft [maxNodes]

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "perft.h"
#include "position.h"
#include "utils.h"

using namespace Velmora;

namespace {

struct SuiteCase {
    std::string fen;
    std::vector<std::pair<int, U64>> counts;
};

// Both formats; a line of neither kind is skipped.
std::vector<SuiteCase> readSuite(std::istream& in, bool& chess960) {
    std::vector<SuiteCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        int depth;
        U64 count;
        if (first == "epd") {
            chess960 = true;
            cases.push_back({line.substr(4) + " 0 1", {}});
        } else if (first == "perft") {
            if (!cases.empty() && words >> depth >> count) cases.back().counts.emplace_back(depth, count);
        } else if (first != "id") {
            std::istringstream fields(line);
            std::string fen, field;
            if (!std::getline(fields, fen, ';')) continue;
            SuiteCase c{fen, {}};
            while (std::getline(fields, field, ';')) {
                std::istringstream f(field);
                char d;
                if (f >> d >> depth >> count) c.counts.emplace_back(depth, count);
            }
            cases.push_back(c);
        }
    }
    return cases;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: perftsuite <file> [maxNodes]\n";
        return 2;
    }
    const U64 maxNodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : ~U64(0);
    initBitboards();
    initZobrist();

    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 2;
    }
    bool chess960 = false;
    const std::vector<SuiteCase> cases = readSuite(in, chess960);
    int passed = 0, failed = 0;
    U64 totalNodes = 0;
    const TimePt start = getTimeMs();
    for (const SuiteCase& c : cases) {
        Position pos;
        BoardState state;
        if (const std::string error = fenError(c.fen); !error.empty()) {
            std::cout << "REFUSED " << c.fen << " (" << error << ")" << std::endl;
            ++failed;
            continue;
        }
        pos.set(c.fen, state, nullptr, chess960);
        for (const auto& [depth, expected] : c.counts) {
            if (expected > maxNodes) continue;
            const U64 nodes = perftDriver(pos, depth);
            totalNodes += nodes;
            const bool ok = nodes == expected;
            (ok ? passed : failed)++;
            std::cout << (ok ? "ok   " : "FAIL ") << pos.fen() << " depth " << depth << " nodes " << nodes
                      << " expected " << expected << std::endl;
        }
    }
    const TimePt ms = std::max<TimePt>(getTimeMs() - start, 1);
    std::cout << "passed " << passed << " failed " << failed << " nodes " << totalNodes << " time " << ms
              << " ms (" << totalNodes / U64(ms) / 1000 << " Mnps)" << std::endl;
    return failed ? 1 : 0;
}
