// Evaluation front: scaling, offset, fifty-move damping and clamp of the
// network score, the stateless and incremental paths, and the network score
// of real positions along random move sequences against the scalar reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "bitboard.h"
#include "core_test_util.h"
#include "eval.h"
#include "hash.h"
#include "movegen.h"
#include "netwrite.h"
#include "nnue.h"
#include "nnue_reference.h"
#include "position.h"

namespace Velmora {
namespace {

using namespace TestNet;

class EvalTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }

    static const ScratchDir& scratch() {
        static const ScratchDir dir;
        return dir;
    }

    static void load(const NetworkParams& params) {
        const std::string path = scratch().file("eval.nnue");
        ASSERT_TRUE(nnue_write(path.c_str(), params));
        testing::internal::CaptureStdout();
        nnue_init(path.c_str());
        ASSERT_EQ(testing::internal::GetCapturedStdout(), "Loading NNUE : " + path + "\nNNUE loaded !\n");
    }

    // A network whose score is `score` in every position.
    static NetworkParams constant_network(int score) {
        NetworkParams params;
        params.output_bias = score * FV_SCALE;
        return params;
    }
};

// The evaluator's piece list of a position, built square by square.
PieceList piece_list(const Position& pos) {
    PieceList l{};
    int n = 2;
    for (Square s = A1; s <= H8; ++s) {
        const Piece pc = pos.getPiece(s);
        if (pc == wK)
            l.pieces[0] = wking, l.squares[0] = s;
        else if (pc == bK)
            l.pieces[1] = bking, l.squares[1] = s;
        else if (pc != NO_PIECE)
            l.pieces[n] = Eval::toNNUEPiece(pc), l.squares[n++] = s;
    }
    l.pieces[n] = blank;
    return l;
}

int reference_score(const NetworkParams& params, const Position& pos) {
    const PieceList l = piece_list(pos);
    return reference_evaluate(params, pos.getSideToMove(), l.pieces, l.squares);
}

// A pawn each, so that no drawn-material rule touches the score.
std::string kings_fen(int fiftyMove) { return "4k3/p7/8/8/8/8/P7/4K3 w - - " + std::to_string(fiftyMove) + " 80"; }

// Runs in a freshly started copy of this program, where no network has been
// loaded: every parameter is zero, so the evaluation is the offset, damped.
void evaluate_without_network() {
    initBitboards();
    initZobrist();
    testing::internal::CaptureStdout();
    nnue_init("no-such-network-file.nnue");
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string problems;
    if (printed != "Loading NNUE : no-such-network-file.nnue\nNNUE file not found!\n")
        problems += "printed: " + printed;
    const std::string fens[] = {startPos, "r3k2r/p7/8/8/8/8/P7/R3K2R b KQkq - 17 40",
                                "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 99 60"};
    for (const std::string& fen : fens) {
        std::istringstream fields(fen);
        std::string skip;
        int fifty = 0;
        fields >> skip >> skip >> skip >> skip >> fifty;
        Position pos;
        BoardState state;
        if (const std::string error = fenError(fen); !error.empty()) {
            problems += "not set up (" + error + "): " + fen + "\n";
            continue;
        }
        pos.set(fen, state, nullptr);
        if (Eval::evaluate(pos) != 28 * (100 - fifty) / 100)
            problems += "evaluation " + std::to_string(Eval::evaluate(pos)) + ": " + fen + "\n";
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST_F(EvalTest, WithoutNetworkEveryPositionIsTheDampedOffset) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(evaluate_without_network(), testing::ExitedWithCode(0), "");
}

TEST_F(EvalTest, ScalesOffsetsDampsAndClampsTheNetworkScore) {
    struct Case {
        int network;
        int fiftyMove;
        Value expected;
    };
    const Case cases[] = {
        {0, 0, 28},          {0, 50, 14},         {0, 100, 0},
        {-1, 0, 27},         {-5, 0, 22},         {4, 0, 33},
        {-100, 50, -48},     {-9, 33, 11},        {100, 150, -76},
        {30000, 0, 31871},   {-30000, 0, -31871}, {25475, 0, 31871},
        {25474, 0, 31870},   {-25520, 0, -31871}, {-25496, 0, -31842},
    };
    for (const Case& c : cases) {
        load(constant_network(c.network));
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(kings_fen(c.fiftyMove)), "") << c.fiftyMove;
        pos.set(kings_fen(c.fiftyMove), state, nullptr);
        EXPECT_EQ(Eval::evaluate_nnue(pos), c.network);
        EXPECT_EQ(Eval::evaluate(pos), c.expected) << "network " << c.network << " fifty " << c.fiftyMove;
    }
}

TEST_F(EvalTest, MaterialNetworkEvaluatesMaterialOnTheEngineScale) {
    load(nnue_material_params());
    struct Case {
        const char* fen;
        int material;  // side to move's balance
    };
    const Case cases[] = {
        {startPos, 0},
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", QueenValue},
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", -QueenValue},
        {"4k3/8/8/8/8/8/PPP5/4K3 b - - 0 1", -3 * PawnValue},
        {"r3k3/p7/8/8/8/8/P7/1NB1K3 w - - 0 1", KnightValue + BishopValue - RookValue},
    };
    for (const Case& c : cases) {
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, state, nullptr);
        EXPECT_NEAR(Eval::evaluate(pos) - 28, c.material, 8 + std::abs(c.material) / 100) << c.fen;
    }
}

// Material that cannot be won scores 0 whatever the network says; the side
// the score favours keeps a share of it when it has no pawn and too little
// material to mate or too small an edge. The network scores 800 for the side
// to move in every position, 1028 on the engine's scale.
TEST_F(EvalTest, DrawnMaterialScoresZeroAndPawnlessEdgesAreScaledDown) {
    load(constant_network(800));
    struct Case {
        const char* fen;
        bool knownDraw;
        Value expected;
    };
    const Case cases[] = {
        {"8/8/8/3k4/8/8/8/4K3 w - - 0 1", true, 0},         // bare kings
        {"8/8/8/3k4/8/8/2N5/4K3 w - - 0 1", true, 0},       // KNK
        {"8/8/8/3k4/8/8/2B5/4K3 b - - 0 1", true, 0},       // KBK, the bare king to move
        {"8/8/8/3k4/8/8/2NN4/4K3 w - - 0 1", true, 0},      // KNNK
        {"8/8/3n4/3k4/8/8/2B5/4K3 w - - 0 1", true, 0},     // a minor piece each
        {"8/8/3n4/3k4/8/8/2NN4/4K3 w - - 0 1", true, 0},    // KNNKN
        {"8/8/8/3k4/8/8/2R5/4K3 w - - 0 1", false, 1028},   // KRK
        {"8/8/8/3k4/8/8/2Q5/4K3 b - - 0 1", false, 64},     // KQK: a score for the bare king is cut
        {"8/8/8/3k4/8/8/2BN4/4K3 w - - 0 1", false, 1028},  // KBNK
        {"8/8/8/3k4/8/8/2BB4/4K3 w - - 0 1", false, 1028},  // KBBK
        {"8/8/8/3k4/8/8/1NNN4/4K3 w - - 0 1", false, 1028}, // three knights
        {"8/8/3r4/3k4/8/8/2Q5/4K3 w - - 0 1", false, 1028}, // KQKR: the edge is more than a minor
        {"8/8/8/3k4/3p4/8/2B5/4K3 w - - 0 1", false, 64},   // KBKP, the bishop cannot win
        {"8/8/8/3k4/3p4/8/2NN4/4K3 w - - 0 1", false, 64},  // KNNKP
        {"8/8/8/3k4/3p4/8/2B5/4K3 b - - 0 1", false, 1028}, // KBKP, the side with the pawn to move
        {"8/8/3b4/3k4/8/8/2R5/4K3 w - - 0 1", false, 257},  // KRKB
        {"8/8/3n4/3k4/8/8/2R5/4K3 w - - 0 1", false, 257},  // KRKN
        {"8/8/3r4/3k4/8/8/2RB4/4K3 w - - 0 1", false, 642}, // KRBKR
        {"8/8/3r4/3k4/8/8/2R5/4K3 w - - 0 1", false, 642},  // KRKR
        {"8/8/3r4/3k4/8/P7/2R5/4K3 w - - 0 1", false, 1028},// KRPKR
    };
    for (const Case& c : cases) {
        Position pos;
        BoardState state;
        ASSERT_EQ(fenError(c.fen), "") << c.fen;
        pos.set(c.fen, state, nullptr);
        EXPECT_EQ(Eval::isKnownDraw(pos), c.knownDraw) << c.fen;
        EXPECT_EQ(Eval::evaluate(pos), c.expected) << c.fen;
    }
}

// Every evaluated position keeps its accumulator, from the first one of a
// chain on, and a null move passes its position's accumulator on, so the
// positions after it are updated rather than rebuilt; each scores as from
// scratch.
TEST_F(EvalTest, StoresAccumulatorsAlongAChainAndThroughNullMoves) {
    load(random_params(51, false));
    Position pos;
    std::deque<BoardState> states(1);
    ASSERT_EQ(fenError(startPos), "");
    pos.set(startPos, states.back(), nullptr);
    auto play = [&](const char* text) {
        for (const GenMove& m : MoveList<ALL>(pos))
            if (move2Str(m.move) == text) {
                pos.makeMove(m, states.emplace_back());
                return;
            }
        FAIL() << "no move " << text;
    };
    auto computed = [](const BoardState* st) { return st->nnueData.accumulator.computedAccumulation != 0; };
    auto evaluatedAndStored = [&](const std::string& where) {
        const Value score = Eval::evaluate(pos);
        EXPECT_TRUE(computed(pos.state())) << where;
        Position fresh;
        BoardState freshState;
        fresh.set(pos.fen(), freshState, nullptr);
        EXPECT_EQ(score, Eval::evaluate(fresh)) << where;
    };

    evaluatedAndStored("the chain's first position");
    play("g1f3");
    evaluatedAndStored("one ply in");
    pos.makeNullMove(states.emplace_back());
    EXPECT_TRUE(computed(pos.state())) << "the null move copies a computed accumulator";
    play("e2e4");
    evaluatedAndStored("after a null move");
    play("e7e5");
    evaluatedAndStored("two plies after a null move");
    pos.makeNullMove(states.emplace_back());
    play("e8e7");  // the king's perspective is rebuilt, the other one updated
    evaluatedAndStored("a king move after a null move");

    // A null move from a position never evaluated holds no accumulator. It is
    // updated from the position before that one, by that position's move
    // alone; or, with neither computed, the position after it builds one for
    // it and updates.
    play("d2d4");
    pos.makeNullMove(states.emplace_back());
    EXPECT_FALSE(computed(pos.state()));
    evaluatedAndStored("a null move's own position after an unevaluated move");
    play("f1c4");
    play("d7d6");
    pos.makeNullMove(states.emplace_back());
    const BoardState* nullState = pos.state();
    play("c8g4");
    evaluatedAndStored("after a null move with nothing computed before it");
    EXPECT_TRUE(computed(nullState)) << "built for the position after it";
}

// Evaluating a search's root copy, whose earlier states are the game's and
// shared by the threads, leaves them as they were; a position after the
// root, neither of whose two predecessors is computed, gives the root its
// accumulator, and both score as from scratch.
TEST_F(EvalTest, RootCopyLeavesTheGameStatesUncomputed) {
    load(random_params(52, false));
    Position game;
    std::deque<BoardState> states(1);
    game.set(startPos, states.back(), nullptr);
    for (const char* text : {"g1f3", "g8f6", "b1c3", "e7e5"})
        for (const GenMove& m : MoveList<ALL>(game))
            if (move2Str(m.move) == text) {
                game.makeMove(m, states.emplace_back());
                break;
            }
    ASSERT_EQ(game.state()->plies, 4);
    auto computed = [](const BoardState* st) { return st->nnueData.accumulator.computedAccumulation != 0; };

    Position root;
    BoardState rootState, childState;
    root.setFromGame(game, rootState, nullptr);
    const Value rootScore = Eval::evaluate(root);
    EXPECT_TRUE(computed(&rootState));
    EXPECT_FALSE(computed(game.state()->previous)) << "one move back";
    EXPECT_FALSE(computed(game.state()->previous->previous)) << "two moves back";

    rootState.nnueData.accumulator.computedAccumulation = 0;
    const Move first = MoveList<ALL>(root)[0];
    root.makeMove(first, childState);
    const Value childScore = Eval::evaluate(root);
    EXPECT_TRUE(computed(&rootState)) << "built for the child";
    Position scratch;
    BoardState scratchState;
    ASSERT_EQ(fenError(root.fen()), "");
    scratch.set(root.fen(), scratchState, nullptr);
    EXPECT_EQ(childScore, Eval::evaluate(scratch));
    root.unmakeMove(first);
    EXPECT_EQ(Eval::evaluate(root), rootScore);
}

// Random walks through real positions in the way a search visits them: moves
// are made and unmade on a stack of states that are reused, null moves are
// interleaved, and some positions are never evaluated. Every network score
// must equal the scalar reference computed from the position's pieces.
TEST_F(EvalTest, NetworkScoreFollowsMovesThroughTheIncrementalPath) {
    std::vector<std::string> fens;
    std::ifstream suite(std::string(VELMORA_DATA) + "/perft/perftsuite.epd");
    for (std::string line; std::getline(suite, line);)
        fens.push_back(line.substr(0, line.find(';')));
    ASSERT_GT(fens.size(), 100u);
    // Positions where en passant is possible at once, by either side.
    for (const char* fen : {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
                            "rnbqkbnr/pp1ppppp/8/8/2pPP3/5N2/PPP2PPP/RNBQKB1R b KQkq d3 0 3",
                            "8/8/3k4/8/2pP4/8/8/4K2R b K d3 0 40"})
        fens.push_back(fen);
    // Chess960 castling: the king or its rook may stay, or land on the other's square.
    for (const auto& c : TestUtil::readChess960Perft())
        fens.push_back(c.fen);

    enum Kind { QUIET, CAPTURE, EN_PASSANT_CAPTURE, KING_SIDE_CASTLE, QUEEN_SIDE_CASTLE, PROMOTION_QUIET,
                PROMOTION_CAPTURE, WHITE_KING, BLACK_KING, NULL_MOVE, KINDS };
    int kinds[KINDS] = {};
    for (bool wide : {false, true}) {
        const NetworkParams params = random_params(wide ? 62 : 61, wide);
        load(params);
        std::mt19937 rng(wide ? 62 : 61);
        for (size_t f = 0; f < fens.size(); ++f) {
            Position pos;
            std::deque<BoardState> stack(MAX_PLY + 2);
            ASSERT_EQ(fenError(fens[f]), "") << fens[f];
            pos.set(fens[f], stack[0], nullptr);
            std::vector<Move> line;  // moves made, Move::null() for a null move
            for (int step = 0; step < 120; ++step) {
                const size_t ply = line.size();
                const bool goBack = ply > 0 && (rng() % 3 == 0 || ply >= 40);
                if (goBack) {
                    if (line.back() == Move::null())
                        pos.unmakeNullMove();
                    else
                        pos.unmakeMove(line.back());
                    line.pop_back();
                } else {
                    MoveList<ALL> moves(pos);
                    if (!pos.isInCheck() && rng() % 12 == 0) {
                        pos.makeNullMove(stack[ply + 1]);
                        line.push_back(Move::null());
                        ++kinds[NULL_MOVE];
                    } else if (moves.empty()) {
                        continue;
                    } else {
                        // Castling, en passant and promotions are rare among all moves:
                        // take one (or a double pawn push, which opens en passant)
                        // when there is one, most of the time.
                        std::vector<Move> special;
                        for (const GenMove& gm : moves)
                            if (!gm.move.is<NORMAL>()
                                || (pos.movedPieceType(gm.move) == PAWN
                                    && std::abs(int(gm.move.to()) - int(gm.move.from())) == 16))
                                special.push_back(gm.move);
                        const Move m = !special.empty() && rng() % 4 ? special[rng() % special.size()]
                                                                      : Move(moves[rng() % moves.size()]);
                        const bool capture = pos.isCapture(m) || m.is<EN_PASSANT>();
                        ++kinds[m.is<CASTLE>()       ? (fileOf(m.to()) == FILE_G ? KING_SIDE_CASTLE : QUEEN_SIDE_CASTLE)
                                : m.is<EN_PASSANT>() ? EN_PASSANT_CAPTURE
                                : m.is<PROMOTION>()  ? (capture ? PROMOTION_CAPTURE : PROMOTION_QUIET)
                                : pos.movedPieceType(m) == KING
                                    ? (pos.getSideToMove() == WHITE ? WHITE_KING : BLACK_KING)
                                : capture ? CAPTURE
                                          : QUIET];
                        pos.makeMove(m, stack[ply + 1]);
                        line.push_back(m);
                    }
                }
                if (rng() % 4 == 0)
                    continue;  // not evaluated: later positions start two plies back or refresh
                ASSERT_EQ(Eval::evaluate_nnue(pos), reference_score(params, pos))
                    << "start " << fens[f] << " now " << pos.fen() << " plies " << pos.state()->plies;
            }
        }
    }
    for (int kind = 0; kind < KINDS; ++kind)
        EXPECT_GT(kinds[kind], 4) << "move kind " << kind;
}

TEST_F(EvalTest, PieceCodesOfTheEvaluator) {
    const std::pair<Piece, int> cases[] = {
        {wK, wking},   {wQ, wqueen}, {wR, wrook}, {wB, wbishop},     {wN, wknight},     {wP, wpawn},
        {bK, bking},   {bQ, bqueen}, {bR, brook}, {bB, bbishop},     {bN, bknight},     {bP, bpawn},
        {NO_PIECE, 0}, {Piece(7), 0}, {Piece(8), 0}, {Piece(15), 0},
    };
    for (auto [piece, code] : cases)
        EXPECT_EQ(Eval::toNNUEPiece(piece), code) << int(piece);
}

}  // namespace
}  // namespace Velmora
