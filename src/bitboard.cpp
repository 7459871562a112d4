/*
 * Fills the lookup tables for attacks and for the geometry between squares, and prints a bitboard
 * as a board diagram. Slider attacks are first found by walking the rays; those results are packed
 * into the magic tables, from which the empty-board attacks and the line, between, pin and check
 * sets are then derived. The steps of initBitboards() therefore depend on their order.
 */
#include "bitboard.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace Velmora {

Array<Bitboard, PIECE_TYPE_N, SQ_N> pseudoAttacks;
Array<Bitboard, COLOUR_N, SQ_N> pawnAttacks;
Array<Magic, SQ_N> bishopAttacks;
Array<Magic, SQ_N> rookAttacks;
Array<std::uint16_t, 5248> bishopTable;
// Sum of 2^(mask bits) over the squares: 4 corners of 4096, 24 other edge squares of 2048 and 36
// inner squares of 1024 make 102400.
Array<std::uint16_t, 102400> rookTable;
Array<Bitboard, SQ_N, SQ_N> lineBB;
Array<Bitboard, SQ_N, SQ_N> betweenBB;
Array<Bitboard, SQ_N, SQ_N> pinBB;
Array<Bitboard, SQ_N, SQ_N> checkBB;

namespace {

template <PieceType PT>
Bitboard attacksOnTheFly(Square sq, Bitboard occ) {
    constexpr Direction bishopDirs[4] = {NE, NW, SE, SW};
    constexpr Direction rookDirs[4] = {N, E, W, S};
    const Direction* dirs = PT == BISHOP ? bishopDirs : rookDirs;
    Bitboard attacks = 0;
    for (int i = 0; i < 4; ++i) {
        Square s = sq;
        while (Bitboard step = shift(s, dirs[i])) {
            s = getLSB(step);
            attacks |= step;
            // The blocker's square is added before the ray stops, so captures count as attacks,
            // whichever colour the blocker has.
            if (occ & step) break;
        }
    }
    return attacks;
}

template <PieceType PT>
void initMagics(std::uint16_t* table, Array<Magic, SQ_N>& magics) {
    std::uint16_t* next = table;
    for (Square sq = A1; sq <= H8; ++sq) {
        // A piece on the last square of a ray hides nothing behind it, so edges are left out of
        // the mask unless the slider stands on that edge. A rook on A1 keeps A2-A7 and B1-G1: 12
        // bits.
        const Bitboard edges = ((RANK_1BB | RANK_8BB) & ~rankBB(sq)) | ((FILE_ABB | FILE_HBB) & ~fileBB(sq));
        Magic& m = magics[sq];
        m.reach = attacksOnTheFly<PT>(sq, 0);
        m.mask = m.reach & ~edges;
        m.attacks = next;
        Bitboard occ = 0;
        do {
            m.attacks[m.index(occ)] = std::uint16_t(pext(attacksOnTheFly<PT>(sq, occ), m.reach));
            // Steps through every subset of the mask and returns to 0 after the last: for mask 101
            // the order is 000, 001, 100, 101. The empty set comes first, hence the do-while.
            occ = (occ - m.mask) & m.mask;
        } while (occ);
        next += Bitboard(1) << popcount(m.mask);
    }
}

// The neighbour of a on the side away from b, both on one line.
Bitboard beyond(Square a, Square b) { return shift(a, direction(b, a)); }

// Only pairs joined by a PT line are written; unaligned pairs keep their zero entries, so
// aligned() is false for them.
template <PieceType PT>
void initGeometry(Square a) {
    Bitboard targets = attacksBB<PT>(a, 0);
    while (targets) {
        Square b = popLSB(targets);
        lineBB[a][b] = (attacksBB<PT>(a, 0) & attacksBB<PT>(b, 0)) | a | b;
        // Each square blocks the other's ray, so only the squares between survive: A1 and D4 give
        // B2 and C3.
        betweenBB[a][b] = attacksBB<PT>(a, squareBB(b)) & attacksBB<PT>(b, squareBB(a));
        pinBB[a][b] = betweenBB[a][b] | b;
        // The square behind a is included because a king stepping straight back stays on the
        // slider's line.
        checkBB[a][b] = betweenBB[a][b] | a | beyond(a, b);
    }
}

}  // namespace

void initBitboards() {
    // Distances come first because the single-square shift() uses them to reject steps that wrap
    // round an edge.
    for (Square a = A1; a <= H8; ++a)
        for (Square b = A1; b <= H8; ++b)
            dist[a][b] = std::max(fileDist(a, b), rankDist(a, b));

    initMagics<BISHOP>(bishopTable.data(), bishopAttacks);
    initMagics<ROOK>(rookTable.data(), rookAttacks);

    constexpr Direction knightJumps[8] = {NNE, NNW, NEE, NWW, SEE, SWW, SSE, SSW};
    constexpr Direction kingSteps[8] = {N, S, E, W, NE, NW, SE, SW};
    for (Square sq = A1; sq <= H8; ++sq) {
        // Passing a bitboard selects the overload that computes by shifting, not the one that
        // reads the table being filled here.
        pawnAttacks[WHITE][sq] = pawnAttacksBB<WHITE>(squareBB(sq));
        pawnAttacks[BLACK][sq] = pawnAttacksBB<BLACK>(squareBB(sq));
        pseudoAttacks[KNIGHT][sq] = pseudoAttacks[KING][sq] = 0;
        for (Direction d : knightJumps) pseudoAttacks[KNIGHT][sq] |= shift(sq, d);
        for (Direction d : kingSteps) pseudoAttacks[KING][sq] |= shift(sq, d);
        pseudoAttacks[BISHOP][sq] = attacksBB<BISHOP>(sq, 0);
        pseudoAttacks[ROOK][sq] = attacksBB<ROOK>(sq, 0);
        pseudoAttacks[QUEEN][sq] = pseudoAttacks[BISHOP][sq] | pseudoAttacks[ROOK][sq];
    }

    for (Square a = A1; a <= H8; ++a) {
        initGeometry<BISHOP>(a);
        initGeometry<ROOK>(a);
    }
}

void printBitboard(Bitboard bb) {
    const std::string separator = "\n     +---+---+---+---+---+---+---+---+\n";
    std::string out = separator;
    for (Rank r = RANK_8; r >= RANK_1; --r) {
        out += ' ';
        out += char('1' + r);
        out += "   |";
        for (File f = FILE_A; f <= FILE_H; ++f) out += (bb & toSquare(f, r)) ? " 1 |" : " . |";
        out += separator;
    }
    out += "\n       A   B   C   D   E   F   G   H\n\n";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(bb));
    out += "Bitboard: ";
    // The # flag of printf adds no 0x prefix to a zero value, so zero is written out separately.
    out += bb ? hex : "0x0";
    writeLine(out);
}

}  // namespace Velmora
