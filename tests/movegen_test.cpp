#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core_test_util.h"
#include "movegen.h"
#include "position.h"

using namespace Velmora;

namespace {

class MovegenTest : public ::testing::Test {
   protected:
    void SetUp() override { TestUtil::initTables(); }
    void setUp(const std::string& fen) {
        ASSERT_EQ(fenError(fen), "") << fen;
        pos.set(fen, root, nullptr);
    }

    template <GenType T>
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const GenMove& m : MoveList<T>(pos)) out.push_back(move2Str(m));
        return out;
    }
    bool generates(const std::string& text) {
        const auto all = texts<ALL>();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    Position pos;
    BoardState root;
};

using Texts = std::vector<std::string>;

TEST_F(MovegenTest, StartPositionOrder) {
    setUp(startPos);
    EXPECT_EQ(texts<ALL>(), (Texts{"a2a3", "b2b3", "c2c3", "d2d3", "e2e3", "f2f3", "g2g3", "h2h3", "a2a4", "b2b4",
                                   "c2c4", "d2d4", "e2e4", "f2f4", "g2g4", "h2h4", "b1a3", "b1c3", "g1f3", "g1h3"}));
    // The king has no candidate square, yet the attack set is current.
    EXPECT_EQ(pos.opponentAttacks(), pos.attackedByBB(BLACK));
}

TEST_F(MovegenTest, CheckEvasionsAndPins) {
    struct Row {
        const char* fen;
        Texts moves;  // the exact ALL list
    } rows[] = {
        // Double check: king moves only.
        {"4k3/8/8/8/8/5n2/R7/4K2r w - - 0 1", {"e1e2", "e1f2"}},
        // Pawn pinned on its file pushes once and twice but never captures.
        {"4r1k1/8/8/8/8/3p1p2/4P3/4K3 w - - 0 1",
         {"e1d1", "e1f1", "e1d2", "e1f2", "e2e3", "e2e4"}},
        // Pawn pinned diagonally takes only its pinner.
        {"4k3/8/8/8/8/3n1b2/4P3/3K4 w - - 0 1", {"d1c2", "d1d2", "e2f3"}},
        // Rook check along a file: the square behind the king is banned.
        {"4r1k1/8/8/8/4K3/8/8/8 w - - 0 1", {"e4d3", "e4f3", "e4d4", "e4f4", "e4d5", "e4f5"}},
        // The double push that gives check is answered by en passant.
        {"8/8/8/4k3/3Pp3/8/8/4K3 b - d3 0 1",
         {"e5d4", "e5f4", "e5d5", "e5f5", "e5d6", "e5e6", "e5f6", "e4d3"}},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_EQ(texts<ALL>(), r.moves) << r.fen;
    }
}

TEST_F(MovegenTest, EnPassantRankPin) {
    setUp("8/8/8/K2pP2r/8/8/8/7k w - d6 0 1");
    EXPECT_FALSE(generates("e5d6"));
    EXPECT_FALSE(pos.isLegal(Move::encode<EN_PASSANT>(E5, D6)));
    // With a second capturing pawn the rank stays blocked either way.
    setUp("8/8/8/K1PpP2r/8/8/8/7k w - d6 0 1");
    EXPECT_TRUE(generates("c5d6"));
    EXPECT_TRUE(generates("e5d6"));
}

TEST_F(MovegenTest, CastlingConditions) {
    struct Row {
        const char* fen;
        bool kingSide, queenSide;
    } rows[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", true, true},
        {"r3kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", false, true},   // F1 attacked
        {"r3k1r1/8/8/8/8/8/8/R3K2R w KQ - 0 1", false, true},  // G1 attacked
        {"r2rk3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, false},   // D1 attacked
        {"r1r1k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, false},  // C1 attacked
        {"rr2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, true},    // only B1 attacked
        {"r3k2r/8/8/8/8/8/8/RN2K2R w KQ - 0 1", true, false},  // B1 occupied
        {"r3k2r/8/8/8/8/8/8/R3K1NR w KQ - 0 1", false, true},  // G1 occupied
        {"r3k2r/8/8/8/8/8/8/R3K2R w Q - 0 1", false, true},    // no king-side right
        {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, true},
        {"4k3/8/8/8/8/8/8/R3K2r w Q - 0 1", false, false},     // in check
        {"r3k2r/8/8/8/8/8/8/R3K2R b kq - 0 1", true, true},
        {"r3k2r/8/8/8/8/8/8/R4RK1 b kq - 0 1", false, true},  // f8 attacked
        {"r3k2r/8/8/8/8/8/8/3RKR2 b kq - 0 1", false, false},  // d8 and f8 attacked
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        const bool white = pos.getSideToMove() == WHITE;
        EXPECT_EQ(generates(white ? "e1g1" : "e8g8"), r.kingSide) << r.fen;
        EXPECT_EQ(generates(white ? "e1c1" : "e8c8"), r.queenSide) << r.fen;
    }
}

TEST_F(MovegenTest, PromotionsSplitByCapture) {
    setUp("r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_EQ(texts<CAPTURES>(), (Texts{"b7a8n", "b7a8b", "b7a8r", "b7a8q"}));
    const Texts quiets = texts<QUIETS>();
    EXPECT_EQ(Texts(quiets.begin() + 5, quiets.end()), (Texts{"b7b8n", "b7b8b", "b7b8r", "b7b8q"}));
    setUp("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_TRUE(texts<CAPTURES>().empty());
}

// CAPTURES and QUIETS are the two halves of ALL, each in ALL's order.
TEST_F(MovegenTest, CapturesAndQuietsPartitionAll) {
    long nodes = 0;
    std::function<void(int)> walk = [&](int depth) {
        const MoveList<ALL> all(pos);
        const MoveList<CAPTURES> captures(pos);
        const MoveList<QUIETS> quiets(pos);
        ASSERT_EQ(all.size(), captures.size() + quiets.size()) << pos.fen();
        std::size_t c = 0, q = 0;
        for (const GenMove& m : all) {
            const bool isCapture = pos.isCapture(m) || m.move.is<EN_PASSANT>();
            if (isCapture) {
                ASSERT_TRUE(c < captures.size() && captures[c].move == m.move) << pos.fen() << " " << move2Str(m);
                ++c;
            } else {
                ASSERT_TRUE(q < quiets.size() && quiets[q].move == m.move) << pos.fen() << " " << move2Str(m);
                ++q;
            }
        }
        ++nodes;
        if (depth == 0) return;
        for (const GenMove& m : all) {
            BoardState state;
            pos.makeMove(m, state);
            walk(depth - 1);
            pos.unmakeMove(m);
            if (HasFatalFailure()) return;
        }
    };
    for (const auto& c : TestUtil::allPerftCases()) {
        setUp(c.fen);
        walk(2);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(nodes, 50000);
}

// Every 16-bit value: accepted only if generated, and every generated move
// accepted except en passant out of check (whose destination is not in the
// check mask).
TEST_F(MovegenTest, PseudoLegalAcceptsOnlyGeneratedMoves) {
    int positions = 0;
    auto checkAll = [&] {
        const MoveList<ALL> legal(pos);
        std::set<U16> generated;
        for (const GenMove& m : legal) generated.insert(m.move.raw());
        for (int raw = 0; raw < 65536; ++raw) {
            const Move m{U16(raw)};
            const bool accepted = pos.isPseudoLegal(m);
            if (generated.count(U16(raw))) {
                if (!(m.is<EN_PASSANT>() && pos.isInCheck())) {
                    ASSERT_TRUE(accepted) << pos.fen() << " " << move2Str(m);
                }
            } else {
                ASSERT_FALSE(accepted) << pos.fen() << " raw " << raw << " " << move2Str(m);
            }
        }
        ++positions;
    };
    auto cases = TestUtil::allPerftCases();
    const auto chess960 = TestUtil::readChess960Perft();
    cases.insert(cases.end(), chess960.begin(), chess960.end());
    for (std::size_t i = 0; i < cases.size(); i += 2) {
        setUp(cases[i].fen);
        checkAll();
        if (HasFatalFailure()) return;
        // Children too: en-passant squares, checks and lost rights appear there.
        for (const GenMove& m : MoveList<ALL>(pos)) {
            BoardState state;
            pos.makeMove(m, state);
            checkAll();
            pos.unmakeMove(m);
            if (HasFatalFailure()) return;
            if (positions % 8 == 0) break;
        }
    }
    EXPECT_GT(positions, 200);
}

TEST_F(MovegenTest, PseudoLegalRejectsStaleTableMoves) {
    struct Row {
        const char* fen;
        Move move;
    } rows[] = {
        {"r3k2r/8/8/8/8/8/8/R3K3 w Qkq - 0 1", Move::encode<CASTLE>(E1, G1)},  // right gone with the rook
        {"r3k2r/8/8/8/8/8/8/R3K2R w Qkq - 0 1", Move::encode<CASTLE>(E1, G1)},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", Move::encode<CASTLE>(E1, F1)},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", Move::encode<NORMAL>(E1, G1)},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - - 0 1", Move::encode<EN_PASSANT>(E5, D6)},  // no en-passant square
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", Move::encode<NORMAL>(E5, D6)},
        {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", Move::encode<NORMAL>(B7, B8)},  // promotion without its flag
        {"4k3/8/8/8/8/8/1P6/4K3 w - - 0 1", Move::encode<PROMOTION>(B2, B3, QUEEN)},
        {"4k3/8/8/8/8/8/1P6/4K3 w - - 0 1", Move::encode<NORMAL>(B2, C3)},  // pawn capture onto nothing
        {"4k3/8/8/8/8/1p6/1P6/4K3 w - - 0 1", Move::encode<NORMAL>(B2, B4)},
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 1", Move::encode<NORMAL>(H1, G2)},  // not a rook step
        {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", Move::encode<PROMOTION>(A1, A2, QUEEN)},
        {"4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", Move::encode<NORMAL>(E2, C3)},  // pinned knight
        {"4k3/8/8/8/8/8/8/4K2r w - - 0 1", Move::encode<NORMAL>(E1, F1)},  // king stays on the checking line
        {"4k3/8/8/8/8/8/8/R3K2r w - - 0 1", Move::encode<NORMAL>(A1, A2)},  // does not answer the check
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", Move::encode<NORMAL>(E8, E7)},  // opponent's piece
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_FALSE(pos.isPseudoLegal(r.move)) << r.fen << " " << move2Str(r.move);
    }
    setUp("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    EXPECT_TRUE(pos.isPseudoLegal(Move::encode<CASTLE>(E1, G1)));
    EXPECT_TRUE(pos.isPseudoLegal(Move::encode<CASTLE>(E1, C1)));
    // Chess960: the king already on its destination, the rook on the king's.
    setUp("4k3/8/8/8/8/8/8/2R3KR w HC - 0 1");
    EXPECT_TRUE(pos.isPseudoLegal(Move::encode<CASTLE>(G1, G1)));
    EXPECT_TRUE(pos.isPseudoLegal(Move::encode<CASTLE>(G1, C1)));
    setUp("4k3/8/8/8/8/8/8/2R3KR w C - 0 1");
    EXPECT_FALSE(pos.isPseudoLegal(Move::encode<CASTLE>(G1, G1)));
}

TEST_F(MovegenTest, IsLegalCases) {
    struct Row {
        const char* fen;
        Move move;
        bool legal;
    } rows[] = {
        {"4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1", Move::encode<NORMAL>(E2, E5), true},  // along the pin
        {"4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1", Move::encode<NORMAL>(E2, E7), true},  // takes the pinner
        {"4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1", Move::encode<NORMAL>(E2, D2), false},
        {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", Move::encode<NORMAL>(E1, F2), false},
        {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", Move::encode<NORMAL>(E1, D2), true},
        {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", Move::encode<NORMAL>(E1, F1), true},
        {"8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", Move::encode<EN_PASSANT>(E5, D6), false},
        {"8/8/8/K1PpP2r/8/8/8/7k w - d6 0 1", Move::encode<EN_PASSANT>(E5, D6), true},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", Move::encode<CASTLE>(E1, C1), true},
        {"r2rk3/8/8/8/8/8/8/R3K2R w KQ - 0 1", Move::encode<CASTLE>(E1, C1), false},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_EQ(pos.isLegal(r.move), r.legal) << r.fen << " " << move2Str(r.move);
    }
}

TEST_F(MovegenTest, StaticExchange) {
    struct Row {
        const char* fen;
        Move move;
        int threshold;
        bool result;
    } rows[] = {
        // Pawn takes an undefended knight.
        {"4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", Move::encode<NORMAL>(E4, D5), 0, true},
        {"4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", Move::encode<NORMAL>(E4, D5), KnightValue, true},
        {"4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", Move::encode<NORMAL>(E4, D5), KnightValue + 1, false},
        // Queen takes a pawn defended by a pawn.
        {"4k3/8/2p5/3p4/8/8/8/3QK3 w - - 0 1", Move::encode<NORMAL>(D1, D5), 0, false},
        {"4k3/8/2p5/3p4/8/8/8/3QK3 w - - 0 1", Move::encode<NORMAL>(D1, D5), PawnValue - QueenValue, true},
        // Castling, en passant and promotions count as neutral.
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", Move::encode<CASTLE>(E1, G1), 0, true},
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", Move::encode<CASTLE>(E1, G1), 1, false},
        {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", Move::encode<PROMOTION>(B7, B8, QUEEN), 1, false},
        // Rook takes a knight defended by a pawn; the bishop behind may recapture
        // only while it is not pinned.
        {"4k2r/8/4p3/3n4/8/1B6/8/1K1R4 w - - 0 1", Move::encode<NORMAL>(D1, D5), -400, true},
        {"1r2k3/8/4p3/3n4/8/1B6/8/1K1R4 w - - 0 1", Move::encode<NORMAL>(D1, D5), -400, false},
        // The opponent's pinned pawn still recaptures.
        {"2k5/8/4p3/3n4/8/7B/8/3RK3 w - - 0 1", Move::encode<NORMAL>(D1, D5), 0, false},
        // The king may not take into a defended square.
        {"8/8/4k3/3p4/8/8/3R4/3RK3 w - - 0 1", Move::encode<NORMAL>(D2, D5), PawnValue, true},
        {"8/8/4k3/3p4/8/8/3R4/4K3 w - - 0 1", Move::encode<NORMAL>(D2, D5), 1, false},
    };
    for (const Row& r : rows) {
        setUp(r.fen);
        EXPECT_EQ(pos.SEE(r.move, r.threshold), r.result) << r.fen << " " << move2Str(r.move) << " " << r.threshold;
    }
}

}  // namespace
