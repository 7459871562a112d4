// Speed of the transposition table and the move picker, the two structures
// the search touches at every node.
//
// Usage: table_bench [hash MiB (default 32)]
// Prints: probes and stores per second on random keys (each followed by a
// store through the returned writer), and moves per second handed out by the
// main picker draining every position of a fixed list with random histories.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "bitboard.h"
#include "hash.h"
#include "movepick.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

const char* const POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
};

// The steady clock cannot be set back, so an adjustment of the system time never distorts an
// interval.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 32;
    initBitboards();
    initZobrist();

    Config config;
    ThreadPool pool;
    TTable tt;
    SearchState state{config, pool, tt};
    pool.set(1, state);
    tt.resize(mb, pool);

    // The fixed seed repeats the same key sequence on each run, so two runs can be compared.
    // Drawing a key is part of the timed loop.
    std::mt19937_64 rng(1);
    constexpr int PROBES = 20'000'000;
    // The count is printed at the end, so the compiler cannot drop the probe results as unused.
    int hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < PROBES; ++i) {
        const Key key = rng();
        auto [hit, data, writer] = tt.probe(key);
        hits += hit;
        // The loop index supplies cheap, varied contents: i = 70000 stores the score 368 (70000 &
        // 1023), the depth 0 (70000 & 15) and a move with the raw value 4464 (70000 mod 65536).
        writer.write(key, I16(i & 1023), false, FLAG_LOWER, i & 15, Move(U16(i)), 0, tt.gen8);
    }
    // The clock is read before the report, so hashFull() and the printing are not timed.
    const double probeSeconds = secondsSince(start);
    std::printf("table: %zu buckets, %d probe+store in %.3f s: %.1f M/s (hits %d, hashfull %d)\n",
                size_t(tt.bucketCount), PROBES, probeSeconds, PROBES / probeSeconds / 1e6, hits, tt.hashFull(0));

    auto worker = std::make_unique<SearchWorker>(state, 0);
    // Both ends of the range are inclusive, so entries reach exactly -STATS_LIMIT and STATS_LIMIT.
    // The filling happens before the clock is restarted.
    std::uniform_int_distribution<int> hist(-STATS_LIMIT, STATS_LIMIT);
    for (auto& a : worker->historyTable)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (auto& e : d)
                        e = hist(rng);
    for (auto& a : worker->captureHistoryTable)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (auto& e : d)
                        e = hist(rng);

    SearchStack stack[6] = {};
    // Pointing at the last of six zeroed entries lets code look back as far as ss - 5 without
    // leaving the array.
    SearchStack* ss = stack + 5;
    ss->ply = 1;
    const ContinuationHistory* ch[4];
    for (int i = 0; i < 4; ++i)
        ch[i] = &worker->continuationTable[0][0][0][i];

    constexpr int ROUNDS = 100'000;
    long long moves = 0;
    start = std::chrono::steady_clock::now();
    for (const char* fen : POSITIONS) {
        BoardState st;
        Position pos;
        pos.set(fen, st, nullptr);
        for (int r = 0; r < ROUNDS; ++r) {
            // A drained picker has nothing left to give, so each round constructs a new one and
            // that cost is part of the measured time.
            MovePicker mp(*worker, pos, ss, Move::none(), ch, 6);
            // The loop stops at the first result that tests false, which is not counted.
            while (mp.selectNext())
                ++moves;
        }
    }
    const double pickSeconds = secondsSince(start);
    std::printf("picker: %lld moves from %d full drains in %.3f s: %.1f M moves/s\n", moves,
                int(std::size(POSITIONS)) * ROUNDS, pickSeconds, moves / pickSeconds / 1e6);
    return 0;
}
