#include "hash.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitboard.h"
#include "misc.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

// A key whose bucket index is `bucket` and whose tag is `tag`.
constexpr Key makeKey(U16 tag, size_t bucket) { return (Key(tag) << 48) | bucket; }

const Move E2E4 = Move::encode<NORMAL>(E2, E4);
const Move G1F3 = Move::encode<NORMAL>(G1, F3);

// A table with a real pool behind it, as the engine owns them.
class TableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }

    void SetUp() override {
        pool.set(threadCount(), state);
        ASSERT_TRUE(tt.resize(1, pool));
    }

    virtual size_t threadCount() const { return 1; }

    // Writes through a fresh probe, as the search does.
    void store(Key k, Value v, bool pv, TTFlag f, Depth d, Move m) {
        auto [hit, data, writer] = tt.probe(k);
        writer.write(k, I16(v), pv, f, d, m, I16(v / 2), tt.gen8);
    }

    Config config;
    ThreadPool pool;
    TTable tt;
    SearchState state{config, pool, tt};
};

TEST_F(TableTest, FreshTableMissesAndOffersTheFirstEntry) {
    for (Key k : {makeKey(0x1234, 7), makeKey(0xFFFF, 65535)}) {
        auto [hit, data, writer] = tt.probe(k);
        EXPECT_FALSE(hit);
        EXPECT_EQ(data.move, Move::none());
        EXPECT_EQ(data.value, 0);
        EXPECT_EQ(data.eval, 0);
        EXPECT_EQ(data.depth, 0);
        EXPECT_EQ(data.flag, FLAG_NONE);
        EXPECT_FALSE(data.isPV);
        EXPECT_EQ(writer.entry, tt.firstEntry(k));
    }
}

TEST_F(TableTest, StoredEntryReadsBackWithEveryField) {
    const Key k = makeKey(0xBEEF, 42);
    auto [hit0, data0, writer] = tt.probe(k);
    writer.write(k, -1234, true, FLAG_LOWER, 7, E2E4, 321, tt.gen8);

    auto [hit, data, w] = tt.probe(k);
    EXPECT_TRUE(hit);
    EXPECT_EQ(w.entry, writer.entry);
    EXPECT_EQ(data.move, E2E4);
    EXPECT_EQ(data.value, -1234);
    EXPECT_EQ(data.eval, 321);
    EXPECT_EQ(data.depth, 7);
    EXPECT_EQ(data.flag, FLAG_LOWER);
    EXPECT_TRUE(data.isPV);

    // An entry that carries only an evaluation is still occupied.
    const Key evalOnly = makeKey(0xBEEF, 43);
    store(evalOnly, VAL_NONE, false, FLAG_NONE, DEPTH_UNSEARCHED, Move::none());
    std::tie(hit, data, w) = tt.probe(evalOnly);
    EXPECT_TRUE(hit);
    EXPECT_EQ(data.depth, DEPTH_UNSEARCHED);
    EXPECT_EQ(data.value, VAL_NONE);
}

TEST_F(TableTest, ZeroTagMatchesAnEmptyEntryWithoutAHit) {
    // Entry 0 holds another position; the zero tag then matches empty entry 1.
    store(makeKey(0x7777, 9), 50, false, FLAG_EXACT, 5, E2E4);
    const Key zeroTag = makeKey(0, 9);
    auto [hit, data, writer] = tt.probe(zeroTag);
    EXPECT_FALSE(hit);
    EXPECT_EQ(writer.entry, tt.firstEntry(zeroTag) + 1);
    EXPECT_EQ(data.move, Move::none());
    EXPECT_EQ(data.depth, DEPTH_ENTRY_OFFSET);
}

TEST_F(TableTest, StoreWithoutMoveKeepsTheMoveOfTheSamePositionOnly) {
    const Key k = makeKey(0x1111, 3);
    store(k, 10, false, FLAG_LOWER, 4, E2E4);
    store(k, 20, false, FLAG_UPPER, 6, Move::none());
    auto [hit, data, writer] = tt.probe(k);
    EXPECT_EQ(data.move, E2E4);
    EXPECT_EQ(data.value, 20);

    // A null move is no move either.
    store(k, 30, false, FLAG_UPPER, 6, Move::null());
    std::tie(hit, data, writer) = tt.probe(k);
    EXPECT_EQ(data.move, E2E4);

    // Another position in the same slot starts without a move.
    const Key other = makeKey(0x2222, 3);
    writer.entry->save(other, 5, false, FLAG_UPPER, 1, Move::none(), 0, tt.gen8);
    std::tie(hit, data, writer) = tt.probe(other);
    EXPECT_TRUE(hit);
    EXPECT_EQ(data.move, Move::none());
}

TEST_F(TableTest, OverwriteRuleOverAnEntryOfTheSamePosition) {
    // Stored: depth 10 (byte 13), this search; a store rewrites the entry when
    // the new depth + 3 (+2 for PV) reaches 13 - 4 = 9, or the stored bound is
    // exact, or the entry is from an earlier search.
    const struct {
        TTFlag storedFlag;
        int searchesSince;
        Depth d;
        bool pv;
        bool rewrites;
    } cases[] = {
        {FLAG_LOWER, 0, 2, false, false},  // 5 < 9
        {FLAG_LOWER, 0, 4, true, true},    // 9 >= 9
        {FLAG_LOWER, 0, 3, true, false},   // 8 < 9
        {FLAG_LOWER, 0, 6, false, true},   // 9 >= 9
        {FLAG_UPPER, 0, 5, false, false},  // 8 < 9
        {FLAG_EXACT, 0, 0, false, true},
        {FLAG_EXACT, 0, DEPTH_QS, true, true},
        {FLAG_LOWER, 1, 0, false, true},
        {FLAG_LOWER, 31, 0, false, true},
        {FLAG_LOWER, 32, 2, false, false},  // 32 searches wrap to the same generation
    };
    for (const auto& c : cases) {
        tt.clear(pool);
        const Key k = makeKey(0x4321, 100);
        store(k, 777, false, c.storedFlag, 10, E2E4);
        for (int i = 0; i < c.searchesSince; ++i)
            tt.newSearch();

        store(k, -5, c.pv, FLAG_UPPER, c.d, G1F3);
        auto [hit, data, writer] = tt.probe(k);
        SCOPED_TRACE(::testing::Message() << "stored flag " << c.storedFlag << ", " << c.searchesSince
                                          << " searches since, depth " << c.d << ", pv " << c.pv);
        EXPECT_EQ(data.move, G1F3);  // a real move is always taken
        EXPECT_EQ(data.value, c.rewrites ? -5 : 777);
        EXPECT_EQ(data.depth, c.rewrites ? c.d : 10);
        EXPECT_EQ(data.flag, c.rewrites ? FLAG_UPPER : c.storedFlag);
        EXPECT_EQ(data.isPV, c.rewrites && c.pv);
    }
}

TEST_F(TableTest, ReplacementTakesTheEntryOfLeastWorth) {
    // Worth = depth - 16 per search since the entry was written; ties keep
    // the earlier entry. Each case fills one bucket with three positions
    // (depth, searches ago) and expects the slot a fourth position gets.
    const struct {
        Depth depth[3];
        int age[3];
        int slot;
    } cases[] = {
        {{5, 5, 5}, {0, 0, 0}, 0},
        {{5, 3, 3}, {0, 0, 0}, 1},
        {{5, 6, 2}, {0, 0, 0}, 2},
        {{20, 5, 5}, {1, 0, 0}, 0},     // 4 < 5
        {{20, 4, 5}, {1, 0, 0}, 0},     // 4 = 4: the earlier one
        {{30, 30, 30}, {0, 2, 1}, 1},   // 30, -2, 14
        {{0, 40, 40}, {0, 3, 3}, 1},    // 0, -8, -8
        {{-2, 0, 0}, {0, 0, 0}, 0},     // an evaluation-only entry goes first
    };
    for (const auto& c : cases) {
        tt.clear(pool);
        const size_t bucket = 500;
        // Write the oldest entries first so every age is counted from now.
        for (int searches = 3; searches >= 0; --searches) {
            for (int i = 0; i < 3; ++i)
                if (c.age[i] == searches)
                    (tt.firstEntry(makeKey(0, bucket)) + i)
                        ->save(makeKey(U16(0x100 + i), bucket), 0, false, FLAG_LOWER, c.depth[i], E2E4, 0, tt.gen8);
            if (searches > 0)
                tt.newSearch();
        }
        auto [hit, data, writer] = tt.probe(makeKey(0x9999, bucket));
        EXPECT_FALSE(hit);
        EXPECT_EQ(writer.entry - tt.firstEntry(makeKey(0, bucket)), c.slot)
            << "depths " << c.depth[0] << "," << c.depth[1] << "," << c.depth[2] << " ages " << c.age[0]
            << "," << c.age[1] << "," << c.age[2];
    }
}

TEST(TableValues, MateScoresConvertBetweenRootAndNode) {
    const struct {
        Value v;
        int ply;
        Value toTT;
    } toCases[] = {
        {VAL_MATE - 10, 4, VAL_MATE - 6},
        {VAL_MATE_BOUND, 3, VAL_MATE_BOUND + 3},
        {VAL_MATE_BOUND - 1, 3, VAL_MATE_BOUND - 1},
        {-(VAL_MATE - 10), 4, -(VAL_MATE - 6)},
        {-VAL_MATE_BOUND, 3, -VAL_MATE_BOUND - 3},
        {-VAL_MATE_BOUND + 1, 3, -VAL_MATE_BOUND + 1},
        {0, 10, 0},
        {250, 10, 250},
    };
    for (const auto& c : toCases)
        EXPECT_EQ(TTable::valueToTT(c.v, c.ply), c.toTT) << "v " << c.v << " ply " << c.ply;

    const struct {
        Value v;
        int ply;
        int r50c;
        Value fromTT;
    } fromCases[] = {
        {VAL_MATE - 10, 3, 95, VAL_MATE_BOUND - 1},   // 10 plies > 5 left
        {VAL_MATE - 10, 3, 90, VAL_MATE - 13},        // 10 plies = 10 left
        {VAL_MATE - 10, 3, 0, VAL_MATE - 13},
        {-(VAL_MATE - 10), 3, 95, -(VAL_MATE_BOUND - 1)},
        {-(VAL_MATE - 10), 3, 90, -(VAL_MATE - 13)},
        {VAL_NONE, 5, 99, VAL_NONE},
        {VAL_MATE_BOUND - 1, 5, 99, VAL_MATE_BOUND - 1},
        {-123, 5, 0, -123},
    };
    for (const auto& c : fromCases)
        EXPECT_EQ(TTable::valueFromTT(c.v, c.ply, c.r50c), c.fromTT)
            << "v " << c.v << " ply " << c.ply << " r50c " << c.r50c;

    // A mate stored at one ply reads back unchanged at the same ply.
    for (Value v : {VAL_MATE - 1, VAL_MATE - 40, -(VAL_MATE - 2), 17})
        for (int ply : {0, 1, 30})
            EXPECT_EQ(TTable::valueFromTT(TTable::valueToTT(v, ply), ply, 0), v) << v << " at ply " << ply;
}

TEST_F(TableTest, ResizeGivesTheSmallestPowerOfTwoOfHalfTheRequest) {
    const struct {
        size_t mb;
        size_t buckets;
    } cases[] = {
        {0, 65536},  // below the range: clamped to 1 MiB
        {1, 65536}, {4, 65536}, {5, 131072}, {32, 524288}, {48, 1048576}, {64, 1048576},
    };
    for (const auto& c : cases) {
        store(makeKey(0xABCD, 1), 1, false, FLAG_EXACT, 3, E2E4);
        tt.newSearch();
        EXPECT_TRUE(tt.resize(c.mb, pool)) << c.mb << " MiB";
        EXPECT_EQ(tt.bucketCount, c.buckets) << c.mb << " MiB";
        EXPECT_EQ(tt.hashMask, c.buckets - 1) << c.mb << " MiB";
        EXPECT_EQ(tt.gen8, 0) << c.mb << " MiB";
        EXPECT_FALSE(std::get<0>(tt.probe(makeKey(0xABCD, 1)))) << c.mb << " MiB: not cleared";
        // The table is usable up to its last bucket.
        store(makeKey(0x5555, c.buckets - 1), 9, false, FLAG_EXACT, 1, E2E4);
        EXPECT_TRUE(std::get<0>(tt.probe(makeKey(0x5555, c.buckets - 1)))) << c.mb << " MiB";
    }
}

TEST(TableClear, SlicesCoverTheTableWithTheRemainderOnTheLastThread) {
    const struct {
        size_t buckets, threads, idx, begin, len;
    } cases[] = {
        {65536, 1, 0, 0, 65536},
        {65536, 3, 0, 0, 21845},
        {65536, 3, 1, 21845, 21845},
        {65536, 3, 2, 43690, 21846},
        {131072, 4, 3, 98304, 32768},
        {65536, 7, 6, 56172, 9364},
    };
    for (const auto& c : cases) {
        const auto [begin, len] = TTable::clearSlice(c.buckets, c.idx, c.threads);
        EXPECT_EQ(begin, c.begin) << c.buckets << " buckets, thread " << c.idx << " of " << c.threads;
        EXPECT_EQ(len, c.len) << c.buckets << " buckets, thread " << c.idx << " of " << c.threads;
    }
}

class ThreeThreadTable : public TableTest {
protected:
    size_t threadCount() const override { return 3; }
};

TEST_F(ThreeThreadTable, ClearZeroesEveryBucketAndTheGeneration) {
    // Fill every entry with a non-zero pattern, so that any bucket a slice
    // misses shows.
    for (size_t b = 0; b < tt.bucketCount; ++b)
        for (int i = 0; i < 3; ++i)
            (tt.firstEntry(b) + i)->save(makeKey(U16(i + 1), b), 1, true, FLAG_EXACT, 4, E2E4, 1, 8);
    tt.newSearch();
    tt.clear(pool);

    EXPECT_EQ(tt.gen8, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(tt.buckets);
    size_t nonZero = 0;
    for (size_t i = 0; i < tt.bucketCount * sizeof(TTable::Bucket); ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

TEST_F(TableTest, HashFullCountsSampledEntriesOfRecentSearches) {
    EXPECT_EQ(tt.hashFull(0), 0);

    // One entry in each of the first 999 buckets, and some beyond the sample.
    for (size_t b = 0; b < 999; ++b)
        store(makeKey(0x0101, b), 0, false, FLAG_LOWER, 1, Move::none());
    for (size_t b = 1000; b < 3000; ++b)
        store(makeKey(0x0101, b), 0, false, FLAG_LOWER, 1, Move::none());
    EXPECT_EQ(tt.hashFull(0), 333);

    tt.newSearch();
    EXPECT_EQ(tt.hashFull(0), 0);
    EXPECT_EQ(tt.hashFull(1), 333);
    for (size_t b = 0; b < 300; ++b)
        store(makeKey(0x0202, b), 0, false, FLAG_LOWER, 1, Move::none());
    EXPECT_EQ(tt.hashFull(0), 100);
    EXPECT_EQ(tt.hashFull(1), 433);

    // After 32 searches the generation wraps and old entries look new.
    for (int i = 0; i < 31; ++i)
        tt.newSearch();
    EXPECT_EQ(tt.hashFull(0), 333);

    tt.clear(pool);
    EXPECT_EQ(tt.hashFull(31), 0);
}

// Address-space limit for the rest of a scope: room for a little more than
// the process uses now, far too little for a large table.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(size_t headroom) {
        getrlimit(RLIMIT_AS, &saved);
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        rlimit limited = saved;
        limited.rlim_cur = pages * size_t(sysconf(_SC_PAGESIZE)) + headroom;
        active = setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
    bool active = false;

private:
    rlimit saved{};
};

TEST_F(TableTest, FailedAllocationKeepsThePreviousTable) {
    ASSERT_TRUE(tt.resize(8, pool));
    const size_t before = tt.bucketCount;
    const Key k = makeKey(0x3C3C, 12345);
    store(k, 42, false, FLAG_EXACT, 9, E2E4);
    const auto* buckets = tt.buckets;

    {
        AddressSpaceLimit limit(size_t(512) << 20);
        ASSERT_TRUE(limit.active);
        // 2 GiB, and an absurd request clamped to the largest size.
        EXPECT_FALSE(tt.resize(4096, pool));
        EXPECT_FALSE(tt.resize(SIZE_MAX, pool));
    }

    EXPECT_EQ(tt.bucketCount, before);
    EXPECT_EQ(tt.buckets, buckets);
    auto [hit, data, writer] = tt.probe(k);
    EXPECT_TRUE(hit);
    EXPECT_EQ(data.value, 42);
    EXPECT_EQ(data.move, E2E4);
}

// The tables' memory: 2 MiB aligned and usable to its last byte, whatever the
// size asked (the mapping gives back a head and a tail around the block); a
// search worker, the largest user, lands on such a block.
TEST(LargePages, BlocksAreAlignedWritableAndReleased) {
    constexpr size_t MiB = size_t(1) << 20;
    for (size_t bytes : {size_t(1), size_t(4096), 2 * MiB, 3 * MiB + 17, 16 * MiB}) {
        char* block = static_cast<char*>(alloc_large_pages(bytes));
        ASSERT_NE(block, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2 * MiB), 0u) << bytes;
        block[0] = 1;
        EXPECT_EQ(block[0], 1) << bytes;
        block[bytes - 1] = 2;
        EXPECT_EQ(block[bytes - 1], 2) << bytes;
        free_large_pages(block, bytes);
    }
    // Advice over a region with no whole huge page inside changes nothing.
    static char small[4096];
    advise_huge_pages(small, sizeof(small));
    small[4095] = 1;
    EXPECT_EQ(small[4095], 1);

    Config config;
    ThreadPool pool;
    TTable tt;
    SearchState state{config, pool, tt};
    auto worker = std::make_unique<SearchWorker>(state, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(worker.get()) % (2 * MiB), 0u);
}

TEST_F(TableTest, ConcurrentStoresLeaveOnlyFieldsThatWereWritten) {
    // Threads race on one entry without locks. A reader may see fields of two
    // different stores, but every field it sees was written by some store:
    // values are multiples of 10 in [0, 190], evaluations in [-19, 0].
    const Key k = makeKey(0x6666, 77);
    std::atomic<int> strayFields{0};
    auto hammer = [&](int seed) {
        for (int i = 0; i < 20000; ++i) {
            const int d = (i + seed) % 20;
            auto [hit, data, w] = tt.probe(k);
            if (hit && (data.value % 10 != 0 || data.value < 0 || data.value > 190 || data.eval > 0
                        || data.eval < -19 || data.move != E2E4))
                ++strayFields;
            w.write(k, I16(d * 10), false, FLAG_EXACT, d, E2E4, I16(-d), tt.gen8);
        }
    };
    std::thread a(hammer, 0), b(hammer, 7);
    a.join();
    b.join();
    EXPECT_EQ(strayFields, 0);
}

}  // namespace
