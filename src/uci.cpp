#include "uci.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "bitboard.h"
#include "movegen.h"
#include "nnue.h"
#include "perft.h"
#include "search.h"
#include "tune.h"

namespace Velmora {

namespace {

// Whether a search with these limits ends without "stop": a clock for the
// side to move, a move time, a depth or a node count ends it. An infinite
// search, a mate limit alone (the mate may not exist) and no limit at all run
// until stopped.
bool endsByItself(const Limits& limits, Colour us) {
    if (limits.infinite)
        return false;
    return limits.hasClock(us) || limits.movetime != 0 || limits.depth != 0 || limits.nodes > 0;
}

// The next word as an option value. A word that is not a whole number within
// the int range (or no word) is refused on one line and gives nothing, so the
// option keeps its value instead of becoming 0.
std::optional<int> readOptionNumber(std::istringstream& is, const std::string& name) {
    std::string text;
    is >> text;
    int v = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, v);
    if (text.empty() || error != std::errc() || stop != end) {
        writeLine("info string option " + name + " refused: \"" + text + "\" is not a whole number");
        return std::nullopt;
    }
    return v;
}

// The next word as a check option's value: "true" or "false", else refused
// on one line and nothing.
std::optional<bool> readOptionCheck(std::istringstream& is, const std::string& name) {
    std::string text;
    is >> text;
    if (text == "true" || text == "false")
        return text == "true";
    writeLine("info string option " + name + " refused: \"" + text + "\" is not true or false");
    return std::nullopt;
}

std::string firstWord(const std::string& line) {
    std::istringstream is(line);
    std::string word;
    is >> word;
    return word;
}

// Standard input, read line by line on a thread of its own, so that "stop"
// and "quit" are seen even while the command loop waits for a search. The
// reader ends after "quit" or at the end of input, so it can be joined.
class InputLines {
   public:
    InputLines() : reader(&InputLines::read, this) {}
    ~InputLines() { reader.join(); }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // The next line in order; false once the input has ended and every line
    // was taken.
    bool next(std::string& line) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !lines.empty() || ended; });
        if (lines.empty())
            return false;
        line = std::move(lines.front());
        lines.pop_front();
        if (firstWord(line) == "stop")
            --stopsQueued;
        return true;
    }

    // Whether a "stop" or "quit" is among the lines not yet taken. Both stay
    // in place: a "stop" read later in order stops the search running then.
    bool stopPending() const { return stopsQueued.load() > 0 || quitRead.load(); }

   private:
    void read() {
        // Every line written is flushed already; untied, reading never
        // touches the output stream the other threads write to.
        std::cin.tie(nullptr);
        std::string line;
        bool quit = false;
        while (!quit && std::getline(std::cin, line)) {
            const std::string word = firstWord(line);
            quit = word == "quit";
            std::lock_guard<std::mutex> lock(mutex);
            if (word == "stop")
                ++stopsQueued;
            if (quit)
                quitRead = true;
            lines.push_back(std::move(line));
            cv.notify_one();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        cv.notify_one();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    std::atomic<int> stopsQueued{0};  // "stop" lines among `lines`
    std::atomic<bool> quitRead{false};  // "quit" was read: the last line of the input
    bool ended = false;
    std::thread reader;  // last: starts once the fields above exist
};

// Waits for the running search to end; a "stop" or "quit" anywhere in the
// unread input ends it at once, so a command that must wait never waits for
// a search whose limits are out of reach (a depth or move time far beyond
// any game).
void waitForSearch(Engine& engine, InputLines& input) {
    engine.stopEndlessSearch();
    while (!engine.searchIdleWithin(std::chrono::milliseconds(5)))
        if (input.stopPending())
            engine.stop();
}

// Whether "setoption" of this option must wait for the running search: the
// thread count, the table size and the table's clearing change what it uses,
// and so does every search constant of the tuning build.
bool optionWaitsForSearch(std::istringstream is) {
    std::string command, word, name;
    is >> command >> word >> name;
    return name == "Hash" || name == "Threads" || name == "Clear" || name == "Move" || name == "EvalFile"
        || name == "Ponder" || name == "UCI_ShowWDL" || TUNING_BUILD;
}

}  // namespace

Engine::Engine()
    : states(std::make_unique<std::deque<BoardState>>(1)), searchState{config, threads, tt} {
    initBitboards();
    initZobrist();
    networkError = nnue_init(config.evalFile.c_str());
    writeLine(std::string("info string built for ") + nnue_target());
    initPolyBook(book, std::string(BOOK_FILE));
    resizeThreads(config.threads);
    initLMR();
    setTTSize(config.hashSize);
    pos.set(startPos, states->back(), threads.main());
}

Engine::~Engine() {
    // "quit" has set stop. The pool lets a running search print its bestmove,
    // resets the workers, releases its state list and ends its threads; only
    // then do the table, the book and the engine's states go.
    threads.set(0, searchState);
    threads.states.reset();
}

void Engine::setPosition(std::string fen, const std::vector<std::string>& moves) {
    // Empty FEN text is ignored; a FEN the board code cannot play from is
    // reported on one line and leaves the game as it was.
    if (fen.empty()) return;
    if (const std::string error = fenError(fen); !error.empty()) {
        writeLine("info string invalid FEN: " + error);
        return;
    }
    states = std::make_unique<std::deque<BoardState>>(1);
    pos.set(fen, states->back(), threads.main(), config.chess960);

    for (const std::string& text : moves) {
        if (text == "none" || text == "null") break;
        const Move m = UCI::toMove(pos, text);
        if (!m) {
            // The game stays cut at the last legal move; the line tells the
            // user why the position differs from the one the GUI shows.
            writeLine("info string move " + text + " is not legal here; it and the moves after it are not played");
            break;
        }
        states->emplace_back();
        pos.makeMove(m, states->back());
    }
}

void Engine::go(const Limits& limits) {
    stopEndlessSearch();
    endlessAfterPonderhit = !endsByItself(limits, pos.getSideToMove());
    searchMayNotEnd = limits.ponder || endlessAfterPonderhit;
    threads.startThinking(pos, states, limits);
}

void Engine::ponderhit() {
    if (!threads.ponder.load())
        return;
    threads.ponderhitTime.store(getTimeMs());
    threads.ponder.store(false);
    searchMayNotEnd = endlessAfterPonderhit;
}

void Engine::stopEndlessSearch() {
    // A GUI that sends "go", "ucinewgame" or such an option during an
    // endless search means the analysis is over, with or without "stop".
    // Stopping an idle pool does nothing: the next search clears the flag.
    // The decision is the command thread's own record of the limits, so no
    // search thread's data is read here.
    if (searchMayNotEnd)
        threads.stop = true;
}

void Engine::stop() { threads.stop = true; }

bool Engine::searchIdleWithin(std::chrono::milliseconds timeout) { return threads.main()->idleWithin(timeout); }

void Engine::waitForSearchFinish() { threads.waitForThreads(); }

void Engine::clear() {
    stopEndlessSearch();
    waitForSearchFinish();
    tt.clear(threads);
    threads.clear();
}

void Engine::setOption(std::istringstream& is) {
    std::string word, name, value;
    is >> word >> name >> value;

    if (name == "Hash") {
        // A size below 1 MiB (a negative value included) means the smallest table.
        if (const auto v = readOptionNumber(is, name))
            setTTSize(std::size_t(std::max(*v, 1)));
    } else if (name == "Threads") {
        if (const auto v = readOptionNumber(is, name))
            resizeThreads(*v);
    } else if (name == "MultiPV") {
        if (const auto v = readOptionNumber(is, name))
            config.multiPV = *v;
    } else if (name == "UCI_Chess960") {
        if (std::string v; is >> v) config.chess960 = v == "true";
    } else if (name == "Move" && value == "Overhead") {
        if (is >> word; const auto v = readOptionNumber(is, "Move Overhead"))
            config.moveOverhead = std::clamp(*v, 0, MAX_MOVE_OVERHEAD);
    } else if (name == "EvalFile") {
        // The rest of the line, inner blanks included, is the file name.
        std::string file;
        std::getline(is >> std::ws, file);
        file.erase(file.find_last_not_of(" \t\r") + 1);
        if (!file.empty())
            loadNetwork(file);
    } else if (name == "Ponder") {
        if (const auto v = readOptionCheck(is, name))
            config.ponder = *v;
    } else if (name == "UCI_ShowWDL") {
        if (const auto v = readOptionCheck(is, name))
            config.showWDL = *v;
    } else if (name == "UCI_LimitStrength") {
        if (const auto v = readOptionCheck(is, name))
            config.limitStrength = *v;
    } else if (name == "UCI_Elo") {
        if (const auto v = readOptionNumber(is, name))
            config.elo = std::clamp(*v, MIN_ELO, MAX_ELO);
    } else if (name == "Clear") {
        if (std::string next; is >> next) value = next;
        if (value == "Hash") {
            stopEndlessSearch();
            tt.clear(threads);
        }
    } else if (TUNING_BUILD) {
        // The reduction table is built from two of the constants.
        if (const auto v = readOptionNumber(is, name); v && setTuneValue(name, *v))
            initLMR();
    }
}

void Engine::loadNetwork(const std::string& file) {
    config.evalFile = file;
    const std::string problem = nnue_init(file.c_str());
    if (!problem.empty()) {
        writeLine("info string " + problem);
        if (!networkError.empty())
            networkError = problem;
        return;
    }
    networkError.clear();
    // The game's accumulators were computed with the old weights.
    for (BoardState* st = pos.state(); st; st = st->previous)
        st->nnueData.accumulator.computedAccumulation = 0;
}

void Engine::resizeThreads(int count) {
    // The pool needs at least one thread; a negative count must not widen
    // into an enormous one, and more than MAX_THREADS would only exhaust
    // memory (every worker holds over 16 MiB of tables).
    const int n = std::clamp(count, 1, int(MAX_THREADS));
    stopEndlessSearch();
    threads.set(std::size_t(n), searchState);
    config.threads = n;
}

void Engine::setTTSize(std::size_t mb) {
    // The table must not be released under a running search.
    stopEndlessSearch();
    threads.main()->waitForThread();
    if (tt.resize(mb, threads)) {
        config.hashSize = mb;
        return;
    }
    // The engine carries on with the table it has.
    writeLine("info string Could not allocate the hash table for " + std::to_string(mb) + " MiB; the table stays at "
              + std::to_string((tt.bucketCount * sizeof(TTable::Bucket)) >> 20) + " MiB");
}

void Engine::print() const { pos.print(); }

void Engine::perft(const Limits& limits, const std::function<bool()>& stopped) {
    perftTest(pos, limits.depth, stopped);
}

void Engine::bench() { perftBench(threads, std::string(BENCH_FILE)); }

void UCI::loop() {
    std::string input, token;
    InputLines lines;
    // End of input ends the loop as "quit" does.
    while (lines.next(input)) {
        std::istringstream is(input);
        token.clear();
        is >> token;

        if (token == "uci") {
            writeLine("id name " + std::string(NAME) + ' ' + std::string(VERSION) + '\n'
                      + "id author " + std::string(AUTHOR) + '\n'
                      + "option name Hash type spin default 64 min 1 max 1024\n"
                      + "option name Threads type spin default 1 min 1 max 10\n"
                      + "option name MultiPV type spin default 1 min 1 max 10\n"
                      + "option name Clear Hash type button\n"
                      + "option name UCI_Chess960 type check default false\n"
                      + "option name Move Overhead type spin default " + std::to_string(MOVE_OVERHEAD) + " min 0 max "
                      + std::to_string(MAX_MOVE_OVERHEAD) + "\n"
                      + "option name EvalFile type string default " + std::string(NNUE_FILE) + "\n"
                      + "option name Ponder type check default false\n"
                      + "option name UCI_ShowWDL type check default false\n"
                      + "option name UCI_LimitStrength type check default false\n"
                      + "option name UCI_Elo type spin default " + std::to_string(MAX_ELO) + " min "
                      + std::to_string(MIN_ELO) + " max " + std::to_string(MAX_ELO) + "\n"
                      + tuneOptionLines() + "uciok");
        } else if (token == "isready") {
            tellNetworkProblem(networkToldAtReady);
            writeLine("readyok");
        } else if (token == "ucinewgame") {
            waitForSearch(engine, lines);
            engine.clear();
        } else if (token == "position") {
            pos(is);
        } else if (token == "go") {
            waitForSearch(engine, lines);
            go(is, [&lines] { return lines.stopPending(); });
        } else if (token == "stop") {
            engine.stop();
        } else if (token == "ponderhit") {
            engine.ponderhit();
        } else if (token == "quit") {
            break;
        } else if (token == "setoption") {
            if (optionWaitsForSearch(std::istringstream(input)))
                waitForSearch(engine, lines);
            engine.setOption(is);
        } else if (token == "b") {
            engine.print();
        } else if (token == "bench" || token == "test") {
            engine.bench();
        }
    }
    engine.stop();
}

void UCI::pos(std::istringstream& is) {
    std::string token, fen;
    is >> token;
    if (token == "startpos") {
        fen = startPos;
        is >> token;  // meant for "moves"; whatever word stands here is skipped
    } else if (token == "fen") {
        while (is >> token && token != "moves") fen += token + ' ';
    } else {
        return;
    }

    std::vector<std::string> moves;
    while (is >> token) moves.push_back(token);
    engine.setPosition(fen, moves);
}

Move UCI::toMove(const Position& pos, const std::string& text) {
    if (text == "none") return Move::none();
    if (text == "null") return Move::null();
    for (const GenMove& m : MoveList<ALL>(pos))
        if (move2Str(m, pos) == text) return m;
    return Move::none();
}

Limits UCI::parseLimits(std::istringstream& is) {
    Limits limits;
    limits.startTime = getTimeMs();

    // A number that cannot be read stores 0 and fails the stream, which ends
    // the parsing there.
    std::string token;
    while (is >> token) {
        if (token == "wtime") limits.clockNamed[WHITE] = bool(is >> limits.time[WHITE]);
        else if (token == "btime") limits.clockNamed[BLACK] = bool(is >> limits.time[BLACK]);
        else if (token == "winc") is >> limits.inc[WHITE];
        else if (token == "binc") is >> limits.inc[BLACK];
        else if (token == "movestogo") is >> limits.movesToGo;
        else if (token == "movetime") is >> limits.movetime;
        else if (token == "mate") is >> limits.mate;
        else if (token == "nodes") is >> limits.nodes;
        else if (token == "infinite") limits.infinite = true;
        else if (token == "ponder") limits.ponder = true;
        else if (token == "depth") is >> limits.depth;
        else if (token == "perft") {
            limits.perft = true;
            is >> limits.depth;
        } else if (token == "searchmoves") {
            while (is >> token) {
                std::transform(token.begin(), token.end(), token.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
                limits.searchMoves.push_back(token);
            }
        }
    }
    return limits;
}

void UCI::go(std::istringstream& is, const std::function<bool()>& stopped) {
    const Limits limits = parseLimits(is);
    if (!limits.perft) {
        tellNetworkProblem(networkToldAtGo);
        engine.go(limits);
    } else if (limits.depth > MAX_PERFT_DEPTH)
        writeLine("info string perft depth " + std::to_string(limits.depth) + " refused: the deepest is "
                  + std::to_string(MAX_PERFT_DEPTH));
    else
        engine.perft(limits, stopped);
}

void UCI::tellNetworkProblem(bool& told) {
    // Start-up lines scroll away in a GUI's log; the first "isready" and the
    // first search each repeat why the evaluation runs without its network.
    if (!told && !engine.networkProblem().empty())
        writeLine("info string " + engine.networkProblem());
    told = true;
}

std::array<int, 3> WdlModel::wdl(Value v, int material) const {
    const double a0 = a(material), b0 = b(material);
    const int win = int(std::lround(1000 / (1 + std::exp((a0 - v) / b0))));
    const int loss = int(std::lround(1000 / (1 + std::exp((a0 + v) / b0))));
    return {win, 1000 - win - loss, loss};
}

Strength strengthFor(int elo) {
    // A level L searches 64 x 2^((L - 1000) / 150) nodes and, below 2000,
    // chooses with a weakness of (2000 - L) / 5 units. The Elo that levels
    // 1200, 1600, 2000, 2300 and 2600 reached in games (docs/choices.md,
    // "Weaker levels"); between and beyond them the level is interpolated.
    constexpr double measured[][2] = {{1028, 1200}, {1148, 1600}, {1733, 2000}, {2216, 2300}, {2614, 2600}};
    const double e = std::clamp(elo, MIN_ELO, MAX_ELO);
    std::size_t i = 1;
    while (i + 1 < std::size(measured) && e > measured[i][0])
        ++i;
    const double* lo = measured[i - 1];
    const double* hi = measured[i];
    const double level = lo[1] + (e - lo[0]) * (hi[1] - lo[1]) / (hi[0] - lo[0]);
    return {std::int64_t(std::llround(64 * std::exp2((level - 1000) / 150))),
            std::max(0, int((2000 - level) / 5))};
}

int toCentipawns(Value v) {
    const std::int64_t scaled = std::int64_t(v) * 100;
    return int((scaled + (scaled < 0 ? -PAWN_UNIT / 2 : PAWN_UNIT / 2)) / PAWN_UNIT);
}

Value fromCentipawns(int cp) {
    const std::int64_t scaled = std::int64_t(cp) * PAWN_UNIT;
    return Value((scaled + (scaled < 0 ? -50 : 50)) / 100);
}

int wdlMaterial(const Position& pos) {
    return popcount(pos.getPiecesBB(PAWN)) + 3 * popcount(pos.getPiecesBB(KNIGHT, BISHOP))
         + 5 * popcount(pos.getPiecesBB(ROOK)) + 9 * popcount(pos.getPiecesBB(QUEEN));
}

void UCI::uciReport(const PrintInfo& info) {
    const char* unit = "cp";
    Value value = toCentipawns(info.score);
    if (info.score >= VAL_MATE_BOUND) {
        unit = "mate";
        value = (VAL_MATE + 1 - info.score) / 2;
    } else if (info.score <= -VAL_MATE_BOUND) {
        unit = "mate";
        value = (-VAL_MATE - info.score) / 2;
    }
    std::ostringstream out;
    out << "info depth " << info.depth << " seldepth " << info.selDepth << " multipv " << info.multiPVIdx
        << " score " << unit << ' ' << value;
    if (info.showWDL) {
        const auto wdl = WDL_MODEL.wdl(info.score, info.material);
        out << " wdl " << wdl[0] << ' ' << wdl[1] << ' ' << wdl[2];
    }
    out << " time " << info.timeMs << " nodes " << info.nodes << " nps "
        << info.nps << " hashfull " << info.hashFull << " pv " << info.pv;
    writeLine(out.str());
}

void UCI::uciReportCurrentMove(Depth depth, const std::string& move, int moveNumber) {
    std::ostringstream out;
    out << "info depth " << depth << " currmove " << move << " currmovenumber " << moveNumber;
    writeLine(out.str());
}

}  // namespace Velmora
