/*
 * Checks the board code: reading and writing FEN, hash keys, making and unmaking moves, draw
 * rules, castling rights, the piece changes recorded for the network, and the scaling of the
 * evaluation. The fixture's setUp passes a FEN through fenError and sets it over root; play then
 * looks up moves by their text and makes them on states held in a deque. Results are compared with
 * fixed values, with keys rebuilt from the board, or with a second position set from the FEN.
 * Positions refer to their states by pointer, so a state must outlive its use.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core_test_util.h"
#include "eval.h"
#include "movegen.h"
#include "position.h"

using namespace Velmora;

namespace {

// SetUp is gtest's hook and runs before each test; setUp, which differs in one letter's case, is
// called by the tests with a FEN.
class PositionTest : public ::testing::Test {
   protected:
    void SetUp() override { TestUtil::initTables(); }

    // Sets `fen` into the fixture's position, failing the test if it is refused.
    void setUp(const std::string& fen) {
        // A failed ASSERT returns from setUp alone, so the set below is skipped but the calling
        // test carries on unless it asks HasFatalFailure.
        ASSERT_EQ(fenError(fen), "") << fen;
        // Makes root the current state again. States from earlier play calls stay in the deque but
        // are no longer part of this position's history.
        pos.set(fen, root, nullptr);
    }

    // Generates the moves afresh on each call, so the text has to fit the position as it now
    // stands. Castling is written as the king's move (e8c8) and a promotion with its piece letter
    // (b7b8q). Without a match it records a test failure and returns Move::none().
    Move find(const std::string& text) {
        for (const GenMove& m : MoveList<ALL>(pos))
            if (move2Str(m) == text) return m;
        ADD_FAILURE() << "no legal move " << text << " in " << pos.fen();
        return Move::none();
    }

    // Plays the moves into `states`, which keeps their states alive.
    void play(std::initializer_list<const char*> moves) {
        for (const char* text : moves) {
            states.emplace_back();
            pos.makeMove(find(text), states.back());
        }
    }

    Position pos;
    BoardState root;
    // A deque leaves its elements in place when one is added at the end. A vector would move them
    // as it grows, and the position's state pointer would dangle.
    std::deque<BoardState> states;
};

// Rebuilds the piece part of the key by XOR over the occupied squares, as a reference for the key
// that makeMove keeps up to date. Side, castling and en-passant entries are left out, so callers
// XOR in those that apply.
Key pieceKeys(const Position& pos, bool pawnsOnly) {
    Key k = 0;
    for (Square s = A1; s <= H8; ++s)
        if (pos.getPiece(s) != NO_PIECE && (!pawnsOnly || pos.getPieceType(s) == PAWN))
            k ^= Zobrist::pieceSquareKeys[pos.getPiece(s)][s];
    return k;
}

TEST_F(PositionTest, FenRoundTripsForEverySuitePosition) {
    for (const auto& c : TestUtil::allPerftCases()) {
        setUp(c.fen);
        // Compares the whole text, so the suite's FENs must be in the form that fen() writes, with
        // both move counters present.
        EXPECT_EQ(pos.fen(), c.fen);
    }
}

TEST_F(PositionTest, StartPositionFields) {
    setUp(startPos);
    EXPECT_EQ(pos.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    EXPECT_EQ(pos.getSideToMove(), WHITE);
    // Kings add nothing to this sum, as the expected total shows.
    EXPECT_EQ(pos.getNonPawnMaterial(WHITE), 2 * KnightValue + 2 * BishopValue + 2 * RookValue + QueenValue);
    EXPECT_EQ(pos.getNonPawnMaterial(BLACK), pos.getNonPawnMaterial(WHITE));
    EXPECT_EQ(pos.count(wPieces), 16);
    EXPECT_EQ(pos.count(BLACK, PAWN), 8);
    EXPECT_EQ(pos.square<KING>(BLACK), E8);
    EXPECT_EQ(pos.getPiecesBB(WHITE, ROOK, QUEEN), squareBB(A1) | D1 | H1);
    EXPECT_FALSE(pos.isInCheck());
    EXPECT_EQ(pos.state(), &root);
    // With White to move and no en-passant square, the key consists of the piece entries and the
    // one castling entry for all four rights.
    EXPECT_EQ(pos.getKey(), pieceKeys(pos, false) ^ Zobrist::castlingKeys[ANY_SIDE]);
}

TEST_F(PositionTest, EmptyFenLeavesPositionUntouched) {
    setUp(startPos);
    const Key key = pos.getKey();
    // Called directly because setUp would refuse this text: fenError reports an empty FEN as an
    // error.
    pos.set("", root, nullptr);
    EXPECT_EQ(pos.getKey(), key);
    EXPECT_EQ(pos.state(), &root);
}

TEST_F(PositionTest, MissingFieldsTakeZeroValues) {
    // Plies follow from the full-move number: Black to move at move 30 gives 2 * (30 - 1) + 1 =
    // 59. Move number 0 with White to move would come to -2 by that sum, and 0 is expected
    // instead.
    struct Row {
        const char* fen;
        Colour side;
        int plies;
    } rows[] = {
        {"4k3/8/8/8/8/8/8/4K3 w", WHITE, 0},
        {"4k3/8/8/8/8/8/8/4K3 b", BLACK, 1},
        {"4k3/8/8/8/8/8/8/4K3 w - -", WHITE, 0},
        {"4k3/8/8/8/8/8/8/4K3", BLACK, 1},  // no side field reads as Black
        {"4k3/8/8/8/8/8/8/4K3 b - - 7 30", BLACK, 59},
        {"4k3/8/8/8/8/8/8/4K3 w - - 3 0", WHITE, 0},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_EQ(pos.getSideToMove(), r.side) << r.fen;
        EXPECT_EQ(pos.getPliesFromStart(), r.plies) << r.fen;
        EXPECT_EQ(pos.state()->castling, NO_CASTLE) << r.fen;
        EXPECT_EQ(pos.state()->enPassant, NO_SQ) << r.fen;
        // Entry 0 of the castling keys stays in the key with no rights left.
        EXPECT_EQ(pos.getKey(), pieceKeys(pos, false) ^ Zobrist::castlingKeys[0] ^
                                    (r.side == BLACK ? Zobrist::sideKey : 0))
            << r.fen;
    }
    setUp("4k3/8/8/8/8/8/8/4K3 w - - 12 40");
    EXPECT_EQ(pos.getFiftyMove(), 12);
    // Both counters have to survive the round trip. Move 40 with White to move is ply 78 by the
    // sum above, which must be written as 40 again.
    EXPECT_EQ(pos.fen(), "4k3/8/8/8/8/8/8/4K3 w - - 12 40");
}

TEST_F(PositionTest, EnPassantFieldAndKeys) {
    // Wrong rank for the side to move: dropped.
    setUp("4k3/8/8/8/4P3/8/8/4K3 w - e3 0 1");
    EXPECT_EQ(pos.state()->enPassant, NO_SQ);
    // Accepted although no white pawn can capture; the key carries its file.
    setUp("4k3/8/8/4p3/8/8/8/4K3 w - e6 0 1");
    EXPECT_EQ(pos.state()->enPassant, E6);
    const Key withEp = pos.getKey();
    setUp("4k3/8/8/4p3/8/8/8/4K3 w - - 0 1");
    // What the two keys share cancels under XOR, which leaves just the entry for the e-file.
    EXPECT_EQ(withEp ^ pos.getKey(), Zobrist::enPassantKeys[FILE_E]);

    // After 1. e4 the square is set and keyed though no black pawn can capture.
    setUp(startPos);
    play({"e2e4"});
    EXPECT_EQ(pos.state()->enPassant, E3);
    const Key afterE4 = pos.getKey();
    // The same board set from a FEN with no en-passant field gets a different key, so a position
    // reached by e2e4 does not match it by key.
    BoardState other;
    Position fromFen;
    ASSERT_EQ(fenError("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"), "");
    fromFen.set("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", other, nullptr);
    EXPECT_EQ(afterE4 ^ fromFen.getKey(), Zobrist::enPassantKeys[FILE_E]);
}

TEST_F(PositionTest, SideAndPawnKeys) {
    setUp("4k3/8/3n4/8/2P5/8/8/4K3 w - - 0 1");
    const Key white = pos.getKey(), pawns = pos.getPawnKey();
    // A single pawn's table entry is the entire pawn key: no constant is mixed in, and the knight
    // and the kings do not count.
    EXPECT_EQ(pawns, Zobrist::pieceSquareKeys[wP][C4]);
    setUp("4k3/8/3n4/8/2P5/8/8/4K3 b - - 0 1");
    EXPECT_EQ(white ^ pos.getKey(), Zobrist::sideKey);
    // The black knight is gone, a white one stands on b1 and the other side is to move, while the
    // pawn is unchanged, so the pawn key has to stay the same.
    setUp("4k3/8/8/8/2P5/8/8/1N2K3 b - - 0 1");
    EXPECT_EQ(pos.getPawnKey(), pawns);
}

// Each FEN would break an invariant of the board code; fenError names the
// reason (checked by prefix) and any text, however malformed, is read safely.
TEST_F(PositionTest, FenErrorNamesWhatBreaksTheBoardCode) {
    // Some rows break more than one rule and so also fix which is reported first: sixteen pawns
    // and a king are named as more than 16 pieces, not as too many pawns. Fifteen queens and a
    // king make exactly 16 pieces, but 14 extra queens would need 14 promoted pawns where a side
    // has eight.
    const struct {
        // In the row with the uncovered check, d5 takes e6 and removes the pawn on e5, opening the
        // diagonal from the bishop on c7 to the king on g3. Before e7e5 that diagonal was already
        // open, so White would have been in check with Black to move, which no legal game allows.
        const char* fen;
        // Numbers appear in the reason as they were parsed. A clock of 99999999999 is reported as
        // 2147483647, so an oversized value is clamped to the largest int and does not wrap into
        // the accepted range.
        const char* reason;
    } cases[] = {
        {"", "empty FEN"},
        {"8/8/8/8/8/8/8/8 w - - 0 1", "White has 0 kings"},
        {"4k3/8/8/8/8/8/8/8 w - - 0 1", "White has 0 kings"},
        {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", "White has 2 kings"},
        {"3kk3/8/8/8/8/8/8/4K3 w - - 0 1", "Black has 2 kings"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w - - 0 1", "placement runs off the board"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP w - - 0 1", "placement has fewer than eight ranks"},
        {"4k3/8/8/8/8/8/8/4K3N w - - 0 1", "placement runs off the board"},
        {"4k3/9/8/8/8/8/8/4K3 w - - 0 1", "placement runs off the board"},
        {"4k3/7/8/8/8/8/8/4K3 w - - 0 1", "placement has a short rank"},
        {"4k3/8/8/8/8/8/8/P3K3 w - - 0 1", "pawn on the first or last rank"},
        {"p3k3/8/8/8/8/8/8/4K3 w - - 0 1", "pawn on the first or last rank"},
        {"4k3/8/8/8/8/PPPPPPPP/PPPPPPPP/4K3 w - - 0 1", "White has more than 16 pieces"},
        {"4k3/8/8/8/8/QQQQQQQQ/QQQQQQQ1/4K3 w - - 0 1", "White has more pieces than promotions can explain"},
        {"4k3/8/8/8/8/8/4Q3/4K3 w - - 0 1", "Black is in check with White to move"},
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", "castling right K names no white rook"},
        {"4k3/8/8/8/8/8/8/R3K2R w k - 0 1", "castling right k names no black rook"},
        {"4k3/8/8/8/8/8/8/R2K3R w Kq - 0 1", "castling right q names no black rook"},
        {"4k3/8/8/8/8/8/8/2R1K3 w K - 0 1", "castling right K names no white rook"},
        {"4k3/8/8/8/8/8/4K3/R6R w K - 0 1", "castling right K without the white king on its back rank"},
        {"r7/4k3/8/8/8/8/8/4K3 w a - 0 1", "castling right a without the black king"},
        {"4k3/8/8/8/8/8/8/4K2R w G - 0 1", "castling right G names no white rook"},
        {"4k3/8/8/8/8/8/8/R3K3 w E - 0 1", "castling right E names no white rook"},
        {"4k3/8/8/8/8/8/8/4KR1R w FH - 0 1", "castling rights name two white rooks on one side"},
        {"4k3/8/8/8/8/8/8/4KR1R w KF - 0 1", "castling rights name two white rooks on one side"},
        {"r3kr1r/8/8/8/8/8/8/4K3 w hf - 0 1", "castling rights name two black rooks on one side"},
        {"4k3/8/8/8/8/8/8/4K3 w - e6 0 1", "en-passant square e6 without a black pawn on e5"},
        {"4k3/8/8/8/8/8/8/4K3 b - d3 0 1", "en-passant square d3 without a white pawn on d4"},
        {"4k3/8/4p3/4p3/8/8/8/4K3 w - e6 0 1", "en-passant square e6 with e6 or e7 occupied"},
        {"4k3/4n3/8/4p3/8/8/8/4K3 w - e6 0 1", "en-passant square e6 with e6 or e7 occupied"},
        {"4k3/8/8/8/3P4/3N4/8/4K3 b - d3 0 1", "en-passant square d3 with d3 or d2 occupied"},
        {"4k3/8/8/8/8/3n1n2/8/4K3 w - - 0 1", "check by two pawns or knights"},
        {"4k3/2b5/8/3Pp3/8/6K1/8/8 w - e6 0 1", "en-passant capture would uncover a check"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 151 80", "half-move clock 151 outside 0 to 150"},
        {"4k3/8/8/8/8/8/8/4K3 w - - -1 80", "half-move clock -1 outside 0 to 150"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 99999999999 80", "half-move clock 2147483647 outside 0 to 150"},
    };
    for (const auto& c : cases) {
        const std::string error = fenError(c.fen);
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.fen << ": " << error;
    }
    // The same squares with the en-passant conditions met, and a pin along the
    // rank that only makes the capture illegal, are accepted.
    // So are rights naming any rook with the king between, in either form.
    for (const char* fen : {"4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", "4k3/8/8/8/3Pp3/8/8/4K3 b - d3 0 1",
                            "8/8/3p4/KPp4r/1R3p1k/8/4P1P1/8 w - c6 0 2", "4k3/8/8/8/8/8/8/4KR2 w K - 0 1",
                            "1r4kr/8/8/8/8/8/8/RK5R w KQkq - 0 1", "1r4kr/8/8/8/8/8/8/RK5R w HAhb - 0 1",
                            "4k3/8/8/8/8/8/8/4KR1R w KH - 0 1"})
        EXPECT_EQ(fenError(fen), "") << fen;
}

// set itself rejects nothing: it reads what it is given, and piece letters
// that fall off the board are dropped instead of written outside it.
TEST_F(PositionTest, SetReadsUncheckedTextWithoutRejecting) {
    setUp(startPos);
    // fenError refuses this FEN because e5 holds no black pawn; set takes the square over as
    // written.
    pos.set("4k3/8/8/8/8/8/8/4K3 w - e6 0 1", root, nullptr);
    EXPECT_EQ(pos.state()->enPassant, E6);
    // The text has a ninth rank, for which the board has no squares. Had its king and queen been
    // stored, White would count two of each.
    pos.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/KQ6 w - - 0 1", root, nullptr);
    EXPECT_EQ(pos.count(WHITE, KING), 1);
    EXPECT_EQ(pos.count(WHITE, QUEEN), 1);
    EXPECT_EQ(popcount(pos.getOccupiedBB()), 32);
}

TEST_F(PositionTest, PrintShowsBoardStateAndEval) {
    setUp("r3k2r/8/8/8/4Pp2/8/8/R3K2R b Kq e3 0 1");
    testing::internal::CaptureStdout();
    pos.print();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string sep = "\n  +---+---+---+---+---+---+---+---+\n";
    std::ostringstream key;
    // Key and evaluation come from the position itself, so the test fixes the layout of the
    // printout and not these values. The hex is unpadded, so print must not add leading zeros
    // either.
    key << std::hex << pos.getKey();
    const std::string expected =
        sep + "8 | r |   |   |   | k |   |   | r |" + sep + "7 |   |   |   |   |   |   |   |   |" + sep +
        "6 |   |   |   |   |   |   |   |   |" + sep + "5 |   |   |   |   |   |   |   |   |" + sep +
        "4 |   |   |   |   | P | p |   |   |" + sep + "3 |   |   |   |   |   |   |   |   |" + sep +
        "2 |   |   |   |   |   |   |   |   |" + sep + "1 | R |   |   |   | K |   |   | R |" + sep +
        "    a   b   c   d   e   f   g   h\n\n"
        "Side to move: Black\nCastling rights: K--q\nEnpassant Square: e3\nHash Key: " +
        key.str() + "\nEval: " + std::to_string(Eval::evaluate(pos)) +
        "\nFen string: r3k2r/8/8/8/4Pp2/8/8/R3K2R b Kq e3 0 1\n";
    EXPECT_EQ(out, expected);
}

// Every make is checked against a position set from scratch from its FEN;
// every unmake must restore the position, keys and state pointer exactly.
TEST_F(PositionTest, MakeUnmakeKeepsIncrementalTermsExact) {
    long nodes = 0;
    // Naming the type as std::function lets the lambda call itself, which it could not do if
    // declared with auto. The void return is needed by the ASSERT macros, which leave with a plain
    // return.
    std::function<void(int)> walk = [&](int depth) {
        const std::string fen = pos.fen();
        const Key key = pos.getKey(), pawnKey = pos.getPawnKey();
        BoardState* st = pos.state();
        Bitboard bbs[COLOUR_N][PIECE_TYPE_N];
        for (Colour c : {WHITE, BLACK})
            for (PieceType pt = PAWN; pt <= KING; ++pt) bbs[c][pt] = pos.getPiecesBB(c, pt);

        for (const GenMove& m : MoveList<ALL>(pos)) {
            // The prediction has to be taken before the move is made. It is held to be exact for
            // moves of type NORMAL; promotions, castling and en-passant captures are not compared.
            const Key guessed = pos.keyAfter(m);
            // Each move gets its own state, which lives until the end of this pass. The unmake
            // below must come before that, as the position points to it in the meantime.
            BoardState state;
            pos.makeMove(m, state);
            ++nodes;
            if (m.move.is<NORMAL>())
                ASSERT_EQ(guessed, pos.getKey()) << fen << " " << move2Str(m);
            Position fresh;
            BoardState freshState;
            ASSERT_EQ(fenError(pos.fen()), "") << fen << " " << move2Str(m);
            // Set without the Chess960 flag even when walking Chess960 positions. Keys, check mask
            // and material must agree all the same.
            fresh.set(pos.fen(), freshState, nullptr);
            ASSERT_EQ(pos.getKey(), fresh.getKey()) << fen << " " << move2Str(m);
            ASSERT_EQ(pos.getPawnKey(), fresh.getPawnKey()) << fen << " " << move2Str(m);
            ASSERT_EQ(pos.state()->checkMask, fresh.state()->checkMask) << fen << " " << move2Str(m);
            for (Colour c : {WHITE, BLACK})
                ASSERT_EQ(pos.getNonPawnMaterial(c), fresh.getNonPawnMaterial(c)) << fen << " " << move2Str(m);
            if (depth > 1) walk(depth - 1);
            pos.unmakeMove(m);

            ASSERT_EQ(pos.fen(), fen) << move2Str(m);
            ASSERT_EQ(pos.getKey(), key) << fen << " " << move2Str(m);
            ASSERT_EQ(pos.getPawnKey(), pawnKey) << fen << " " << move2Str(m);
            // Unmaking has to lead back to the very same state object, not to an equal copy.
            ASSERT_EQ(pos.state(), st) << fen << " " << move2Str(m);
            for (Colour c : {WHITE, BLACK})
                for (PieceType pt = PAWN; pt <= KING; ++pt)
                    ASSERT_EQ(pos.getPiecesBB(c, pt), bbs[c][pt]) << fen << " " << move2Str(m);
        }
    };
    for (const auto& c : TestUtil::readEpd("perftsuite.epd")) {
        setUp(c.fen);
        // Positions whose first listed count is above 40 are walked two plies deep, the others
        // three, which limits the growth of the tree. A case without counts also gets three.
        walk(c.counts.size() > 0 && c.counts[0].second > 40 ? 2 : 3);
        // An ASSERT that fails inside walk leaves just the lambda. Without this check the test
        // would go on from a position stopped halfway through a move.
        if (HasFatalFailure()) return;
    }
    // Chess960 castling moves king and rook onto, through and from each
    // other's squares; the FEN written back is Shredder-FEN.
    for (const auto& c : TestUtil::readChess960Perft()) {
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, root, nullptr, true);
        walk(2);
        if (HasFatalFailure()) return;
    }
    // Guards against suites that were read as empty or nearly so, where the loops would pass
    // without testing much.
    EXPECT_GT(nodes, 100000);
}

// The repetition field holds the distance in plies back to the previous occurrence, 0 when there
// is none, and is negative when that occurrence was itself a repeat. Four knight moves bring the
// start position back after 4 plies, giving 4; four more make it the third occurrence, giving -4.
TEST_F(PositionTest, RepetitionDistanceAndDraw) {
    setUp(startPos);
    play({"g1f3", "g8f6", "f3g1"});
    EXPECT_EQ(pos.state()->repetition, 0);
    play({"f6g8"});
    EXPECT_EQ(pos.state()->repetition, 4);
    // The results here fit a test for a non-zero repetition below the given ply: 4 < 5 holds, 4 <
    // 4 does not, and -4 < 0 holds even at the root.
    EXPECT_TRUE(pos.isDraw(5));   // earlier occurrence inside the search tree
    EXPECT_FALSE(pos.isDraw(4));  // the root itself: only a twofold
    play({"g1f3", "g8f6", "f3g1", "f6g8"});
    EXPECT_EQ(pos.state()->repetition, -4);
    EXPECT_TRUE(pos.isDraw(0));

    // The scan reaches back to the set-up position itself.
    setUp("4k3/8/8/8/8/8/8/R3K3 w - - 30 40");
    play({"e1d2", "e8d8", "d2e1"});
    EXPECT_EQ(pos.state()->repetition, 0);
    play({"d8e8"});
    EXPECT_EQ(pos.state()->repetition, 4);
}

// The limit is 100 half-moves, so 99 is no draw. At 100 a side in check needs a legal reply for
// the draw to count: the king on a8 can leave the a-file, while the king on h8 is mated. No moves
// are played, so repetition has no part in the results.
TEST_F(PositionTest, FiftyMoveRuleAndCheckmate) {
    struct Row {
        const char* fen;
        bool draw;
    } rows[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 100 80", false},  // checkmate overrides the rule
        {"k7/8/8/8/8/8/8/R6K b - - 100 80", true},     // in check with a reply
        {"k7/8/8/8/8/8/8/1R5K b - - 100 80", true},    // not in check
        {"k7/8/8/8/8/8/8/1R5K b - - 99 80", false},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_EQ(pos.isDraw(0), r.draw) << r.fen;
    }
}

TEST_F(PositionTest, CastlingRightsFollowKingAndRookSquares) {
    setUp("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    const Key before = pos.getKey();
    // A single capture removes two rights: White's king side because the rook leaves h1, and
    // Black's because its rook on h8 is taken.
    play({"h1h8"});
    EXPECT_EQ(pos.state()->castling, WQ_SIDE | BQ_SIDE);
    EXPECT_EQ(pos.getCaptured(), bR);
    // The move, capture and side keys aside, the key changes by exactly the two rights entries.
    EXPECT_EQ(pos.getKey() ^ before,
              Zobrist::castlingKeys[ANY_SIDE] ^ Zobrist::castlingKeys[WQ_SIDE | BQ_SIDE] ^ Zobrist::sideKey ^
                  Zobrist::pieceSquareKeys[wR][H1] ^ Zobrist::pieceSquareKeys[wR][H8] ^
                  Zobrist::pieceSquareKeys[bR][H8]);
    setUp("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    // A king move gives up both white rights at once and leaves Black's alone.
    play({"e1f1"});
    EXPECT_EQ(pos.state()->castling, BLACK_SIDE);
    play({"e8c8"});
    // Castling leaves the half-move clock running, so it stands at 2 after two king moves, and the
    // move number goes up after Black's turn.
    EXPECT_EQ(pos.fen(), "2kr3r/8/8/8/8/8/8/R4K1R w - - 2 2");
}

TEST_F(PositionTest, DirtyPieceRecords) {
    // A square of 64 means off the board: in "to" the piece disappears, in "from" it appears. A
    // promotion is therefore a pawn going to 64 and a new piece coming from 64. With a capture all
    // three entries are used: for b7a8n the pawn and the a8 rook go to 64 and a knight arrives on
    // a8.
    struct Row {
        const char* fen;
        const char* move;
        int num;
        // The moving piece comes first, then the captured one or the castling rook. For an
        // en-passant capture the second square is that of the taken pawn, D5, not the target D6.
        // Rows with fewer than three entries leave the rest zero, and the loop below does not
        // compare those.
        int pc[3], from[3], to[3];
    } rows[] = {
        {startPos, "g1f3", 1, {wknight}, {G1}, {F3}},
        {startPos, "e2e4", 1, {wpawn}, {E2}, {E4}},
        {"4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", 2, {wpawn, bpawn}, {E4, D5}, {D5, 64}},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 2, {wpawn, bpawn}, {E5, D5}, {D6, 64}},
        {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "e8c8", 2, {bking, brook}, {E8, A8}, {C8, D8}},
        {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8q", 2, {wpawn, wqueen}, {B7, 64}, {64, B8}},
        {"r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7a8n", 3, {wpawn, brook, wknight}, {B7, A8, 64}, {64, 64, A8}},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        const std::string fen = pos.fen();
        const Move m = find(r.move);
        BoardState state;
        pos.makeMove(m, state);
        // This refers into the state of the move just made, so it has to be read before unmakeMove
        // steps back to the previous state.
        const DirtyPiece& dp = pos.state()->nnueData.dirtyPiece;
        ASSERT_EQ(dp.dirtyNum, r.num) << r.fen << " " << r.move;
        for (int i = 0; i < r.num; ++i) {
            EXPECT_EQ(dp.pc[i], r.pc[i]) << r.move << " entry " << i;
            EXPECT_EQ(dp.from[i], r.from[i]) << r.move << " entry " << i;
            EXPECT_EQ(dp.to[i], r.to[i]) << r.move << " entry " << i;
        }
        // The new state must start with its accumulator marked as not computed, since the pieces
        // have changed since the last one.
        EXPECT_EQ(pos.state()->nnueData.accumulator.computedAccumulation, 0);
        pos.unmakeMove(m);
        EXPECT_EQ(pos.fen(), fen) << r.move;
    }
}

TEST_F(PositionTest, NullMoveRestoresStateAndSide) {
    setUp(startPos);
    // Played first so that there is an en-passant square for the null move to clear. The key then
    // has to change by the e-file entry as well as by the side key.
    play({"e2e4"});
    BoardState* st = pos.state();
    const Key key = pos.getKey();
    BoardState nullState;
    pos.makeNullMove(nullState);
    EXPECT_EQ(pos.getSideToMove(), WHITE);
    EXPECT_EQ(pos.state()->plies, 0);
    EXPECT_EQ(pos.state()->enPassant, NO_SQ);
    EXPECT_EQ(pos.getKey(), key ^ Zobrist::sideKey ^ Zobrist::enPassantKeys[FILE_E]);
    pos.unmakeNullMove();
    // The earlier state is used again as it was, which brings back the en-passant square and the
    // key.
    EXPECT_EQ(pos.state(), st);
    EXPECT_EQ(pos.getSideToMove(), BLACK);
    EXPECT_EQ(pos.getKey(), key);
}

TEST_F(PositionTest, EvaluationScalingWithoutNetwork) {
    // No network is loaded in this program, so the raw score is 0. A pawn
    // each keeps the drawn-material rules out.
    struct Row {
        const char* fen;
        Value eval;
    } rows[] = {
        {"4k3/p7/8/8/8/8/P7/4K3 w - - 0 1", 28},
        {"4k3/p7/8/8/8/8/P7/4K3 w - - 50 1", 14},
        {"4k3/p7/8/8/8/8/P7/4K3 w - - 100 1", 0},
        {"4k3/p7/8/8/8/8/P7/4K3 w - - 150 1", -14},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        // Confirms the raw score of 0 first; with a network loaded the values in the table would
        // not apply.
        ASSERT_EQ(Eval::evaluate_nnue(pos), 0);
        EXPECT_EQ(Eval::evaluate(pos), r.eval) << r.fen;
    }
    EXPECT_EQ(Eval::toNNUEPiece(wK), wking);
    EXPECT_EQ(Eval::toNNUEPiece(bP), bpawn);
    // These values stand for no single piece, so the conversion has to answer blank and not some
    // neighbouring piece code.
    for (Piece none : {NO_PIECE, wPieces, Piece(8), bPieces}) EXPECT_EQ(Eval::toNNUEPiece(none), blank);
    // States held in the deque must start on a 64-byte boundary, which relies on the aligned
    // allocation that C++17 gives containers. The network data inside the state has to meet the
    // same alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&states.emplace_back()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&states.back().nnueData) % 64, 0u);
}

}  // namespace
