// Tests of the test-suite tool's readers: SAN against the legal moves of a
// position, and EPD lines with the quirks of the shared suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "epd.h"
#include "movegen.h"
#include "referee.h"
#include "san.h"

using namespace Velmora;
using namespace Velmora::Epd;

namespace {

class EpdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Match::Referee::initTables(); }
};

// Sorted, so that the tables need not follow the generator's order.
std::vector<std::string> coordinates(const std::vector<Move>& moves) {
    std::vector<std::string> text;
    for (Move m : moves)
        text.push_back(move2Str(m));
    std::sort(text.begin(), text.end());
    return text;
}

constexpr char START[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Knights on c3 and g3 both reach e4 and e2.
constexpr char TWO_KNIGHTS[] = "4k3/8/8/8/8/2N3N1/8/4K3 w - - 0 1";
// Knights on c3, c5 and g3: c3 needs its whole square to reach e4.
constexpr char THREE_KNIGHTS[] = "4k3/8/8/2N5/8/2N3N1/8/4K3 w - - 0 1";
// The c3 knight is pinned by the a5 bishop, so Ne4 names only the g3 knight.
constexpr char PINNED_KNIGHT[] = "4k3/8/8/b7/8/2N3N1/8/4K3 w - - 0 1";
constexpr char PROMOTION[] = "r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1";
constexpr char CASTLING[] = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
constexpr char BLACK_CASTLING[] = "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1";
constexpr char NO_CASTLING[] = "r3k2r/8/8/8/8/8/8/R3K2R w - - 0 1";
constexpr char EN_PASSANT[] = "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1";
// A b-pawn and a bishop: lower-case b is the file, upper-case B the bishop.
constexpr char PAWN_OR_BISHOP[] = "4k3/8/8/8/8/2p5/1P6/4KB2 w - - 0 1";

struct SanCase {
    const char* fen;
    const char* san;
    std::vector<std::string> fitting; // coordinates of every legal move the text fits
};

const SanCase SAN_CASES[] = {
    {START, "e4", {"e2e4"}},
    {START, "Nf3", {"g1f3"}},
    {START, "Nf3+", {"g1f3"}},
    {START, "Nf3!?", {"g1f3"}},
    {START, "Ngf3", {"g1f3"}},
    {START, "Ng1f3", {"g1f3"}},
    {START, "e5", {}},
    {START, "Nd2", {}},
    {START, "Nxf3", {}},
    {START, "Nhf3", {}},
    {START, "O-O", {}},
    {START, "", {}},
    {START, "+", {}},
    {START, "Zf3", {}},
    {START, "Nf9", {}},
    {START, "e4e5", {}},
    {TWO_KNIGHTS, "Ne4", {"c3e4", "g3e4"}},
    {TWO_KNIGHTS, "Nce4", {"c3e4"}},
    {TWO_KNIGHTS, "Nge2", {"g3e2"}},
    {TWO_KNIGHTS, "N3e4", {"c3e4", "g3e4"}},
    {THREE_KNIGHTS, "N5e4", {"c5e4"}},
    {THREE_KNIGHTS, "Nce4", {"c3e4", "c5e4"}},
    {THREE_KNIGHTS, "N3e4", {"c3e4", "g3e4"}},
    {THREE_KNIGHTS, "Nc3e4", {"c3e4"}},
    {THREE_KNIGHTS, "Nge4", {"g3e4"}},
    {PINNED_KNIGHT, "Ne4", {"g3e4"}},
    {PINNED_KNIGHT, "Nce4", {}},
    {PROMOTION, "b8=Q", {"b7b8q"}},
    {PROMOTION, "b8Q", {"b7b8q"}},
    {PROMOTION, "b8=N", {"b7b8n"}},
    {PROMOTION, "bxa8=Q+", {"b7a8q"}},
    {PROMOTION, "bxa8R", {"b7a8r"}},
    {PROMOTION, "b8", {}},
    {PROMOTION, "b8=K", {}},
    {PROMOTION, "Kd2=Q", {}},
    {CASTLING, "O-O", {"e1g1"}},
    {CASTLING, "0-0", {"e1g1"}},
    {CASTLING, "O-O-O", {"e1c1"}},
    {CASTLING, "0-0-0", {"e1c1"}},
    {CASTLING, "Kg1", {}},
    {CASTLING, "Kf1", {"e1f1"}},
    {BLACK_CASTLING, "O-O", {"e8g8"}},
    {BLACK_CASTLING, "O-O-O+", {"e8c8"}},
    {NO_CASTLING, "O-O", {}},
    {EN_PASSANT, "exd6", {"e5d6"}},
    {EN_PASSANT, "ed6", {"e5d6"}},
    {EN_PASSANT, "e6", {"e5e6"}},
    {EN_PASSANT, "d6", {}},
    {PAWN_OR_BISHOP, "bxc3", {"b2c3"}},
    {PAWN_OR_BISHOP, "b4", {"b2b4"}},
    {PAWN_OR_BISHOP, "Bxc3", {}},
    {PAWN_OR_BISHOP, "Bd3", {"f1d3"}},
};

// sanMoves finds every fitting move; parseSan accepts the text only when
// exactly one fits.
TEST_F(EpdTest, SanTable) {
    for (const SanCase& c : SAN_CASES) {
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, state, nullptr);
        EXPECT_EQ(coordinates(sanMoves(pos, c.san)), c.fitting) << c.fen << " SAN \"" << c.san << "\"";
        Move m = parseSan(pos, c.san);
        EXPECT_EQ(m ? move2Str(m) : "", c.fitting.size() == 1 ? c.fitting[0] : "")
            << c.fen << " SAN \"" << c.san << "\"";
    }
}

// Every legal move, written in SAN by the match tool's referee, reads back as
// itself: disambiguation, promotions, castling and en passant of the perft
// suite's positions included.
TEST_F(EpdTest, SanOfEveryLegalMoveReadsBack) {
    std::ifstream in(std::string(VELMORA_DATA) + "/perft/perftsuite.epd");
    ASSERT_TRUE(in);
    std::string line;
    while (std::getline(in, line)) {
        std::string fen = line.substr(0, line.find(';'));
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(fen), "") << fen;
        pos.set(fen, state, nullptr);
        for (Move m : MoveList<ALL>(pos)) {
            Match::Referee referee;
            ASSERT_TRUE(referee.setup(fen));
            std::string san = referee.play(m);
            EXPECT_EQ(parseSan(pos, san), m) << fen << " SAN " << san << " move " << move2Str(m);
        }
    }
}

struct EpdCase {
    const char* line;
    const char* fen; // nullptr when the line is to be skipped
    const char* id;
    std::vector<std::string> best, avoid;
    const char* expected; // the operations as printed; the error's start when skipped
};

const EpdCase EPD_CASES[] = {
    {"1k1r4/pp1b1R2/3q2pp/4p3/2B5/4Q3/PPP2B2/2K5 b - - bm Qd1+; id \"BK.01\";",
     "1k1r4/pp1b1R2/3q2pp/4p3/2B5/4Q3/PPP2B2/2K5 b - - 0 1", "BK.01", {"d6d1"}, {}, "bm Qd1+"},
    // Several best moves, castling among them.
    {"3rk2r/1bq2pp1/2pb1n1p/p3pP2/P1B1P3/8/1P2QBPP/2RN1R1K b k -  ; bm Be7 O-O; id  sbd.021",
     "3rk2r/1bq2pp1/2pb1n1p/p3pP2/P1B1P3/8/1P2QBPP/2RN1R1K b k - 0 1", "sbd.021", {"d6e7", "e8g8"}, {},
     "bm Be7 O-O"},
    // A check sign set apart from its move.
    {"rn3rk1/pbppq1pp/1p2pb2/4N2Q/3PN3/3B4/PPP2PPP/R3K2R w KQ -  ; bm Qxh7 + ; id LCTII.CMB.02",
     "rn3rk1/pbppq1pp/1p2pb2/4N2Q/3PN3/3B4/PPP2PPP/R3K2R w KQ - 0 1", "LCTII.CMB.02", {"h5h7"}, {},
     "bm Qxh7+"},
    // Move counters kept, and a move to avoid that both knights can make.
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5",
     "r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10", "", {"g4h6"}, {"c6e5", "g4e5"},
     "bm Nh6; am Ne5"},
    // The en-passant field glued to the half-move counter.
    {"r1bqrnk1/pp2bp1p/2p2np1/3p2B1/3P4/2NBPN2/PPQ2PPP/1R3RK1 w - -1 12 ; bm b4",
     "r1bqrnk1/pp2bp1p/2p2np1/3p2B1/3P4/2NBPN2/PPQ2PPP/1R3RK1 w - - 1 12", "", {"b2b4"}, {}, "bm b4"},
    // No semicolons: each operation starts at its opcode.
    {"7R/2k1p2P/r2rP3/8/3p1R2/8/2P2p2/2K5 w - - 0 1 bm Rc8+ dm 26",
     "7R/2k1p2P/r2rP3/8/3p1R2/8/2P2p2/2K5 w - - 0 1", "", {"h8c8"}, {}, "bm Rc8+"},
    {"4r1k1/r7/2P1n1P1/1P1B1R2/P2b4/K7/3B4/7R w - - 0 1 bm b6 dm 13",
     "4r1k1/r7/2P1n1P1/1P1B1R2/P2b4/K7/3B4/7R w - - 0 1", "", {"b5b6"}, {}, "bm b6"},
    // An id of several words without quotes, and one whose quotes hold a ";".
    {"r3qb1k/1b4p1/p2pr2p/3n4/Pnp1N1N1/6RP/1B3PP1/1B1QR1K1 w - - ; bm Nxh6; id Position 1",
     "r3qb1k/1b4p1/p2pr2p/3n4/Pnp1N1N1/6RP/1B3PP1/1B1QR1K1 w - - 0 1", "Position 1", {"g4h6"}, {},
     "bm Nxh6"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - id \"a; b\"; am e4;",
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "a; b", {}, {"e2e4"}, "am e4"},
    {"8/8/8/8/8/8/8/8 w - - bm e4;", nullptr, "", {}, {}, "invalid FEN"},
    // The side not to move stands in check.
    {"4k3/4R3/8/8/8/8/8/4K3 w - - bm Kd2;", nullptr, "", {}, {}, "invalid FEN"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w", nullptr, "", {}, {}, "fewer than four"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - bm e4 e5;", nullptr, "", {}, {}, "bm e5 is not"},
    {"4k3/8/8/8/8/2N3N1/8/4K3 w - - bm Ne4;", nullptr, "", {}, {}, "bm Ne4 fits several"},
    {"4k3/8/8/8/8/2N3N1/8/4K3 w - - am Nh8;", nullptr, "", {}, {}, "am Nh8 is not"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - bm;", nullptr, "", {}, {}, "bm without"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - id \"x\";", nullptr, "", {}, {}, "neither"},
};

TEST_F(EpdTest, LineTable) {
    for (const EpdCase& c : EPD_CASES) {
        TestPosition position;
        std::string error;
        bool read = readEpdLine(c.line, position, error);
        ASSERT_EQ(read, c.fen != nullptr) << c.line << ": " << error;
        if (!read) {
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.line << ": " << error;
            continue;
        }
        EXPECT_EQ(position.fen, c.fen) << c.line;
        EXPECT_EQ(position.id, c.id) << c.line;
        EXPECT_EQ(coordinates(position.best), c.best) << c.line;
        EXPECT_EQ(coordinates(position.avoid), c.avoid) << c.line;
        EXPECT_EQ(position.expected, c.expected) << c.line;
    }
}

TEST_F(EpdTest, BlankLines) {
    for (const char* line : {"", "   \t", "\r", "# a comment", "  # indented"})
        EXPECT_TRUE(isBlankLine(line)) << '"' << line << '"';
    EXPECT_FALSE(isBlankLine("8/8/8/8/8/8/8/8 w - - bm e4;"));
}

struct SolveCase {
    const char* line;
    const char* move; // coordinates; "none" for an illegal reply
    bool solved;
};

const SolveCase SOLVE_CASES[] = {
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5", "g4h6", true},
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5", "g4e5", false},
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5", "c6e5", false},
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5", "g4f6", false},
    {"r1bqk2r/ppp2ppp/2n5/4P3/2Bp2n1/5N1P/PP1N1PP1/R2Q1RK1 b kq - 1 10 ; bm Nh6; am Ne5", "none", false},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - am e4;", "d2d4", true},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - am e4;", "e2e4", false},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - am e4;", "none", false},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - bm e4 d4;", "d2d4", true},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - bm e4 d4;", "c2c4", false},
};

TEST_F(EpdTest, SolvedJudgement) {
    for (const SolveCase& c : SOLVE_CASES) {
        TestPosition position;
        std::string error;
        ASSERT_TRUE(readEpdLine(c.line, position, error)) << c.line << ": " << error;
        Match::Referee referee;
        ASSERT_TRUE(referee.setup(position.fen));
        EXPECT_EQ(solves(position, referee.findMove(c.move)), c.solved) << c.line << " move " << c.move;
    }
}

} // namespace
