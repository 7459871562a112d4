// Chess vocabulary shared by every module: squares, files, ranks, colours,
// pieces, directions, castling rights, score constants and piece values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora {

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using I16 = std::int16_t;

using Bitboard = U64;
using Key = U64;
using Value = int;
using Depth = int;

constexpr int MAX_MOVES = 256;
constexpr int MAX_PLY = 128;

// Lies outside the range -VAL_INFINITE to VAL_INFINITE, so it cannot be confused with a score
// inside it, and still fits in 16 signed bits.
constexpr Value VAL_NONE = 32002;
constexpr Value VAL_INFINITE = 32001;
constexpr Value VAL_MATE = 32000;
// 32000 - 128 = 31872: a mate scored as VAL_MATE minus its distance in plies stays at or above
// this for distances up to MAX_PLY.
constexpr Value VAL_MATE_BOUND = VAL_MATE - MAX_PLY;
constexpr Value VAL_DRAW = 0;
constexpr Value VAL_ZERO = 0;

constexpr Value PawnValue = 126;
constexpr Value KnightValue = 781;
constexpr Value BishopValue = 825;
constexpr Value RookValue = 1276;
constexpr Value QueenValue = 2538;

// clang-format off
enum Square : int {
    // The file is in the low three bits and the rank in the next three, so E4 is 3 * 8 + 4 = 28.
    // Bitboards use the same number as the bit index.
    A1, B1, C1, D1, E1, F1, G1, H1,
    A2, B2, C2, D2, E2, F2, G2, H2,
    A3, B3, C3, D3, E3, F3, G3, H3,
    A4, B4, C4, D4, E4, F4, G4, H4,
    A5, B5, C5, D5, E5, F5, G5, H5,
    A6, B6, C6, D6, E6, F6, G6, H6,
    A7, B7, C7, D7, E7, F7, G7, H7,
    A8, B8, C8, D8, E8, F8, G8, H8,
    // Both names equal 64, one past H8: NO_SQ must not index an array of SQ_N entries, and
    // isValidSquare() rejects it.
    NO_SQ, SQ_N = 64
};
// clang-format on

enum File : int { FILE_A, FILE_B, FILE_C, FILE_D, FILE_E, FILE_F, FILE_G, FILE_H, NO_FILE, FILE_N = 8 };
enum Rank : int { RANK_1, RANK_2, RANK_3, RANK_4, RANK_5, RANK_6, RANK_7, RANK_8, NO_RANK, RANK_N = 8 };

// BOTH equals COLOUR_N, so it is out of range for arrays with one entry per colour.
enum Colour : int { WHITE, BLACK, BOTH, COLOUR_N = 2 };

// ALL_PIECES is 7, so toPiece() turns it into wPieces (7) or bPieces (15).
enum PieceType : int {
    NO_PIECE_TYPE, PAWN, KNIGHT, BISHOP, ROOK, QUEEN, KING, ALL_PIECES, PIECE_TYPE_N = 8
};

// Colour in bit 3, type in bits 0-2; wPieces / bPieces index the per-colour
// piece totals kept by the position and are never on the board.
enum Piece : int {
    NO_PIECE,
    wP = 1, wN, wB, wR, wQ, wK, wPieces,
    bP = 9, bN, bB, bR, bQ, bK, bPieces,
    PIECE_N = 16
};

// Each value is a difference of square numbers, so steps add up: NNE = 8 + 8 + 1 = 17.
enum Direction : int {
    N = 8, S = -8, E = 1, W = -1,
    NE = 9, NW = 7, SE = -7, SW = -9,
    NN = 16, SS = -16,
    NNE = 17, NNW = 15, NEE = 10, NWW = 6, SEE = -6, SWW = -10, SSE = -15, SSW = -17
};

// One bit per right, with Black's two bits lying two places above White's; castlingRight() relies
// on this layout.
enum Castling : int {
    NO_CASTLE = 0,
    WK_SIDE = 1, WQ_SIDE = 2, BK_SIDE = 4, BQ_SIDE = 8,
    KING_SIDE = WK_SIDE | BK_SIDE,
    QUEEN_SIDE = WQ_SIDE | BQ_SIDE,
    WHITE_SIDE = WK_SIDE | WQ_SIDE,
    BLACK_SIDE = BK_SIDE | BQ_SIDE,
    ANY_SIDE = 15,
    CASTLING_N = 16
};

// The four kinds take the values 0 to 3, so ALL_FLAGS is a two-bit mask and has the same value as
// CASTLE.
enum MoveFlag : int { NORMAL, EN_PASSANT, PROMOTION, CASTLE, ALL_FLAGS = 3 };

// Material value of each piece; kings and the non-piece indices count 0.
constexpr Value PieceValue[PIECE_N] = {
    0, PawnValue, KnightValue, BishopValue, RookValue, QueenValue, 0, 0,
    0, PawnValue, KnightValue, BishopValue, RookValue, QueenValue, 0, 0,
};

// Meant for WHITE and BLACK only: BOTH would become 3.
constexpr Colour operator~(Colour c) { return Colour(c ^ 1); }

// No edge check is made: H1 + E is A2, so a caller must know that the step stays on the board.
constexpr Square operator+(Square s, Direction d) { return Square(int(s) + int(d)); }
constexpr Square operator-(Square s, Direction d) { return Square(int(s) - int(d)); }
constexpr Square& operator+=(Square& s, Direction d) { return s = s + d; }
constexpr Square& operator-=(Square& s, Direction d) { return s = s - d; }
constexpr int operator-(Square a, Square b) { return int(a) - int(b); }
constexpr Square& operator++(Square& s) { return s = Square(int(s) + 1); }
constexpr File& operator++(File& f) { return f = File(int(f) + 1); }
constexpr Rank& operator++(Rank& r) { return r = Rank(int(r) + 1); }
constexpr Rank& operator--(Rank& r) { return r = Rank(int(r) - 1); }
constexpr PieceType& operator++(PieceType& pt) { return pt = PieceType(int(pt) + 1); }
constexpr Direction operator*(int k, Direction d) { return Direction(k * int(d)); }

constexpr Castling operator&(Castling a, Castling b) { return Castling(int(a) & int(b)); }
constexpr Castling operator|(Castling a, Castling b) { return Castling(int(a) | int(b)); }
// Masked to the four rights so that the complement sets no higher bits.
constexpr Castling operator~(Castling a) { return Castling(~int(a) & ANY_SIDE); }
constexpr Castling& operator&=(Castling& a, Castling b) { return a = a & b; }
constexpr Castling& operator|=(Castling& a, Castling b) { return a = a | b; }

// The single right of colour c on the king or the queen side.
constexpr Castling castlingRight(Colour c, bool kingSide) {
    // For Black the shift is 2, which turns WK_SIDE (1) into BK_SIDE (4) and WQ_SIDE (2) into
    // BQ_SIDE (8).
    return Castling((kingSide ? WK_SIDE : WQ_SIDE) << (2 * c));
}

// NO_PIECE also yields WHITE here, so an empty square must be ruled out before the colour means
// anything. For bN = 10 the colour is 1 and the type 2.
constexpr Colour colourOf(Piece pc) { return Colour(pc >> 3); }
constexpr PieceType pieceTypeOf(Piece pc) { return PieceType(pc & 7); }
constexpr Piece toPiece(Colour c, PieceType pt) { return Piece(c * 8 + pt); }

constexpr Square toSquare(File f, Rank r) { return Square(r * 8 + f); }
constexpr File fileOf(Square s) { return File(s & 7); }
constexpr Rank rankOf(Square s) { return Rank(s >> 3); }
// XOR with 56 flips the three rank bits and keeps the file: for Black, E2 (12) becomes E7 (52).
// Applying it twice gives the square back.
constexpr Square relativeSquare(Colour c, Square s) { return Square(s ^ (c * 56)); }
constexpr Rank relativeRank(Colour c, Rank r) { return Rank(r ^ (c * 7)); }
constexpr Direction pawnPush(Colour c) { return c == WHITE ? N : S; }
// Takes an int so that a sum such as square plus step can be tested before it is used as a Square.
constexpr bool isValidSquare(int s) { return s >= A1 && s <= H8; }

}  // namespace Velmora
