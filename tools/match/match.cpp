/*
 * Runs a whole match: reads the command line, prepares the openings, plays the games on several
 * threads and prints the statistics. runMatch builds a MatchRunner whose run() does everything
 * that can fail early, then starts the workers and waits for them. Each worker takes the next game
 * number under the mutex, readies its own two engines, plays without the lock and hands the record
 * to account(), which updates totals, PGN and output under the lock. Games 2k and 2k+1 form a pair
 * with the same opening and swapped colours. A shared stop flag ends all workers, whether set by a
 * signal, an error or a decided SPRT.
 */
#include "match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>

#include "openings.h"
#include "referee.h"
#include "utils.h"

namespace Velmora::Match {

namespace {

// Compared as text with a game's start position to decide whether the PGN needs a FEN.
constexpr char STANDARD_START[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// A missing or unreadable path counts as no directory; a symbolic link is followed.
bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string utcDate() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // The variant that fills the caller's struct, not a static buffer shared by the process.
    gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y.%m.%d", &parts);
    return text;
}

// Infinite values are spelled out with their sign; others get one decimal, so 12.34 becomes
// "12.3".
std::string formatElo(double value) {
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string formatFixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The result codes of PGN, where "*" means no result.
std::string_view resultText(GameResult r) {
    switch (r) {
    case GameResult::WHITE_WINS:
        return "1-0";
    case GameResult::BLACK_WINS:
        return "0-1";
    case GameResult::DRAW:
        return "1/2-1/2";
    default:
        return "*";
    }
}

// Which colour lost a game that ended by a failure; -1 for a rules ending.
int failedColour(const GameRecord& r) {
    bool failure = r.termination == Termination::TIME_FORFEIT ||
                   r.termination == Termination::DISCONNECT ||
                   r.termination == Termination::ILLEGAL_MOVE;
    // The failing side is the loser, so a White win means Black (1) failed. This relies on
    // playGame scoring each of these three endings as a win for the other side.
    return !failure ? -1 : r.result == GameResult::WHITE_WINS ? 1 : 0;
}

// Holds the state of one match and is meant for a single run(): counters, openings and the stop
// flag are not reset. The options, output stream and stop flag are references and must outlive it.
class MatchRunner {
public:
    MatchRunner(const MatchOptions& o, std::ostream& output, std::atomic<bool>& stopFlag)
        : options(o), out(output), stop(stopFlag) {}

    MatchSummary run();

private:
    void worker();
    std::vector<std::string> pairLine(int64_t pair) const;
    bool prepare(UciEngine& engine, int index);
    void account(int64_t game, const GameRecord& record, bool engine1White);
    std::string displayName(int index) const;
    std::string runningLine() const;
    void fail(const std::string& message);
    void failLocked(const std::string& message);  // fail() with `mutex` already held

    const MatchOptions& options;
    std::ostream& out;
    // Atomic, so workers and engine calls can read it without the mutex.
    std::atomic<bool>& stop;

    // Filled by run() before the threads start and only read afterwards, so workers use it without
    // the lock.
    std::vector<std::string> openings;
    std::ofstream pgn;
    std::string date;

    std::mutex mutex; // guards everything below and the output streams
    // Counts from 0; the output and the PGN add 1.
    int64_t nextGame = 0;
    std::string names[2];
    std::unordered_map<int64_t, int> firstOfPair; // pair -> engine 1 half points of its first game
    MatchSummary summary;
};

// Two engines both named "A" become "A #1" and "A #2". Reads `names`, so the caller must hold the
// mutex or have joined the workers.
std::string MatchRunner::displayName(int index) const {
    return names[0] == names[1] ? names[index] + " #" + std::to_string(index + 1) : names[index];
}

// For callers without the lock. std::mutex is not recursive, so account(), which holds it, has to
// use failLocked().
void MatchRunner::fail(const std::string& message) {
    std::lock_guard lock(mutex);
    failLocked(message);
}

void MatchRunner::failLocked(const std::string& message) {
    // The first error is kept, as later ones may merely follow from it.
    if (summary.error.empty())
        summary.error = message;
    stop = true;
}

// Starts the engine if it is not running and opens a new game on it; an
// engine that does not answer the new game is restarted once.
bool MatchRunner::prepare(UciEngine& engine, int index) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // An engine left running by the previous game is reused and only needs the new-game
        // exchange.
        if (!engine.alive()) {
            std::string error;
            // A copy, so the Ponder option goes to this start only and the shared options stay
            // unchanged.
            EngineConfig config = options.engines[index];
            if (options.settings.ponder)
                config.options.emplace_back("Ponder", "true");
            if (!engine.start(config, error, &stop)) {
                // A start that fails while the match is stopping is not reported as an engine
                // error.
                if (!stop)
                    fail("engine " + std::to_string(index + 1) + " (" + options.engines[index].command +
                         ") failed to start: " + error);
                return false;
            }
            std::lock_guard lock(mutex);
            // Several workers start the same engine; the first one to get here sets the name for
            // the whole match.
            if (names[index].empty())
                names[index] = engine.name();
        }
        if (engine.newGame(&stop))
            return true;
        // Ends the process, so that the second attempt goes through the start above.
        engine.stop();
        if (stop)
            return false;
    }
    fail("engine " + std::to_string(index + 1) + " does not answer \"isready\" after \"ucinewgame\"");
    return false;
}

// Body of one thread. It owns two engine processes and keeps them from game to game; each way out
// of the loop leads to the stops at the end.
void MatchRunner::worker() {
    UciEngine engines[2];
    for (;;) {
        int64_t game;
        {
            // Test and increment share one lock, so no two workers get the same game. The lock
            // ends with the block, before the long part begins.
            std::lock_guard lock(mutex);
            if (stop || nextGame >= options.games)
                break;
            game = nextGame++;
        }
        if (!prepare(engines[0], 0) || !prepare(engines[1], 1))
            break;
        // Engine 1 has White in even games and Black in odd ones.
        bool engine1White = game % 2 == 0;
        // Both games of a pair divide to the same index, which wraps around: with 3 openings,
        // games 0 and 1 use the first, and so do games 6 and 7.
        const std::string& fen = openings[size_t(game / 2) % openings.size()];
        // playGame wants White first, while `engines` is ordered by engine number.
        UciEngine* byColour[2] = {&engines[engine1White ? 0 : 1], &engines[engine1White ? 1 : 0]};
        GameRecord record = playGame(byColour, fen, pairLine(game / 2), options.settings, &stop);
        // An unfinished game is dropped here and reaches neither the totals nor the PGN.
        if (record.termination == Termination::ABORTED)
            break;
        // After a time loss the engine may still be thinking, and after a
        // disconnect it is gone: either way it starts afresh for the next game.
        if (record.termination == Termination::TIME_FORFEIT ||
            record.termination == Termination::DISCONNECT)
            byColour[failedColour(record)]->stop();
        account(game, record, engine1White);
    }
    engines[0].stop();
    engines[1].stop();
}

// The random plies of a pair, drawn from the pair number and the shuffle seed
// so that both games of the pair, and a rerun of the match, get the same line.
// A draw that ends the game early is replaced by the next one.
std::vector<std::string> MatchRunner::pairLine(int64_t pair) const {
    if (options.randomPlies == 0)
        return {};
    // Must pick the same opening as worker(), or the line would not fit the position it is played
    // from.
    const std::string& fen = openings[size_t(pair) % openings.size()];
    // A generator made afresh from the pair number needs no lock and does not depend on which
    // thread plays the game. The multiplication keeps seeds apart: with a plain sum, seed 1 with
    // pair 1 would equal seed 2 with pair 0. Without --shuffle the seed counts as 0.
    std::mt19937_64 rng(options.shuffleSeed.value_or(0) * 0x9E3779B97F4A7C15ull + uint64_t(pair));
    for (int attempt = 0; attempt < 100; ++attempt)
        if (std::optional<RandomLine> line = randomLine(fen, options.randomPlies, rng, options.settings.chess960))
            return line->moves;
    // After 100 failed draws the pair starts from the bare opening.
    return {};
}

// Enters a finished game into the totals, the PGN and the output. The lock is held throughout, so
// that the lines of two games cannot mix and the printed totals belong to the game just reported.
void MatchRunner::account(int64_t game, const GameRecord& record, bool engine1White) {
    std::lock_guard lock(mutex);
    // Half points keep the arithmetic in integers: 2 for a win, 1 for a draw, 0 for a loss. If
    // engine 1 is Black and White scores 0, engine 1 gets 2 - 0 = 2.
    int whiteHalfPoints = record.result == GameResult::WHITE_WINS ? 2 : record.result == GameResult::DRAW ? 1 : 0;
    int engine1HalfPoints = engine1White ? whiteHalfPoints : 2 - whiteHalfPoints;
    GameCounts& c = summary.counts;
    (engine1HalfPoints == 2 ? c.wins : engine1HalfPoints == 1 ? c.draws : c.losses) += 1;

    int failed = failedColour(record);
    if (failed >= 0) {
        // Turns a colour into an engine index. The two sides are equal when White failed and
        // engine 1 is White, or when Black failed and engine 1 is Black; both give engine 1.
        EngineFailures& f = summary.failures[(failed == 0) == engine1White ? 0 : 1];
        (record.termination == Termination::TIME_FORFEIT ? f.timeouts
         : record.termination == Termination::DISCONNECT ? f.disconnects
                                                          : f.illegalMoves) += 1;
    }

    bool pairDone = false;
    // The games of a pair can finish in either order and on different threads. The first to finish
    // stores its half points; the second completes the pair and removes the entry. A pair cut
    // short by the end of the match stays out of `pairs`, though its one finished game is in
    // `counts`.
    auto pending = firstOfPair.find(game / 2);
    if (pending == firstOfPair.end())
        firstOfPair.emplace(game / 2, engine1HalfPoints);
    else {
        summary.pairs[pentanomialIndex(pending->second, engine1HalfPoints)] += 1;
        firstOfPair.erase(pending);
        pairDone = true;
    }

    std::string white = displayName(engine1White ? 0 : 1), black = displayName(engine1White ? 1 : 0);
    if (pgn.is_open()) {
        PgnGame p;
        p.event = options.event;
        p.site = "?";
        p.date = date;
        p.round = std::to_string(game + 1);
        p.white = white;
        p.black = black;
        p.result = resultText(record.result);
        if (options.settings.chess960)
            p.variant = "Chess960";
        // Chess960 games carry the FEN even when they start from the usual position.
        if (record.startFen != STANDARD_START || options.settings.chess960)
            p.fen = record.startFen;
        // Fixed-depth games have no clock to report.
        if (options.settings.depth == 0)
            p.timeControl = pgnTimeControl(options.settings.tc.baseMs, options.settings.tc.incrementMs);
        p.termination = terminationTag(record.termination);
        // The six fields of a FEN are placement, side to move, castling, en passant, half-move
        // clock and full-move number; only the second and the last are kept.
        std::istringstream fields(record.startFen);
        std::string skip, side;
        int fullMove = 1;
        fields >> skip >> side >> skip >> skip >> skip >> fullMove;
        p.blackMovesFirst = side == "b";
        // A missing number leaves the 1 set above and an unreadable one yields 0, so the lower
        // bound gives 1 in both cases.
        p.firstMoveNumber = std::max(fullMove, 1);
        // Includes the random opening plies, which the game records without a comment.
        p.moves = record.moves;
        p.resultComment = record.reason;
        // A game that cannot be stored (a full disk) ends the match: going on
        // would score games that no PGN holds.
        if (!(pgn << formatPgn(p) << std::flush))
            failLocked("cannot write the PGN file " + options.pgnPath);
    }

    out << "Finished game " << game + 1 << " (" << white << " vs " << black << "): " << resultText(record.result)
        << " {" << record.reason << "}\n";
    // The test works on complete pairs, so the first game of a pair cannot change the ratio.
    if (options.sprt && pairDone) {
        summary.llr = pentanomialLLR(summary.pairs, options.sprt->elo0, options.sprt->elo1);
        summary.decision = sprtDecision(summary.llr, *options.sprt);
        // A decision ends the match for all workers; games still running are aborted and not
        // counted.
        if (summary.decision != SprtDecision::CONTINUE)
            stop = true;
    }
    // Flushed after each game, so progress shows at once even when the output goes to a pipe.
    out << runningLine() << std::endl;
}

// Totals from engine 1's point of view. Reads `summary` without locking, so the caller must hold
// the mutex.
std::string MatchRunner::runningLine() const {
    const GameCounts& c = summary.counts;
    EloEstimate e = eloEstimate(c);
    std::string line = "Games " + std::to_string(c.games()) + ": W " + std::to_string(c.wins) + " D " +
                       std::to_string(c.draws) + " L " + std::to_string(c.losses) + " [" +
                       formatFixed(c.score(), 3) + "]  Elo " + formatElo(e.elo) + " +/- " +
                       formatElo(e.error);
    // Between the two games of a pair this is still the ratio of the last complete pair.
    if (options.sprt)
        line += "  LLR " + formatFixed(summary.llr, 2) + " [" + formatFixed(options.sprt->lowerLLR(), 2) + ", " +
                formatFixed(options.sprt->upperLLR(), 2) + "]";
    return line;
}

// Settles directories, openings and the PGN file before any engine starts, and returns early with
// only `error` set if one of them fails. After that it starts the workers, waits for them and
// prints the final report.
MatchSummary MatchRunner::run() {
    // Done once, while there is a single thread, ahead of the referees used below and in the
    // games.
    Referee::initTables();
    // Checked up front, so that a wrong directory is named as such instead of showing up as an
    // engine that fails to start.
    for (int i = 0; i < 2; ++i)
        if (!options.engines[i].workDir.empty() && !isDirectory(options.engines[i].workDir)) {
            summary.error = "the working directory " + options.engines[i].workDir + " of engine " +
                            std::to_string(i + 1) + " does not exist";
            return summary;
        }

    if (!options.chess960.empty()) {
        for (const int n : options.chess960)
            openings.push_back(chess960Fen(n));
        if (options.shuffleSeed) {
            // The same seed repeats the order, but std::shuffle is not specified exactly, so
            // another standard library may give a different one.
            std::mt19937_64 random(*options.shuffleSeed);
            std::shuffle(openings.begin(), openings.end(), random);
        }
    } else if (options.openingsPath.empty())
        openings.push_back(STANDARD_START);
    else {
        OpeningFile file;
        std::string error;
        if (!readOpenings(options.openingsPath, file, error)) {
            summary.error = error;
            return summary;
        }
        Referee referee;
        // Begins with the lines the reader refused and adds those the referee will not set up, so
        // the message gives one total.
        size_t rejected = file.rejected;
        for (const std::string& fen : file.fens) {
            if (referee.setup(fen))
                openings.push_back(fen);
            else
                ++rejected;
        }
        if (rejected)
            out << "Skipped " << rejected << " unusable lines of " << options.openingsPath << "\n";
        // At least one opening is required: the workers take the pair number modulo the list size,
        // which would divide by zero.
        if (openings.empty()) {
            summary.error = "no usable opening in " + options.openingsPath;
            return summary;
        }
        if (options.shuffleSeed) {
            std::mt19937_64 random(*options.shuffleSeed);
            std::shuffle(openings.begin(), openings.end(), random);
        }
    }

    // Opening truncates the file, so it waits until the openings are known to be usable; a bad
    // openings file leaves an earlier PGN intact.
    if (!options.pgnPath.empty()) {
        pgn.open(options.pgnPath, std::ios::out | std::ios::trunc);
        if (!pgn) {
            summary.error = "cannot write the PGN file " + options.pgnPath;
            return summary;
        }
    }
    // Taken once, so all games carry the starting date even if the match runs past midnight.
    date = utcDate();

    std::vector<std::thread> workers;
    // More threads than games would have nothing to play.
    int threads = std::min(options.concurrency, options.games);
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([this] { worker(); });
    // Once all threads are joined, nothing else touches the state, and the report below reads it
    // without the mutex.
    for (std::thread& t : workers)
        t.join();

    // The flag is also set by errors and by a decided SPRT; with both ruled out, the request came
    // from outside.
    summary.interrupted = stop && summary.error.empty() && summary.decision == SprtDecision::CONTINUE;
    const GameCounts& c = summary.counts;
    EloEstimate e = eloEstimate(c);
    if (!summary.error.empty())
        out << "Error: " << summary.error << "\n";
    if (summary.interrupted)
        out << "Match interrupted; unfinished games are not counted\n";
    // The five pair classes are ordered by engine 1's points, from two losses to two wins. They
    // can add up to less than half the games when the match stopped in the middle of a pair.
    out << "Finished match: " << c.games() << " games, " << displayName(0) << " vs " << displayName(1) << "\n"
        << "Score of " << displayName(0) << ": W " << c.wins << " D " << c.draws << " L " << c.losses << " ["
        << formatFixed(c.score(), 3) << "]  Elo " << formatElo(e.elo) << " +/- " << formatElo(e.error) << "\n"
        << "Pairs (LL LD DD+WL WD WW): " << summary.pairs[0] << " " << summary.pairs[1] << " " << summary.pairs[2]
        << " " << summary.pairs[3] << " " << summary.pairs[4] << "\n";
    // These games are already among the losses above; the lines only break them down by cause.
    for (int i = 0; i < 2; ++i) {
        const EngineFailures& f = summary.failures[i];
        out << "Losses of " << displayName(i) << " by failure: time " << f.timeouts << ", disconnect "
            << f.disconnects << ", illegal move " << f.illegalMoves << "\n";
    }
    // Repeats the parameters next to the outcome, so the report can be read without the command
    // line. "no decision" means that the games ran out or the match was stopped first.
    if (options.sprt) {
        const SprtBounds& b = *options.sprt;
        out << "SPRT elo0 " << formatFixed(b.elo0, 2) << " elo1 " << formatFixed(b.elo1, 2) << " alpha "
            << formatFixed(b.alpha, 3) << " beta " << formatFixed(b.beta, 3) << ": LLR " << formatFixed(summary.llr, 2)
            << " [" << formatFixed(b.lowerLLR(), 2) << ", " << formatFixed(b.upperLLR(), 2) << "] "
            << (summary.decision == SprtDecision::ACCEPT_H1   ? "H1 accepted"
                : summary.decision == SprtDecision::ACCEPT_H0 ? "H0 accepted"
                                                              : "no decision")
            << "\n";
    }
    out << std::flush;
    return summary;
}

} // namespace

std::string usageText() {
    // A raw string, printed exactly as laid out here. It repeats defaults that are set elsewhere,
    // such as the 10000+100 clock, the 10 ms grace and the 60000 ms move timeout, so a changed
    // default has to be changed here too.
    return R"(Usage: match --engine1 CMD --engine2 CMD [options]

Plays games between two UCI engines and reports the score, an Elo estimate
and, on request, a sequential probability ratio test (SPRT).

Engines
  --engine1 CMD, --engine2 CMD   command line of each engine, run by /bin/sh -c
  --dir1 DIR, --dir2 DIR         working directory of each engine (default: the
                                 current one); CMD is resolved from there
  --name1 NAME, --name2 NAME     names for the output and the PGN (default: the
                                 engine's "id name"; equal names get " #1"/" #2")
  --option1 NAME=VALUE           "setoption" sent to engine 1 at start; repeatable
  --option2 NAME=VALUE           the same for engine 2

Games
  --tc BASE+INC       clock per side in milliseconds, Fischer increment
                      (default 10000+100). An engine whose move takes longer
                      than its remaining time plus the grace loses on time.
  --grace MS          tolerance on the clock for pipe and scheduling delays
                      (default 10)
  --depth N           send "go depth N" instead of the clocks; then a move that
                      takes longer than --move-timeout loses on time
  --move-timeout MS   time limit per move with --depth (default 60000)
  --ponder            ponder as a GUI does: both engines get "setoption name
                      Ponder value true"; while one thinks, the other searches
                      the reply its last "bestmove" named ("go ponder"), and
                      gets "ponderhit" when that reply is played (its clock
                      runs from then) or "stop" and a new "go" otherwise
  --games N           number of games, or the most games with --sprt (default 2)
  --concurrency N     games played at the same time (default 2)
  --openings FILE     one FEN or EPD position per line; each opening is played
                      twice with colours swapped, in file order and from the
                      start again when the file is used up (default: the
                      initial position)
  --chess960 LIST     Chess960: start from the positions numbered in LIST by
                      the standard scheme (0 to 959, 518 the standard start),
                      e.g. "all" or "0-99,518", each twice with colours
                      swapped as openings are; sets UCI_Chess960 on both
                      engines, castling is the king taking its rook and the
                      PGN carries the Variant tag. Not with --openings
  --shuffle SEED      play the openings (or Chess960 positions) in a random
                      order drawn from SEED
  --random-plies N    start each pair with N random legal plies after the
                      opening, the same for both games; they are part of the
                      games and their PGN (default 0)
  --pgn FILE          write every finished game to FILE (overwritten)
  --event TEXT        Event tag of the PGN (default "Velmora match")

Adjudication (off by default)
  --resign MOVES CP   a side loses when both engines agree, for MOVES moves
                      each in a row, that it is at least CP behind
  --draw FROM MOVES CP  drawn when, from move number FROM on, both engines
                      report scores within CP of 0 for MOVES moves each in a row
                      (CP in Velmora's own unit, 168 to the pawn: every engine's
                      "score cp" is converted as it is read)

Statistics
  --sprt ELO0 ELO1 ALPHA BETA
                      stop as soon as the test accepts H0 (elo = ELO0) or H1
                      (elo = ELO1); Elo is logistic. The log-likelihood ratio
                      uses the pentanomial model: the two games of an opening
                      form a pair, scored 0, 0.5, 1, 1.5 or 2 for engine 1, and
                      the ratio is recomputed after every finished pair. Empty
                      pair classes count as 0.001 pairs. Bounds:
                      ln(BETA/(1-ALPHA)) and ln((1-BETA)/ALPHA).

Every finished game prints a line with the running totals of engine 1: wins,
draws, losses, score, and the Elo difference with the half width of its 95%
confidence interval. Time losses, disconnects and illegal moves count as
losses and are also counted separately. Ctrl-C ends the match and prints the
totals of the games finished so far.

Exit status: 0 after a finished match (or a decided test), 1 when the match
could not be played (an engine failed to start, a file could not be read),
2 for a bad command line, 130 when interrupted.
)";
}

// Walks the arguments once and writes straight into `options`, which may be partly filled when
// ERROR is returned. A repeated flag replaces its earlier value, except --option1 and --option2,
// which add up. Rules that involve several flags wait until the loop is done, so the order of
// flags does not matter.
ParseOutcome parseArguments(const std::vector<std::string>& args, MatchOptions& options, std::string& error) {
    size_t i = 0;
    // The next `count` values of the current flag, or an error.
    auto values = [&](size_t count, std::vector<std::string>& out) {
        // The last value sits at i + count, which must be a valid index. Values are not inspected
        // here: "--name1 --ponder" sets the name to "--ponder".
        if (i + count >= args.size()) {
            error = args[i] + " needs " + std::to_string(count) + (count == 1 ? " value" : " values");
            return false;
        }
        out.assign(args.begin() + long(i) + 1, args.begin() + long(i + count) + 1);
        // Leaves `i` on the last value, and the loop's own increment moves on to the next flag.
        i += count;
        return true;
    };
    // Returns ERROR, so a caller can report and leave in one statement.
    auto bad = [&](const std::string& flag, const std::string& value) {
        error = "invalid value for " + flag + ": " + value;
        return ParseOutcome::ERROR;
    };
    std::vector<std::string> v;
    for (; i < args.size(); ++i) {
        const std::string flag = args[i];
        if (flag == "--help" || flag == "-h")
            return ParseOutcome::HELP;
        // Splits the engine number off the flag: "--engine2" gives index 1 and base "--engine".
        // Flags without a final 1 or 2 get -1.
        int engine = flag.size() > 1 && (flag.back() == '1' || flag.back() == '2') ? flag.back() - '1' : -1;
        std::string base = engine >= 0 ? flag.substr(0, flag.size() - 1) : flag;
        // The base is checked too, so an unknown flag that happens to end in 1 or 2 goes on to the
        // comparisons below and is reported in full.
        if (engine >= 0 && (base == "--engine" || base == "--dir" || base == "--name" || base == "--option")) {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            EngineConfig& e = options.engines[engine];
            if (base == "--engine")
                e.command = v[0];
            else if (base == "--dir")
                e.workDir = v[0];
            else if (base == "--name")
                e.name = v[0];
            else {
                // Splits at the first '=', so the value may contain more of them. An empty value
                // is allowed, an empty name is not.
                size_t eq = v[0].find('=');
                if (eq == std::string::npos || eq == 0)
                    return bad(flag, v[0]);
                e.options.emplace_back(v[0].substr(0, eq), v[0].substr(eq + 1));
            }
        } else if (flag == "--ponder") {
            options.settings.ponder = true;
        } else if (flag == "--tc") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            if (!parseTimeControl(v[0], options.settings.tc))
                return bad(flag, v[0]);
        } else if (flag == "--grace" || flag == "--move-timeout") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            int64_t& target = flag == "--grace" ? options.settings.graceMs : options.settings.moveTimeoutMs;
            // Zero is accepted for both limits.
            if (!parseNumber(v[0], target) || target < 0)
                return bad(flag, v[0]);
        } else if (flag == "--random-plies") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            // The limit of 200 is part of the check, though the usage text does not mention it.
            if (!parseNumber(v[0], options.randomPlies) || options.randomPlies < 0 || options.randomPlies > 200)
                return bad(flag, v[0]);
        } else if (flag == "--depth" || flag == "--games" || flag == "--concurrency") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            int& target = flag == "--depth" ? options.settings.depth
                          : flag == "--games" ? options.games
                                              : options.concurrency;
            // At least 1 for all three. A depth of 0 stands for clock games in the settings, so it
            // cannot be asked for here.
            if (!parseNumber(v[0], target) || target < 1)
                return bad(flag, v[0]);
        } else if (flag == "--openings" || flag == "--pgn" || flag == "--event") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            (flag == "--openings" ? options.openingsPath : flag == "--pgn" ? options.pgnPath : options.event) = v[0];
        } else if (flag == "--chess960") {
            if (!values(1, v))
                return ParseOutcome::ERROR;
            if (!parseChess960Numbers(v[0], options.chess960))
                return bad(flag, v[0]);
            // Switches the referee, the PGN tags and the engine option further down to Chess960
            // rules.
            options.settings.chess960 = true;
        } else if (flag == "--shuffle") {
            uint64_t seed;
            if (!values(1, v))
                return ParseOutcome::ERROR;
            if (!parseNumber(v[0], seed))
                return bad(flag, v[0]);
            // Stored as an optional, so --shuffle 0 still shuffles, unlike leaving the flag out.
            options.shuffleSeed = seed;
        } else if (flag == "--sprt") {
            if (!values(4, v))
                return ParseOutcome::ERROR;
            SprtBounds b;
            // The ranges are written as negated conditions so that a NaN, which fails every
            // comparison, is refused as well. ELO1 must be strictly greater than ELO0, and both
            // must lie within 1000 of zero, exclusive.
            if (!parseNumber(v[0], b.elo0) || !parseNumber(v[1], b.elo1) || !parseNumber(v[2], b.alpha) ||
                !parseNumber(v[3], b.beta) || !(b.elo1 > b.elo0) || !(b.alpha > 0 && b.alpha < 1) ||
                !(b.beta > 0 && b.beta < 1) || std::abs(b.elo0) >= 1000 || std::abs(b.elo1) >= 1000)
                return bad(flag, v[0] + " " + v[1] + " " + v[2] + " " + v[3]);
            // Assigned only after all four values have passed, so the test is either complete or
            // off.
            options.sprt = b;
        } else if (flag == "--resign") {
            if (!values(2, v))
                return ParseOutcome::ERROR;
            Adjudication& a = options.settings.adjudication;
            // Both values must be at least 1; a move count of 0 would mean that the rule is off.
            if (!parseNumber(v[0], a.resignMoves) || !parseNumber(v[1], a.resignScore) || a.resignMoves < 1 ||
                a.resignScore < 1)
                return bad(flag, v[0] + " " + v[1]);
        } else if (flag == "--draw") {
            if (!values(3, v))
                return ParseOutcome::ERROR;
            Adjudication& a = options.settings.adjudication;
            // A score limit of 0 is valid here, unlike for --resign, and asks for exact zeros.
            if (!parseNumber(v[0], a.drawMoveNumber) || !parseNumber(v[1], a.drawMoves) ||
                !parseNumber(v[2], a.drawScore) || a.drawMoveNumber < 1 || a.drawMoves < 1 || a.drawScore < 0)
                return bad(flag, v[0] + " " + v[1] + " " + v[2]);
        } else {
            error = "unknown argument " + flag + " (see --help)";
            return ParseOutcome::ERROR;
        }
    }
    // Both commands are mandatory, as there is no default engine.
    for (int e = 0; e < 2; ++e)
        if (options.engines[e].command.empty()) {
            error = "--engine" + std::to_string(e + 1) + " is required";
            return ParseOutcome::ERROR;
        }
    if (options.settings.chess960) {
        if (!options.openingsPath.empty()) {
            error = "--chess960 and --openings exclude each other";
            return ParseOutcome::ERROR;
        }
        // Added after the loop, so each engine gets the option once however often the flag was
        // given.
        for (EngineConfig& e : options.engines)
            e.options.emplace_back("UCI_Chess960", "true");
    }
    return ParseOutcome::RUN;
}

// Blocks until all workers have ended. The runner keeps references to the three arguments, which
// therefore have to stay valid for the whole call.
MatchSummary runMatch(const MatchOptions& options, std::ostream& out, std::atomic<bool>& stop) {
    MatchRunner runner(options, out, stop);
    return runner.run();
}

} // namespace Velmora::Match
