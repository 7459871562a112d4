#include "hash.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "misc.h"
#include "thread.h"

namespace Velmora {

namespace Zobrist {

Array<Key, PIECE_N, SQ_N> pieceSquareKeys;
Array<Key, FILE_N> enPassantKeys;
Array<Key, CASTLING_N> castlingKeys;
Key sideKey;

}  // namespace Zobrist

void initZobrist() {
    // The draw order fixes every key, so it must not change.
    PRNG rng;
    for (Piece pc : {wP, wN, wB, wR, wQ, wK, bP, bN, bB, bR, bQ, bK})
        for (Square sq = A1; sq <= H8; ++sq) Zobrist::pieceSquareKeys[pc][sq] = rng.getRandom<Key>();
    for (File f = FILE_A; f <= FILE_H; ++f) Zobrist::enPassantKeys[f] = rng.getRandom<Key>();
    for (int cr = 0; cr < CASTLING_N; ++cr) Zobrist::castlingKeys[cr] = rng.getRandom<Key>();
    Zobrist::sideKey = rng.getRandom<Key>();
}

// ---- Transposition table ----

namespace {

// Every table size is a multiple of 2 MiB, the unit of huge pages.
TTable::Bucket* allocBuckets(size_t count) {
    return static_cast<TTable::Bucket*>(alloc_large_pages(count * sizeof(TTable::Bucket)));
}

void freeBuckets(TTable::Bucket* buckets, size_t count) { free_large_pages(buckets, count * sizeof(TTable::Bucket)); }

}  // namespace

TTable::~TTable() { freeBuckets(buckets, bucketCount); }

bool TTable::resize(size_t mb, ThreadPool& threads) {
    // Clamping keeps the byte count far from overflow and the table sane.
    mb = std::clamp(mb, MIN_HASH_MB, MAX_HASH_MB);
    const size_t bytes = mb << 20;

    // The smallest power of two of at least half the request, and never
    // fewer than 65536 buckets (2 MiB).
    size_t count = 65536;
    if (bytes > (size_t(4) << 20)) {
        count = size_t(1) << 17;
        while (count * sizeof(Bucket) < bytes / 2)
            count <<= 1;
    }

    Bucket* fresh = allocBuckets(count);
    bool granted = fresh != nullptr;
    if (!fresh) {
        // Keep the table we have; without one, fall back to the smallest.
        if (buckets)
            return false;
        count = 65536;
        fresh = allocBuckets(count);
        if (!fresh)
            throw std::bad_alloc();
    }

    freeBuckets(buckets, bucketCount);
    buckets = fresh;
    bucketCount = count;
    hashMask = count - 1;
    clear(threads);
    return granted;
}

std::pair<size_t, size_t> TTable::clearSlice(size_t count, size_t idx, size_t n) {
    const size_t stride = count / n;
    const size_t begin = stride * idx;
    return {begin, idx == n - 1 ? count - begin : stride};
}

void TTable::clear(ThreadPool& threads) {
    const size_t n = std::max<size_t>(threads.size(), 1);
    for (size_t i = 0; i < n; ++i)
        threads.startCustomJob(i, [this, i, n] {
            const auto [begin, len] = clearSlice(bucketCount, i, n);
            std::memset(static_cast<void*>(buckets + begin), 0, len * sizeof(Bucket));
        });
    threads.main()->waitForThread();
    threads.waitForThreads();
    // The generation is reset only once every thread has taken its job: the
    // command thread may arrive here while the main search thread is still
    // finishing a search that reads (and at its start wrote) the generation.
    gen8 = 0;
}

int TTable::hashFull(int maxAge) const {
    int count = 0;
    for (size_t i = 0; i < 1000; ++i)
        for (const TTEntry& e : buckets[i].entries) {
            int age = (gen8 >> 3) - (e.gen8() >> 3);
            if (age < 0)
                age += 32;
            count += e.isOccupied() && age <= maxAge;
        }
    return count / TT_BUCKET_N;
}

Value TTable::valueToTT(Value v, int ply) {
    return v >= VAL_MATE_BOUND ? v + ply : v <= -VAL_MATE_BOUND ? v - ply : v;
}

Value TTable::valueFromTT(Value v, int ply, int r50c) {
    if (v == VAL_NONE)
        return VAL_NONE;

    // A mate that cannot be delivered before the fifty-move rule ends the
    // game is worth only the best non-mate score.
    if (v >= VAL_MATE_BOUND)
        return VAL_MATE - v > 100 - r50c ? VAL_MATE_BOUND - 1 : v - ply;
    if (v <= -VAL_MATE_BOUND)
        return VAL_MATE + v > 100 - r50c ? -(VAL_MATE_BOUND - 1) : v + ply;
    return v;
}

}  // namespace Velmora
