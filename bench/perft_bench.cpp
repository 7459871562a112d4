// Move generation and make/unmake speed: perft leaf counts per second on a
// fixed set of positions. Prints one line per position and the total.

#include <algorithm>
#include <cstdio>

#include "bitboard.h"
#include "hash.h"
#include "perft.h"
#include "position.h"
#include "utils.h"

using namespace Velmora;

int main() {
    // The attack tables hold only zeros until this call, so it has to come before the first
    // position is set up and searched for moves.
    initBitboards();
    initZobrist();

    struct Case {
        const char* fen;
        int depth;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6},
        {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", 5},
    };

    U64 totalNodes = 0;
    TimePt totalMs = 0;
    for (const Case& c : cases) {
        Position pos;
        BoardState state;
        pos.set(c.fen, state, nullptr);
        const TimePt start = getTimeMs();
        const U64 nodes = perftDriver(pos, c.depth);
        // A count that finishes within the same clock tick is charged 1 ms, which keeps both
        // divisions by time below away from zero.
        const TimePt ms = std::max<TimePt>(getTimeMs() - start, 1);
        totalNodes += nodes;
        totalMs += ms;
        // Nodes per millisecond divided by 1000 is millions per second: 5,000,000 nodes in 250 ms
        // give 20.0.
        std::printf("%-72s depth %d nodes %12llu time %6lld ms %6.1f Mnps\n", c.fen, c.depth,
                    static_cast<unsigned long long>(nodes), static_cast<long long>(ms), double(nodes) / ms / 1000);
    }
    // The rate comes from the summed nodes and times, so slower cases weigh more than in a mean of
    // the lines above.
    std::printf("total nodes %llu time %lld ms %.1f Mnps\n", static_cast<unsigned long long>(totalNodes),
                static_cast<long long>(totalMs), double(totalNodes) / totalMs / 1000);
    return 0;
}
