// Test positions from EPD suites: a position, the moves that solve it or must
// be avoided, and an optional name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "move.h"

namespace Velmora::Epd {

struct TestPosition {
    std::string fen;         // six fields, move counters supplied where the line has none
    std::string id;          // empty when the line names none
    std::vector<Move> best;  // "bm": any of them solves the position
    std::vector<Move> avoid; // "am": none of them may be played
    std::string expected;    // the bm and am operations as written, e.g. "bm Qxh7+; am Ne5"
};

// True for lines that hold no position: blank, or a comment starting with "#".
bool isBlankLine(std::string_view line);

// Reads one EPD line: four FEN fields, optional move counters, then operations
// separated by ";" or, on lines without any ";", each starting at its opcode.
// Allows a check sign set apart from its move ("bm Qxh7 +") and an
// en-passant field glued to the half-move counter ("-1" for "- 1"). False with
// `error` set when the FEN fails the board code's check, the line has neither
// bm nor am, a bm move is not exactly one legal move or an am move fits none
// (one that fits several avoids them all). The board tables must be built
// first.
bool readEpdLine(std::string_view line, TestPosition& position, std::string& error);

// A legal move solves the position when it is among the best moves (if any
// are given) and not among the moves to avoid; Move::none(), standing for an
// illegal reply, never does.
bool solves(const TestPosition& position, Move move);

} // namespace Velmora::Epd
