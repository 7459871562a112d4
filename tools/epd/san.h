// Reading standard algebraic notation (SAN) against a position's legal moves.
#pragma once

#include <string_view>
#include <vector>

#include "move.h"
#include "position.h"

namespace Velmora::Epd {

// Every legal move of `pos` that `san` fits: none when the text is not a move
// or names no legal move, several when it leaves out a needed
// disambiguation. Accepts trailing check, mate and annotation signs
// (+ # ! ?), an "x" that is left out, promotion with or without "=",
// disambiguation by file, rank or square even where none is needed, and
// castling written with letters O or zeros.
std::vector<Move> sanMoves(const Position& pos, std::string_view san);

// The one legal move that `san` names, or Move::none() when none or several fit.
Move parseSan(const Position& pos, std::string_view san);

} // namespace Velmora::Epd
