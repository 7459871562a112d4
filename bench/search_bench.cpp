// Search speed and regression signature: a fixed list of positions, each
// searched to a fixed depth with a fresh table and fresh statistics. With one
// thread the total node count depends only on the build, so a change of it
// flags a change of search behaviour.
//
// Usage: search_bench [depth (default 9)] [threads (default 1)] [network file]
// Without a network file the material network is written to a temporary file
// and loaded; the evaluator always runs at full size.

#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "bitboard.h"
#include "hash.h"
#include "netwrite.h"
#include "nnue.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

const char* const BENCH_POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "rn2kb1r/pp3ppp/2p1pn2/3p3b/8/1P1P1NPP/PBPqPPB1/RN2K2R w KQkq - 0 9",
    "rnbq2k1/pppnbrpp/4pp2/3pP1B1/3P2QP/2NB4/PPP2PP1/R3K1NR w KQ - 2 9",
    "r1bq1rk1/pp2bppp/2n2n2/2Pp4/8/5NP1/PP2PPBP/RNBQ1RK1 w - - 1 9",
    "r1bq1rk1/pp2ppbp/2n2np1/3p4/3P1B2/2PB3P/PP1N1PP1/R2QK1NR w KQ - 4 9",
    "rnbqkb1r/pp2pp1p/5np1/2pP4/5B2/2N2N2/PPP3PP/R2QKB1R w KQkq - 0 9",
    "rnbqk2r/pp3ppp/3b1n2/4p3/2Pp1P2/6P1/PPN1P1BP/RNBQK2R w KQkq - 1 9",
    "rnbq1rk1/p3bppp/1p2pn2/2Pp4/3P1B2/2N2N2/PP3PPP/R2QKB1R w KQ - 0 9",
    "r1bq1rk1/ppp1bppp/2n2n2/3pN3/3P1B2/3B4/PPP2PPP/RN1Q1RK1 w - - 6 9",
    "1rbq1rk1/pp2ppbp/2np1np1/2p5/4P3/2NP2P1/PPP1NPBP/1RBQ1RK1 w - - 2 9",
    "1r1qk2r/pp1bppbp/5np1/3p4/Q2P4/5N2/PP1NPPPP/R3KB1R w KQk - 2 9",
    "r1bqk2r/1pp1bppp/p1p5/2n1N3/8/8/PPPP1PPP/RNBQR1K1 w kq - 1 9",
    "r1bq1rk1/ppp2pbp/3p1np1/4n3/2B1P3/2P2N2/PP1N1PPP/R1BQ1RK1 w - - 0 9",
    "r2qk2r/pbpp2pp/1p1bpn2/2nP1p2/2P5/P1N3PN/1P2PPBP/R1BQK2R w KQkq - 5 9",
    "rnb1k2r/pp1nbppp/4p3/q1ppP3/N2P1P2/4BN2/PPP3PP/R2QKB1R w KQkq - 6 9",
    "r1b2rk1/pp2ppbp/1qnp1np1/2p5/2B1P3/2P2N1P/PP1P1PP1/RNBQR1K1 w - - 1 9",
    "rnbq1rk1/1pp1bppp/p2p4/8/P1BNn3/2N5/1PP2PPP/R1BQ1RK1 w - - 0 9",
    "rn1qk2r/pbp2ppp/1p2p3/3pP3/1b1P4/2NB1N2/PPPnQPPP/R3K2R w KQkq - 0 9",
    "r1bq1rk1/1ppnbppp/p1np4/4p3/B1P1P3/3P1N1P/PP3PP1/RNBQ1RK1 w - - 1 9",
    "r1b1k2r/pp3ppp/4pn2/q1pp4/1bPP4/2N1PN2/PP3PPP/2RQKB1R w Kkq - 0 9",
    "rn1qkb1r/1b3ppp/p2ppn2/1p4B1/3NP3/1BN5/PPP2PPP/R2QK2R w KQkq - 2 9",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
    "2r3k1/pp3ppp/8/8/8/8/PP3PPP/2R3K1 w - - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "8/8/4k3/3Nn3/3nN3/4K3/8/8 w - - 0 1",
    "8/k7/3p4/p2P1p2/P2P1P2/8/8/K7 w - - 0 1",
    "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1",
    "8/8/8/4k3/8/8/3PK3/8 w - - 0 1",
    "r3k1r1/8/8/8/8/8/8/R3K2R w KQq - 0 1",
    "6kq/8/8/8/8/8/8/7K w - - 0 1",
    "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17",
    "2rq1rk1/pb1nbppp/1p2pn2/2pp4/2PP4/1PN1PN2/PB2BPPP/2RQ1RK1 w - - 0 11",
};

// Discards everything written to it: the searches' report lines.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

}  // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int threadCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    initBitboards();
    initZobrist();
    initLMR();

    std::string netFile;
    std::filesystem::path tempNet;
    if (argc > 3)
        netFile = argv[3];
    else {
        tempNet = std::filesystem::temp_directory_path() /
                  ("velmora_search_bench_" + std::to_string(getpid()) + ".nnue");
        if (!nnue_write(tempNet.string().c_str(), nnue_material_params())) {
            std::cerr << "cannot write the material network to " << tempNet << "\n";
            return 1;
        }
        netFile = tempNet.string();
    }

    NullBuffer nullBuffer;
    std::streambuf* const coutBuffer = std::cout.rdbuf(&nullBuffer);
    nnue_init(netFile.c_str());
    if (!tempNet.empty())
        std::filesystem::remove(tempNet);

    Config config;
    ThreadPool threads;
    TTable tt;
    SearchState state{config, threads, tt};
    threads.set(std::size_t(threadCount), state);
    tt.resize(16, threads);

    std::uint64_t totalNodes = 0;
    TimePt totalTime = 0;
    // Processor time as well: on a shared machine the wall clock also counts
    // time the search threads waited for a core.
    std::clock_t cpuTicks = 0;
    for (const char* fen : BENCH_POSITIONS) {
        tt.clear(threads);
        threads.clear();

        Position pos;
        StateListPtr states = std::make_unique<std::deque<BoardState>>(1);
        pos.set(fen, states->back(), threads.main());

        Limits limits;
        limits.depth = depth;
        const std::clock_t cpuStart = std::clock();
        limits.startTime = getTimeMs();
        threads.startThinking(pos, states, limits);
        threads.main()->waitForThread();
        totalTime += getTimeMs() - limits.startTime;
        cpuTicks += std::clock() - cpuStart;
        totalNodes += threads.nodesSearched();
    }
    const double cpuMs = 1000.0 * double(cpuTicks) / CLOCKS_PER_SEC;
    std::cout.rdbuf(coutBuffer);

    std::cout << "positions " << std::size(BENCH_POSITIONS) << " depth " << depth << " threads " << threadCount << "\n"
              << "nodes " << totalNodes << "\n"
              << "time " << totalTime << " ms\n"
              << "nps " << totalNodes * 1000 / std::uint64_t(std::max<TimePt>(totalTime, 1)) << "\n"
              << "cpu time " << std::uint64_t(cpuMs) << " ms (all threads)\n"
              << "nodes per cpu second " << std::uint64_t(double(totalNodes) * 1000.0 / std::max(cpuMs, 1.0))
              << std::endl;
    return 0;
}
