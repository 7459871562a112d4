// The match: command-line options, the games played concurrently, running
// results, the PGN file and the sequential test.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "game.h"
#include "sprt.h"
#include "uci_engine.h"

namespace Velmora::Match {

struct MatchOptions {
    EngineConfig engines[2];
    GameSettings settings;
    int games = 2;
    int concurrency = 2;
    std::string openingsPath; // empty: every game starts from the initial position
    std::vector<int> chess960; // Chess960 start positions by number; empty: standard chess
    std::optional<uint64_t> shuffleSeed;
    int randomPlies = 0; // random legal plies after each opening, the same for both games of a pair
    std::string pgnPath; // empty: no PGN file
    std::string event = "Velmora match";
    std::optional<SprtBounds> sprt;
};

enum class ParseOutcome { RUN, HELP, ERROR };

// Reads the command line (without the program name). On ERROR `error` says why.
ParseOutcome parseArguments(const std::vector<std::string>& args, MatchOptions& options,
                            std::string& error);

// The --help text.
std::string usageText();

struct EngineFailures {
    int64_t timeouts = 0;
    int64_t disconnects = 0;
    int64_t illegalMoves = 0;
};

struct MatchSummary {
    GameCounts counts;       // from the first engine's point of view
    Pentanomial pairs{};     // finished pairs, first engine's view
    EngineFailures failures[2];
    double llr = 0;
    SprtDecision decision = SprtDecision::CONTINUE;
    bool interrupted = false; // stopped by `stop` from outside
    std::string error;        // set when the match could not be played
};

// Plays the match, printing a line per finished game, the running score and
// the totals to `out`. Raising `stop` from another thread or a signal
// handler ends the match early: running games are abandoned and not counted.
// The tool raises `stop` itself when the sequential test decides.
MatchSummary runMatch(const MatchOptions& options, std::ostream& out, std::atomic<bool>& stop);

} // namespace Velmora::Match
