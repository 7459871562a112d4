// The tool's side of the UCI dialogue with one engine process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_process.h"

namespace Velmora::Match {

// How to start one engine of the match.
struct EngineConfig {
    std::string command;                                      // run by /bin/sh -c
    std::string workDir;                                      // empty: the tool's directory
    std::vector<std::pair<std::string, std::string>> options; // sent as "setoption"
    std::string name;                                         // empty: the engine's "id name"
};

// Time an engine gets to answer "uci" with "uciok" and "isready" with "readyok".
inline constexpr int HANDSHAKE_TIMEOUT_MS = 10000;

// The last score an engine reported during a search, from the side to move.
struct SearchScore {
    bool valid = false;
    bool mate = false; // value is then the mate distance in moves, negative when mated
    int value = 0;     // engine units (a "score cp" read through fromCentipawns), or the mate distance
    int depth = 0;
};

// Reads "depth" and "score cp X" / "score mate N" from an "info" line into
// `score`, centipawns converted to the engine's unit (fromCentipawns); false (and `score` untouched) when the line carries no score.
// Malformed numbers make the line count as having no score, and so does a
// line of a principal variation other than the first ("multipv 2" ...).
bool parseInfoScore(std::string_view line, SearchScore& score);

enum class ReplyStatus { OK, TIMEOUT, CLOSED, ABORTED };

struct SearchReply {
    ReplyStatus status = ReplyStatus::CLOSED;
    std::string move;      // the word after "bestmove" (empty if none)
    std::string ponder;    // the word after "ponder" on the bestmove line (empty if none)
    int64_t elapsedMs = 0; // from sending "go" to reading "bestmove"
    SearchScore score;
};

class UciEngine {
public:
    // Starts the process, waits for "uciok", sends the options and waits for
    // "readyok". The engine's "id name" becomes the name unless one is given.
    bool start(const EngineConfig& config, std::string& error, const std::atomic<bool>* abort);
    bool alive() const { return process.running(); }

    // "ucinewgame" followed by an "isready"/"readyok" round trip.
    bool newGame(const std::atomic<bool>* abort);

    // Sends the position and go lines and reads until "bestmove"; lines that
    // are not part of the protocol are skipped. The reply times out `limitMs`
    // after the go line was sent.
    SearchReply search(const std::string& positionLine, const std::string& goLine,
                       int64_t limitMs, const std::atomic<bool>* abort);

    // Starts a ponder search: the position line and "go ponder" with the
    // clocks of `goLine` ("go ..."), as a GUI sends them while the opponent
    // thinks. False when the engine cannot be written to.
    bool ponder(const std::string& positionLine, const std::string& goLine);
    // The opponent played the move pondered on: "ponderhit", then reads until
    // "bestmove"; the reply is timed from the ponderhit.
    SearchReply ponderhit(int64_t limitMs, const std::atomic<bool>* abort);
    // The opponent played another move: "stop", and the ponder search's
    // "bestmove" is read and dropped. False when it does not come in time.
    bool stopPonder(const std::atomic<bool>* abort);

    // Asks the engine to quit and makes sure it is gone.
    void stop();

    const std::string& name() const { return engineName; }

private:
    bool waitFor(std::string_view word, const std::atomic<bool>* abort);
    // Reads until "bestmove", timing the reply from `sent`.
    SearchReply readReply(Clock::time_point sent, int64_t limitMs, const std::atomic<bool>* abort);

    EngineProcess process;
    std::string engineName;
};

} // namespace Velmora::Match
