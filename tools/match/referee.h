// The referee: keeps the game's position with the engine library's board
// code, accepts only legal moves, writes them in standard algebraic notation
// and ends the game by the rules.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "movegen.h"
#include "position.h"

namespace Velmora::Match {

enum class RuleEnd { NONE, CHECKMATE, STALEMATE, REPETITION, FIFTY_MOVES, INSUFFICIENT_MATERIAL };

class Referee {
public:
    Referee() = default;
    // The position points into the state list: moving keeps the states where
    // they are, a copy would leave the position pointing into the original.
    Referee(Referee&&) = default;
    Referee& operator=(Referee&&) = default;
    Referee(const Referee&) = delete;
    Referee& operator=(const Referee&) = delete;

    // Builds the attack tables and keys of the board code; once per process,
    // before any referee is set up. Safe to call from several threads.
    static void initTables();

    // False when the board code refuses the FEN or the side that is not to
    // move stands in check (its king could be taken). With `chess960` the
    // moves are read and the FEN written as the engine does with its option
    // UCI_Chess960: castling as the king taking its rook, Shredder-FEN.
    bool setup(const std::string& fen, bool chess960 = false);

    // The legal move whose coordinate text (e2e4, e7e8q; e1h1 for castling in
    // Chess960) is `text`, or Move::none(). Upper-case promotion letters are
    // not accepted.
    Move findMove(std::string_view text) const;

    // Plays a legal move; returns its SAN with "+" or "#" appended.
    std::string play(Move m);

    // The rule that ends the game in the current position, if any. Checkmate
    // and stalemate come first, so a mate given on the hundredth half-move
    // without capture or pawn move stands.
    RuleEnd ruleEnd() const;

    bool whiteToMove() const { return pos.getSideToMove() == WHITE; }
    int fullMoveNumber() const { return 1 + pos.getPliesFromStart() / 2; }
    std::string fen() const { return pos.fen(); }

private:
    std::string san(Move m) const;
    // The position's key, without the en-passant file when no legal capture
    // uses it: such positions repeat under the rules although the board
    // code's key tells them apart.
    Key repetitionKey() const;
    bool insufficientMaterial() const;
    void refresh();

    Position pos;
    std::deque<BoardState> states;
    std::vector<Move> legalMoves;
    std::vector<Key> keys; // every position of the game, the start included
};

} // namespace Velmora::Match
