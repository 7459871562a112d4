// The protocol fuzzer: sends random and malformed command lines to an engine
// and reports a crash, a sanitizer report or a command left unanswered. Each
// round is a few random lines followed by "stop" and "isready"; "readyok"
// must come within the deadline. A failing round's lines are printed so that
// it can be replayed by hand.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_process.h"

using namespace Velmora::Match;

namespace {

const char* USAGE =
    "usage: fuzz --engine COMMAND [--workdir DIR] [--seconds N] [--seed N] [--deadline-ms N]\n"
    "Sends random protocol lines to COMMAND (run by /bin/sh -c inside DIR, standard error\n"
    "joined to its output) for N seconds (60). Exit status 1 when a fault was found.\n"
    "With FUZZ_TRACE set in the environment every line sent and read is printed.\n";

struct Args {
    std::string engine, workDir;
    int seconds = 60, deadlineMs = 10000;
    uint64_t seed = 1;
};

bool parseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        const char* v = argv[i + 1];
        const char* end = v + std::strlen(v);
        bool ok = true;
        if (opt == "--engine") a.engine = v;
        else if (opt == "--workdir") a.workDir = v;
        else if (opt == "--seconds") ok = std::from_chars(v, end, a.seconds).ptr == end && a.seconds > 0;
        else if (opt == "--deadline-ms") ok = std::from_chars(v, end, a.deadlineMs).ptr == end && a.deadlineMs > 0;
        else if (opt == "--seed") ok = std::from_chars(v, end, a.seed).ptr == end;
        else ok = false;
        if (!ok)
            return false;
    }
    return argc % 2 == 1 && !a.engine.empty();
}

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted = true; }

// Random protocol text: words, numbers at the edges of their types, FENs and
// move lists, each often spoiled a little.
class LineMaker {
public:
    explicit LineMaker(uint64_t seed) : rng(seed) {}

    std::string line() {
        switch (below(8)) {
        case 0: return words();
        case 1: return option();
        case 2: return position();
        case 3: return go();
        case 4: return longLine();
        case 5: return pick({"stop", "isready", "ucinewgame", "uci", "b", "position startpos", "go perft 3", "ponderhit",
                             "go ponder infinite"});
        default: return below(2) ? go() : position();
        }
    }

    bool chance(unsigned oneIn) { return below(oneIn) == 0; }
    unsigned roundSize() { return 1 + below(6); }

private:
    std::mt19937_64 rng;

    unsigned below(unsigned n) { return unsigned(rng() % n); }

    std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + below(unsigned(items.size()))); }

    // Integers at the edges of 32 and 64 bits, past them, and small ones.
    std::string number() {
        if (below(2))
            return std::to_string(int(below(40)) - 5);
        return pick({"0", "-1", "1", "2147483647", "-2147483648", "2147483648", "4294967296", "9223372036854775807",
                     "-9223372036854775808", "9223372036854775808", "99999999999999999999999", "1e9", "0x10", "",
                     "abc", "-0", "+5", "3.5"});
    }

    std::string word() {
        static const char* const vocabulary[] = {
            "uci", "isready", "go", "stop", "position", "startpos", "fen", "moves", "setoption", "name", "value",
            "ucinewgame", "wtime", "btime", "winc", "binc", "movestogo", "movetime", "depth", "nodes", "mate",
            "infinite", "perft", "searchmoves", "ponder", "ponderhit", "Hash", "Threads", "MultiPV", "Clear", "e2e4",
            "none", "null", "0000", "\t", "\xff\xfe", "K", "8/8/8", "Ponder", "EvalFile", "UCI_ShowWDL",
            "UCI_LimitStrength", "UCI_Elo", "Move", "Overhead", "true", "false"};
        if (below(4))
            return vocabulary[below(sizeof(vocabulary) / sizeof(vocabulary[0]))];
        // Any byte but the line end, which would split the line in two.
        std::string w(1 + below(12), ' ');
        for (char& c : w)
            c = char(11 + below(245));
        return w;
    }

    std::string words() {
        std::string text;
        for (unsigned n = below(12); n-- > 0;)
            text += word() + (below(8) ? " " : "  ");
        return text;
    }

    // Hash and Threads keep to sizes the machine can hold; values past the int
    // range are refused by the engine before any allocation.
    // Network files are the shipped one, files that are none (the book, the
    // working directory) and missing ones, so every load is quick.
    std::string option() {
        const std::string name = pick({"Hash", "Threads", "MultiPV", "Clear Hash", "Nonsense", "", "Move Overhead",
                                       "Ponder", "UCI_ShowWDL", "UCI_LimitStrength", "UCI_Elo", "EvalFile"});
        std::string value = number();
        if (name == "Hash" || name == "Threads")
            value = pick({"-1", "0", "1", "2", "16", "abc", "", "2147483648", "99999999999999999999", "-2147483648"});
        else if (name == "Ponder" || name == "UCI_ShowWDL" || name == "UCI_LimitStrength")
            value = below(4) ? pick({"true", "false"}) : words();
        else if (name == "EvalFile")
            value = pick({"nn-eba324f53044.nnue", "DIRODUV2403.bin", ".", "missing.nnue", "", "  nn-eba324f53044.nnue  ",
                          "no such/dir/x.nnue"});
        return "setoption name " + name + (below(4) ? " value " + value : "");
    }

    std::string square() {
        std::string s = {char('a' + below(9)), char('1' + below(9))};
        return s;
    }

    std::string move() {
        if (chance(10))
            return word();
        return square() + square() + (chance(6) ? pick({"q", "r", "b", "n", "Q", "k", "x"}) : "");
    }

    std::string fen() {
        static const char* const fens[] = {
            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
            "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
            "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
            "4k3/1P6/8/8/8/8/8/4K3 w - - 99 80",
            "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"};
        std::string f = fens[below(sizeof(fens) / sizeof(fens[0]))];
        for (unsigned edits = below(4); edits-- > 0 && !f.empty();) {
            const size_t at = below(unsigned(f.size()));
            switch (below(4)) {
            case 0: f.erase(at, 1 + below(5)); break;
            case 1: f.insert(at, 1, "/12345678kqrbnpKQRBNP- wb"[below(25)]); break;
            case 2: f.replace(at, 1, number()); break;
            default: f.insert(at, f.substr(at, below(10))); break;
            }
        }
        return f;
    }

    std::string position() {
        std::string text = "position " + (below(3) ? "fen " + fen() : std::string("startpos"));
        if (below(3)) {
            text += " moves";
            for (unsigned n = below(20); n-- > 0;)
                text += ' ' + move();
        }
        return text;
    }

    // Every argument of "go" in a random order, each present or not; a
    // perft of any depth, which the round's "stop" must end.
    std::string go() {
        std::vector<std::string> parts;
        const bool perft = chance(8);
        if (perft)
            parts.push_back(std::string("perft ") + pick({"0", "1", "2", "3", "-1", "7", "9", "20", "21", "2147483647", "x"}));
        for (const char* arg : {"wtime", "btime", "winc", "binc", "movestogo", "movetime", "depth", "nodes", "mate"})
            if (chance(3))
                parts.push_back(std::string(arg) + ' ' + number());
        if (chance(5)) parts.push_back("infinite");
        if (chance(8)) parts.push_back("ponder");
        if (chance(6)) parts.push_back("searchmoves " + move() + ' ' + move());
        std::shuffle(parts.begin(), parts.end(), rng);
        std::string text = "go";
        for (const std::string& p : parts)
            text += ' ' + p;
        return text;
    }

    std::string longLine() {
        std::string text = pick({"position startpos moves", "go searchmoves", "setoption name", ""});
        const unsigned length = 1000 + below(30000);
        while (text.size() < length)
            text += ' ' + (below(2) ? move() : word());
        return text;
    }
};

bool isSanitizerReport(const std::string& line) {
    return line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos;
}

// One round on a running engine; returns the fault found, empty when none.
// `quit` tells whether the round ended the engine on purpose.
// The engine's replies during the round are kept in `replies`.
std::string playRound(EngineProcess& engine, const std::vector<std::string>& lines, int deadlineMs, bool& quit,
                      std::vector<std::string>& replies) {
    replies.clear();
    quit = false;
    // The whole round, its writes included, must be over within the deadline:
    // an engine that stops reading its input hangs a GUI just as one that
    // stops answering.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    // Every "isready" of the round is answered in order; the round ends with
    // the answer to the last one, the fuzzer's own.
    int readyokDue = 1;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        readyokDue += first == "isready";
        if (std::getenv("FUZZ_TRACE"))
            std::printf("  > %.200s\n", line.c_str());
        if (!engine.writeLine(line, deadline))
            return "the engine stopped reading";
        quit = line == "quit";
        if (quit)
            break;
    }
    if (!quit && (!engine.writeLine("stop", deadline) || !engine.writeLine("isready", deadline)))
        return "the engine stopped reading";
    for (std::string reply;;) {
        const ReadStatus status = engine.readLine(reply, deadline, &interrupted);
        if (status == ReadStatus::LINE && std::getenv("FUZZ_TRACE"))
            std::printf("  < %.200s\n", reply.c_str());
        if (status == ReadStatus::LINE)
            replies.push_back(reply);
        if (status == ReadStatus::LINE && isSanitizerReport(reply))
            return "sanitizer report: " + reply;
        if (status == ReadStatus::LINE && !quit && reply == "readyok" && --readyokDue == 0)
            return "";
        if (status == ReadStatus::CLOSED)
            return quit ? "" : "the engine exited (crash)";
        if (status == ReadStatus::TIMEOUT)
            return quit ? "the engine did not exit after quit" : "no readyok within the deadline";
        if (status == ReadStatus::ABORTED)
            return "";
    }
}

// A line as printed in a report: a long one cut to its start and its length.
std::string shown(const std::string& line) {
    return line.size() <= 300 ? line : line.substr(0, 300) + "... (" + std::to_string(line.size()) + " bytes)";
}

// A failed round: its lines, and the engine's last replies during it.
void printRound(const std::vector<std::string>& lines, const std::vector<std::string>& replies) {
    for (const std::string& line : lines)
        std::printf("  > %s\n", shown(line).c_str());
    const std::size_t first = replies.size() > 20 ? replies.size() - 20 : 0;
    for (std::size_t i = first; i < replies.size(); ++i)
        std::printf("  < %s\n", shown(replies[i]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::fputs(USAGE, stdout);
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    LineMaker maker(args.seed);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(args.seconds);
    uint64_t rounds = 0, commands = 0, starts = 0, faults = 0;
    EngineProcess engine;
    std::vector<std::string> replies;
    while (Clock::now() < end && !interrupted) {
        const bool fresh = !engine.running();
        if (fresh) {
            std::string error;
            if (!engine.start(args.engine + " 2>&1", args.workDir, error)) {
                std::printf("cannot start %s: %s\n", args.engine.c_str(), error.c_str());
                return 1;
            }
            ++starts;
        }
        std::vector<std::string> lines(maker.roundSize());
        for (std::string& line : lines)
            line = maker.chance(60) ? "quit" : maker.line();
        bool quit = false;
        const std::string fault = playRound(engine, lines, args.deadlineMs, quit, replies);
        ++rounds;
        commands += lines.size();
        if (!fault.empty()) {
            ++faults;
            std::printf("fault in round %llu%s: %s; the round's lines and the last replies:\n",
                        (unsigned long long)rounds, fresh ? " (the engine's first)" : "", fault.c_str());
            printRound(lines, replies);
            std::fflush(stdout);
        }
        if (quit || !fault.empty())
            engine.stop(1000);
    }
    engine.stop(1000);
    std::printf("rounds %llu, commands %llu, engine starts %llu, faults %llu\n", (unsigned long long)rounds,
                (unsigned long long)commands, (unsigned long long)starts, (unsigned long long)faults);
    return faults ? 1 : 0;
}
