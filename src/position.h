// The position: placement, side to move and a pointer to the current per-ply
// BoardState; FEN reading and writing, keys, making and unmaking moves, and
// the move queries (pseudo-legality, legality, static exchange).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "bitboard.h"
#include "defs.h"
#include "hash.h"
#include "move.h"
#include "nnue.h"

namespace Velmora {

class Thread;
class Position;

// Largest half-move clock a FEN may give.
constexpr int MAX_HALF_MOVE_CLOCK = 150;

// Empty when `fen` describes a position the board code can set up and play
// from; otherwise a short reason, e.g. "White has 2 kings". Reads any text
// safely. Every caller with outside text checks it before Position::set.
std::string fenError(const std::string& fen);

// The start position; the trailing blank is harmless to the parser.
inline constexpr char startPos[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 ";

// A pawn's two-square advance, which gives the opponent an en-passant square.
constexpr bool isDoublePush(Piece piece, Square from, Square to) {
    return pieceTypeOf(piece) == PAWN && (to - from == 16 || from - to == 16);
}

// Everything about a position that cannot be recomputed cheaply or undone.
// States are linked newest first through `previous`; a Position never owns them.
struct alignas(64) BoardState {
    Square enPassant = NO_SQ;  // empty square a capturing pawn lands on
    int plies = 0;             // plies since the last null move or position setup
    int fiftyMove = 0;
    Value nonPawnMaterial[COLOUR_N] = {0, 0};
    Castling castling = NO_CASTLE;
    Key key = 0;
    Key pawnKey = 0;
    Piece captured = NO_PIECE;  // piece taken by the move that led here
    // Plies back to the last occurrence of this position, negated when that
    // occurrence was itself a repetition; 0 if none.
    int repetition = 0;
    // FULLBB out of check; the squares resolving a single check; 0 in double check.
    Bitboard checkMask = FULLBB;
    Bitboard rookPin = 0, bishopPin = 0;  // union of the side to move's pin rays
    Bitboard kingBan = 0;                 // checking sliders' lines, the squares behind the king included
    // King destinations neither own nor banned; the opponent's attacks are
    // taken out where they are read.
    Bitboard kingAttacks = 0;
    Bitboard available = 0;               // destinations open to the other pieces
    Bitboard attacked = 0;                // squares attacked by the opponent; 0 until asked for
    Bitboard pinned[COLOUR_N] = {0, 0};   // valid for the side to move only
    Bitboard pinners[COLOUR_N] = {0, 0};  // valid for the opponent only
    bool enPassantPin = false;            // en passant would expose the king on the rank
    // The earlier states are the game's, shared by the search threads and
    // only read: set on a search's root copy (Position::setFromGame).
    bool sharedHistory = false;
    NNUEdata nnueData;
    BoardState* previous = nullptr;

    BoardState() {
        nnueData.accumulator.computedAccumulation = 0;
        nnueData.dirtyPiece.dirtyNum = 0;
    }

    // Seeds a new state from the previous one: only the terms a move carries
    // over are copied; everything else is rebuilt by the move.
    BoardState& operator=(const BoardState& s) {
        enPassant = s.enPassant;
        plies = s.plies;
        fiftyMove = s.fiftyMove;
        nonPawnMaterial[WHITE] = s.nonPawnMaterial[WHITE];
        nonPawnMaterial[BLACK] = s.nonPawnMaterial[BLACK];
        castling = s.castling;
        checkMask = FULLBB;
        kingBan = 0;
        return *this;
    }
};

// The game history: element addresses stay valid while the list grows.
using StateListPtr = std::unique_ptr<std::deque<BoardState>>;

class Position {
   public:
    // Sets up from FEN text with `state` as the root state; empty text changes
    // nothing. The text is trusted: callers pass only text that fenError
    // accepts. Piece letters that fall off the board are dropped, so even
    // unchecked text never writes outside the board.
    // `chess960` is the UCI_Chess960 option: castling is written as the king
    // taking its own rook, and fen() writes Shredder-FEN rights.
    void set(const std::string& fen, BoardState& state, Thread* thread, bool chess960 = false);
    // Copies `game` with `state` as a private copy of its current state, still
    // linked to the game's earlier states: repetitions through the game's
    // history are seen, and the earlier states are only read.
    void setFromGame(const Position& game, BoardState& state, Thread* thread);
    std::string fen() const;
    void print() const;

    void makeMove(Move m, BoardState& state);
    void unmakeMove(Move m);
    void makeNullMove(BoardState& state);
    void unmakeNullMove();
    // Inline: the search asks at every node, and nearly always the two
    // counters alone answer.
    bool isDraw(int ply) const {
        // Checkmate overrides the fifty-move rule.
        if (st->fiftyMove > 99 && (!isInCheck() || hasLegalMove())) return true;
        return st->repetition && st->repetition < ply;
    }

    bool isPseudoLegal(Move m) const;
    bool isLegal(Move m) const;
    // Whether the exchange on m's destination gains at least `threshold`.
    // The cases the two pieces of the move decide alone are answered here,
    // inline in the callers, and a third of the calls end in them; the
    // exchange itself is out of line.
    bool SEE(Move m, int threshold) const {
        if (!m.is<NORMAL>()) return threshold <= 0;
        int swap = PieceValue[board[m.to()]] - threshold;
        if (swap < 0) return false;
        swap = PieceValue[board[m.from()]] - swap;
        if (swap <= 0) return true;
        return exchangeReaches(m.from(), m.to(), swap);
    }
    // Pieces of both colours attacking `sq`, sliders seen through `occupied`.
    Bitboard sqAttackedByBB(Square sq, Bitboard occupied) const;
    // Every square attacked by colour c, with the full occupancy.
    Bitboard attackedByBB(Colour c) const;
    // Every square the opponent of the side to move attacks, computed on
    // first use: many positions end at a stand pat or a table cutoff before
    // a move is generated or scored. A king always attacks some square, so
    // 0 marks the set as not yet computed.
    Bitboard opponentAttacks() const { return st->attacked ? st->attacked : storeOpponentAttacks(); }

    BoardState* state() const { return st; }
    Thread* getThread() const { return thisThread; }
    int getPliesFromStart() const { return pliesFromStart; }
    // Square of the pawn that may be taken en passant.
    Square getEnPassantTarget(Colour c) const { return c == WHITE ? st->enPassant - N : st->enPassant + N; }
    Value getNonPawnMaterial(Colour c) const { return st->nonPawnMaterial[c]; }
    Piece getCaptured() const { return st->captured; }
    int getFiftyMove() const { return st->fiftyMove; }
    Key getKey() const { return st->key; }
    Key getPawnKey() const { return st->pawnKey; }
    // The key after `m`, to prefetch its table entry before the move is made:
    // exact for every move but castling, promotions and en passant captures,
    // where a wrong guess only wastes the prefetch.
    [[gnu::always_inline]] Key keyAfter(Move m) const {
        const Square from = m.from(), to = m.to();
        const Piece piece = board[from];
        Key k = st->key ^ Zobrist::sideKey ^ Zobrist::pieceSquareKeys[piece][from]
                ^ Zobrist::pieceSquareKeys[piece][to] ^ Zobrist::pieceSquareKeys[board[to]][to]
                ^ Zobrist::castlingKeys[st->castling]
                ^ Zobrist::castlingKeys[st->castling & castlingMask[from] & castlingMask[to]];
        if (st->enPassant != NO_SQ)
            k ^= Zobrist::enPassantKeys[fileOf(st->enPassant)];
        if (isDoublePush(piece, from, to))
            k ^= Zobrist::enPassantKeys[fileOf(from)];
        return k;
    }
    bool canCastle(Castling cr) const { return st->castling & cr; }
    // Whether some castling king or rook starts off its standard square, so
    // that castling needs the general Chess960 rules.
    bool isChess960Castling() const { return chess960Castling; }
    bool isChess960() const { return chess960; }
    // Castling with the single right `cr` of the side to move, out of check:
    // the right is held, the squares king and rook cross are empty, the king
    // crosses no attacked square and the rook uncovers no attack on it.
    bool castlingAllowed(Castling cr) const;
    Square castlingRookSquare(Castling cr) const { return castlingRookSq[cr]; }
    bool isInCheck() const { return st->checkMask != FULLBB; }
    // En passant is not counted: its destination is empty; nor is castling,
    // whose destination may hold the castling king or rook.
    bool isCapture(Move m) const { return board[m.to()] != NO_PIECE && !m.is<CASTLE>(); }
    PieceType captured(Move m) const { return m.is<NORMAL>() ? pieceTypeOf(board[m.to()]) : PAWN; }
    PieceType movedPieceType(Move m) const { return pieceTypeOf(board[m.from()]); }
    bool empty(Square s) const { return board[s] == NO_PIECE; }
    Piece getPiece(Square s) const { return board[s]; }
    PieceType getPieceType(Square s) const { return pieceTypeOf(board[s]); }
    int count(Piece pc) const { return pieceCount[pc]; }
    int count(Colour c, PieceType pt) const { return pieceCount[toPiece(c, pt)]; }
    template <PieceType PT>
    int count(Colour c) const { return pieceCount[toPiece(c, PT)]; }

    Bitboard getPiecesBB(PieceType pt) const { return piecesBB[pt]; }
    template <typename... PieceTypes>
    Bitboard getPiecesBB(PieceType pt, PieceTypes... pts) const { return piecesBB[pt] | getPiecesBB(pts...); }
    template <typename... PieceTypes>
    Bitboard getPiecesBB(Colour c, PieceTypes... pts) const { return occupiedBB[c] & getPiecesBB(pts...); }
    Bitboard getOccupiedBB() const { return piecesBB[ALL_PIECES]; }
    Bitboard getOccupiedBB(Colour c) const { return occupiedBB[c]; }
    Colour getSideToMove() const { return sideToMove; }
    template <PieceType PT>
    Square square(Colour c) const { return getLSB(getPiecesBB(c, PT)); }

    // Opponent sliders pinning a piece of the side to move (pin rays hold the pinner).
    Bitboard pinners() const {
        return occupiedBB[~sideToMove] &
               ((getPiecesBB(BISHOP, QUEEN) & st->bishopPin) | (getPiecesBB(ROOK, QUEEN) & st->rookPin));
    }
    // Pieces of c on a pin ray; meaningful for the side to move only.
    Bitboard blockersForKing(Colour c) const { return occupiedBB[c] & (st->bishopPin | st->rookPin); }

   private:
    // Out of line: the move generator is not visible here.
    bool hasLegalMove() const;
    // SEE's exchange after the move's own capture, `swap` being what the
    // opponent must win back by it.
    bool exchangeReaches(Square from, Square to, int swap) const;
    // Out of line, so that the readers of opponentAttacks stay small.
    Bitboard storeOpponentAttacks() const;
    void putPiece(Piece pc, Square s) {
        board[s] = pc;
        piecesBB[pieceTypeOf(pc)] |= s;
        piecesBB[ALL_PIECES] |= s;
        occupiedBB[colourOf(pc)] |= s;
        ++pieceCount[pc];
        ++pieceCount[toPiece(colourOf(pc), ALL_PIECES)];
    }
    void popPiece(Square s) {
        const Piece pc = board[s];
        piecesBB[pieceTypeOf(pc)] ^= s;
        piecesBB[ALL_PIECES] ^= s;
        occupiedBB[colourOf(pc)] ^= s;
        board[s] = NO_PIECE;
        --pieceCount[pc];
        --pieceCount[toPiece(colourOf(pc), ALL_PIECES)];
    }
    void movePiece(Square from, Square to) {
        const Piece pc = board[from];
        const Bitboard fromTo = squareBB(from) ^ squareBB(to);
        piecesBB[pieceTypeOf(pc)] ^= fromTo;
        piecesBB[ALL_PIECES] ^= fromTo;
        occupiedBB[colourOf(pc)] ^= fromTo;
        board[from] = NO_PIECE;
        board[to] = pc;
    }
    void setState();
    // Places king and rook of a castling move (Do) or puts them back; either
    // may start on the other's or its own destination.
    template <bool Do>
    void castle(Square from, Square to, Square& rookFrom, Square& rookTo);
    // Reads the fields into this position and `state`; returns the castling field.
    std::string parseFen(const std::string& fen, BoardState& state);
    // The back-rank rook a castling letter names, or NO_SQ: K/Q (k/q) the
    // outermost rook on that side of the king, a file letter the rook on it.
    Square castlingRookFor(char letter) const;
    void addCastlingRight(Colour c, Square rookSq, BoardState& state);
    char castlingLetter(Castling cr) const;
    std::string castlingError(const std::string& field) const;
    std::string playabilityError() const;
    friend std::string fenError(const std::string& fen);

    int pliesFromStart = 0;
    Piece board[SQ_N] = {};
    int pieceCount[PIECE_N] = {};
    Bitboard piecesBB[PIECE_TYPE_N] = {};
    Bitboard occupiedBB[COLOUR_N] = {};
    BoardState* st = nullptr;
    Colour sideToMove = WHITE;
    Thread* thisThread = nullptr;
    // The castling set-up, fixed for the game. Indexed by a single right: the
    // rook's start, the squares that must be empty, the squares the king
    // crosses and enters. By square: the rights a move from or to it keeps.
    Square castlingRookSq[CASTLING_N] = {};
    Bitboard castlingPath[CASTLING_N] = {};
    Bitboard castlingKingPath[CASTLING_N] = {};
    Castling castlingMask[SQ_N] = {};
    bool chess960Castling = false;
    bool chess960 = false;
    bool shredderFen = false;  // fen() writes the rook files
};

// Coordinate text of a move of `pos`'s game: with the Chess960 option on,
// castling is the king taking its own rook (e1h1), otherwise as move2Str.
// Any later position of the game gives the same text: the castling rook
// squares are fixed for the game.
std::string move2Str(Move m, const Position& pos);

}  // namespace Velmora
