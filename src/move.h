// The 16-bit move: from (bits 0-5), to (6-11), flag (12-13) and promotion
// piece (14-15, KNIGHT + field), plus its coordinate text.
#pragma once

#include <string>

#include "defs.h"

namespace Velmora {

class Move {
   public:
    Move() = default;
    constexpr explicit Move(U16 d) : data(d) {}

    // Non-promotions leave bits 14-15 clear, as if the piece were a knight.
    template <MoveFlag F>
    static constexpr Move encode(Square from, Square to, PieceType pt = KNIGHT) {
        return Move(U16(from | (to << 6) | (F << 12) | ((pt - KNIGHT) << 14)));
    }

    static constexpr Move none() { return Move(0); }
    // From = to = B1: no real move ever has that shape.
    static constexpr Move null() { return Move(65); }

    constexpr Square from() const { return Square(data & 0x3F); }
    constexpr Square to() const { return Square((data >> 6) & 0x3F); }
    constexpr MoveFlag flag() const { return MoveFlag((data >> 12) & ALL_FLAGS); }
    constexpr PieceType promoted() const { return PieceType(KNIGHT + (data >> 14)); }
    template <MoveFlag F>
    constexpr bool is() const { return flag() == F; }
    constexpr U16 raw() const { return data; }

    constexpr bool operator==(const Move& m) const { return data == m.data; }
    constexpr bool operator!=(const Move& m) const { return data != m.data; }
    constexpr explicit operator bool() const { return data != none().data && data != null().data; }

   private:
    U16 data = 0;
};

// Indexed by Piece: upper case White, lower case Black, blanks for non-pieces.
constexpr const char* pieceToChar = " PNBRQK  pnbrqk ";

std::string sq2Str(Square sq);
// Coordinate text: e2e4, e7e8q; "none" and "null" for the two special moves.
std::string move2Str(Move m);

}  // namespace Velmora
