// Writing finished games in the PGN export format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Match {

struct PgnMove {
    std::string san;
    std::string comment; // without braces; empty for none
};

struct PgnGame {
    // The seven tags every PGN game carries, in their export order.
    std::string event, site, date, round, white, black, result;
    std::string variant;     // Variant tag ("Chess960"); empty to leave it out
    std::string fen;         // start position; empty for the standard start
    std::string timeControl; // TimeControl tag; empty to leave it out
    std::string termination; // Termination tag; empty to leave it out
    int firstMoveNumber = 1;
    bool blackMovesFirst = false;
    std::vector<PgnMove> moves;
    std::string resultComment; // why the game ended, written before the result
};

// The game as PGN text: tags, a blank line, the movetext wrapped at 80
// columns, a blank line after it.
std::string formatPgn(const PgnGame& game);

// Tag text for a base time and increment in milliseconds, in seconds:
// 10000 and 100 give "10+0.1"; no increment gives just the base.
std::string pgnTimeControl(int64_t baseMs, int64_t incrementMs);

} // namespace Velmora::Match
