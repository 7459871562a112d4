// Zobrist keys of the position hash, and the transposition table.
#pragma once

#include <xmmintrin.h>

#include <atomic>
#include <cstddef>
#include <tuple>
#include <utility>

#include "defs.h"
#include "move.h"
#include "utils.h"

namespace Velmora {

namespace Zobrist {

// One key per piece and square; rows of the non-piece indices stay 0.
extern Array<Key, PIECE_N, SQ_N> pieceSquareKeys;
// By file of the en-passant square, while one exists.
extern Array<Key, FILE_N> enPassantKeys;
// By rights mask; exactly one entry (entry 0 included) is always in the key.
extern Array<Key, CASTLING_N> castlingKeys;
// In the key when Black is to move.
extern Key sideKey;

}  // namespace Zobrist

// Draws every key from the fixed-seed generator; called once at start-up.
void initZobrist();

// Transposition table: one lock-free hash table of search results shared by
// every search thread.

class ThreadPool;

// Depth conventions of the stored depth byte.
enum : int {
    DEPTH_QS = 0,             // depth stored by the quiescence search
    DEPTH_UNSEARCHED = -2,    // entry that only carries a static evaluation
    DEPTH_ENTRY_OFFSET = -3,  // stored byte = depth + 3; a stored 0 marks an empty entry
};

// Bound kinds and the bit fields of an entry's flags byte.
enum TTFlag : int {
    FLAG_NONE = 0,
    FLAG_UPPER = 1,  // the search failed low: the value is an upper bound
    FLAG_LOWER = 2,  // the search failed high: the value is a lower bound
    FLAG_EXACT = 3,
    TT_FLAG_MASK = 3,
    TT_PV_MASK = 4,
    TT_GEN_MASK = 248,
    TT_BUCKET_N = 3,
};

// An entry unpacked for the search.
struct TTData {
    Move move;
    Value value;
    Value eval;
    Depth depth;
    TTFlag flag;
    bool isPV;
};

// One 10-byte record. Every thread reads and writes entries without a lock,
// so each field is loaded and stored on its own (relaxed atomics, plain moves
// on x86): a reader may see fields of two different stores, which the 16-bit
// tag and the move picker's legality test of the move tolerate.
struct TTEntry {
    U16 key16;
    Move move16;
    I16 value16;
    I16 eval16;
    U8 depth8;    // depth + 3; 0 = empty
    U8 genFlag8;  // bits 0-1 bound, bit 2 PV, bits 3-7 generation

    U16 key() const { return load(key16); }
    Move move() const { return load(move16); }
    Value value() const { return load(value16); }
    Value eval() const { return load(eval16); }
    Depth depth() const { return Depth(load(depth8)) + DEPTH_ENTRY_OFFSET; }
    bool isPV() const { return load(genFlag8) & TT_PV_MASK; }
    TTFlag flag() const { return TTFlag(load(genFlag8) & TT_FLAG_MASK); }
    U8 gen8() const { return load(genFlag8) & TT_GEN_MASK; }
    bool isOccupied() const { return load(depth8) != 0; }
    TTData read() const {
        const U8 gf = load(genFlag8);
        return {load(move16), load(value16), load(eval16), Depth(load(depth8)) + DEPTH_ENTRY_OFFSET,
                TTFlag(gf & TT_FLAG_MASK), bool(gf & TT_PV_MASK)};
    }

    // 8 × the number of searches since the entry was written (modulo 32
    // generations); the added 7 absorbs the bound and PV bits.
    U8 relativeAge(U8 gen8) const { return U8(gen8 + 7 - load(genFlag8)) & TT_GEN_MASK; }

    // Inline, as the probe: every node stores.
    void save(Key k, I16 v, bool pv, TTFlag f, Depth d, Move m, I16 ev, U8 gen8) {
        const U16 k16 = U16(k >> 48);
        const U16 stored16 = load(key16);

        // A store without a move keeps the move already known for this position.
        if (m || k16 != stored16)
            store(move16, m);

        // An earlier store of this search for the same position survives a much
        // shallower one unless its bound is exact; a PV store counts two plies
        // deeper.
        if (flag() == FLAG_EXACT || k16 != stored16 || d + 3 + 2 * pv >= int(load(depth8)) - 4
            || relativeAge(gen8) != 0) {
            store(key16, k16);
            store(value16, v);
            store(eval16, ev);
            store(depth8, U8(d - DEPTH_ENTRY_OFFSET));
            store(genFlag8, U8(gen8 | (pv << 2) | f));
        }
    }

private:
    template <typename T>
    static T load(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    }
    template <typename T>
    static void store(T& field, T v) {
        std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
    }
};

static_assert(sizeof(TTEntry) == 10, "three entries and a pad fill one 32-byte bucket");

// The slot that a store for a probed key goes to.
struct TTWriter {
    TTEntry* entry;

    void write(Key k, I16 v, bool pv, TTFlag f, Depth d, Move m, I16 ev, U8 gen8) {
        entry->save(k, v, pv, f, d, m, ev, gen8);
    }
};

class TTable {
public:
    struct Bucket {
        TTEntry entries[TT_BUCKET_N];
        char padding[2];
    };
    static_assert(sizeof(Bucket) == 32, "a probe touches one 32-byte bucket");

    // Requests outside this range (in MiB) are clamped to it.
    static constexpr size_t MIN_HASH_MB = 1;
    static constexpr size_t MAX_HASH_MB = 65536;

    TTable() = default;
    TTable(const TTable&) = delete;
    TTable& operator=(const TTable&) = delete;
    ~TTable();

    // Reallocates for `mb` MiB (clamped to [MIN_HASH_MB, MAX_HASH_MB]) and
    // zeroes the table with the pool's threads. If the new array cannot be
    // allocated the previous table stays as it was and false is returned.
    // Must not run while a search uses the table.
    bool resize(size_t mb, ThreadPool& threads);
    // Zeroes every bucket, split over all pool threads, and resets the
    // generation; returns once the whole table is zero.
    void clear(ThreadPool& threads);
    // Ages every stored entry by one generation.
    void newSearch() { gen8 += 8; }

    TTEntry* firstEntry(Key key) const { return &buckets[key & hashMask].entries[0]; }
    // Inline: every node probes, and the call and its returned tuple cost a
    // share of the probe.
    std::tuple<bool, TTData, TTWriter> probe(Key key) const {
        TTEntry* const entry = firstEntry(key);
        const U16 k16 = U16(key >> 48);

        for (int i = 0; i < TT_BUCKET_N; ++i)
            if (entry[i].key() == k16)
                return {entry[i].isOccupied(), entry[i].read(), TTWriter{&entry[i]}};

        // Replace the entry of least worth: its depth, less 16 plies for every
        // search since it was written. Ties keep the earlier entry.
        const auto worth = [this](const TTEntry& e) { return e.depth() - 2 * e.relativeAge(gen8); };
        TTEntry* replace = entry;
        for (int i = 1; i < TT_BUCKET_N; ++i)
            if (worth(entry[i]) < worth(*replace))
                replace = &entry[i];

        return {false, TTData{Move::none(), 0, 0, 0, FLAG_NONE, false}, TTWriter{replace}};
    }
    // Per mille of sampled entries written at most `maxAge` searches ago.
    int hashFull(int maxAge) const;

    static Value valueToTT(Value v, int ply);
    static Value valueFromTT(Value v, int ply, int r50c);
    static void prefetch(const void* addr) { _mm_prefetch(static_cast<const char*>(addr), _MM_HINT_T0); }

    // Buckets [begin, begin + len) zeroed by thread `idx` of `n` when
    // clearing `bucketCount` buckets; the last thread takes the remainder.
    static std::pair<size_t, size_t> clearSlice(size_t bucketCount, size_t idx, size_t n);

    U8 gen8 = 0;              // current generation, a multiple of 8, wraps after 32 searches
    size_t bucketCount = 0;   // a power of two, at least 65536 once allocated
    Bucket* buckets = nullptr;
    Key hashMask = 0;         // bucketCount - 1; 0 while no array exists
};

}  // namespace Velmora
