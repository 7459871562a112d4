// Runs every position of an EPD perft file ("FEN ;D1 20 ;D2 400 ...") to
// every listed depth whose count is at most the given limit (default: all)
// and prints one line per check plus a summary. Exit code 1 on any mismatch.
//
//   perftsuite data/perft/perftsuite.epd [maxNodes]

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bitboard.h"
#include "hash.h"
#include "perft.h"
#include "position.h"
#include "utils.h"

using namespace Velmora;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: perftsuite <file.epd> [maxNodes]\n";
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
    int passed = 0, failed = 0;
    U64 totalNodes = 0;
    const TimePt start = getTimeMs();
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string fen, field;
        if (!std::getline(fields, fen, ';')) continue;
        Position pos;
        BoardState state;
        if (const std::string error = fenError(fen); !error.empty()) {
            std::cout << "REFUSED " << fen << " (" << error << ")" << std::endl;
            ++failed;
            continue;
        }
        pos.set(fen, state, nullptr);
        while (std::getline(fields, field, ';')) {
            std::istringstream f(field);
            char d;
            int depth;
            U64 expected;
            if (!(f >> d >> depth >> expected) || expected > maxNodes) continue;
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
