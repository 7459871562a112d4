// Tests of the match tool: statistics, PGN, openings, the referee, engine
// processes and whole matches between scripted engines and the engine itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine_process.h"
#include "game.h"
#include "match.h"
#include "openings.h"
#include "pgn.h"
#include "referee.h"
#include "sprt.h"
#include "uci_engine.h"

using namespace Velmora;
using namespace Velmora::Match;

namespace {

const std::string FIXTURES = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/";
const std::string SHUFFLER = FIXTURES + "knight_shuffler.sh";
const std::string FAULTY = FIXTURES + "faulty_engine.sh";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "match_test_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

} // namespace

// ---- Elo and SPRT ----------------------------------------------------------

// Expected values were computed once with a separate python3 script that
// does not share this code's method: it finds each constrained distribution
// by ternary search for the maximum of the concave dual sum p_i log(1 + l d_i)
// (d_i = x_i - s) and takes LLR = sum n_i (log(1 + l0 d0_i) - log(1 + l1 d1_i)),
// with empty cells set to 0.001 pairs. Inputs and outputs:
//   [10, 20, 40, 25, 15], elo 0 vs 10  -> 0.518128245468
//   [ 0,  5, 30, 10,  0], elo 0 vs 5   -> 0.378738870363
//   [ 0,  0, 50,  0,  0], elo 0 vs 5   -> -0.717605836112
//   [ 3,  1,  0,  2,  9], elo -3 vs 7  -> 0.216458403954
//   [ 0,  0,  0,  0,  3], elo 0 vs 300 -> 1.588809774376
TEST(Sprt, PentanomialLLRMatchesWorkedValues) {
    struct Case {
        Pentanomial pairs;
        double elo0, elo1, llr;
    };
    const Case cases[] = {
        {{10, 20, 40, 25, 15}, 0, 10, 0.518128245468},
        {{0, 5, 30, 10, 0}, 0, 5, 0.378738870363},
        {{0, 0, 50, 0, 0}, 0, 5, -0.717605836112},
        {{3, 1, 0, 2, 9}, -3, 7, 0.216458403954},
        {{0, 0, 0, 0, 3}, 0, 300, 1.588809774376},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(pentanomialLLR(c.pairs, c.elo0, c.elo1), c.llr, 1e-9)
            << c.pairs[0] << " " << c.pairs[1] << " " << c.pairs[2] << " " << c.pairs[3] << " " << c.pairs[4];
    EXPECT_EQ(pentanomialLLR({0, 0, 0, 0, 0}, 0, 5), 0.0);
}

TEST(Sprt, BoundsAndDecisions) {
    // ln(0.05 / 0.95) and ln(0.95 / 0.05).
    SprtBounds b{0, 10, 0.05, 0.05};
    EXPECT_NEAR(b.lowerLLR(), -2.944438979166, 1e-12);
    EXPECT_NEAR(b.upperLLR(), 2.944438979166, 1e-12);
    EXPECT_EQ(sprtDecision(2.95, b), SprtDecision::ACCEPT_H1);
    EXPECT_EQ(sprtDecision(-2.95, b), SprtDecision::ACCEPT_H0);
    EXPECT_EQ(sprtDecision(2.9, b), SprtDecision::CONTINUE);
}

// Worked by hand (and checked with python3): W 30 D 40 L 20 gives the score
// 50/90 = 0.5556, per-game variance 0.19136, so the 95% margin of the score is
// 1.96 * sqrt(0.19136 / 90) = 0.09038; Elo(0.5556) = 38.764 and the half width
// (Elo(0.6459) - Elo(0.4652)) / 2 = 54.012.
TEST(Sprt, EloEstimate) {
    EloEstimate e = eloEstimate({30, 40, 20});
    EXPECT_NEAR(e.elo, 38.764005203223, 1e-9);
    EXPECT_NEAR(e.error, 54.011912911562, 1e-9);
    EXPECT_NEAR(scoreToElo(0.75), 190.848501887865, 1e-9); // -400 log10(1/3)
    EXPECT_NEAR(eloToScore(100), 0.640064999803, 1e-12);
    EXPECT_NEAR(eloToScore(scoreToElo(0.3)), 0.3, 1e-12);
    // A perfect score has an unbounded estimate and an unbounded interval,
    // never a NaN half width.
    EloEstimate perfect = eloEstimate({3, 0, 0});
    EXPECT_TRUE(std::isinf(perfect.elo));
    EXPECT_TRUE(std::isinf(perfect.error));
    EXPECT_TRUE(std::isinf(eloEstimate({2, 1, 0}).error)); // 5/6 + 0.267 > 1
    EXPECT_EQ(eloEstimate({}).elo, 0.0);
}

// ---- PGN ---------------------------------------------------------------------

TEST(Pgn, FormatsTagsMoveNumbersAndComments) {
    PgnGame g;
    g.event = "Test \"quoted\"";
    g.site = "?";
    g.date = "2026.01.02";
    g.round = "3";
    g.white = "A";
    g.black = "B";
    g.result = "0-1";
    g.fen = "4k3/8/8/8/8/8/4P3/4K3 b - - 0 12";
    g.timeControl = "10+0.1";
    g.termination = "normal";
    g.firstMoveNumber = 12;
    g.blackMovesFirst = true;
    g.moves = {{"Kd8", "+0.10/5 0.100s"}, {"e4", ""}, {"Ke8", ""}, {"e5", "-M2/9 1.000s"}, {"Kd7", ""}};
    g.resultComment = "Black mates";
    EXPECT_EQ(formatPgn(g), "[Event \"Test \\\"quoted\\\"\"]\n"
                            "[Site \"?\"]\n"
                            "[Date \"2026.01.02\"]\n"
                            "[Round \"3\"]\n"
                            "[White \"A\"]\n"
                            "[Black \"B\"]\n"
                            "[Result \"0-1\"]\n"
                            "[FEN \"4k3/8/8/8/8/8/4P3/4K3 b - - 0 12\"]\n"
                            "[SetUp \"1\"]\n"
                            "[TimeControl \"10+0.1\"]\n"
                            "[Termination \"normal\"]\n"
                            "\n"
                            "12... Kd8 {+0.10/5 0.100s} 13. e4 Ke8 14. e5 {-M2/9 1.000s} 14... Kd7\n"
                            "{Black mates} 0-1\n\n");
}

TEST(Pgn, Chess960GamesCarryTheVariantTag) {
    PgnGame g;
    g.event = "E";
    g.site = g.date = g.round = "?";
    g.white = "A";
    g.black = "B";
    g.result = "*";
    g.variant = "Chess960";
    g.fen = "bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1";
    g.moves = {{"O-O", ""}};
    EXPECT_EQ(formatPgn(g), "[Event \"E\"]\n[Site \"?\"]\n[Date \"?\"]\n[Round \"?\"]\n[White \"A\"]\n"
                            "[Black \"B\"]\n[Result \"*\"]\n[Variant \"Chess960\"]\n"
                            "[FEN \"bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1\"]\n[SetUp \"1\"]\n\n"
                            "1. O-O *\n\n");
}

TEST(Pgn, WrapsAtEightyColumnsAndFormatsTimeControls) {
    PgnGame g;
    g.result = "1/2-1/2";
    for (int i = 0; i < 40; ++i)
        g.moves.push_back({i % 2 ? "Ng8" : "Nf6", ""});
    std::string text = formatPgn(g);
    std::string movetext = text.substr(text.find("\n\n") + 2);
    std::istringstream lines(movetext);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(movetext.find("20. Nf6 Ng8 1/2-1/2\n"), std::string::npos);

    EXPECT_EQ(pgnTimeControl(10000, 100), "10+0.1");
    EXPECT_EQ(pgnTimeControl(60000, 0), "60");
    EXPECT_EQ(pgnTimeControl(1500, 25), "1.5+0.025");
}

// ---- Openings, time controls, info lines, arguments ------------------------

TEST(Openings, NormaliseFenAcceptsValidAndRejectsUnsafeLines) {
    struct Case {
        const char* line;
        const char* fen; // nullptr: rejected
    };
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
         "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
        // EPD: operations instead of clocks.
        {"rnbqkb1r/pppppppp/5n2/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - c0 \"x\";",
         "rnbqkb1r/pppppppp/5n2/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 5", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 5"},
        {"4k3/8/8/8/3Pp3/8/8/4K3 b - d3 3 9\r", "4k3/8/8/8/3Pp3/8/8/4K3 b - d3 3 9"},
        {"4k3/8/8/8/8/8/8/4K3 w", nullptr},                                     // fields missing
        {"4k3/8/8/8/8/8/8/4K3 x - - 0 1", nullptr},                             // side
        {"4k3/8/8/8/8/8/8/4K4 w - - 0 1", nullptr},                             // nine files
        {"4k3/8/8/8/8/8/4K3 w - - 0 1", nullptr},                               // seven ranks
        {"4k3/8/8/8/8/8/8/8/4K3 w - - 0 1", nullptr},                           // nine ranks
        {"8/8/8/8/8/8/8/4K3 w - - 0 1", nullptr},                               // no black king
        {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", nullptr},                            // two kings
        {"4k2P/8/8/8/8/8/8/4K3 w - - 0 1", nullptr},                            // pawn on the last rank
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", nullptr},                             // right without rook
        {"4k3/8/8/8/8/8/8/4K2R w KK - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1"},   // repeated right
        {"4k3/8/8/8/8/8/8/4K3 w - e6 0 1", nullptr},                            // no pawn passed e6
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d3 0 1", "4k3/8/8/3pP3/8/8/8/4K3 w - - 0 1"}, // wrong rank
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1 extra", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 0", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},      // move number 0
        {"4kx2/8/8/8/8/8/8/4K3 w - - 0 1", nullptr},                            // unknown letter
        {"4k3/8/8/8/8/8/8/K3R3 w - - 0 1", nullptr},                            // Black in check, White to move
        {"4k3/8/8/8/8/8/8/R3K2R w QK - 0 1", "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1"}, // rights in the usual order
    };
    for (const Case& c : cases) {
        std::string fen;
        bool ok = normaliseFen(c.line, fen);
        EXPECT_EQ(ok, c.fen != nullptr) << c.line;
        if (ok && c.fen) {
            EXPECT_EQ(fen, c.fen) << c.line;
        }
    }
}

// Numbers in the standard scheme; every position is a legal start with the
// king between its rooks, and all 960 differ.
TEST(Openings, Chess960PositionsByNumber) {
    Referee::initTables();
    const struct {
        int n;
        const char* whiteRank;
    } rows[] = {{0, "BBQNNRKR"}, {1, "BQNBNRKR"}, {518, "RNBQKBNR"}, {959, "RKRNNQBB"}, {100, "QBBNRNKR"}};
    for (const auto& r : rows) {
        const std::string fen = chess960Fen(r.n);
        std::string lower = r.whiteRank;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(fen.substr(0, 8), lower) << r.n;
        EXPECT_EQ(fen.substr(35, 8), r.whiteRank) << r.n;
    }
    EXPECT_EQ(chess960Fen(518), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1");
    std::set<std::string> seen;
    for (int n = 0; n < 960; ++n) {
        const std::string fen = chess960Fen(n);
        EXPECT_EQ(fenError(fen), "") << n << " " << fen;
        seen.insert(fen);
    }
    EXPECT_EQ(seen.size(), 960u);

    std::vector<int> numbers;
    ASSERT_TRUE(parseChess960Numbers("all", numbers));
    EXPECT_EQ(numbers.size(), 960u);
    ASSERT_TRUE(parseChess960Numbers("518,0-2,959", numbers));
    EXPECT_EQ(numbers, (std::vector<int>{518, 0, 1, 2, 959}));
    for (const char* bad : {"", "960", "5-3", "-1", "1,", "a", "1-", "0-959x"})
        EXPECT_FALSE(parseChess960Numbers(bad, numbers)) << bad;
}

TEST(Openings, ReadsFileSkippingCommentsAndCountingBadLines) {
    TempDir dir;
    std::ofstream(dir.file("o.epd")) << "# comment\n\n"
                                        "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1\n"
                                        "garbage line\n"
                                        "4k3/8/8/8/8/8/8/4K3 w - - 0 1";
    OpeningFile file;
    std::string error;
    ASSERT_TRUE(readOpenings(dir.file("o.epd"), file, error));
    ASSERT_EQ(file.fens.size(), 2u);
    EXPECT_EQ(file.fens[1], "4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_EQ(file.rejected, 1u);
    OpeningFile missing;
    EXPECT_FALSE(readOpenings(dir.file("none.epd"), missing, error));
}

TEST(Openings, SharedOpeningFileIsUsable) {
    OpeningFile file;
    std::string error;
    ASSERT_TRUE(readOpenings(std::string(VELMORA_DATA) + "/openings/8moves_v3.epd", file, error)) << error;
    EXPECT_EQ(file.rejected, 0u);
    EXPECT_EQ(file.fens.size(), 34700u);
}

// Random lines are legal move sequences, the same for the same generator
// state, and never reach a position without a legal move.
TEST(Openings, RandomLinesAreLegalAndReproducible) {
    Referee::initTables();
    const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    std::mt19937_64 rng(5), again(5);
    for (int i = 0; i < 50; ++i) {
        std::optional<RandomLine> line = randomLine(start, 10, rng);
        ASSERT_TRUE(line.has_value());
        ASSERT_EQ(line->moves.size(), 10u);
        Referee referee;
        ASSERT_TRUE(referee.setup(start));
        for (const std::string& text : line->moves) {
            Move m = referee.findMove(text);
            ASSERT_NE(m, Move::none()) << text;
            referee.play(m);
        }
        EXPECT_EQ(referee.fen(), line->fen);
        EXPECT_NE(referee.ruleEnd(), RuleEnd::CHECKMATE);
        EXPECT_NE(referee.ruleEnd(), RuleEnd::STALEMATE);
        std::optional<RandomLine> same = randomLine(start, 10, again);
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(same->moves, line->moves);
    }
    // Refused FEN text, a mated and a stalemated side; a line of no plies from
    // a playable position is that position.
    EXPECT_FALSE(randomLine("not a position", 2, rng).has_value());
    EXPECT_FALSE(randomLine("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0, rng).has_value());
    EXPECT_FALSE(randomLine("k7/2Q5/1K6/8/8/8/8/8 b - - 0 1", 1, rng).has_value());
    std::optional<RandomLine> none = randomLine(start, 0, rng);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->fen, start);
}

TEST(TimeControlParsing, AcceptsBaseAndIncrementOnly) {
    struct Case {
        const char* text;
        bool ok;
        int64_t base, inc;
    };
    const Case cases[] = {{"10000+100", true, 10000, 100}, {"60000", true, 60000, 0}, {"500+0", true, 500, 0},
                          {"0+100", false, 0, 0},          {"10000+", false, 0, 0},   {"+100", false, 0, 0},
                          {"10s+1", false, 0, 0},          {"-5+1", false, 0, 0},     {"", false, 0, 0}};
    for (const Case& c : cases) {
        TimeControl tc;
        EXPECT_EQ(parseTimeControl(c.text, tc), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tc.baseMs, c.base) << c.text;
            EXPECT_EQ(tc.incrementMs, c.inc) << c.text;
        }
    }
}

TEST(InfoLines, ScoresAreReadAndOtherLinesIgnored) {
    struct Case {
        const char* line;
        bool found;
        bool mate;
        int value, depth;
    };
    const Case cases[] = {
        // Centipawns are read into the engine's unit: PAWN_UNIT (168) to the pawn.
        {"info depth 12 seldepth 20 multipv 1 score cp -35 time 5 nodes 9 nps 1 hashfull 0 pv e2e4", true, false, -59, 12},
        {"info depth 3 score cp 100 wdl 500 245 255 time 5 pv e2e4", true, false, 168, 3},
        {"info depth 3 score cp 18971 pv e2e4", true, false, 31871, 3},
        {"info depth 30 score mate -3 pv e2e4", true, true, -3, 30},
        {"info depth 7 score cp 20 lowerbound nodes 5", true, false, 34, 7},
        {"info depth 20 currmove g1f3 currmovenumber 3", false, false, 0, 0},
        {"info string score cp 99", false, false, 0, 0},
        {"info depth 5 score cp x", false, false, 0, 0},
        {"info depth 9 multipv 1 score cp 31 pv d2d4", true, false, 52, 9},
        {"info depth 9 multipv 2 score cp -80 pv a2a3", false, false, 0, 0},
        {"Optimum: 100", false, false, 0, 0},
        {"42", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SearchScore s;
        EXPECT_EQ(parseInfoScore(c.line, s), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(s.mate, c.mate) << c.line;
            EXPECT_EQ(s.value, c.value) << c.line;
            EXPECT_EQ(s.depth, c.depth) << c.line;
        }
    }
    SearchReply r;
    r.elapsedMs = 1234;
    EXPECT_EQ(moveComment(r), "1.234s");
    // The comment shows centipawns again.
    r.score = {true, false, -5, 9};
    EXPECT_EQ(moveComment(r), "-0.03/9 1.234s");
    r.score = {true, false, 336, 9};
    EXPECT_EQ(moveComment(r), "+2.00/9 1.234s");
    r.score = {true, true, 2, 14};
    EXPECT_EQ(moveComment(r), "+M2/14 1.234s");
}

TEST(Arguments, FullCommandLineAndErrors) {
    MatchOptions o;
    std::string error;
    std::vector<std::string> args = {"--engine1", "./a -x", "--dir1",  "/d1",   "--engine2", "b",    "--dir2",
                                     "/d2",       "--tc",   "5000+50", "--games", "200",     "--openings", "o.epd",
                                     "--concurrency", "3", "--pgn", "out.pgn", "--sprt", "0", "10", "0.05", "0.1",
                                     "--option1", "Hash=64", "--option2", "Clear Hash=", "--resign", "3", "600",
                                     "--draw", "40", "8", "10", "--depth", "2", "--shuffle", "7", "--grace", "0",
                                     "--random-plies", "6", "--ponder"};
    ASSERT_EQ(parseArguments(args, o, error), ParseOutcome::RUN) << error;
    EXPECT_TRUE(o.settings.ponder);
    EXPECT_EQ(o.engines[0].command, "./a -x");
    EXPECT_EQ(o.engines[1].workDir, "/d2");
    EXPECT_EQ(o.settings.tc.baseMs, 5000);
    EXPECT_EQ(o.settings.tc.incrementMs, 50);
    EXPECT_EQ(o.games, 200);
    EXPECT_EQ(o.concurrency, 3);
    EXPECT_EQ(o.openingsPath, "o.epd");
    EXPECT_EQ(o.pgnPath, "out.pgn");
    ASSERT_TRUE(o.sprt.has_value());
    EXPECT_EQ(o.sprt->elo1, 10);
    EXPECT_EQ(o.sprt->beta, 0.1);
    ASSERT_EQ(o.engines[0].options.size(), 1u);
    EXPECT_EQ(o.engines[0].options[0], std::make_pair(std::string("Hash"), std::string("64")));
    EXPECT_EQ(o.engines[1].options[0], std::make_pair(std::string("Clear Hash"), std::string("")));
    EXPECT_EQ(o.settings.adjudication.resignMoves, 3);
    EXPECT_EQ(o.settings.adjudication.drawScore, 10);
    EXPECT_EQ(o.settings.depth, 2);
    EXPECT_EQ(o.shuffleSeed, 7u);
    EXPECT_EQ(o.settings.graceMs, 0);
    EXPECT_EQ(o.randomPlies, 6);

    const std::vector<std::vector<std::string>> bad = {
        {"--engine1", "a"},                                         // engine 2 missing
        {"--engine1", "a", "--engine2", "b", "--tc", "fast"},
        {"--engine1", "a", "--engine2", "b", "--games", "0"},
        {"--engine1", "a", "--engine2", "b", "--sprt", "10", "0", "0.05", "0.05"}, // elo1 <= elo0
        {"--engine1", "a", "--engine2", "b", "--sprt", "0", "10", "1.5", "0.05"},
        {"--engine1", "a", "--engine2", "b", "--sprt", "0", "10"},
        {"--engine1", "a", "--engine2", "b", "--option1", "=1"},
        {"--engine1", "a", "--engine2", "b", "--bogus"},
        {"--engine1", "a", "--engine2", "b", "--random-plies", "-1"},
        {"--engine1"},
    };
    for (const auto& b : bad) {
        MatchOptions x;
        EXPECT_EQ(parseArguments(b, x, error), ParseOutcome::ERROR) << b.back();
    }
    // Chess960 sets the option on both engines and excludes an openings file.
    MatchOptions c;
    ASSERT_EQ(parseArguments({"--engine1", "a", "--engine2", "b", "--chess960", "0-9"}, c, error), ParseOutcome::RUN);
    EXPECT_TRUE(c.settings.chess960);
    EXPECT_EQ(c.chess960.size(), 10u);
    for (const EngineConfig& e : c.engines)
        EXPECT_EQ(e.options, (std::vector<std::pair<std::string, std::string>>{{"UCI_Chess960", "true"}}));
    for (const std::vector<std::string>& b :
         {std::vector<std::string>{"--engine1", "a", "--engine2", "b", "--chess960", "all", "--openings", "o.epd"},
          std::vector<std::string>{"--engine1", "a", "--engine2", "b", "--chess960", "1000"}}) {
        MatchOptions x;
        EXPECT_EQ(parseArguments(b, x, error), ParseOutcome::ERROR) << b.back();
    }
    MatchOptions h;
    EXPECT_EQ(parseArguments({"--help"}, h, error), ParseOutcome::HELP);
    EXPECT_NE(usageText().find("pentanomial"), std::string::npos);
}

// ---- Referee ---------------------------------------------------------------

class RefereeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Referee::initTables(); }

    static Referee from(const std::string& fen, std::initializer_list<const char*> moves = {}) {
        Referee r;
        EXPECT_TRUE(r.setup(fen)) << fen;
        for (const char* m : moves) {
            Move move = r.findMove(m);
            EXPECT_NE(move, Move::none()) << fen << " " << m;
            r.play(move);
        }
        return r;
    }
};

TEST_F(RefereeTest, WritesStandardAlgebraicNotation) {
    struct Case {
        const char* fen;
        const char* move;
        const char* san;
    };
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3", "Nf3"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e2e4", "e4"},
        {"rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", "d8h4", "Qh4#"},
        {"4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "b1d2", "Nbd2"},
        {"4k3/8/8/8/8/R7/8/R3K3 w - - 0 1", "a1a2", "R1a2"},
        {"4k3/8/8/8/8/Q1Q5/8/Q3K3 w - - 0 1", "a3b2", "Qa3b2"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", "exd6"},
        {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7b8q", "b8=Q+"},
        {"1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7b8n", "axb8=N"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", "O-O"},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", "O-O-O"},
        {"4k3/8/8/8/8/8/3r4/R3K3 w - - 0 1", "e1d2", "Kxd2"},
    };
    for (const Case& c : cases) {
        Referee r = from(c.fen);
        Move m = r.findMove(c.move);
        ASSERT_NE(m, Move::none()) << c.fen << " " << c.move;
        EXPECT_EQ(r.play(m), c.san) << c.fen << " " << c.move;
    }
}

// In Chess960 the referee reads castling as the king taking its rook, as
// the engines write it, and only then.
TEST_F(RefereeTest, ReadsChess960CastlingAsKingTakesRook) {
    const std::string fen = "1r4kr/8/8/8/8/8/8/1R4KR w HBhb - 0 1";
    Referee r;
    ASSERT_TRUE(r.setup(fen, true));
    EXPECT_EQ(r.findMove("g1g1"), Move::none());
    EXPECT_EQ(r.findMove("g1c1"), Move::none());
    const Move m = r.findMove("g1h1");
    ASSERT_NE(m, Move::none());
    EXPECT_EQ(r.play(m), "O-O");
    EXPECT_EQ(r.fen(), "1r4kr/8/8/8/8/8/8/1R3RK1 b hb - 1 1");
    const Move q = r.findMove("g8b8");
    EXPECT_EQ(q, Move::none());  // f8 is attacked
    Referee standard;
    ASSERT_TRUE(standard.setup("r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", true));
    EXPECT_EQ(standard.findMove("e8c8"), Move::none());
    const Move longCastle = standard.findMove("e8a8");
    ASSERT_NE(longCastle, Move::none());
    EXPECT_EQ(standard.play(longCastle), "O-O-O");
}

TEST_F(RefereeTest, RejectsIllegalMoveTextsAndPositions) {
    Referee r = from("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    for (const char* text : {"e2e5", "e7e5", "g1g3", "E2E4", "e2e4 ", "", "0000", "(none)", "a1a1", "null", "none"})
        EXPECT_EQ(r.findMove(text), Move::none()) << text;
    Referee p = from("4k3/P7/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_EQ(p.findMove("a7a8Q"), Move::none());
    EXPECT_NE(p.findMove("a7a8q"), Move::none());
    // Black to move could take the white king.
    Referee bad;
    EXPECT_FALSE(bad.setup("4k3/8/8/8/8/8/8/r3K3 b - - 0 1"));
}

TEST_F(RefereeTest, EndsGamesByTheRules) {
    struct Case {
        const char* fen;
        RuleEnd end;
    };
    const Case cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", RuleEnd::CHECKMATE},
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 100 80", RuleEnd::CHECKMATE}, // mate beats the fifty-move rule
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", RuleEnd::STALEMATE},
        {"8/8/4k3/8/8/3K4/8/R7 w - - 100 80", RuleEnd::FIFTY_MOVES},
        {"8/8/4k3/8/8/3K4/8/R7 w - - 99 80", RuleEnd::NONE},
        {"8/8/4k3/8/8/3K4/8/8 w - - 0 1", RuleEnd::INSUFFICIENT_MATERIAL},
        {"8/8/4k3/8/8/3KB3/8/8 w - - 0 1", RuleEnd::INSUFFICIENT_MATERIAL},
        {"8/8/4k3/8/8/3KN3/8/8 b - - 0 1", RuleEnd::INSUFFICIENT_MATERIAL},
        {"8/8/4k3/8/5b2/3K4/8/2B5 w - - 0 1", RuleEnd::INSUFFICIENT_MATERIAL}, // both bishops on dark squares
        {"8/8/4k3/5b2/8/3K4/8/2B5 w - - 0 1", RuleEnd::NONE},                  // opposite colours
        {"8/8/4k3/8/8/3KNN2/8/8 w - - 0 1", RuleEnd::NONE},
        {"8/8/4kn2/8/8/3KN3/8/8 w - - 0 1", RuleEnd::NONE},
        {"8/8/4k3/8/8/3KB3/8/2N5 w - - 0 1", RuleEnd::NONE},
        {"8/8/4k3/8/8/3K4/4P3/8 w - - 0 1", RuleEnd::NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(from(c.fen).ruleEnd(), c.end) << c.fen;
}

TEST_F(RefereeTest, ThreefoldRepetitionOverTheWholeGame) {
    const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    // The initial position a second time: not yet a draw.
    EXPECT_EQ(from(start, {"g1f3", "g8f6", "f3g1", "f6g8"}).ruleEnd(), RuleEnd::NONE);
    EXPECT_EQ(from(start, {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1"}).ruleEnd(), RuleEnd::NONE);
    EXPECT_EQ(from(start, {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"}).ruleEnd(),
              RuleEnd::REPETITION);
    // Repetitions need not be consecutive: a third occurrence after other moves counts.
    EXPECT_EQ(from(start, {"g1f3", "g8f6", "f3g1", "f6g8", "b1c3", "b8c6", "c3b1", "c6b8"}).ruleEnd(),
              RuleEnd::REPETITION);
    // After 1. e4 the en-passant square is set but no black pawn can use it,
    // so the position after e4 counts as the same as its later recurrences.
    const std::string pawn = "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1";
    EXPECT_EQ(from(pawn, {"e2e4", "e8d8", "e1d1", "d8e8", "d1e1", "e8d8", "e1d1", "d8e8", "d1e1"}).ruleEnd(),
              RuleEnd::REPETITION);
    // With a black pawn able to capture en passant the first position differs.
    const std::string capture = "4k3/8/8/8/5p2/8/4P3/4K3 w - - 0 1";
    EXPECT_EQ(from(capture, {"e2e4", "e8d8", "e1d1", "d8e8", "d1e1", "e8d8", "e1d1", "d8e8", "d1e1"}).ruleEnd(),
              RuleEnd::NONE);
}

// ---- Engine processes --------------------------------------------------------

TEST(EngineProcessTest, ReadsLinesUntilTheChildCloses) {
    EngineProcess p;
    std::string error, line;
    ASSERT_TRUE(p.start("printf 'one\\r\\n\\ntwo\\nthree'", "", error)) << error;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const char* expected : {"one", "", "two", "three"}) {
        ASSERT_EQ(p.readLine(line, deadline), ReadStatus::LINE);
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(p.readLine(line, deadline), ReadStatus::CLOSED);
    p.stop(100);
    EXPECT_FALSE(p.running());
}

TEST(EngineProcessTest, TimeoutAbortAndWorkingDirectory) {
    TempDir dir;
    EngineProcess p;
    std::string error, line;
    ASSERT_TRUE(p.start("pwd; sleep 30", dir.path, error));
    ASSERT_EQ(p.readLine(line, Clock::now() + std::chrono::seconds(10)), ReadStatus::LINE);
    EXPECT_EQ(std::filesystem::canonical(line), std::filesystem::canonical(dir.path));
    EXPECT_EQ(p.readLine(line, Clock::now() + std::chrono::milliseconds(50)), ReadStatus::TIMEOUT);
    std::atomic<bool> abort{true};
    EXPECT_EQ(p.readLine(line, Clock::now() + std::chrono::seconds(10), &abort), ReadStatus::ABORTED);
    // The shell ignores "quit": stop kills the whole group, sleep included.
    p.stop(50);
    EXPECT_FALSE(p.running());

    // An engine that never stops printing still times out.
    ASSERT_TRUE(p.start("yes info depth 1", "", error));
    auto deadline = Clock::now() + std::chrono::milliseconds(100);
    ReadStatus status;
    while ((status = p.readLine(line, deadline)) == ReadStatus::LINE)
        ASSERT_EQ(line, "info depth 1");
    EXPECT_EQ(status, ReadStatus::TIMEOUT);
    p.stop(50);
    EXPECT_FALSE(p.running());
}

TEST(EngineProcessTest, WritesKeepToTheirDeadline) {
    EngineProcess p;
    std::string error, line;
    const std::string big(1 << 18, 'x');  // four times a pipe's buffer

    // A child that never reads: the pipe fills and the write gives up at its
    // deadline instead of blocking for ever.
    ASSERT_TRUE(p.start("sleep 30", "", error)) << error;
    const auto start = Clock::now();
    EXPECT_FALSE(p.writeLine(big, start + std::chrono::milliseconds(200)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    p.stop(50);

    // A child that echoes its input and so blocks on its own output: the
    // write reads that output meanwhile, and every line arrives whole.
    ASSERT_TRUE(p.start("cat", "", error)) << error;
    ASSERT_TRUE(p.writeLine(big, Clock::now() + std::chrono::seconds(10)));
    ASSERT_EQ(p.readLine(line, Clock::now() + std::chrono::seconds(10)), ReadStatus::LINE);
    EXPECT_EQ(line, big);
    p.stop(100);
    EXPECT_FALSE(p.running());
}

TEST(EngineProcessTest, FailuresToStartOrAnswer) {
    UciEngine e;
    std::string error;
    EngineConfig missing{"/nonexistent/engine", "", {}, ""};
    EXPECT_FALSE(e.start(missing, error, nullptr));
    EXPECT_NE(error.find("exited"), std::string::npos) << error;

    EngineConfig shuffler{SHUFFLER, "", {{"Hash", "16"}}, ""};
    ASSERT_TRUE(e.start(shuffler, error, nullptr)) << error;
    EXPECT_EQ(e.name(), "Knight Shuffler");
    ASSERT_TRUE(e.newGame(nullptr));
    SearchReply r = e.search("position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                             "go wtime 1000 btime 1000", 10000, nullptr);
    EXPECT_EQ(r.status, ReplyStatus::OK);
    EXPECT_EQ(r.move, "g1f3");
    EXPECT_TRUE(r.score.valid);
    e.stop();
    EXPECT_FALSE(e.alive());
}

// ---- Whole matches -------------------------------------------------------------

namespace {

struct MatchRun {
    MatchSummary summary;
    std::string output;
    std::string pgn;
};

MatchRun play(MatchOptions options, const TempDir& dir) {
    options.pgnPath = dir.file("games.pgn");
    std::ostringstream out;
    std::atomic<bool> stop{false};
    MatchRun run;
    run.summary = runMatch(options, out, stop);
    run.output = out.str();
    run.pgn = readFile(options.pgnPath);
    return run;
}

MatchOptions scripted(const std::string& engine1, const std::string& engine2) {
    MatchOptions o;
    o.engines[0].command = engine1;
    o.engines[1].command = engine2;
    o.settings.tc = {5000, 50};
    o.games = 2;
    return o;
}

} // namespace

TEST(MatchRunTest, KnightShufflersDrawByRepetition) {
    TempDir dir;
    MatchRun run = play(scripted(SHUFFLER, SHUFFLER), dir);
    ASSERT_EQ(run.summary.error, "");
    EXPECT_EQ(run.summary.counts.draws, 2);
    EXPECT_EQ(run.summary.pairs[2], 1);
    EXPECT_NE(run.pgn.find("[White \"Knight Shuffler #1\"]"), std::string::npos);
    EXPECT_NE(run.pgn.find("[Black \"Knight Shuffler #1\"]"), std::string::npos);
    EXPECT_NE(run.pgn.find("[TimeControl \"5+0.05\"]"), std::string::npos);
    EXPECT_EQ(run.pgn.find("[FEN"), std::string::npos);
    EXPECT_NE(run.pgn.find("1. Nf3 {+0.00/1"), std::string::npos);
    EXPECT_NE(run.pgn.find("4... Ng8 {+0.00/1"), std::string::npos);
    EXPECT_NE(run.pgn.find("{Draw by 3-fold repetition} 1/2-1/2"), std::string::npos);
    EXPECT_EQ(run.pgn.find("5."), std::string::npos);
    EXPECT_NE(run.output.find("Games 2: W 0 D 2 L 0 [0.500]  Elo 0.0 +/- "), std::string::npos) << run.output;
}

TEST(MatchRunTest, FailingEnginesLoseWithTheirReason) {
    struct Case {
        const char* mode;
        const char* reason;
        int64_t EngineFailures::*counter;
        const char* tag;
    };
    const Case cases[] = {
        {"illegal", "makes an illegal move: e2e5", &EngineFailures::illegalMoves, "rules infraction"},
        {"silent", "loses on time", &EngineFailures::timeouts, "time forfeit"},
        {"crash", "disconnects", &EngineFailures::disconnects, "abandoned"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        MatchOptions o = scripted(FAULTY + " " + c.mode, SHUFFLER);
        o.settings.tc = {300, 0};
        MatchRun run = play(o, dir);
        ASSERT_EQ(run.summary.error, "") << c.mode;
        EXPECT_EQ(run.summary.counts.losses, 2) << c.mode << run.output;
        EXPECT_EQ(run.summary.failures[0].*c.counter, 2) << c.mode;
        EXPECT_EQ(run.summary.failures[1].*c.counter, 0) << c.mode;
        EXPECT_EQ(run.summary.pairs[0], 1) << c.mode;
        EXPECT_NE(run.pgn.find(std::string("White ") + c.reason + "} 0-1"), std::string::npos) << run.pgn;
        EXPECT_NE(run.pgn.find(std::string("Black ") + c.reason + "} 1-0"), std::string::npos) << run.pgn;
        EXPECT_NE(run.pgn.find(std::string("[Termination \"") + c.tag + "\"]"), std::string::npos) << c.mode;
        // Where the faulty engine is Black, White's first move was played.
        EXPECT_NE(run.pgn.find("1. Nf3 {"), std::string::npos) << c.mode;
    }
}

// The clocks an engine is sent follow from the move times the PGN records:
// each move takes its time off the mover's clock and adds the increment.
TEST(MatchRunTest, ClocksRunDownWithIncrement) {
    TempDir dir;
    MatchOptions o = scripted(SHUFFLER + " 0 0.05 " + dir.file("go.log"), SHUFFLER);
    o.settings.tc = {5000, 100};
    o.games = 1;
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.counts.draws, 1) << run.pgn;

    std::vector<int64_t> elapsed; // per ply, from the "{... 0.051s}" comments
    for (size_t at = run.pgn.find('{'); at != std::string::npos; at = run.pgn.find('{', at + 1)) {
        size_t end = run.pgn.find("s}", at);
        size_t start = run.pgn.rfind(' ', end) + 1;
        if (end == std::string::npos || start < at)
            continue;
        std::string seconds = run.pgn.substr(start, end - start);
        elapsed.push_back(std::stoll(seconds.substr(0, seconds.find('.'))) * 1000 +
                          std::stoll(seconds.substr(seconds.find('.') + 1)));
    }
    ASSERT_EQ(elapsed.size(), 8u) << run.pgn;
    std::ifstream log(dir.file("go.log"));
    int64_t clock[2] = {5000, 5000};
    for (size_t ply = 0; ply < 8; ply += 2) {
        std::string line;
        ASSERT_TRUE(std::getline(log, line));
        EXPECT_EQ(line, "go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1]) +
                            " winc 100 binc 100");
        clock[0] += 100 - elapsed[ply];
        clock[1] += 100 - elapsed[ply + 1];
    }
    EXPECT_GE(elapsed[0], 50);
}

TEST(MatchRunTest, ResignAdjudicationNeedsBothEngines) {
    TempDir dir;
    // Engine 1 always sees itself 5 pawns down, engine 2 agrees.
    MatchOptions o = scripted(SHUFFLER + " -500", SHUFFLER + " 500");
    o.settings.adjudication.resignMoves = 2;
    o.settings.adjudication.resignScore = 400;
    MatchRun run = play(o, dir);
    EXPECT_EQ(run.summary.counts.losses, 2);
    EXPECT_NE(run.pgn.find("2. Ng1 {-5.00/1 0."), std::string::npos) << run.pgn;
    EXPECT_NE(run.pgn.find("{Black wins by adjudication} 0-1"), std::string::npos);
    EXPECT_NE(run.pgn.find("{White wins by adjudication} 1-0"), std::string::npos);
    EXPECT_NE(run.pgn.find("[Termination \"adjudication\"]"), std::string::npos);

    // Both report a loss for the side to move: they disagree, so no resignation.
    TempDir dir2;
    MatchOptions d = scripted(SHUFFLER + " -500", SHUFFLER + " -500");
    d.settings.adjudication = o.settings.adjudication;
    EXPECT_EQ(play(d, dir2).summary.counts.draws, 2);
}

TEST(MatchRunTest, SprtStopsWhenABoundIsCrossed) {
    TempDir dir;
    MatchOptions o = scripted(SHUFFLER, FAULTY + " illegal");
    o.games = 100;
    // One game at a time: with two, both games of a fourth pair can finish
    // before the third pair's result stops the match.
    o.concurrency = 1;
    // Every pair is won twice by engine 1; the worked value above gives
    // LLR 1.589 > ln(0.8 / 0.2) = 1.386 after three pairs.
    o.sprt = SprtBounds{0, 300, 0.2, 0.2};
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.error, "");
    EXPECT_EQ(run.summary.decision, SprtDecision::ACCEPT_H1);
    EXPECT_EQ(run.summary.pairs[4], 3);
    EXPECT_GE(run.summary.counts.games(), 6);
    EXPECT_LE(run.summary.counts.games(), 7);
    EXPECT_NEAR(run.summary.llr, 1.588809774376, 1e-9);
    EXPECT_NE(run.output.find("H1 accepted"), std::string::npos);
}

TEST(MatchRunTest, OpeningsArePlayedTwiceWithColoursSwapped) {
    TempDir dir;
    std::ofstream(dir.file("o.epd")) << "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\n"
                                        "4k3/8/8/8/8/8/8/4K3 w - - 0 1\n"
                                        "not a position\n";
    MatchOptions o = scripted(SHUFFLER, SHUFFLER);
    o.openingsPath = dir.file("o.epd");
    o.games = 4;
    o.engines[0].name = "One";
    o.engines[1].name = "Two";
    MatchRun run = play(o, dir);
    EXPECT_EQ(run.summary.counts.draws, 4);
    EXPECT_NE(run.output.find("Skipped 1 unusable lines"), std::string::npos);
    // Games 3 and 4 start from the bare kings and end at once.
    for (const char* round : {"3", "4"}) {
        size_t at = run.pgn.find(std::string("[Round \"") + round + "\"]");
        ASSERT_NE(at, std::string::npos);
        std::string game = run.pgn.substr(at, run.pgn.find("[Event", at) - at);
        EXPECT_NE(game.find("[FEN \"4k3/8/8/8/8/8/8/4K3 w - - 0 1\"]"), std::string::npos);
        EXPECT_NE(game.find(round == std::string("3") ? "[White \"One\"]" : "[White \"Two\"]"), std::string::npos);
        EXPECT_NE(game.find("{Draw by insufficient mating material} 1/2-1/2"), std::string::npos);
    }
}

// A PGN that cannot be written (a full disk) ends the match with an error
// after the first finished game.
TEST(MatchRunTest, FailedPgnWriteIsAnError) {
    MatchOptions o = scripted(SHUFFLER, SHUFFLER);
    o.games = 4;
    o.concurrency = 1;
    o.pgnPath = "/dev/full";
    std::ostringstream out;
    std::atomic<bool> stop{false};
    const MatchSummary summary = runMatch(o, out, stop);
    EXPECT_EQ(summary.error, "cannot write the PGN file /dev/full");
    EXPECT_EQ(summary.counts.games(), 1) << out.str();
    EXPECT_NE(out.str().find("Error: cannot write the PGN file /dev/full"), std::string::npos) << out.str();
}

TEST(MatchRunTest, EngineThatCannotStartIsAnError) {
    TempDir dir;
    MatchRun run = play(scripted("/nonexistent/engine", SHUFFLER), dir);
    EXPECT_NE(run.summary.error.find("engine 1"), std::string::npos) << run.summary.error;
    EXPECT_EQ(run.summary.counts.games(), 0);
}

// Two copies of the engine, started beside the binary, playing at depth 1.
MatchOptions selfPlayAtDepthOne() {
    const std::string binary = VELMORA_BINARY;
    MatchOptions o;
    for (EngineConfig& e : o.engines) {
        e.command = binary;
        e.workDir = std::filesystem::path(binary).parent_path().string();
    }
    o.settings.depth = 1;
    o.settings.moveTimeoutMs = 10000;
    return o;
}

// Neither engine lost a game by a time-out, a disconnect or an illegal move.
void expectNoFailures(const MatchRun& run) {
    for (const EngineFailures& f : run.summary.failures) {
        EXPECT_EQ(f.timeouts, 0) << run.output;
        EXPECT_EQ(f.disconnects, 0) << run.output;
        EXPECT_EQ(f.illegalMoves, 0) << run.output;
    }
}

// Two copies of the engine play to a legal end at depth 1.
TEST(MatchRunTest, EnginePlaysItselfToALegalEnd) {
    TempDir dir;
    MatchOptions o = selfPlayAtDepthOne();
    o.openingsPath = std::string(VELMORA_DATA) + "/openings/8moves_v3.epd";
    o.games = 2;
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.error, "");
    EXPECT_EQ(run.summary.counts.games(), 2) << run.output;
    expectNoFailures(run);
    // Both games end by a rule of chess.
    size_t first = run.pgn.find("[Termination \"normal\"]");
    ASSERT_NE(first, std::string::npos) << run.pgn;
    EXPECT_NE(run.pgn.find("[Termination \"normal\"]", first + 1), std::string::npos) << run.pgn;
    EXPECT_NE(run.pgn.find("[FEN \"rn2kb1r/pp3ppp/2p1pn2/3p3b/8/1P1P1NPP/PBPqPPB1/RN2K2R w KQkq - 0 9\"]"),
              std::string::npos);
}

// Chess960 from the command line: both engines get the option, the referee
// reads their castling as the king taking its rook, the PGN names the variant
// and the numbered start positions.
TEST(MatchRunTest, EnginePlaysItselfInChess960) {
    TempDir dir;
    const std::string binary = VELMORA_BINARY;
    const std::string engineDir = std::filesystem::path(binary).parent_path().string();
    MatchOptions o;
    std::string error;
    ASSERT_EQ(parseArguments({"--engine1", binary, "--engine2", binary, "--dir1", engineDir, "--dir2", engineDir,
                              "--depth", "1", "--chess960", "0,959", "--games", "4", "--random-plies", "8",
                              "--shuffle", "5"},
                             o, error),
              ParseOutcome::RUN)
        << error;
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.error, "");
    EXPECT_EQ(run.summary.counts.games(), 4) << run.output;
    for (const EngineFailures& f : run.summary.failures)
        EXPECT_EQ(f.timeouts + f.disconnects + f.illegalMoves, 0) << run.output;
    size_t variants = 0;
    for (size_t at = run.pgn.find("[Variant \"Chess960\"]"); at != std::string::npos;
         at = run.pgn.find("[Variant \"Chess960\"]", at + 1))
        ++variants;
    EXPECT_EQ(variants, 4u) << run.pgn;
    EXPECT_NE(run.pgn.find("[FEN \"bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1\"]"), std::string::npos);
    EXPECT_NE(run.pgn.find("[FEN \"rkrnnqbb/pppppppp/8/8/8/8/PPPPPPPP/RKRNNQBB w CAca - 0 1\"]"), std::string::npos);
}

// With random plies from the initial position both games of a pair begin
// with the same moves, written into the PGN without a FEN tag, which is the
// form opening-book builders read.
TEST(MatchRunTest, RandomPliesStartBothGamesOfAPairAndAreWrittenAsMoves) {
    TempDir dir;
    MatchOptions o = selfPlayAtDepthOne();
    o.randomPlies = 4;
    o.shuffleSeed = 3;
    o.games = 2;
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.error, "");
    ASSERT_EQ(run.summary.counts.games(), 2) << run.output;
    EXPECT_EQ(run.pgn.find("[FEN "), std::string::npos) << run.pgn;
    std::vector<std::string> openings;
    for (size_t at = run.pgn.find("\n\n1. "); at != std::string::npos; at = run.pgn.find("\n\n1. ", at + 1)) {
        std::istringstream words(run.pgn.substr(at + 2));
        std::string w, line;
        for (int i = 0; i < 6 && words >> w; ++i) // "1." a b "2." c d: the four random plies
            line += w + ' ';
        openings.push_back(line);
    }
    ASSERT_EQ(openings.size(), 2u) << run.pgn;
    EXPECT_EQ(openings[0], openings[1]);
}

// With --ponder the tool ponders as a GUI does: both engines get the Ponder
// option, the one that just moved searches the reply it named ("go ponder")
// and then gets "ponderhit" or "stop"; the games still end without a failure.
TEST(MatchRunTest, PonderingSendsGoPonderAndPonderhitOrStop) {
    TempDir dir;
    MatchOptions o = selfPlayAtDepthOne();
    o.settings.depth = 0;
    o.settings.tc = {2000, 20};
    // The test is of the dialogue, not of the clock: a loaded machine may
    // hold a process up for a few hundred milliseconds.
    o.settings.graceMs = 1000;
    o.settings.ponder = true;
    o.settings.adjudication = {3, 600, 30, 4, 10};
    for (int e = 0; e < 2; ++e)
        o.engines[e].command = "tee -a '" + dir.file("input" + std::to_string(e)) + "' | '" + o.engines[e].command + "'";
    o.openingsPath = std::string(VELMORA_DATA) + "/openings/8moves_v3.epd";
    o.games = 2;
    o.concurrency = 1;  // one process per engine, so each input file is one dialogue
    MatchRun run = play(o, dir);
    ASSERT_EQ(run.summary.error, "");
    EXPECT_EQ(run.summary.counts.games(), 2) << run.output;
    expectNoFailures(run);
    for (int e = 0; e < 2; ++e) {
        const std::string input = readFile(dir.file("input" + std::to_string(e)));
        EXPECT_NE(input.find("setoption name Ponder value true\n"), std::string::npos);
        EXPECT_NE(input.find("\ngo ponder wtime "), std::string::npos) << input;
        EXPECT_NE(input.find("\nponderhit\n"), std::string::npos) << input;
        // Every ponder search ended by ponderhit or stop before the next go.
        std::istringstream lines(input);
        bool pondering = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("go ", 0) == 0) {
                EXPECT_FALSE(pondering) << "a go while the last ponder search runs: " << line;
                pondering = line.rfind("go ponder ", 0) == 0;
            } else if (line == "ponderhit" || line == "stop") {
                EXPECT_TRUE(pondering) << line << " without a ponder search";
                pondering = false;
            }
        }
    }
}
