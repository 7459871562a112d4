// Bitboards, square sets and the precomputed attack and geometry tables.
// Every table is written once by initBitboards() and read-only afterwards.
#pragma once

#include <immintrin.h>

#include "defs.h"
#include "utils.h"

namespace Velmora {

constexpr Bitboard EMPTYBB = 0;
constexpr Bitboard FULLBB = ~Bitboard(0);

constexpr Bitboard FILE_ABB = 0x0101010101010101ULL;
constexpr Bitboard FILE_BBB = FILE_ABB << 1;
constexpr Bitboard FILE_CBB = FILE_ABB << 2;
constexpr Bitboard FILE_DBB = FILE_ABB << 3;
constexpr Bitboard FILE_EBB = FILE_ABB << 4;
constexpr Bitboard FILE_FBB = FILE_ABB << 5;
constexpr Bitboard FILE_GBB = FILE_ABB << 6;
constexpr Bitboard FILE_HBB = FILE_ABB << 7;

constexpr Bitboard RANK_1BB = 0xFF;
constexpr Bitboard RANK_2BB = RANK_1BB << 8;
constexpr Bitboard RANK_3BB = RANK_1BB << 16;
constexpr Bitboard RANK_4BB = RANK_1BB << 24;
constexpr Bitboard RANK_5BB = RANK_1BB << 32;
constexpr Bitboard RANK_6BB = RANK_1BB << 40;
constexpr Bitboard RANK_7BB = RANK_1BB << 48;
constexpr Bitboard RANK_8BB = RANK_1BB << 56;

// Slider lookup for one square: the attack set is attacks[PEXT(occupied,
// mask)], stored as its squares' bits within `reach` (the attacks on an empty
// board, at most 14 squares) and spread back with PDEP. The 16-bit entries
// make the rook table 200 KiB instead of 800, so that more of it stays in
// the processor's caches beside the search's other tables.
struct Magic {
    std::uint16_t* attacks;
    Bitboard mask;
    Bitboard reach;

    unsigned index(Bitboard occupied) const { return unsigned(_pext_u64(occupied, mask)); }
    Bitboard operator[](Bitboard occupied) const { return _pdep_u64(attacks[index(occupied)], reach); }
};

extern Array<Bitboard, PIECE_TYPE_N, SQ_N> pseudoAttacks;
extern Array<Bitboard, COLOUR_N, SQ_N> pawnAttacks;
extern Array<Magic, SQ_N> bishopAttacks;
extern Array<Magic, SQ_N> rookAttacks;
extern Array<std::uint16_t, 5248> bishopTable;
extern Array<std::uint16_t, 102400> rookTable;
// Whole line through two aligned squares, edge to edge.
extern Array<Bitboard, SQ_N, SQ_N> lineBB;
// Squares strictly between two aligned squares.
extern Array<Bitboard, SQ_N, SQ_N> betweenBB;
// betweenBB plus the second square: where a pinned piece may move or a slider
// check may be blocked or captured.
extern Array<Bitboard, SQ_N, SQ_N> pinBB;
// The first square, the squares between and the first square's neighbour away
// from the second: where a king checked by a slider on the second may not go.
extern Array<Bitboard, SQ_N, SQ_N> checkBB;

void initBitboards();
void printBitboard(Bitboard bb);

constexpr Bitboard squareBB(Square s) { return Bitboard(1) << s; }
constexpr Bitboard fileBB(File f) { return FILE_ABB << f; }
constexpr Bitboard fileBB(Square s) { return fileBB(fileOf(s)); }
constexpr Bitboard rankBB(Rank r) { return RANK_1BB << (8 * r); }
constexpr Bitboard rankBB(Square s) { return rankBB(rankOf(s)); }

constexpr Bitboard operator&(Bitboard b, Square s) { return b & squareBB(s); }
constexpr Bitboard operator|(Bitboard b, Square s) { return b | squareBB(s); }
constexpr Bitboard operator^(Bitboard b, Square s) { return b ^ squareBB(s); }
constexpr Bitboard& operator|=(Bitboard& b, Square s) { return b |= squareBB(s); }
constexpr Bitboard& operator^=(Bitboard& b, Square s) { return b ^= squareBB(s); }

// Index of the lowest set bit; 64 for an empty set.
inline Square getLSB(Bitboard bb) { return Square(_tzcnt_u64(bb)); }
inline Square popLSB(Bitboard& bb) {
    Square s = getLSB(bb);
    bb = _blsr_u64(bb);
    return s;
}
inline int popcount(Bitboard bb) { return int(_mm_popcnt_u64(bb)); }
constexpr bool moreThanOne(Bitboard bb) { return bb & (bb - 1); }
inline Bitboard pext(Bitboard bb, Bitboard mask) { return _pext_u64(bb, mask); }

template <Direction D>
constexpr Bitboard shift(Bitboard b) {
    if constexpr (D == N) return b << 8;
    else if constexpr (D == S) return b >> 8;
    else if constexpr (D == NN) return b << 16;
    else if constexpr (D == SS) return b >> 16;
    else if constexpr (D == E) return (b << 1) & ~FILE_ABB;
    else if constexpr (D == W) return (b >> 1) & ~FILE_HBB;
    else if constexpr (D == NE) return (b << 9) & ~FILE_ABB;
    else if constexpr (D == NW) return (b << 7) & ~FILE_HBB;
    else if constexpr (D == SE) return (b >> 7) & ~FILE_ABB;
    else if constexpr (D == SW) return (b >> 9) & ~FILE_HBB;
    else static_assert(D == N, "unsupported shift direction");
}

// One step from a square; empty if it leaves the board or wraps round an edge
// (a wrap always spans 6 or 7 files, a real step at most 2).
inline Bitboard shift(Square s, Direction d) {
    int to = int(s) + int(d);
    return isValidSquare(to) && distance(s, Square(to)) <= 3 ? squareBB(Square(to)) : EMPTYBB;
}

// Unit step from a towards an aligned square b.
inline Direction direction(Square a, Square b) {
    int df = (fileOf(b) > fileOf(a)) - (fileOf(b) < fileOf(a));
    int dr = (rankOf(b) > rankOf(a)) - (rankOf(b) < rankOf(a));
    return Direction(dr * 8 + df);
}

template <PieceType PT>
inline Bitboard attacksBB(Square s, Bitboard occupied = 0) {
    static_assert(PT != PAWN, "pawn attacks depend on the colour");
    if constexpr (PT == BISHOP) return bishopAttacks[s][occupied];
    else if constexpr (PT == ROOK) return rookAttacks[s][occupied];
    else if constexpr (PT == QUEEN) return bishopAttacks[s][occupied] | rookAttacks[s][occupied];
    else return pseudoAttacks[PT][s];
}

inline Bitboard attacksBB(PieceType pt, Square s, Bitboard occupied) {
    switch (pt) {
        case BISHOP: return attacksBB<BISHOP>(s, occupied);
        case ROOK: return attacksBB<ROOK>(s, occupied);
        case QUEEN: return attacksBB<QUEEN>(s, occupied);
        default: return pseudoAttacks[pt][s];
    }
}

template <Colour C>
inline Bitboard pawnAttacksBB(Square s) { return pawnAttacks[C][s]; }

template <Colour C>
constexpr Bitboard pawnAttacksBB(Bitboard b) {
    if constexpr (C == WHITE) return shift<NW>(b) | shift<NE>(b);
    else return shift<SE>(b) | shift<SW>(b);
}

inline Bitboard pawnAttacksBB(Colour c, Square s) { return pawnAttacks[c][s]; }

inline Bitboard aligned(Square a, Square b, Square c) { return lineBB[a][b] & c; }

}  // namespace Velmora
