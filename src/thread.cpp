#include "thread.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "movegen.h"
#include "search.h"
#include "uci.h"

namespace Velmora {

Thread::Thread(SearchState& sharedState, std::size_t n) : idx(n), thread(&Thread::idleLoop, this) {
    waitForThread();
    // The worker is large and its tables are written first by the thread that
    // searches with them, so it is allocated and built on that thread.
    startCustomJob([this, &sharedState, n] { worker = std::make_unique<SearchWorker>(sharedState, n); });
    waitForThread();
}

Thread::~Thread() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        exit = true;
    }
    // Any hand-over wakes the idle loop, which sees exit and returns unrun.
    startSearch();
    thread.join();
}

void Thread::idleLoop() {
    while (true) {
        std::unique_lock<std::mutex> lock(mutex);
        searching = false;
        cv.notify_all();
        cv.wait(lock, [this] { return searching; });
        if (exit)
            return;
        std::function<void()> job = std::move(jobFunc);
        jobFunc = nullptr;
        lock.unlock();
        if (job)
            job();
    }
}

void Thread::startCustomJob(std::function<void()> f) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !searching; });
        jobFunc = std::move(f);
        searching = true;
    }
    cv.notify_all();
}

void Thread::startSearch() {
    startCustomJob([this] { worker->startSearch(); });
}

void Thread::clearWorker() {
    startCustomJob([this] { worker->clear(); });
}

void Thread::waitForThread() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return !searching; });
}

bool Thread::idleWithin(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [this] { return !searching; });
}

ThreadPool::~ThreadPool() {
    if (!empty()) {
        main()->waitForThread();
        clear();
    }
    states.reset();
    // Threads end in index order, before the vector goes.
    for (auto& t : *this)
        t.reset();
}

void ThreadPool::set(std::size_t n, SearchState& sharedState) {
    if (!empty()) {
        main()->waitForThread();
        clear();
        for (auto& t : *this)
            t.reset();
        std::vector<std::unique_ptr<Thread>>::clear();
    }
    // Zero threads ends them all and leaves the pool empty: the engine's
    // shutdown uses it. Option values are clamped to 1..MAX_THREADS by the
    // engine before they get here.
    if (n == 0)
        return;
    n = std::min(n, MAX_THREADS);
    reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        push_back(std::make_unique<Thread>(sharedState, i));
    main()->waitForThread();
}

void ThreadPool::clear() {
    for (auto& t : *this)
        t->clearWorker();
    for (auto& t : *this)
        t->waitForThread();
    main()->worker->previousMoveScore = VAL_NONE;
    main()->worker->tm.clear();
}

void ThreadPool::startCustomJob(std::size_t idx, std::function<void()> f) {
    at(idx)->startCustomJob(std::move(f));
}

void ThreadPool::waitForThread(std::size_t idx) {
    at(idx)->waitForThread();
}

void ThreadPool::startSearch() {
    for (std::size_t i = 1; i < size(); ++i)
        (*this)[i]->startSearch();
}

void ThreadPool::waitForThreads() {
    for (std::size_t i = 1; i < size(); ++i)
        (*this)[i]->waitForThread();
}

std::uint64_t ThreadPool::accumulate(std::atomic<std::uint64_t> SearchWorker::*member) const {
    std::uint64_t sum = 0;
    for (const auto& t : *this)
        sum += ((*t->worker).*member).load(std::memory_order_relaxed);
    return sum;
}

std::uint64_t ThreadPool::nodesSearched() const {
    return accumulate(&SearchWorker::nodes);
}

namespace {

// Readies the worker of `th` for a search of `pos` with these limits and
// root moves; runs on that thread, or on another while it is idle.
void prepareWorker(Thread& th, const Position& pos, const Limits& limits, const RootMoves& rootMoves,
                   const Config& config) {
    SearchWorker& w = *th.worker;
    w.limits = limits;
    w.nodes.store(0, std::memory_order_relaxed);
    w.rootDepth = 0;
    // Each search proves its own first iteration before the clock may
    // stop it or its result may be chosen: a depth left over from the
    // previous search would let the clock end this one before any move
    // was searched.
    w.completedDepth = 0;
    w.completedScore = VAL_NONE;
    w.reportedPV = std::size_t(std::max(1, config.multiPV));
    w.multiPV = w.reportedPV;
    w.weakness = 0;
    w.choices.clear();
    if (config.limitStrength) {
        // A weaker level searches within its node budget, and the lines it
        // may choose from when it chooses.
        const Strength strength = strengthFor(config.elo);
        if (strength.weakness > 0)
            w.multiPV = std::max(w.multiPV, std::size_t(STRENGTH_LINES));
        w.weakness = strength.weakness;
        if (w.limits.nodes <= 0 || w.limits.nodes > strength.nodes)
            w.limits.nodes = strength.nodes;
    }
    w.rootMoves = rootMoves;
    // The game's own positions: a repetition of one played before the
    // root counts in the search.
    w.rootPos.setFromGame(pos, w.rootState, &th);
}

}  // namespace

RootMoves ThreadPool::beginSearch(const Position& pos, const Limits& limits) {
    main()->waitForThread();
    abortedSearch.exchange(false);
    stop.exchange(false);
    ponder.store(limits.ponder);

    RootMoves rootMoves;
    const MoveList<ALL> legal(pos);
    // A text that names no legal move (also "none" and "null") is skipped: the
    // search would otherwise make it. If none is legal, all moves are searched.
    for (const std::string& text : limits.searchMoves) {
        const Move m = UCI::toMove(pos, text);
        if (m)
            rootMoves.emplace_back(m);
    }
    if (rootMoves.empty())
        for (const GenMove& gm : legal)
            rootMoves.emplace_back(Move(gm));
    return rootMoves;
}

void ThreadPool::startThinking(const Position& pos, StateListPtr& newStates, Limits limits) {
    const RootMoves rootMoves = beginSearch(pos, limits);

    if (newStates)
        states = std::move(newStates);

    writeLine(std::to_string(states->back().plies));

    const Config& config = main()->worker->config;
    for (auto& t : *this) {
        Thread* th = t.get();
        th->startCustomJob(
            [th, &pos, &limits, &rootMoves, &config] { prepareWorker(*th, pos, limits, rootMoves, config); });
    }
    main()->waitForThread();
    waitForThreads();
    main()->startSearch();
}

void ThreadPool::searchOnThisThread(const Position& pos, const Limits& limits) {
    const RootMoves rootMoves = beginSearch(pos, limits);
    prepareWorker(*main(), pos, limits, rootMoves, main()->worker->config);
    main()->worker->startSearch();
}

Thread* ThreadPool::getBestThread() const {
    Thread* best = main();
    for (const auto& t : *this) {
        const Depth bestDepth = best->worker->getCompletedDepth();
        const Value bestScore = best->worker->rootMoves[0].score;
        const Depth depth = t->worker->getCompletedDepth();
        const Value score = t->worker->rootMoves[0].score;
        if ((depth == bestDepth || score > VAL_MATE_BOUND) && score > bestScore)
            best = t.get();
        else if (depth > bestDepth && (bestScore < VAL_MATE_BOUND || score > bestScore))
            best = t.get();
    }
    return best;
}

}  // namespace Velmora
