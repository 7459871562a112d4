// Long-lived search threads that run one job at a time, and the pool that owns
// them. Thread 0 is the main search thread: it watches the clock, starts and
// stops the others and prints the result.
//
// Include order: this header needs only the position (for StateListPtr) and
// forward declarations, so that uci.h (which owns the pool by value) can
// include it while search.h includes uci.h for Limits and Config.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "position.h"

namespace Velmora {

struct Config;
struct Limits;
class TTable;
class ThreadPool;
class SearchWorker;
struct RootMove;

// Largest thread count the pool accepts. The protocol advertises 10, but a
// larger request is honoured up to this bound; below 1 means 1.
constexpr std::size_t MAX_THREADS = 256;

// What every search worker shares: the options, the pool and the table.
// Kept here rather than with the search types so that the engine facade can
// hold one without pulling in the whole search.
struct SearchState {
    Config& config;
    ThreadPool& threads;
    TTable& tt;
};

// One operating-system thread with its job slot and its search worker.
//
// Signalling: one mutex and one condition variable per thread, used in both
// directions (the idle loop waits for a job, other threads wait for the job to
// end). The command thread and thread 0 can wait on the same thread at once,
// so every notification is notify_all: a single-waiter notify could be taken
// by a waiter whose predicate is still false and the wake-up would be lost.
class Thread {
public:
    Thread(SearchState& sharedState, std::size_t n);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void idleLoop();
    // Hands a job to the idle loop; blocks while a previous job still runs.
    void startCustomJob(std::function<void()> f);
    void startSearch();
    void clearWorker();
    // Returns once the thread is idle.
    void waitForThread();
    // Whether the thread is idle, waiting at most `timeout` for it.
    bool idleWithin(std::chrono::milliseconds timeout);

    std::unique_ptr<SearchWorker> worker;  // created on this thread itself
    std::function<void()> jobFunc;
    std::mutex mutex;  // guards jobFunc and searching, orders exit
    std::condition_variable cv;
    std::size_t idx;
    bool exit = false;
    bool searching = true;  // busy until the idle loop has announced itself
    std::thread thread;
};

class ThreadPool : public std::vector<std::unique_ptr<Thread>> {
public:
    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    Thread* main() const { return front().get(); }

    // Rebuilds the pool with n fresh threads (at most MAX_THREADS); 0 ends
    // every thread and leaves the pool empty.
    void set(std::size_t n, SearchState& sharedState);
    // Resets every worker for a new game.
    void clear();
    // Throw std::out_of_range for an index at or beyond the pool size.
    void startCustomJob(std::size_t idx, std::function<void()> f);
    void waitForThread(std::size_t idx);
    // Start / wait for every thread except thread 0.
    void startSearch();
    void waitForThreads();
    std::uint64_t nodesSearched() const;

    // Prepares every worker for a search of pos and starts thread 0.
    void startThinking(const Position& pos, StateListPtr& states, Limits limits);
    // The whole search of pos by thread 0's worker on the calling thread, as
    // startThinking and thread 0's search job run it but without handing a
    // job over (and without the ply-count line); returns when it has ended.
    // For a pool of one thread, from a thread outside the pool: a program
    // that searches without the protocol. `pos` and its states stay the
    // caller's and must outlive the call.
    void searchOnThisThread(const Position& pos, const Limits& limits);
    // The thread whose result is played (deepest, unless a better mate says otherwise).
    Thread* getBestThread() const;

    std::atomic<bool> stop{false};
    std::atomic<bool> abortedSearch{false};
    // A ponder search runs while `ponder` holds; "ponderhit" stores its time
    // in `ponderhitTime` and then clears `ponder`.
    std::atomic<bool> ponder{false};
    std::atomic<std::int64_t> ponderhitTime{0};
    StateListPtr states;

private:
    // Waits for the previous search to end, clears the flags and returns the
    // root moves of a search of pos.
    std::vector<RootMove> beginSearch(const Position& pos, const Limits& limits);
    // Sums one atomic counter of every worker while the threads run.
    std::uint64_t accumulate(std::atomic<std::uint64_t> SearchWorker::*member) const;
};

}  // namespace Velmora
