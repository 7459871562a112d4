/*
 * Builds move text from two square names, testing the special moves first because their bits also
 * decode as ordinary squares.
 */
#include "move.h"

namespace Velmora {

std::string sq2Str(Square sq) {
    return std::string{char('a' + fileOf(sq)), char('1' + rankOf(sq))};
}

std::string move2Str(Move m) {
    if (m == Move::none()) return "none";
    if (m == Move::null()) return "null";
    std::string s = sq2Str(m.from()) + sq2Str(m.to());
    if (m.is<PROMOTION>()) s += " pnbrqk"[m.promoted()];
    return s;
}

}  // namespace Velmora
