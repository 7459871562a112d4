// The engine library driven without the protocol: one search worker with its
// own transposition table and statistics, searching on the caller's thread,
// one game at a time inside the data generator's process.
#pragma once

#include <cstddef>
#include <string>

#include "hash.h"
#include "position.h"
#include "thread.h"
#include "uci.h"

namespace Velmora::Datagen {

// What one search gives: the move it plays and the best root score of its
// last completed iteration, the score its last report line gave (engine
// units, mates as VAL_MATE minus plies). `depth` 0: no iteration completed,
// so the search has no score.
struct SearchResult {
    Move move;
    Value score = VAL_NONE;
    int depth = 0;
};

class InProcessEngine {
public:
    // Builds the attack tables, keys and reduction tables, loads the network
    // from `networkFile` and turns the engine's output lines off. Once per
    // process, before any InProcessEngine exists; returns what kept the
    // network from loading (empty when it loaded).
    static std::string initProcess(const std::string& networkFile);

    // A pool of one thread (it builds the worker and clears the table; the
    // searches run on the caller's thread) and a table of `hashMb` MiB; see hasTable.
    explicit InProcessEngine(std::size_t hashMb);
    ~InProcessEngine();
    InProcessEngine(const InProcessEngine&) = delete;
    InProcessEngine& operator=(const InProcessEngine&) = delete;

    // False when the table could not be allocated; nothing else may be called then.
    bool hasTable() const { return tt.bucketCount != 0; }
    // What "ucinewgame" does (the table zeroed, the statistics reset), then
    // the game starts at `fen`, which fenError must accept. Called before
    // the first search.
    void newGame(const std::string& fen);
    // Plays a legal move of the game's position.
    void play(Move m);
    // Searches the game's position as "go" with these limits does (the game's
    // earlier positions count for repetitions) and returns when it has ended.
    SearchResult search(const Limits& limits);

private:
    Config config;
    ThreadPool threads;
    TTable tt;
    SearchState state{config, threads, tt};
    StateListPtr states;
    Position pos;
};

}  // namespace Velmora::Datagen
