// The data generator: self-play games of the engine written to an
// append-only game file, two games at a time, resumable after a kill.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "openings.h"
#include "position.h"
#include "referee.h"
#include "selfplay.h"
#include "uci.h"
#include "utils.h"

using namespace Velmora;
using namespace Velmora::Datagen;

namespace {

// The default network's name is written out in this text, while main builds the path from
// NNUE_FILE, so a change of network must touch both.
const char* USAGE =
    "usage: datagen --out FILE [--engine COMMAND | --network FILE] [--workdir DIR] [--games N] [--depth N]\n"
    "               [--nodes N] [--concurrency N] [--openings EPD] [--random-plies N] [--extra-plies N]\n"
    "               [--hash MB] [--seed N] [--win-score N] [--win-plies N] [--draw-score N]\n"
    "               [--draw-plies N] [--draw-from-ply N] [--max-plies N] [--move-timeout MS]\n"
    "Plays games until N new games are written (0: until interrupted). Without --openings each\n"
    "game starts with --random-plies random moves from the start position; with it, from a random\n"
    "line of the file plus --extra-plies random moves. Every move is searched to --depth, or\n"
    "with --nodes to that many nodes. With --engine, COMMAND runs through /bin/sh -c inside\n"
    "--workdir, so a relative path to the engine is taken from there, and every worker plays\n"
    "over UCI. Without it the games are searched inside this program by the engine code it was\n"
    "built with, evaluating with --network (default: nn-eba324f53044.nnue in --workdir, else in\n"
    "the current directory).\n";

// Zero and empty carry meaning here: no `engine` selects the search inside this process, `games` 0
// sets no limit, and `seed` 0 asks for a random seed.
struct Args {
    std::string engine, network, out, workDir, openings;
    int concurrency = 2, randomPlies = 8, extraPlies = 2, hashMb = 2;
    uint64_t games = 0, seed = 0;
    SelfPlayConfig play;
};

// Each option takes the argument after it as its value, whatever that looks like, so there are no
// bare flags. Returns false on the first bad option, and also when --out is missing or both
// --engine and --network are given; main then prints the usage.
bool parseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        AdjudicationRules& r = a.play.rules;
        bool ok = v != nullptr;
        // An option at the end of the line has no value. The empty branch keeps the null pointer
        // away from the string assignments and parseNumber below, and `ok` stays false.
        if (!ok) {
        } else if (opt == "--engine") a.engine = v;
        else if (opt == "--network") a.network = v;
        else if (opt == "--out") a.out = v;
        else if (opt == "--workdir") a.workDir = v;
        else if (opt == "--openings") a.openings = v;
        else if (opt == "--games") ok = parseNumber(v, a.games);
        else if (opt == "--depth") ok = parseNumber(v, a.play.depth) && a.play.depth > 0;
        else if (opt == "--nodes") ok = parseNumber(v, a.play.nodes) && a.play.nodes > 0;
        else if (opt == "--concurrency") ok = parseNumber(v, a.concurrency) && a.concurrency > 0 && a.concurrency <= 64;
        else if (opt == "--random-plies") ok = parseNumber(v, a.randomPlies) && a.randomPlies >= 0;
        else if (opt == "--extra-plies") ok = parseNumber(v, a.extraPlies) && a.extraPlies >= 0;
        else if (opt == "--hash") ok = parseNumber(v, a.hashMb) && a.hashMb > 0;
        else if (opt == "--seed") ok = parseNumber(v, a.seed);
        else if (opt == "--win-score") ok = parseNumber(v, r.winScore) && r.winScore > 0;
        else if (opt == "--win-plies") ok = parseNumber(v, r.winPlies) && r.winPlies > 0;
        else if (opt == "--draw-score") ok = parseNumber(v, r.drawScore) && r.drawScore >= 0;
        else if (opt == "--draw-plies") ok = parseNumber(v, r.drawPlies) && r.drawPlies > 0;
        else if (opt == "--draw-from-ply") ok = parseNumber(v, r.drawFromPly) && r.drawFromPly >= 0;
        else if (opt == "--max-plies") ok = parseNumber(v, r.maxPlies) && r.maxPlies > 0 && r.maxPlies <= 65535;
        else if (opt == "--move-timeout") ok = parseNumber(v, a.play.moveTimeoutMs) && a.play.moveTimeoutMs > 0;
        else ok = false;
        if (!ok) {
            // With a value, `i` has already moved on to it, so one step back names the option: for
            // "--depth 0", `i` is 2 and argv[1] is printed. Without a value `i` still stands on
            // the option itself.
            std::printf("bad option %s\n", argv[i - (v != nullptr)]);
            return false;
        }
    }
    // The network of an engine process is its own, in its working directory.
    return !a.out.empty() && (a.engine.empty() || a.network.empty());
}

// The one stop flag of the run. The signal handler, a fatal error and the worker that writes the
// last wanted game set it; the worker loops test it, and its address goes to drawOpening, playGame
// and the engine start. Nothing clears it again.
std::atomic<bool> interrupted{false};

// A handler may interrupt a thread that holds the lock or is inside printf, so it does no more
// than store the atomic flag.
extern "C" void onSignal(int) { interrupted = true; }

// Shared by the workers: the output file and the counters of this run.
struct Shared {
    // Guards the writer, the counters and `failed` while workers run. main uses them without it
    // only before the threads start and after they are joined.
    std::mutex lock;
    GameData::GameWriter writer;
    uint64_t games = 0, positions = 0, decisive = 0;
    // `start` must be declared before `lastReport`, which copies it, so the first periodic report
    // comes no sooner than 30 seconds into the run.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), lastReport = start;
    bool failed = false;
};

// Workers call this after each written game with the lock held, and it returns early unless 30
// seconds have passed since the last report. With `force` it prints regardless. The rate covers
// this run alone: 6000 positions in 30 seconds give 720000 an hour. The file total adds the games
// found when it was opened.
void report(Shared& s, bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - s.lastReport < std::chrono::seconds(30))
        return;
    s.lastReport = now;
    double hours = std::chrono::duration<double>(now - s.start).count() / 3600.0;
    std::printf("games %llu (decisive %llu) positions %llu positions/hour %.0f total games in file %llu\n",
                (unsigned long long)s.games, (unsigned long long)s.decisive, (unsigned long long)s.positions,
                hours > 0 ? s.positions / hours : 0.0,
                (unsigned long long)(s.writer.gamesFound() + s.games));
    std::fflush(stdout);
}

// Reports an error that ends the run for every worker; the caller holds the lock.
void failLocked(Shared& shared, const std::string& message) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    shared.failed = true;
    interrupted = true;
}

// For callers without the lock. std::mutex is not recursive, so code that already holds it must
// call failLocked instead.
void fail(Shared& shared, const std::string& message) {
    std::lock_guard guard(shared.lock);
    failLocked(shared, message);
}

// A worker's engine process, started when a game needs it and restarted
// after a game that went wrong.
class ProtocolPlayer {
public:
    explicit ProtocolPlayer(const Args& args)
        : config{args.engine, args.workDir, {{"Threads", "1"}, {"Hash", std::to_string(args.hashMb)}}, ""} {}
    ~ProtocolPlayer() { engine.stop(); }

    // A living process is kept from game to game; a start happens only when there is none, as
    // before the first game or after reset.
    bool ready(std::string& error) { return engine.alive() || engine.start(config, error, &interrupted); }
    GameStatus play(const std::string& start, const SelfPlayConfig& settings, GameData::Game& game,
                    std::string& error) {
        return playGame(engine, start, settings, game, error, &interrupted);
    }
    void reset() { engine.stop(); }

private:
    Match::EngineConfig config;
    Match::UciEngine engine;
};

// A worker's own search worker and table, searching on the worker's thread.
class InProcessPlayer {
public:
    explicit InProcessPlayer(const Args& args) : hashMb(args.hashMb), engine(size_t(args.hashMb)) {}

    // The table is allocated once, in the constructor, so a failure here is final and the worker
    // gives up instead of trying again.
    bool ready(std::string& error) {
        if (!engine.hasTable())
            error = "no memory for a table of " + std::to_string(hashMb) + " MiB";
        return engine.hasTable();
    }
    GameStatus play(const std::string& start, const SelfPlayConfig& settings, GameData::Game& game,
                    std::string& error) {
        return playGame(engine, start, settings, game, error, &interrupted);
    }
    // There is no process to restart; the worker calls this for either kind of player after a
    // dropped game.
    void reset() {}

private:
    int hashMb;
    InProcessEngine engine;
};

// Plays games until the stop flag is set or this worker gives up. Player supplies ready, play and
// reset, so the same loop serves both kinds of engine. Openings and games run without the lock; it
// is taken to record a result.
template <typename Player>
void worker(int id, const Args& args, const std::vector<std::string>& openings, Shared& shared) {
    // A nonzero seed gives each worker a stream of its own that is the same on every run: seed 1
    // yields 1000003 for worker 0 and 1000004 for worker 1. With seed 0 the product is 0 and the
    // random_device value is added instead.
    std::mt19937_64 rng(args.seed * 1000003 + uint64_t(id) + uint64_t(std::random_device{}()) * (args.seed == 0));
    Player player(args);
    int failures = 0;
    while (!interrupted) {
        const std::string start = drawOpening(openings, args.randomPlies, args.extraPlies, rng, &interrupted);
        // An empty start means either that the run was stopped during the draw or that no playable
        // position was found; the flag tells the two apart, and only the second is an error.
        if (start.empty()) {
            if (!interrupted)
                fail(shared, "worker " + std::to_string(id) + ": no playable position in "
                                 + std::to_string(MAX_OPENING_TRIES) + " random lines of the openings");
            break;
        }
        std::string error;
        if (!player.ready(error)) {
            std::printf("worker %d: cannot start the engine: %s\n", id, error.c_str());
            // Only this worker ends: `failed` turns the exit code to 1, but the stop flag stays
            // unset, so the others play on.
            std::lock_guard guard(shared.lock);
            shared.failed = true;
            return;
        }
        GameData::Game game;
        GameStatus status = player.play(start, args.play, game, error);
        // The unfinished game is discarded, so a stop leaves no partial game in the file.
        if (status == GameStatus::ABORTED)
            break;
        if (status != GameStatus::FINISHED) {
            // The game is dropped; a misbehaving engine is restarted.
            std::printf("worker %d: game dropped: %s\n", id, error.c_str());
            std::fflush(stdout);
            player.reset();
            // Counts dropped games in a row, since a finished game sets it back to 0. The fifth
            // ends this worker alone and marks the run as failed.
            if (++failures >= 5) {
                std::lock_guard guard(shared.lock);
                shared.failed = true;
                return;
            }
            continue;
        }
        failures = 0;
        // Held to the end of the loop body, so the limit check, the write, the counters and the
        // report form one step.
        std::lock_guard guard(shared.lock);
        // Another worker may have written the last wanted game while this one was being played.
        // With --games 100, a game that finishes after the 100th is dropped here, so the run adds
        // no more than 100.
        if (args.games && shared.games >= args.games)
            break;
        if (!shared.writer.write(game)) {
            failLocked(shared, "cannot write to " + args.out + ": " + std::strerror(errno));
            break;
        }
        ++shared.games;
        shared.positions += game.plies.size();
        shared.decisive += game.result != GameData::DRAW;
        report(shared, false);
        // Setting the stop flag also ends the games the other workers are still playing.
        if (args.games && shared.games >= args.games)
            interrupted = true;
    }
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when setup or any worker failed, 0 otherwise, which
// includes a run stopped by a signal.
int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::fputs(USAGE, stdout);
        return 2;
    }
    const bool inProcess = args.engine.empty();
    if (inProcess) {
        // A --network path is used as given; --workdir is put in front of the default name only.
        const std::string network = !args.network.empty() ? args.network
                                    : args.workDir.empty() ? std::string(NNUE_FILE)
                                                           : args.workDir + "/" + std::string(NNUE_FILE);
        // Games evaluated without their network would be labelled by another evaluation.
        if (const std::string problem = InProcessEngine::initProcess(network); !problem.empty()) {
            std::printf("cannot use the network: %s\n", problem.c_str());
            return 1;
        }
    }
    // initProcess has done this already when searching in this process; this call covers the runs
    // that use an engine command.
    Match::Referee::initTables();
    std::vector<std::string> openings;
    if (!args.openings.empty()) {
        Match::OpeningFile file;
        std::string error;
        // An empty list is what the workers get when no --openings was given, so a file without
        // positions is refused here instead of passing for that case.
        if (!Match::readOpenings(args.openings, file, error) || file.fens.empty()) {
            std::printf("cannot use openings %s: %s\n", args.openings.c_str(), error.c_str());
            return 1;
        }
        openings = std::move(file.fens);
    }
    Shared shared;
    if (!shared.writer.open(args.out)) {
        std::printf("cannot open %s for appending (unreadable, or it holds bytes that are no game record)\n",
                    args.out.c_str());
        return 1;
    }
    std::printf("%s: %llu games (%llu positions) already there; %s %s, %d games at a time\n", args.out.c_str(),
                (unsigned long long)shared.writer.gamesFound(), (unsigned long long)shared.writer.pliesFound(),
                goCommand(args.play).c_str(), inProcess ? "in this process" : "over UCI", args.concurrency);
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Writing to the pipe of an engine that has died then returns an error instead of killing the
    // generator.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::thread> workers;
    // Both instantiations have the same function type, so one expression can pick between them.
    // std::thread copies its arguments, hence the reference wrappers; the objects behind them live
    // in main until every thread is joined.
    for (int id = 0; id < args.concurrency; ++id)
        workers.emplace_back(inProcess ? worker<InProcessPlayer> : worker<ProtocolPlayer>, id, std::cref(args),
                             std::cref(openings), std::ref(shared));
    for (auto& w : workers)
        w.join();
    report(shared, true);
    return shared.failed ? 1 : 0;
}
