// Protocol tests of the options beyond the basic four: real command lines
// sent to the real engine binary, which runs in a scratch directory holding
// the material network under the network file's name.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_pipe.h"
#include "uci.h"

using namespace Velmora;
using TestUtil::EngineProcess;
using TestUtil::nowMs;
using TestUtil::startsWith;

namespace {

std::vector<std::string> startEngine(EngineProcess& engine, const std::vector<std::string>& options) {
    for (const std::string& o : options)
        engine.send("setoption name " + o);
    engine.send("isready");
    return engine.readUntil("readyok", 10000);
}

std::string bestMoveText(const std::string& line) {
    const std::size_t end = line.find(' ', 9);
    return line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
}

// A GUI whose link adds `delayMs` to every reply: the engine plays White on
// a clock of `baseMs` + `incMs` and Black's replies come from a depth-1
// search off the clock. Returns the lowest White clock seen when a move
// arrived (negative: the move came too late), or 0 if the game ended early.
long lowestClockOverLaggyLink(EngineProcess& engine, int moves, long baseMs, long incMs, long delayMs) {
    std::string position = "position startpos moves";
    long clock = baseMs, lowest = baseMs;
    for (int move = 0; move < moves; ++move) {
        engine.send(position);
        const long sent = nowMs();
        engine.send("go wtime " + std::to_string(clock) + " btime " + std::to_string(baseMs) + " winc "
                    + std::to_string(incMs) + " binc " + std::to_string(incMs));
        const auto lines = engine.readUntil("bestmove", clock + 5000);
        if (lines.empty() || lines.back() == "bestmove none")
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        clock -= nowMs() - sent;
        lowest = std::min(lowest, clock);
        clock += incMs;
        position += ' ' + bestMoveText(lines.back());
        engine.send(position);
        engine.send("go depth 1");
        const auto reply = engine.readUntil("bestmove", 10000);
        if (reply.empty() || reply.back() == "bestmove none")
            return 0;
        position += ' ' + bestMoveText(reply.back());
    }
    return lowest;
}

}  // namespace

// The overhead is what the engine keeps back from its clock: with a link that
// adds 300 ms to every reply, a reserve of 500 ms keeps every one of 40
// moves within the clock. (The increment pays for the lag: 40 replies of
// 300 ms lag each take 12 s, more than a 5 s clock with 0.1 s increments
// holds in all.)
TEST(UciOptions, MoveOverheadKeepsALaggyLinkWithinTheClock) {
    EngineProcess engine;
    ASSERT_FALSE(startEngine(engine, {"Move Overhead value 500", "Hash value 16"}).empty());
    const long lowest = lowestClockOverLaggyLink(engine, 40, 5000, 300, 300);
    EXPECT_GT(lowest, 0) << "a move arrived after the clock had run out";
}

