// Chess960 through the real binary: the UCI_Chess960 option, castling by the
// Chess960 rules in "go perft 1" lists and in played moves, and the FEN that
// "b" shows afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_pipe.h"

using namespace Velmora;

namespace {

struct Reply {
    std::vector<std::string> moves;  // the "go perft 1" list
    std::string fen;                 // the FEN "b" shows
    std::vector<std::string> lines;  // everything up to "readyok"
};

// The lines that refuse a FEN or a move.
bool isRefusal(const std::string& line) {
    return TestUtil::startsWith(line, "info string invalid FEN") || TestUtil::startsWith(line, "info string move ");
}

// Sends the option, a position command, "go perft 1" and "b" to a fresh engine.
Reply ask(bool chess960, const std::string& position) {
    TestUtil::EngineProcess engine;
    engine.send("setoption name UCI_Chess960 value " + std::string(chess960 ? "true" : "false"));
    engine.send(position);
    engine.send("go perft 1");
    engine.send("b");
    engine.send("isready");
    Reply reply;
    reply.lines = engine.readUntil("readyok", 20000);
    for (const std::string& l : reply.lines) {
        if (TestUtil::startsWith(l, "\tMove: ")) reply.moves.push_back(l.substr(7, l.find(' ', 7) - 7));
        if (TestUtil::startsWith(l, "Fen string: ")) reply.fen = l.substr(12);
    }
    engine.send("quit");
    return reply;
}

bool lists(const Reply& r, const std::string& move) {
    return std::find(r.moves.begin(), r.moves.end(), move) != r.moves.end();
}

// One row per castling rule: the position (after `moves`), the castling moves
// it must and must not list, and the FEN shown.
TEST(Chess960Protocol, CastlingRulesByPosition) {
    const struct Row {
        bool chess960;
        const char* fen;
        const char* moves;
        std::vector<std::string> listed, notListed;
        const char* shown;
    } rows[] = {
        // The king already on g1 castles king side without moving, or queen
        // side across the whole rank. Then Black's king may stay on g8 with
        // f8 attacked, but not cross it.
        {true, "1r4kr/8/8/8/8/8/8/1R4KR w HBhb - 0 1", "", {"g1h1", "g1b1"}, {}, nullptr},
        {true, "1r4kr/8/8/8/8/8/8/1R4KR w HBhb - 0 1", "g1h1", {"g8h8"}, {"g8b8"},
         "1r4kr/8/8/8/8/8/8/1R3RK1 b hb - 1 1"},
        {true, "1r4kr/8/8/8/8/8/8/1R4KR w HBhb - 0 1", "g1b1", {}, {}, "1r4kr/8/8/8/8/8/8/2KR3R b hb - 1 1"},
        // The castling rook stands between king and destination, already on
        // its own destination.
        {true, "4k3/8/8/8/8/8/8/1K3R2 w F - 0 1", "", {"b1f1"}, {}, nullptr},
        {true, "4k3/8/8/8/8/8/8/1K3R2 w F - 0 1", "b1f1", {}, {}, "4k3/8/8/8/8/8/8/5RK1 b - - 1 1"},
        // Another rook between blocks, until it moves away.
        {true, "4k3/8/8/8/8/8/8/4KR1R w H - 0 1", "", {}, {"e1h1"}, nullptr},
        {true, "4k3/8/8/8/8/8/8/4KR1R w H - 0 1", "f1f2 e8d8", {"e1h1"}, {}, "3k4/8/8/8/8/8/5R2/4K2R w H - 2 2"},
        // The rook's origin is the king's destination.
        {true, "4k3/8/8/8/8/8/8/4K1R1 w G - 0 1", "e1g1", {}, {}, "4k3/8/8/8/8/8/8/5RK1 b - - 1 1"},
        // An attacked square on the king's path, its destination, its start.
        {true, "4r1k1/8/8/8/8/8/8/1K5R w H - 0 1", "", {}, {"b1h1"}, nullptr},
        {true, "4k1r1/8/8/8/8/8/8/1K5R w H - 0 1", "", {}, {"b1h1"}, nullptr},
        {true, "1r2k3/8/8/8/8/8/8/1K5R w H - 0 1", "", {}, {"b1h1"}, nullptr},
        // A square only the rook crosses may be attacked.
        {true, "1r2k3/8/8/8/8/8/8/R3K3 w A - 0 1", "e1a1", {}, {}, "1r2k3/8/8/8/8/8/8/2KR4 b - - 1 1"},
        // The rook shields the king's destination from a rook behind it.
        {true, "4k3/8/8/8/8/8/8/rRK5 w B - 0 1", "", {}, {"c1b1"}, nullptr},
        {true, "4k3/8/8/8/8/8/8/1RK5 w B - 0 1", "c1b1", {}, {}, "4k3/8/8/8/8/8/8/2KR4 b - - 1 1"},
        // A rook captured on its corner takes its right along; without the
        // option castling is written as the king's own move.
        {false, "4k3/1b6/8/8/8/8/8/1R2K2R b KQ - 0 1", "b7h1", {"e1c1"}, {"e1g1", "e1b1"},
         "4k3/8/8/8/8/8/8/1R2K2b w Q - 0 2"},
        {true, "4k3/1b6/8/8/8/8/8/1R2K2R b KQ - 0 1", "b7h1", {"e1b1"}, {"e1h1", "e1c1"},
         "4k3/8/8/8/8/8/8/1R2K2b w B - 0 2"},
        // A rook move loses its right, a king move both.
        {false, "1r2k2r/8/8/8/8/8/8/1R2K2R w KQkq - 0 1", "b1b2", {}, {}, "1r2k2r/8/8/8/8/8/1R6/4K2R b Kkq - 1 1"},
        {false, "1r2k2r/8/8/8/8/8/8/1R2K2R w KQkq - 0 1", "e1f1", {}, {}, "1r2k2r/8/8/8/8/8/8/1R3K1R b kq - 1 1"},
        // Both rights forms: shown as given, or as Shredder-FEN with the option.
        {false, "1r2k2r/8/8/8/8/8/8/1R2K2R w HBhb - 0 1", "", {"e1g1", "e1c1"}, {},
         "1r2k2r/8/8/8/8/8/8/1R2K2R w HBhb - 0 1"},
        {false, "1r2k2r/8/8/8/8/8/8/1R2K2R w KQkq - 0 1", "", {"e1g1", "e1c1"}, {},
         "1r2k2r/8/8/8/8/8/8/1R2K2R w KQkq - 0 1"},
        {true, "1r2k2r/8/8/8/8/8/8/1R2K2R w KQkq - 0 1", "", {"e1h1", "e1b1"}, {"e1g1", "e1c1"},
         "1r2k2r/8/8/8/8/8/8/1R2K2R w HBhb - 0 1"},
        // X-FEN: K is the outermost rook (blocked here by the inner one), a
        // file letter the inner rook.
        {false, "3k4/8/8/8/8/8/8/1K2R2R w K - 0 1", "", {}, {"b1g1"}, nullptr},
        {false, "r2k4/8/8/8/8/8/8/1K2R2R w Eq - 0 1", "", {"b1g1"}, {}, nullptr},
        // Standard chess: the option changes only the text of castling.
        {false, "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "", {"e1g1", "e1c1"}, {"e1h1", "e1a1"}, nullptr},
        {true, "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "", {"e1h1", "e1a1"}, {"e1g1", "e1c1"},
         "r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1"},
        {true, "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1h1 e8a8", {}, {}, "2kr3r/8/8/8/8/8/8/R4RK1 w - - 2 2"},
        {true, "startpos", "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1h1", {}, {},
         "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b ha - 5 4"},
        {false, "startpos", "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1g1", {}, {},
         "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 5 4"},
    };
    for (const Row& r : rows) {
        std::string position =
            r.fen == std::string("startpos") ? "position startpos" : std::string("position fen ") + r.fen;
        if (*r.moves) position += std::string(" moves ") + r.moves;
        const Reply reply = ask(r.chess960, position);
        const std::string name = position + (r.chess960 ? " (UCI_Chess960)" : "");
        for (const std::string& l : reply.lines) EXPECT_FALSE(isRefusal(l)) << name << ": " << l;
        for (const std::string& m : r.listed) EXPECT_TRUE(lists(reply, m)) << name << " lacks " << m;
        for (const std::string& m : r.notListed) EXPECT_FALSE(lists(reply, m)) << name << " lists " << m;
        EXPECT_EQ(reply.fen, r.shown ? r.shown : r.fen) << name;
    }
}

// The search reads and writes castling in the option's form.
TEST(Chess960Protocol, SearchMovesAndBestMoveUseTheKingTakesRookText) {
    for (const bool chess960 : {true, false}) {
        TestUtil::EngineProcess engine;
        engine.send("setoption name UCI_Chess960 value " + std::string(chess960 ? "true" : "false"));
        engine.send("position fen 4k3/8/8/8/8/8/8/1K3R2 w F - 0 1");
        engine.send(std::string("go depth 2 searchmoves ") + (chess960 ? "b1f1" : "b1g1"));
        const auto lines = engine.readUntil("bestmove", 20000);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), chess960 ? "bestmove b1f1" : "bestmove b1g1");
        const std::string pvMove = chess960 ? " pv b1f1" : " pv b1g1";
        EXPECT_NE(lines[lines.size() - 2].find(pvMove), std::string::npos) << lines[lines.size() - 2];
        engine.send("quit");
    }
}

// The same position in both rights forms is one position: same key, same
// tree; a refused right is told as any FEN fault is.
TEST(Chess960Protocol, RightsFormsAgreeAndBadRightsAreRefused) {
    const auto keyAndCount = [](const std::string& fen) {
        TestUtil::EngineProcess engine;
        engine.send("setoption name UCI_Chess960 value true");
        engine.send("position fen " + fen);
        engine.send("b");
        engine.send("go perft 3");
        engine.send("isready");
        std::string key, total;
        for (const std::string& l : engine.readUntil("readyok", 20000)) {
            if (TestUtil::startsWith(l, "Hash Key: ")) key = l;
            if (TestUtil::startsWith(l, "\tTotal Nodes:")) total = l;
        }
        engine.send("quit");
        return key + " / " + total;
    };
    EXPECT_EQ(keyAndCount("qr2k1rb/8/8/8/8/8/8/QR2K1RB w KQkq - 0 1"),
              keyAndCount("qr2k1rb/8/8/8/8/8/8/QR2K1RB w GBgb - 0 1"));
    EXPECT_EQ(keyAndCount("1r2k2r/8/8/8/8/8/8/1R2K2R w Kq - 0 1"),
              keyAndCount("1r2k2r/8/8/8/8/8/8/1R2K2R w Hb - 0 1"));

    TestUtil::EngineProcess engine;
    engine.send("setoption name UCI_Chess960 value true");
    engine.send("position fen 4k3/8/8/8/8/8/8/4KR1R w FH - 0 1");
    engine.send("position fen 4k3/8/8/8/8/8/8/4K3 w K - 0 1");
    engine.send("isready");
    std::vector<std::string> lines;
    for (const std::string& l : engine.readUntil("readyok", 20000))
        if (isRefusal(l) || l == "readyok") lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info string invalid FEN: castling rights name two white rooks on one side of the king",
                         "info string invalid FEN: castling right K names no white rook on its back rank on that side "
                         "of the king",
                         "readyok"}));
    engine.send("quit");
}

}  // namespace
