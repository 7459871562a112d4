/*
 * Checks slider lookups, step attacks, shifts, line tables, move encoding and the printed board,
 * against a slow ray walk or values written out by hand. The fixture fills the global tables
 * before a test body reads them; that work happens once per process, so a test can run alone or in
 * any order. Expected sets are mostly built from square lists, so a failing row can be checked on
 * a board.
 */
#include <gtest/gtest.h>

#include <random>

#include "bitboard.h"
#include "core_test_util.h"
#include "move.h"

using namespace Velmora;

namespace {

class BitboardTest : public ::testing::Test {
   protected:
    void SetUp() override { TestUtil::initTables(); }
};

Bitboard squares(std::initializer_list<Square> list) {
    Bitboard b = 0;
    for (Square s : list) b |= s;
    return b;
}

// Ray walk on a coordinate grid, independent of the table code.
Bitboard referenceSlider(Square sq, Bitboard occ, bool diagonal) {
    // The first index is the `diagonal` flag: row 0 holds the rook directions, row 1 the bishop
    // ones, each as a (file, rank) step.
    const int dirs[2][4][2] = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
    Bitboard attacks = 0;
    for (const auto& d : dirs[diagonal]) {
        // The walk starts one step out, so the slider's own square is neither attacked nor able to
        // block.
        int f = fileOf(sq) + d[0], r = rankOf(sq) + d[1];
        for (; f >= 0 && f < 8 && r >= 0 && r < 8; f += d[0], r += d[1]) {
            const Square s = toSquare(File(f), Rank(r));
            attacks |= s;
            // The blocker was added before this stop, so it counts as attacked whatever its
            // colour.
            if (occ & s) break;
        }
    }
    return attacks;
}

TEST_F(BitboardTest, SliderLookupsMatchRayWalkForRandomOccupancies) {
    // The fixed seed repeats the same 200 occupancies per square on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(12345);
    for (Square sq = A1; sq <= H8; ++sq)
        for (int i = 0; i < 200; ++i) {
            const Bitboard occ = rng() & rng();  // about a quarter of the squares
            EXPECT_EQ(attacksBB<ROOK>(sq, occ), referenceSlider(sq, occ, false)) << sq2Str(sq) << " " << occ;
            EXPECT_EQ(attacksBB<BISHOP>(sq, occ), referenceSlider(sq, occ, true)) << sq2Str(sq) << " " << occ;
            // Ties the form with the piece as a template argument to the one taking it at run
            // time.
            EXPECT_EQ(attacksBB<QUEEN>(sq, occ), attacksBB(QUEEN, sq, occ));
        }
}

TEST_F(BitboardTest, RookLookupIgnoresOccupancyOutsideItsMask) {
    const Bitboard expected = squares({A2, A3, A4, B1, C1});
    EXPECT_EQ(attacksBB<ROOK>(A1, squares({A4, C1})), expected);
    // Adds the rook's own square, the ray ends A8 and H1 behind the blockers A4 and C1, and H8 and
    // D5 off both rays. None of them may change the answer.
    EXPECT_EQ(attacksBB<ROOK>(A1, squares({A4, C1, A1, H1, A8, H8, D5})), expected);
}

TEST_F(BitboardTest, StepTablesDoNotWrapRoundTheBoard) {
    EXPECT_EQ(pawnAttacks[WHITE][A2], squareBB(B3));
    EXPECT_EQ(pawnAttacks[WHITE][H8], EMPTYBB);
    EXPECT_EQ(pawnAttacks[BLACK][H7], squareBB(G6));
    EXPECT_EQ(pawnAttacks[BLACK][C1], EMPTYBB);
    EXPECT_EQ(pseudoAttacks[KNIGHT][A1], squares({B3, C2}));
    EXPECT_EQ(pseudoAttacks[KNIGHT][H8], squares({G6, F7}));
    EXPECT_EQ(pseudoAttacks[KING][H1], squares({G1, G2, H2}));
    EXPECT_EQ(popcount(pseudoAttacks[KING][E4]), 8);
    EXPECT_EQ(pseudoAttacks[QUEEN][D4], pseudoAttacks[ROOK][D4] | pseudoAttacks[BISHOP][D4]);
    EXPECT_EQ(shift<E>(FILE_HBB), EMPTYBB);
    EXPECT_EQ(shift<W>(FILE_ABB), EMPTYBB);
    EXPECT_EQ(shift<NW>(squareBB(A4)), EMPTYBB);
    // The counterpart to the empty results: a step that lands on the edge file must survive.
    EXPECT_EQ(shift<SE>(squareBB(G4)), squareBB(H3));
    EXPECT_EQ(shift(H4, E), EMPTYBB);
    // Two files west and one rank north: a jump from the a-file must not come out on the far side.
    EXPECT_EQ(shift(A4, NWW), EMPTYBB);
    EXPECT_EQ(shift(B1, SSE), EMPTYBB);
    EXPECT_EQ(shift(B1, NNE), squareBB(C3));
}

TEST_F(BitboardTest, GeometryTables) {
    struct Row {
        Square a, b;
        // `pin` is `between` plus b. `check` is `between` plus a and the square behind a, seen
        // from b, if the board has one: E4/E8 gives E3 to E7, but E1/E8 starts at E1.
        Bitboard line, between, pin, check;
    };
    // Squares that share no line, or are the same, give four empty sets.
    const Row rows[] = {
        {A1, B3, 0, 0, 0, 0},
        {D4, D4, 0, 0, 0, 0},
        {E4, E5, FILE_EBB, 0, squareBB(E5), squares({E4, E3})},
        {E1, E8, FILE_EBB, squares({E2, E3, E4, E5, E6, E7}), squares({E2, E3, E4, E5, E6, E7, E8}),
         squares({E1, E2, E3, E4, E5, E6, E7})},
        {E4, E8, FILE_EBB, squares({E5, E6, E7}), squares({E5, E6, E7, E8}), squares({E3, E4, E5, E6, E7})},
        {C3, F6, squares({A1, B2, C3, D4, E5, F6, G7, H8}), squares({D4, E5}), squares({D4, E5, F6}),
         squares({B2, C3, D4, E5})},
        {H4, A4, RANK_4BB, squares({B4, C4, D4, E4, F4, G4}), squares({A4, B4, C4, D4, E4, F4, G4}),
         squares({B4, C4, D4, E4, F4, G4, H4})},
        {B7, A8, squares({A8, B7, C6, D5, E4, F3, G2, H1}), 0, squareBB(A8), squares({B7, C6})},
    };
    for (const Row& r : rows) {
        const std::string name = sq2Str(r.a) + "/" + sq2Str(r.b);
        EXPECT_EQ(lineBB[r.a][r.b], r.line) << name;
        EXPECT_EQ(betweenBB[r.a][r.b], r.between) << name;
        EXPECT_EQ(pinBB[r.a][r.b], r.pin) << name;
        EXPECT_EQ(checkBB[r.a][r.b], r.check) << name;
    }
    EXPECT_TRUE(aligned(A1, C3, H8));
    EXPECT_FALSE(aligned(A1, C3, H7));
    EXPECT_EQ(distance(A1, H8), 7);
    // The larger of the file and rank differences counts: one file and two ranks make 2.
    EXPECT_EQ(distance(B2, C4), 2);
}

TEST_F(BitboardTest, MoveEncodingAndText) {
    EXPECT_FALSE(Move::none());
    // The null move tests false like none, although it carries B1 as both origin and destination.
    EXPECT_FALSE(Move::null());
    EXPECT_EQ(Move::null().from(), B1);
    EXPECT_EQ(Move::null().to(), B1);
    const Move knightPromo = Move::encode<PROMOTION>(E7, E8, KNIGHT);
    // A knight is the zero value of the promotion piece bits, so the move type alone must tell
    // this move from a normal E7 to E8.
    EXPECT_EQ(knightPromo.raw() >> 14, 0);
    EXPECT_EQ(knightPromo.promoted(), KNIGHT);
    EXPECT_EQ(Move::encode<NORMAL>(E7, E8).raw() >> 12, 0);
    EXPECT_TRUE(knightPromo.is<PROMOTION>());

    struct Row {
        Move m;
        const char* text;
    } rows[] = {
        {Move::encode<CASTLE>(E1, G1), "e1g1"},     {Move::encode<PROMOTION>(E7, E8, QUEEN), "e7e8q"},
        {Move::encode<PROMOTION>(B2, A1, ROOK), "b2a1r"}, {Move::encode<PROMOTION>(C7, C8, BISHOP), "c7c8b"},
        {knightPromo, "e7e8n"},                       {Move::encode<EN_PASSANT>(D5, E6), "d5e6"},
        {Move::none(), "none"},                       {Move::null(), "null"},
        {Move::encode<NORMAL>(A1, H8), "a1h8"},
    };
    for (const Row& r : rows) EXPECT_EQ(move2Str(r.m), r.text);
}

TEST_F(BitboardTest, PrintBitboardLayout) {
    testing::internal::CaptureStdout();
    printBitboard(squareBB(A1) | squareBB(H8));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string sep = "\n     +---+---+---+---+---+---+---+---+\n";
    // Rank 8 is printed first, so H8 ends the top row and A1 starts the bottom one. Two opposite
    // corners would expose a flipped board.
    const std::string expected = sep + " 8   | . | . | . | . | . | . | . | 1 |" + sep +
                                 " 7   | . | . | . | . | . | . | . | . |" + sep;
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_NE(out.find(" 1   | 1 | . | . | . | . | . | . | . |" + sep +
                       "\n       A   B   C   D   E   F   G   H\n\nBitboard: 0x8000000000000001\n"),
              std::string::npos)
        << out;

    testing::internal::CaptureStdout();
    printBitboard(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Bitboard: 0x0\n"), std::string::npos);
}

}  // namespace
