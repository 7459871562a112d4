/*
 * These tests hand clock settings to the time manager and compare the two budgets it derives, the
 * start time it keeps and the text it prints. A helper runs the initialisation with a chosen
 * overhead and returns the captured output. The expected budgets are written out as literal
 * numbers, so a change to the formula or its rounding shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "search.h"
#include "uci.h"

using namespace Velmora;

namespace {

// The configuration is fresh on each call, so the overhead cannot leak from one case to the next.
// The capture encloses init alone, so the returned text is exactly what init printed.
std::string initAndCapture(TimeManager& tm, const Limits& limits, Colour us, int moveOverhead = MOVE_OVERHEAD) {
    Config config;
    config.moveOverhead = moveOverhead;
    ::testing::internal::CaptureStdout();
    tm.init(limits, us, 0, config);
    return ::testing::internal::GetCapturedStdout();
}

TEST(TimeManager, BudgetsFollowTheWorkedTable) {
    // Without moves to go, the rows with a positive bank fit (bank + 25 increments) / 40 for the
    // optimum and 8% of the same sum for the maximum, fractions dropped. Clock 60000 with
    // increment 1000 gives 59700 + 25000 = 84700, hence 2117 and 6776. Clock 1000 with increment
    // 100 has a bank of 700, so the increment part is cut to 700: 1400 gives 35 and 112.
    const struct {
        TimePt clock, inc;
        int movesToGo;
        TimePt optimum, maximum;
    } cases[] = {
        {60000, 0, 0, 1492, 4776},
        {60000, 1000, 0, 2117, 6776},
        {180000, 2000, 40, 10086, 46925},
        {10000, 0, 10, 1746, 9700},
        {10000, 0, 100, 349, 1940},  // moves to go capped at 50
        {10000, 0, 1, 9700, 9700},   // capped at the clock less the overhead
        {1000, 0, 0, 17, 56},
        {300, 0, 0, 0, 0},
        {200, 0, 0, -100, -100},
        // The increment counts in full only while the bank (clock less the
        // overhead) holds 25 of them; below that the budgets shrink with it.
        {3000, 100, 0, 130, 416},
        {1000, 100, 0, 35, 112},
        {300, 100, 0, 0, 0},
    };
    // Running each row for both colours shows that the budgets depend on the mover's own clock and
    // not on which side it is.
    for (Colour us : {WHITE, BLACK})
        for (const auto& c : cases) {
            Limits limits;
            limits.time[us] = c.clock;
            limits.inc[us] = c.inc;
            // The opponent's clock takes no part.
            limits.time[~us] = 999999;
            limits.inc[~us] = 99999;
            limits.movesToGo = c.movesToGo;
            limits.startTime = 123456;

            TimeManager tm;
            const std::string out = initAndCapture(tm, limits, us);
            const std::string row = "clock " + std::to_string(c.clock) + " inc " + std::to_string(c.inc)
                                  + " mtg " + std::to_string(c.movesToGo) + " side " + std::to_string(us);
            EXPECT_EQ(tm.optimum(), c.optimum) << row;
            EXPECT_EQ(tm.maximum(), c.maximum) << row;
            EXPECT_EQ(tm.startTime, 123456) << row;
            // The whole output is compared, so an extra line or a changed order fails too.
            EXPECT_EQ(out, "Optimum: " + std::to_string(c.optimum) + "\nMaximum: " + std::to_string(c.maximum) + "\n")
                << row;
        }
}

// "Move Overhead" replaces the 300 ms reserve in every budget.
TEST(TimeManager, MoveOverheadIsKeptBackFromTheClock) {
    // The increment limit follows the overhead as well: 500 kept back from a clock of 1000 leaves
    // 500, which is matched by 500 of increment, and 1000 gives 25 and 80. With a clock of 500
    // nothing is left and both budgets are 0.
    const struct {
        int overhead;
        TimePt clock, inc;
        int movesToGo;
        TimePt optimum, maximum;
    } cases[] = {
        {300, 60000, 0, 0, 1492, 4776},
        {0, 60000, 0, 0, 1500, 4800},
        {5000, 60000, 0, 0, 1375, 4400},
        {500, 10000, 0, 1, 9500, 9500},
        {500, 1000, 100, 0, 25, 80},
        {500, 500, 100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Limits limits;
        limits.time[WHITE] = c.clock;
        limits.inc[WHITE] = c.inc;
        limits.movesToGo = c.movesToGo;
        TimeManager tm;
        initAndCapture(tm, limits, WHITE, c.overhead);
        const std::string row = "overhead " + std::to_string(c.overhead) + " clock " + std::to_string(c.clock);
        EXPECT_EQ(tm.optimum(), c.optimum) << row;
        EXPECT_EQ(tm.maximum(), c.maximum) << row;
    }
}

TEST(TimeManager, NoClockForTheSideToMoveKeepsThePreviousBudgetsSilently) {
    TimeManager tm;
    Limits timed;
    timed.time[WHITE] = 60000;
    initAndCapture(tm, timed, WHITE);
    // An assertion, since the checks below mean nothing unless these budgets were set first.
    ASSERT_EQ(tm.optimum(), 1492);

    // A fixed move time, moves to go with an increment, and the opponent's clock each leave the
    // mover's own clock at zero, and that alone decides whether budgets are computed.
    Limits untimed[3];
    untimed[0].movetime = 1000;
    untimed[1].movesToGo = 20;
    untimed[1].inc[WHITE] = 500;
    untimed[2].time[BLACK] = 60000;  // only the opponent's clock
    for (Limits& limits : untimed) {
        limits.startTime = 777;
        EXPECT_EQ(initAndCapture(tm, limits, WHITE), "");
        EXPECT_EQ(tm.optimum(), 1492);
        EXPECT_EQ(tm.maximum(), 4776);
        // The start time is taken over even when the budgets are left alone.
        EXPECT_EQ(tm.startTime, 777);
    }
}

TEST(TimeManager, ClearZeroesAndElapsedCountsFromTheStart) {
    TimeManager tm;
    Limits limits;
    limits.time[BLACK] = 10000;
    // Starting five seconds in the past gives a known lower bound without sleeping; the upper
    // bound leaves a minute for a slow machine.
    limits.startTime = getTimeMs() - 5000;
    initAndCapture(tm, limits, BLACK);
    EXPECT_GE(tm.elapsed(), 5000);
    EXPECT_LT(tm.elapsed(), 5000 + 60000);

    // The budgets were not zero before this call: 9700 / 40 gives 242, and 8% gives 776.
    tm.clear();
    EXPECT_EQ(tm.startTime, 0);
    EXPECT_EQ(tm.optimum(), 0);
    EXPECT_EQ(tm.maximum(), 0);
}

// The clock of time management is the steady one, which a change of the wall
// clock does not move, so such a change cannot stretch or cut a move.
TEST(TimeManager, TimeComesFromTheSteadyClock) {
    const auto steadyMs = [] {
        return TimePt(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    };
    // The tested reading is bracketed by two steady ones. Equality is allowed because all three
    // may fall within the same millisecond.
    const TimePt before = steadyMs();
    const TimePt now = getTimeMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, steadyMs());
}

}  // namespace
