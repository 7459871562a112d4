#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils.h"

using namespace Velmora;

namespace {

// The tools read every number of their command lines and of engine replies
// with parseNumber: only the whole text as one number counts, and a refused
// text leaves the value as it was.
TEST(ParseNumber, ReadsWholeTextsOnly) {
    const struct {
        const char* text;
        bool ok;
        int64_t value;  // when ok
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-17", true, -17},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},  // one above the range
        {"", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5\r", false, 0},
        {"12abc", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        int64_t value = 99;
        EXPECT_EQ(parseNumber(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 99) << '"' << c.text << '"';
    }
}

TEST(ParseNumber, RangeFollowsTheType) {
    int narrow = 7;
    EXPECT_FALSE(parseNumber("2147483648", narrow));
    EXPECT_EQ(narrow, 7);
    EXPECT_TRUE(parseNumber("-2147483648", narrow));
    EXPECT_EQ(narrow, INT32_MIN);
    uint64_t unsignedValue = 3;
    EXPECT_FALSE(parseNumber("-1", unsignedValue));
    EXPECT_EQ(unsignedValue, 3u);
}

TEST(ParseNumber, ReadsFloatingPoint) {
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"0.05", true, 0.05},
        {"1e-3", true, 1e-3},
        {"-2.5", true, -2.5},
        {"10", true, 10.0},
        {"", false, 0},
        {"0.5x", false, 0},
        {".", false, 0},
    };
    for (const auto& c : cases) {
        double value = -1;
        EXPECT_EQ(parseNumber(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok)
            EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
        else
            EXPECT_EQ(value, -1) << '"' << c.text << '"';
    }
    float single = 0;
    EXPECT_TRUE(parseNumber("0.00025", single));
    EXPECT_FLOAT_EQ(single, 0.00025f);
}

}  // namespace
