/*
 * Runs a UCI dialogue with one engine process, line by line over its input and output. start must
 * succeed first; after that a game is announced with newGame and moves are asked for with search.
 * search, ponderhit and stopPonder all end in readReply, which reads up to and including
 * "bestmove", so that answer is gone from the stream before the next command. ponder reads
 * nothing: its "bestmove" stays outstanding until ponderhit or stopPonder collects it.
 */
#include "uci_engine.h"

#include "uci.h"
#include "utils.h"

namespace Velmora::Match {

namespace {

// Time a quitting engine gets before it is killed.
constexpr int QUIT_GRACE_MS = 500;

// The views point into the caller's text, so they are valid only while that text lives unchanged.
// Runs of blanks give no empty words: "info  depth 5" yields three.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

} // namespace

// Collects into a local and copies it out only at the end, so a rejected line leaves the previous
// score standing. "info depth 12 score cp 35 pv e2e4" gives depth 12 and the value
// fromCentipawns(35).
bool parseInfoScore(std::string_view line, SearchScore& score) {
    auto w = words(line);
    if (w.empty() || w[0] != "info")
        return false;
    SearchScore found;
    // The bound guarantees that w[i + 1] exists; a keyword in last place has no value and is
    // passed over. Unknown keywords and their values simply match no branch.
    for (size_t i = 1; i + 1 < w.size(); ++i) {
        int multiPV = 1;
        if (w[i] == "depth") {
            if (!parseNumber(w[i + 1], found.depth))
                return false;
        } else if (w[i] == "multipv") {
            // With several lines only the best one speaks for the engine.
            if (!parseNumber(w[i + 1], multiPV) || multiPV != 1)
                return false;
        } else if (w[i] == "score" && i + 2 < w.size() && (w[i + 1] == "cp" || w[i + 1] == "mate")) {
            if (!parseNumber(w[i + 2], found.value))
                return false;
            // A mate distance counts moves and must bypass the conversion below: "score mate -3"
            // stays -3.
            found.mate = w[i + 1] == "mate";
            // Scores are kept in the engine's own unit, for every engine:
            // the adjudication thresholds and the stored game scores use it.
            if (!found.mate)
                found.value = fromCentipawns(found.value);
            found.valid = true;
        } else if (w[i] == "pv" || w[i] == "string")
            break; // the rest of the line is moves or free text
    }
    if (found.valid)
        score = found;
    return found.valid;
}

// Once the process has been launched, each failure path stops it before returning, so the caller
// has only the error text to handle.
bool UciEngine::start(const EngineConfig& config, std::string& error,
                      const std::atomic<bool>* abort) {
    if (!process.start(config.command, config.workDir, error))
        return false;
    engineName = config.name;
    if (!process.writeLine("uci")) {
        error = "the engine does not read its input";
        stop();
        return false;
    }
    // One deadline covers all lines up to "uciok"; an engine that keeps printing cannot extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    std::string line;
    for (;;) {
        ReadStatus status = process.readLine(line, deadline, abort);
        if (status != ReadStatus::LINE) {
            error = status == ReadStatus::TIMEOUT ? "no \"uciok\" in time"
                    : status == ReadStatus::CLOSED ? "the engine exited before \"uciok\""
                                                   : "aborted";
            stop();
            return false;
        }
        auto w = words(line);
        if (w.size() == 1 && w[0] == "uciok")
            break;
        // w[2] points into line, so the pointer difference is the length of the rest, inner blanks
        // included: "id name Foo 1.2" has 15 characters, the name starts at 8 and is 7 long.
        if (config.name.empty() && w.size() >= 3 && w[0] == "id" && w[1] == "name")
            engineName = std::string(w[2].data(), line.data() + line.size() - w[2].data());
    }
    if (engineName.empty())
        engineName = config.command;
    // These write results are not checked; the "isready" round trip below decides whether the
    // start succeeded.
    for (const auto& [option, value] : config.options)
        process.writeLine("setoption name " + option + " value " + value);
    if (!process.writeLine("isready") || !waitFor("readyok", abort)) {
        error = "no \"readyok\" after the options";
        stop();
        return false;
    }
    return true;
}

bool UciEngine::newGame(const std::atomic<bool>* abort) {
    return process.writeLine("ucinewgame") && process.writeLine("isready") &&
           waitFor("readyok", abort);
}

// Discards other lines while waiting. Timeout, closed output and abort all come back as the same
// false.
bool UciEngine::waitFor(std::string_view word, const std::atomic<bool>* abort) {
    auto deadline = Clock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    std::string line;
    while (process.readLine(line, deadline, abort) == ReadStatus::LINE) {
        auto w = words(line);
        if (w.size() == 1 && w[0] == word)
            return true;
    }
    return false;
}

SearchReply UciEngine::search(const std::string& positionLine, const std::string& goLine,
                              int64_t limitMs, const std::atomic<bool>* abort) {
    SearchReply reply;
    // A default reply has status CLOSED, so a failed write looks to the caller like an engine that
    // has exited.
    if (!process.writeLine(positionLine))
        return reply;
    // Taken after the position line and before the go line, so sending the position is not charged
    // to the engine.
    auto sent = Clock::now();
    if (!process.writeLine(goLine))
        return reply;
    return readReply(sent, limitMs, abort);
}

// substr(2) cuts off the leading "go": "go wtime 1000" becomes "go ponder wtime 1000". goLine must
// therefore start with those two letters.
bool UciEngine::ponder(const std::string& positionLine, const std::string& goLine) {
    return process.writeLine(positionLine) && process.writeLine("go ponder" + goLine.substr(2));
}

SearchReply UciEngine::ponderhit(int64_t limitMs, const std::atomic<bool>* abort) {
    auto sent = Clock::now();
    if (!process.writeLine("ponderhit"))
        return SearchReply{};
    return readReply(sent, limitMs, abort);
}

// The dropped "bestmove" has to be read here, or the next search would take it for its own answer.
bool UciEngine::stopPonder(const std::atomic<bool>* abort) {
    auto sent = Clock::now();
    return process.writeLine("stop") && readReply(sent, HANDSHAKE_TIMEOUT_MS, abort).status == ReplyStatus::OK;
}

SearchReply UciEngine::readReply(Clock::time_point sent, int64_t limitMs, const std::atomic<bool>* abort) {
    SearchReply reply;
    auto deadline = sent + std::chrono::milliseconds(limitMs);
    std::string line;
    for (;;) {
        ReadStatus status = process.readLine(line, deadline, abort);
        // Set before the status is examined, so failed replies carry their elapsed time too.
        reply.elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        if (status == ReadStatus::TIMEOUT) {
            reply.status = ReplyStatus::TIMEOUT;
            return reply;
        }
        if (status == ReadStatus::CLOSED) {
            reply.status = ReplyStatus::CLOSED;
            return reply;
        }
        if (status == ReadStatus::ABORTED) {
            reply.status = ReplyStatus::ABORTED;
            return reply;
        }
        auto w = words(line);
        if (w.empty())
            continue;
        // Each line with a score replaces the whole earlier one, so the last such line before
        // "bestmove" counts.
        if (w[0] == "info")
            parseInfoScore(line, reply.score);
        else if (w[0] == "bestmove") {
            reply.status = ReplyStatus::OK;
            // A bare "bestmove" still gives status OK, with an empty move for the caller to judge.
            reply.move = w.size() > 1 ? std::string(w[1]) : std::string();
            if (w.size() > 3 && w[2] == "ponder")
                reply.ponder = std::string(w[3]);
            return reply;
        }
    }
}

void UciEngine::stop() { process.stop(QUIT_GRACE_MS); }

} // namespace Velmora::Match
