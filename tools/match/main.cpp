// The match tool: plays two UCI engines against each other.
#include <atomic>
#include <csignal>
#include <iostream>

#include "match.h"

namespace {

// Shared with the match, which also sets it to end its own games.
std::atomic<bool> stopRequested{false};

// Only sets the flag; the worker threads notice it and finish normally.
extern "C" void onInterrupt(int) { stopRequested = true; }

} // namespace

int main(int argc, char* argv[]) {
    using namespace Velmora::Match;
    MatchOptions options;
    std::string error;
    switch (parseArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case ParseOutcome::HELP:
        std::cout << usageText();
        return 0;
    case ParseOutcome::ERROR:
        std::cerr << "match: " << error << "\n";
        return 2;
    case ParseOutcome::RUN:
        break;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    MatchSummary summary = runMatch(options, std::cout, stopRequested);
    // An error outranks an interruption.
    if (!summary.error.empty())
        return 1;
    // 130 is the shell convention for SIGINT, 128 + 2; SIGTERM gives it as well.
    return summary.interrupted ? 130 : 0;
}
