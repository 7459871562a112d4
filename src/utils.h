// Small helpers: multi-dimensional fixed arrays, the pseudo-random generator
// behind the Zobrist keys, the wall clock, number parsing and the
// king-distance table.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "defs.h"

namespace Velmora {

namespace Detail {
template <typename T, std::size_t N, std::size_t... Ns>
struct ArrayOf {
    using type = std::array<typename ArrayOf<T, Ns...>::type, N>;
};
template <typename T, std::size_t N>
struct ArrayOf<T, N> {
    using type = std::array<T, N>;
};
}  // namespace Detail

// Array<T, N, M, ...> is an N-array of Array<T, M, ...>, indexed a[i][j]...
template <typename T, std::size_t N, std::size_t... Ns>
using Array = typename Detail::ArrayOf<T, N, Ns...>::type;

// Milliseconds on the steady clock since its epoch. The steady clock never
// jumps, so a change of the wall clock cannot stretch or cut a move.
using TimePt = std::int64_t;

inline TimePt getTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes `text` and a line end to standard output in one write and flushes,
// so that a line of another thread can never land inside it. `text` may hold
// several lines; they stay together.
void writeLine(std::string text);

// Whether writeLine writes. A program that runs searches without the
// protocol (the data generator's own games) turns the lines off once, before
// any search starts; the engine leaves them on.
void setLinesOn(bool on);
bool linesOn();

// Reads the whole of `text` as one number of type T: decimal digits with an
// optional '-' for an integer, the usual decimal or exponent form for a
// floating-point type. False, with `value` unchanged, when the text is empty,
// holds anything else (a '+', a blank, a trailing character) or the number
// does not fit T.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
    T parsed{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || stop != end)
        return false;
    value = parsed;
    return true;
}

// xoroshiro128+ with a fixed seed, so every run draws the same Zobrist keys.
struct PRNG {
    U64 seed[2] = {0xF623FE116AC4D75CULL, 0x9DA07E6D9CD459C4ULL};

    static constexpr U64 rotl(U64 x, int k) { return (x << k) | (x >> (64 - k)); }

    U64 getRandomU64() {
        U64 s0 = seed[0], s1 = seed[1];
        const U64 result = s0 + s1;
        s1 ^= s0;
        seed[0] = rotl(s0, 24) ^ s1 ^ (s1 << 16);
        seed[1] = rotl(s1, 37);
        return result;
    }

    template <typename T>
    T getRandom() { return T(getRandomU64()); }
};

// King distance between two squares; filled by initBitboards().
extern Array<int, 64, 64> dist;

inline int fileDist(Square a, Square b) {
    int d = fileOf(a) - fileOf(b);
    return d < 0 ? -d : d;
}
inline int rankDist(Square a, Square b) {
    int d = rankOf(a) - rankOf(b);
    return d < 0 ? -d : d;
}
inline int distance(Square a, Square b) { return dist[a][b]; }

}  // namespace Velmora
