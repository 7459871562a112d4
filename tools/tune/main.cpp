// The tuner: SPSA over the search constants of src/tune.h, measured by game
// pairs between two copies of a tuning build of the engine.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "match.h"
#include "spsa.h"
#include "tune.h"
#include "utils.h"

namespace {

using namespace Velmora;
using namespace Velmora::Tune;

// Set by the signal handler and handed to runMatch, which reports the stop through
// summary.interrupted; the main loop then ends without using the unfinished match.
std::atomic<bool> stopRequested{false};

// Does no more than store a flag, since little else is allowed inside a signal handler.
extern "C" void onInterrupt(int) { stopRequested = true; }

// The defaults quoted here repeat the initialisers of TuneOptions and SpsaSettings, so a change to
// one needs the same change in the other.
constexpr char USAGE[] = R"(Usage: tune --engine CMD --state FILE [options] [match options]

Tunes the search constants of a tuning build of the engine (configured with
-DVELMORA_TUNE=ON, which offers them as UCI options) by SPSA: every iteration
plays game pairs, each opening with both colours, between the constants
moved by +c_k x step and by -c_k x step along random signs, and moves the
constants along those signs by the score difference.

  --engine CMD        the tuning build, run by /bin/sh -c (both sides)
  --dir DIR           its working directory (network and book)
  --option NAME=VALUE "setoption" sent to both sides; repeatable
  --state FILE        progress file: read at start when it exists (the tuner
                      carries on from its iteration), rewritten after every
                      iteration
  --iterations N      iterations in all, counting those already done (default 100)
  --pairs N           game pairs per iteration (default 8)
  --only NAME,NAME    tune these constants only (default: every one)
  --a A  --A A  --c C gain schedule a_k = a / (A + k + 1)^0.602 and
                      c_k = c / (k + 1)^0.101, in units of each constant's
                      step (default a 2, A 10, c 1)
  --seed N            signs and openings are drawn from N (default 1)
  --log FILE          the match lines of every game (default: none)

Every other option goes to the match tool's parser (--tc, --concurrency,
--openings, --resign, --draw, --depth, ...); --games and --shuffle are set by
the tuner. At the end the tuner prints one "NAME VALUE" line per constant.
)";

// An empty `only` means the whole constants table. matchArgs keeps the arguments parse does not
// know, unread and in their order, until matchOptions hands them to the match parser.
struct TuneOptions {
    std::string engine, dir, state, log;
    std::vector<std::string> engineOptions;
    std::vector<std::string> only;
    std::vector<std::string> matchArgs;
    int iterations = 100;
    int pairs = 8;
    SpsaSettings spsa;
};

// Takes the tuner's own flags with their values and passes the rest on one argument at a time, so
// a mistyped flag is not noticed here but left to the match parser. Returns false with `error` set
// at the first problem.
bool parse(int argc, char* argv[], TuneOptions& o, std::string& error) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const bool own = flag == "--engine" || flag == "--dir" || flag == "--option" || flag == "--state"
                         || flag == "--iterations" || flag == "--pairs" || flag == "--only" || flag == "--a"
                         || flag == "--A" || flag == "--c" || flag == "--seed" || flag == "--log";
        if (!own) {
            o.matchArgs.push_back(flag);
            continue;
        }
        // The next argument is taken as the value whatever it looks like; only the end of the list
        // counts as a missing one.
        if (i + 1 >= args.size()) {
            error = flag + " needs a value";
            return false;
        }
        const std::string& v = args[++i];
        bool ok = true;
        if (flag == "--engine")
            o.engine = v;
        else if (flag == "--dir")
            o.dir = v;
        else if (flag == "--option")
            o.engineOptions.push_back(v);
        else if (flag == "--state")
            o.state = v;
        else if (flag == "--log")
            o.log = v;
        else if (flag == "--only") {
            std::istringstream names(v);
            for (std::string name; std::getline(names, name, ',');)
                o.only.push_back(name);
        } else if (flag == "--iterations")
            ok = parseNumber(v, o.iterations) && o.iterations >= 1;
        else if (flag == "--pairs")
            ok = parseNumber(v, o.pairs) && o.pairs >= 1;
        else if (flag == "--seed")
            ok = parseNumber(v, o.spsa.seed);
        else
            ok = parseNumber(v, flag == "--a" ? o.spsa.a : flag == "--A" ? o.spsa.bigA : o.spsa.c);
        // Reached for text that is not a number and for counts below 1 alike. The string flags
        // leave ok true.
        if (!ok) {
            error = "invalid value for " + flag + ": " + v;
            return false;
        }
    }
    if (o.engine.empty() || o.state.empty()) {
        error = "--engine and --state are required";
        return false;
    }
    return true;
}

// The rows of the constants table to tune, starting from their defaults.
bool chooseParameters(const std::vector<std::string>& only, std::vector<SpsaParam>& params, std::string& error) {
    // Rows are appended, so the caller must pass an empty params.
    for (const TuneEntry& e : TUNE_TABLE)
        params.push_back({std::string(e.name), double(e.value), e.min, e.max, double(e.step)});
    if (only.empty())
        return true;
    // The chosen rows follow the order of --only, not of the table. Spsa::perturb draws one sign
    // per row in that order, so a resumed run needs the same order to repeat an iteration's signs.
    std::vector<SpsaParam> chosen;
    for (const std::string& name : only) {
        const auto it = std::find_if(params.begin(), params.end(), [&](const SpsaParam& p) { return p.name == name; });
        if (it == params.end()) {
            error = "no tunable constant " + name;
            return false;
        }
        chosen.push_back(*it);
    }
    params = chosen;
    return true;
}

// The match of one iteration: the plus set as engine 1, the minus set as engine 2.
bool matchOptions(const TuneOptions& o, const std::vector<SpsaParam>& params, const Perturbation& p, int k,
                  Match::MatchOptions& options, std::string& error) {
    // Starts from the user's match arguments and adds each side's flags with its number: side 1
    // gets --engine1, --name1 plus and, where given, --dir1 and --option1. Both sides run the same
    // command and differ only in the constants set at the end.
    std::vector<std::string> args = o.matchArgs;
    for (const char* n : {"1", "2"}) {
        args.insert(args.end(), {std::string("--engine") + n, o.engine, std::string("--name") + n,
                                 *n == '1' ? "plus" : "minus"});
        if (!o.dir.empty())
            args.insert(args.end(), {std::string("--dir") + n, o.dir});
        for (const std::string& option : o.engineOptions)
            args.insert(args.end(), {std::string("--option") + n, option});
    }
    // Two games per pair, so 8 pairs make 16 games. The shuffle value depends only on the seed and
    // k: seed 1 gives 1000003 for k = 0 and 1000004 for k = 1, and a repeated iteration gets the
    // same value again.
    args.insert(args.end(), {"--games", std::to_string(2 * o.pairs), "--shuffle",
                             std::to_string(o.spsa.seed * 1000003 + std::uint64_t(k))});
    // An outcome other than RUN can come without an error text, which is then filled in so that
    // main has something to print.
    if (Match::parseArguments(args, options, error) != Match::ParseOutcome::RUN) {
        if (error.empty())
            error = "the match options asked for help";
        return false;
    }
    // The constants go straight into the parsed options, behind those given with --option. Row i
    // must match entry i of the perturbation, so params has to be the list that perturb ran over.
    for (std::size_t i = 0; i < params.size(); ++i) {
        options.engines[0].options.emplace_back(params[i].name, std::to_string(p.plus[i]));
        options.engines[1].options.emplace_back(params[i].name, std::to_string(p.minus[i]));
    }
    return true;
}

}  // namespace

// Exit codes: 0 when finished or after the help text, 1 when the state file or a match fails, 2
// for bad arguments, 130 when a signal stopped the run.
int main(int argc, char* argv[]) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << USAGE;
        return 0;
    }
    TuneOptions o;
    std::string error;
    std::vector<SpsaParam> params;
    if (!parse(argc, argv, o, error) || !chooseParameters(o.only, params, error)) {
        std::cerr << "tune: " << error << "\n";
        return 2;
    }
    int first = 0;
    // False with an empty error means there is no progress file yet, so the run starts from the
    // defaults. A file that exists but does not fit ends the program here, before saveProgress
    // could replace it.
    if (!loadProgress(o.state, first, params, error) && !error.empty()) {
        std::cerr << "tune: " << error << "\n";
        return 1;
    }
    if (first > 0)
        std::cout << "Resuming at iteration " << first + 1 << " from " << o.state << "\n";

    std::ofstream logFile;
    if (!o.log.empty())
        logFile.open(o.log, std::ios::app);
    // A stream without a buffer drops whatever is written to it, so runMatch can be given a log in
    // either case.
    std::ostream nowhere(nullptr);
    std::ostream& log = o.log.empty() ? nowhere : logFile;

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // Spsa keeps its own copy of the rows, so the saved estimates must be loaded into params
    // before this.
    Spsa spsa(params, o.spsa);
    // k counts from 0 and --iterations is the total: with 40 done and a limit of 100, the loop
    // runs k = 40 to 99.
    for (int k = first; k < o.iterations; ++k) {
        const Perturbation p = spsa.perturb(k);
        // A fresh object for each iteration, because matchOptions appends the constants to it.
        Match::MatchOptions options;
        if (!matchOptions(o, spsa.parameters(), p, k, options, error)) {
            std::cerr << "tune: " << error << "\n";
            return 2;
        }
        const Match::MatchSummary summary = Match::runMatch(options, log, stopRequested);
        if (!summary.error.empty()) {
            std::cerr << "tune: " << summary.error << "\n";
            return 1;
        }
        // Leaves before update and saveProgress, so the next start plays iteration k again from
        // the same estimates.
        if (summary.interrupted) {
            std::cout << "Interrupted; " << o.state << " holds the state after iteration " << k << "\n";
            return 130;
        }
        const Match::GameCounts& c = summary.counts;
        // The plus set is engine 1, so its wins count as positive. With 7 wins, 4 losses and 5
        // draws in 16 games the result is 3 / 16 = 0.1875.
        const double result = double(c.wins - c.losses) / double(c.games());
        spsa.update(k, p, result);
        // Saved after the update with k + 1, the next iteration to play, so a restart neither
        // repeats nor skips a step.
        if (!saveProgress(o.state, k + 1, spsa.parameters())) {
            std::cerr << "tune: cannot write " << o.state << "\n";
            return 1;
        }
        std::ostringstream line;
        line.precision(4);
        line << "Iteration " << k + 1 << "/" << o.iterations << ": plus W " << c.wins << " D " << c.draws << " L "
             << c.losses << ", a_k " << spsa.gainA(k) << " c_k " << spsa.gainC(k) << " |";
        for (const SpsaParam& param : spsa.parameters())
            line << " " << param.name << " " << param.value;
        std::cout << line.str() << std::endl;
    }
    std::cout << "Final values:\n";
    // The estimates stay fractional while tuning and are rounded only for this list; update keeps
    // them between integer limits, so rounding cannot leave the range.
    for (const SpsaParam& param : spsa.parameters())
        std::cout << param.name << " " << std::lround(param.value) << "\n";
    return 0;
}
