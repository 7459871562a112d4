// The test-suite tool: plays every position of an EPD file to a UCI engine
// and counts the positions where the engine's move is a best move (bm) and
// not a move to avoid (am).
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "epd.h"
#include "referee.h"
#include "uci_engine.h"
#include "utils.h"

using namespace Velmora;
using namespace Velmora::Epd;

namespace {

const char* USAGE =
    "usage: epd FILE [--movetime MS | --nodes N] [--engine CMD] [--dir DIR] [--threads N] [--hash MB]\n"
    "Plays each position of the EPD file to the engine (\"go movetime MS\", 1000 by default, or\n"
    "\"go nodes N\") and prints whether its move solves the position. CMD runs through /bin/sh -c\n"
    "inside DIR; both default to this build's velmora binary and its folder.\n";

// Extra time an engine gets beyond its move time before it counts as hung;
// a node limit has no known duration, so it gets a fixed allowance.
constexpr int64_t REPLY_MARGIN_MS = 10000;
constexpr int64_t NODES_REPLY_LIMIT_MS = 600000;

// Set by the signal handler, polled by the main loop and handed to the engine calls, so that an
// interrupt also ends a wait for a reply.
std::atomic<bool> stopRequested{false};

// Only sets the flag, since little else may be done inside a signal handler. Stopping the engine
// and printing the totals is left to main.
extern "C" void onInterrupt(int) { stopRequested = true; }

struct Args {
    std::string file;
    int64_t movetime = 1000;
    int64_t nodes = 0; // 0: search by move time
    Match::EngineConfig engine;
};

template <typename T>
bool parsePositive(const char* text, T& value) {
    // A zero or negative number has already been written to `value` when this returns false, so
    // callers must not use it then.
    return parseNumber(text, value) && value > 0;
}

// Fills `a` from the defaults, then the command line. `error` must be empty on entry, because the
// final checks report success by its still being empty.
bool parseArgs(int argc, char** argv, Args& a, std::string& error) {
    std::filesystem::path binary = VELMORA_BINARY;
    // The command goes through a shell, so the quotes keep a path with blanks in one piece.
    a.engine.command = "'" + binary.string() + "'";
    a.engine.workDir = binary.parent_path().string();
    bool movetimeGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        // Whatever does not start with two dashes is the file name, even a word with a single
        // dash.
        if (opt.substr(0, 2) != "--") {
            if (!a.file.empty()) {
                error = "more than one file";
                return false;
            }
            a.file = argv[i];
            continue;
        }
        if (i + 1 == argc) {
            error = "no value after " + std::string(opt);
            return false;
        }
        // Each option takes the next word as its value, whatever it looks like: "--nodes --hash"
        // fails as a bad value for --nodes.
        const char* v = argv[++i];
        int number = 0;
        bool ok = true;
        // The flag is needed because movetime has a default of 1000, so its value cannot show
        // whether the option was given. For nodes, 0 already means not given.
        if (opt == "--movetime")
            ok = movetimeGiven = parsePositive(v, a.movetime);
        else if (opt == "--nodes")
            ok = parsePositive(v, a.nodes);
        else if (opt == "--engine")
            a.engine.command = v;
        else if (opt == "--dir")
            a.engine.workDir = v;
        else if (opt == "--threads" || opt == "--hash") {
            // The parsed number serves only as a check; the engine option gets the text as typed,
            // so "--hash 256" adds the pair Hash and 256.
            ok = parsePositive(v, number);
            a.engine.options.emplace_back(opt == "--threads" ? "Threads" : "Hash", v);
        } else
            ok = false;
        if (!ok) {
            error = "bad option " + std::string(opt) + " " + v;
            return false;
        }
    }
    if (a.file.empty())
        error = "no EPD file";
    else if (movetimeGiven && a.nodes > 0)
        error = "--movetime and --nodes exclude each other";
    else if (!std::filesystem::is_directory(a.engine.workDir))
        error = "no directory " + a.engine.workDir;
    return error.empty();
}

// Starts the engine when it is not running (at the start, or after a failed
// search stopped it) and opens a new game on it.
bool prepare(Match::UciEngine& engine, const Match::EngineConfig& config, std::string& error) {
    // A running engine is reused from one position to the next. An interrupt also makes this
    // function return false, so the caller has to look at stopRequested before it reports a
    // failure.
    if (!engine.alive() && !engine.start(config, error, &stopRequested))
        return false;
    if (engine.newGame(&stopRequested))
        return true;
    // Without this the unresponsive engine could still count as alive, and the next call would not
    // start a new one.
    engine.stop();
    error = "no \"readyok\" after \"ucinewgame\"";
    return false;
}

std::string scoreText(const Match::SearchScore& score) {
    if (!score.valid)
        return "no score";
    return "depth " + std::to_string(score.depth) + " score " + (score.mate ? "mate " : "cp ") +
           std::to_string(score.value);
}

// The engine's move in SAN and coordinates, e.g. "Qd1+ (d6d1)".
std::string moveText(const TestPosition& position, const std::string& coordinates, Move& move) {
    Match::Referee referee;
    referee.setup(position.fen);
    // `move` is a result for the caller as well: it tests false for an illegal reply, which
    // solves() then counts as not solved.
    move = referee.findMove(coordinates);
    if (!move)
        return "illegal (" + coordinates + ")";
    return referee.play(move) + " (" + coordinates + ")";
}

// For failed searches only. Any status but TIMEOUT reads as an exit, so main handles OK and
// ABORTED before it gets here.
std::string failureText(Match::ReplyStatus status) {
    return status == Match::ReplyStatus::TIMEOUT ? "no bestmove in time" : "the engine exited";
}

} // namespace

// Returns 2 for bad arguments or an unreadable file, 1 when the engine cannot be started, 130
// after an interrupt and 0 otherwise, even if positions were failed.
int main(int argc, char** argv) {
    Args args;
    std::string error;
    if (!parseArgs(argc, argv, args, error)) {
        std::cerr << "epd: " << error << "\n" << USAGE;
        return 2;
    }
    std::ifstream in(args.file);
    if (!in) {
        std::cerr << "epd: cannot open " << args.file << "\n";
        return 2;
    }
    // Has to come before the first readEpdLine, which sets up a board and resolves moves on it.
    Match::Referee::initTables();
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    const std::string goLine = args.nodes > 0 ? "go nodes " + std::to_string(args.nodes)
                                              : "go movetime " + std::to_string(args.movetime);
    // With the default move time the engine gets 1000 + 10000 = 11000 ms to answer before it
    // counts as hung.
    const int64_t replyLimit = args.nodes > 0 ? NODES_REPLY_LIMIT_MS : args.movetime + REPLY_MARGIN_MS;
    Match::UciEngine engine;
    int played = 0, solved = 0, skipped = 0;
    std::string line;
    // Blank and comment lines are counted too, so the printed number is the line's place in the
    // file.
    for (int number = 1; std::getline(in, line) && !stopRequested; ++number) {
        if (isBlankLine(line))
            continue;
        TestPosition position;
        if (!readEpdLine(line, position, error)) {
            std::cout << number << " skipped: " << error << std::endl;
            ++skipped;
            continue;
        }
        // The engine is started at the first readable position, so a file without one never
        // launches it.
        if (!prepare(engine, args.engine, error)) {
            if (stopRequested)
                break;
            std::cerr << "epd: the engine (" << args.engine.command << ") cannot be started: " << error << "\n";
            return 1;
        }
        Match::SearchReply reply = engine.search("position fen " + position.fen, goLine, replyLimit,
                                                 &stopRequested);
        // An interrupted search is neither solved nor failed, so it leaves before `played` goes
        // up.
        if (reply.status == Match::ReplyStatus::ABORTED)
            break;
        ++played;
        std::cout << number << (position.id.empty() ? "" : " " + position.id) << ": ";
        if (reply.status == Match::ReplyStatus::OK) {
            Move move;
            std::string text = moveText(position, reply.move, move);
            bool ok = solves(position, move);
            solved += ok;
            std::cout << (ok ? "solved " : "failed ") << text;
        } else {
            // A hung or dead engine is started afresh for the next position.
            engine.stop();
            std::cout << "failed, " << failureText(reply.status);
        }
        // The score is printed for failed searches too, and std::endl flushes, so each result
        // shows up at once even through a pipe.
        std::cout << "; " << position.expected << "; " << scoreText(reply.score) << std::endl;
    }
    // Reached after an interrupt as well, since the loop is left by break and not by return.
    engine.stop();
    std::cout << "solved " << solved << " / " << played << ", skipped " << skipped
              << (stopRequested ? " (interrupted)" : "") << std::endl;
    return stopRequested ? 130 : 0;
}
