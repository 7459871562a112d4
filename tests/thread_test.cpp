/*
 * These tests drive single threads and whole pools with small jobs and check how hand-over,
 * waiting, rebuilding, clearing and destruction behave. The fixture ties a configuration, a pool
 * and a table into one search state, from which the threads and workers are made. Jobs report back
 * through atomics or containers the test owns, and gates hold a job at a known point. Such results
 * are read after a wait or join, or while a gate still holds the job.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

// A one-shot gate a job can wait on until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(m);
            // The flag stays true from here on, so a wait that begins after the opening returns at
            // once.
            opened = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers both a spurious wake-up and a gate opened before the wait began; a
        // bare wait could miss that notification and hang.
        cv.wait(lock, [this] { return opened; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
};

// Gives a hand-over that should block the chance to return too early.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }

    Config config;
    ThreadPool pool;
    TTable tt;
    // Built from the three members above, which are declared first so that they are already
    // constructed here.
    SearchState state{config, pool, tt};
};

TEST_F(PoolTest, ThreadIsIdleWithItsWorkerOnceConstructed) {
    Thread thread(state, 3);
    thread.waitForThread();
    ASSERT_NE(thread.worker, nullptr);
    EXPECT_EQ(thread.worker->threadId, 3u);
    EXPECT_EQ(thread.idx, 3u);
    EXPECT_FALSE(thread.searching);
}

// Job 1 is held at the gate while a second hand-over is attempted. That hand-over has to block
// until job 1 has ended, which gives the order 1, 2, 3.
TEST_F(PoolTest, JobsRunOneAtATimeInHandOverOrder) {
    Thread thread(state, 0);
    Gate firstMayEnd;
    std::atomic<bool> secondHandedOver{false};
    std::atomic<bool> handOverReturnedEarly{false};
    std::vector<int> order;  // written by the worker thread only, read after waitForThread

    thread.startCustomJob([&] {
        order.push_back(1);
        firstMayEnd.wait();
        // Sampled while job 1 is still running, so true would mean the second hand-over did not
        // wait for it.
        handOverReturnedEarly = secondHandedOver.load();
        order.push_back(2);
    });
    // The blocking call needs a thread of its own: made from the test's thread, it would never
    // return, because the gate is opened further down.
    std::thread handOver([&] {
        thread.startCustomJob([&] { order.push_back(3); });
        secondHandedOver = true;
    });
    pause();
    EXPECT_FALSE(secondHandedOver);
    firstMayEnd.open();
    // Joining first ensures that the third job has been handed over, so the wait below covers it
    // and the order can be read without a lock.
    handOver.join();
    thread.waitForThread();

    EXPECT_FALSE(handOverReturnedEarly);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The values 5 and 100 mark the first worker. After growing to four threads and shrinking to one,
// neither may show up again.
TEST_F(PoolTest, SetRebuildsEveryThreadWithAFreshWorker) {
    pool.set(1, state);
    pool.main()->worker->previousMoveScore = 5;
    pool.main()->worker->historyTable[WHITE][0][0][E2][E4] = 100;

    pool.set(4, state);
    ASSERT_EQ(pool.size(), 4u);
    std::set<std::thread::id> ids;
    std::mutex idsMutex;
    for (size_t i = 0; i < pool.size(); ++i) {
        EXPECT_EQ(pool[i]->idx, i);
        EXPECT_EQ(pool[i]->worker->threadId, i);
        pool.startCustomJob(i, [&] {
            // The four jobs may run at the same time and share one set.
            std::lock_guard<std::mutex> lock(idsMutex);
            ids.insert(std::this_thread::get_id());
        });
    }
    // Thread 0 needs its own wait, as waitForThreads covers just the others.
    pool.main()->waitForThread();
    pool.waitForThreads();
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);

    pool.set(1, state);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.main()->idx, 0u);
    EXPECT_EQ(pool.main()->worker->previousMoveScore, VAL_NONE);
    EXPECT_EQ(int(pool.main()->worker->historyTable[WHITE][0][0][E2][E4]), 0);
}

// One cell per table is dirtied in each of the three workers, so a clear that reached thread 0
// alone would fail on threads 1 and 2.
TEST_F(PoolTest, ClearResetsEveryWorkerForANewGame) {
    pool.set(3, state);
    for (auto& t : pool) {
        t->worker->killerTable[5][0] = Move::encode<NORMAL>(G1, F3);
        t->worker->counterMoveTable[BLACK][PAWN][E5] = Move::encode<NORMAL>(D2, D4);
        t->worker->historyTable[BLACK][1][1][A7][A5] = -300;
        t->worker->captureHistoryTable[QUEEN][0][1][D5][PAWN] = 77;
        t->worker->continuationTable[1][1][KNIGHT][F3]->at(BISHOP)[C4] = 12;
    }
    pool.main()->worker->previousMoveScore = 40;
    pool.main()->worker->tm.optimumTime = 1000;
    pool.main()->worker->tm.maximumTime = 4000;

    pool.clear();
    for (auto& t : pool) {
        const SearchWorker& w = *t->worker;
        EXPECT_EQ(Move(w.killerTable[5][0]), Move::none()) << "thread " << t->idx;
        EXPECT_EQ(Move(w.counterMoveTable[BLACK][PAWN][E5]), Move::none()) << "thread " << t->idx;
        EXPECT_EQ(int(w.historyTable[BLACK][1][1][A7][A5]), 0) << "thread " << t->idx;
        EXPECT_EQ(int(w.captureHistoryTable[QUEEN][0][1][D5][PAWN]), 0) << "thread " << t->idx;
        EXPECT_EQ(int(w.continuationTable[1][1][KNIGHT][F3]->at(BISHOP)[C4]), 0) << "thread " << t->idx;
    }
    EXPECT_EQ(pool.main()->worker->previousMoveScore, VAL_NONE);
    EXPECT_EQ(pool.main()->worker->tm.optimum(), 0);
    EXPECT_EQ(pool.main()->worker->tm.maximum(), 0);
}

// A failure here shows as a hang, not a failed check: the gate opens only after waitForThreads has
// returned.
TEST_F(PoolTest, WaitingForTheOtherThreadsIgnoresTheMainThread) {
    pool.set(1, state);
    Gate mainMayEnd;
    pool.startCustomJob(0, [&] { mainMayEnd.wait(); });
    // Thread 0 is busy, and there is no other thread to wait for.
    pool.waitForThreads();
    mainMayEnd.open();
    pool.main()->waitForThread();
    EXPECT_FALSE(pool.main()->searching);
}

TEST_F(PoolTest, IndicesBeyondThePoolThrow) {
    pool.set(4, state);
    std::atomic<bool> ran{false};
    EXPECT_THROW(pool.startCustomJob(5, [&] { ran = true; }), std::out_of_range);
    // With four threads the valid indices are 0 to 3, so 4 tests the exact boundary.
    EXPECT_THROW(pool.startCustomJob(4, [&] { ran = true; }), std::out_of_range);
    EXPECT_THROW(pool.waitForThread(4), std::out_of_range);
    EXPECT_NO_THROW(pool.waitForThread(3));
    // Waiting before the check gives a wrongly accepted job time to run and set the flag.
    pool.main()->waitForThread();
    pool.waitForThreads();
    EXPECT_FALSE(ran);
}

TEST_F(PoolTest, DestroyingThePoolWaitsForTheRunningJob) {
    std::atomic<bool> jobEnded{false};
    Gate jobMayEnd;
    // Declared outside the block because it must outlive the pool: it opens the gate while the
    // pool's destructor is waiting.
    std::thread opener;
    {
        ThreadPool local;
        SearchState localState{config, local, tt};
        local.set(2, localState);
        local.startCustomJob(0, [&] {
            jobMayEnd.wait();
            jobEnded = true;
        });
        opener = std::thread([&] {
            pause();
            EXPECT_FALSE(jobEnded);
            jobMayEnd.open();
        });
    }
    // The block's end has destroyed the pool while job 0 was held for about 50 ms, so the flag is
    // true only if the destructor waited.
    EXPECT_TRUE(jobEnded);
    opener.join();
}

}  // namespace
