#include "movepick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "movegen.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "uci.h"

using namespace Velmora;

namespace {

Move mv(Square from, Square to) { return Move::encode<NORMAL>(from, to); }

std::vector<U16> sortedRaw(const std::vector<Move>& moves) {
    std::vector<U16> raw;
    for (Move m : moves)
        raw.push_back(m.raw());
    std::sort(raw.begin(), raw.end());
    return raw;
}

std::string describe(const std::vector<Move>& moves) {
    std::string s;
    for (Move m : moves)
        s += move2Str(m) + " ";
    return s;
}

template <GenType T>
std::vector<Move> generated(const Position& pos) {
    std::vector<Move> moves;
    for (const GenMove& gm : MoveList<T>(pos))
        moves.push_back(gm.move);
    return moves;
}

bool contains(const std::vector<Move>& moves, Move m) {
    return std::find(moves.begin(), moves.end(), m) != moves.end();
}

// A search worker with its statistics tables, built as the pool builds one
// (heap, 64-byte aligned), plus a search stack whose frame 0 lies four frames
// in, so that the picker can look at the frame before it.
class PickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }

    void SetUp() override {
        worker = std::make_unique<SearchWorker>(state, 0);
        worker->clear();
        for (auto& frame : stack)
            frame = SearchStack{};
        ss = stack + 4;
        for (int i = 0; i < 4; ++i)
            contHist[i] = cont[i] = &worker->continuationTable[0][0][0][i];
    }

    // Sets up `fen`; the previous frame's move ends on `prevTo` (ply 1).
    void setPosition(const std::string& fen, Square prevTo = A1) {
        states.clear();
        states.emplace_back();
        ASSERT_EQ(fenError(fen), "") << fen;
        pos.set(fen, states.back(), nullptr);
        ss->ply = 1;
        (ss - 1)->currentMove = mv(A8, prevTo);
    }

    void setKillers(Move k1, Move k2) {
        worker->killerTable[ss->ply][0] = k1;
        worker->killerTable[ss->ply][1] = k2;
    }

    void setCounter(Move m) {
        const Square prevSq = ss->ply >= 1 ? (ss - 1)->currentMove.to() : A1;
        worker->counterMoveTable[~pos.getSideToMove()][pos.getPieceType(prevSq)][prevSq] = m;
    }

    std::unique_ptr<MovePicker> mainPicker(Move ttm, int depth) {
        return std::make_unique<MovePicker>(*worker, pos, ss, ttm, contHist, depth);
    }

    static std::vector<Move> drain(MovePicker& mp) {
        std::vector<Move> out;
        for (Move m = mp.selectNext(); m != Move::none(); m = mp.selectNext()) {
            out.push_back(m);
            if (out.size() > MAX_MOVES)
                break;  // a picker that never ends fails below instead of hanging
        }
        return out;
    }

    Config config;
    ThreadPool pool;
    TTable tt;
    SearchState state{config, pool, tt};
    std::unique_ptr<SearchWorker> worker;
    SearchStack stack[8];
    SearchStack* ss = nullptr;
    ContinuationHistory* cont[4];  // the tables of the moves 1..4 plies back
    const ContinuationHistory* contHist[4];
    std::deque<BoardState> states;
    Position pos;
};

// Shared position of the stage tests: hxg3 wins a knight, Qxd5 gives the
// queen for a pawn (exchange -2412), and White has plenty of quiet moves.
const std::string STAGES_FEN = "4k3/8/2p5/3p4/8/6n1/7P/3QK3 w - - 0 1";
const Move HxG3 = mv(H2, G3);
const Move QxD5 = mv(D1, D5);
const Move H2H3 = mv(H2, H3);
const Move H2H4 = mv(H2, H4);
const Move QD1D3 = mv(D1, D3);
const Move QD1A4 = mv(D1, A4);
const Move QD1B3 = mv(D1, B3);

void setTakesPawnOnD5History(SearchWorker& w, PieceType piece, int value) {
    for (int tf = 0; tf < 2; ++tf)
        for (int tt = 0; tt < 2; ++tt)
            w.captureHistoryTable[piece][tf][tt][D5][PAWN] = value;
}

void setQueenTakesPawnHistory(SearchWorker& w, int value) { setTakesPawnOnD5History(w, QUEEN, value); }

TEST_F(PickerTest, MainPickerStagesTableMoveGoodCapturesQuietsLosingCaptures) {
    setPosition(STAGES_FEN);
    setQueenTakesPawnHistory(*worker, -16384);
    auto mp = mainPicker(H2H3, 5);
    const std::vector<Move> got = drain(*mp);

    std::vector<Move> quiets = generated<QUIETS>(pos);
    quiets.erase(std::find(quiets.begin(), quiets.end(), H2H3));

    ASSERT_EQ(got.size(), quiets.size() + 3) << describe(got);
    EXPECT_EQ(got.front(), H2H3);
    EXPECT_EQ(got[1], HxG3);
    EXPECT_EQ(sortedRaw({got.begin() + 2, got.end() - 1}), sortedRaw(quiets)) << describe(got);
    EXPECT_EQ(got.back(), QxD5);
    EXPECT_EQ(mp->selectNext(), Move::none());
}

TEST_F(PickerTest, LosingCaptureThresholdFollowsTheCapturesOwnScore) {
    // The exchange may lose a twentieth of the victim bonus plus history (the
    // ordering base does not count). Qxd5 (-2412) stays a losing capture
    // whatever its history; Nxd5 of the second position (-655, a pawn taken)
    // becomes good from history 13100 on (-(13100 / 20) = -655).
    const std::string KNIGHT_FEN = "4k3/8/2p5/3p4/1N6/6n1/7P/4K3 w - - 0 1";
    const Move NxD5 = mv(B4, D5);
    const struct {
        const std::string* fen;
        PieceType piece;
        Move capture;
        int history;
        bool good;
    } cases[] = {
        {&STAGES_FEN, QUEEN, QxD5, 0, false},    {&STAGES_FEN, QUEEN, QxD5, 16384, false},
        {&KNIGHT_FEN, KNIGHT, NxD5, 0, false},   {&KNIGHT_FEN, KNIGHT, NxD5, 13099, false},
        {&KNIGHT_FEN, KNIGHT, NxD5, 13100, true}, {&KNIGHT_FEN, KNIGHT, NxD5, 16384, true},
    };

    for (const auto& c : cases) {
        setPosition(*c.fen);
        setTakesPawnOnD5History(*worker, c.piece, c.history);
        auto mp = mainPicker(Move::none(), 3);
        const std::vector<Move> got = drain(*mp);
        ASSERT_GE(got.size(), 2u);
        // The good captures (hxg3, and the tested one when good) come first.
        EXPECT_TRUE(got.front() == HxG3 || got[1] == HxG3) << describe(got);
        if (c.good)
            EXPECT_TRUE(got.front() == c.capture || got[1] == c.capture)
                << "history " << c.history << ": " << describe(got);
        else
            EXPECT_EQ(got.back(), c.capture) << "history " << c.history << ": " << describe(got);
    }
}

TEST_F(PickerTest, QuietScoresCounterKillersAndHistories) {
    // The previous move ended on g3, where a black knight stands.
    const struct {
        Move killer1, killer2, counter;
        int queenA4History, queenB3Continuation;
        std::vector<Move> expectedFirst;
    } cases[] = {
        {H2H3, H2H4, QD1D3, 0, 0, {H2H3, H2H4, QD1D3}},
        // The counter test comes first: 32000, not the killer's 64000.
        {H2H3, H2H4, H2H3, 0, 0, {H2H4, H2H3}},
        {Move::none(), Move::none(), QD1D3, 0, 0, {QD1D3}},
        // History and continuation histories add up; the sum may pass a killer.
        {H2H3, Move::none(), Move::none(), 1000, 2000, {H2H3, QD1B3, QD1A4}},
        {H2H3, Move::none(), Move::none(), 16384, 16384 * 4, {QD1B3, H2H3, QD1A4}},
    };

    for (const auto& c : cases) {
        SetUp();
        setPosition(STAGES_FEN, G3);
        setKillers(c.killer1, c.killer2);
        setCounter(c.counter);
        const Colour us = WHITE;
        // Neither d1 nor a4 is attacked by Black.
        worker->historyTable[us][0][0][D1][A4] = c.queenA4History;
        for (int i = 0; i < 4; ++i)
            (*cont[i])[QUEEN][B3] = c.queenB3Continuation / 4;

        auto mp = mainPicker(Move::none(), 4);
        std::vector<Move> got = drain(*mp);
        // Skip the good capture hxg3; the quiets follow (Qxd5 loses the queen and comes last).
        ASSERT_GT(got.size(), 1 + c.expectedFirst.size());
        const std::vector<Move> firstQuiets(got.begin() + 1, got.begin() + 1 + c.expectedFirst.size());
        EXPECT_EQ(firstQuiets, c.expectedFirst) << "got " << describe(got);
    }
}

// The counter move and the killers keep their scores wherever the generator
// lists them: the picker looks them up eight moves at a time, the last eight
// overlapping the block before when the count is no multiple of eight, and
// one by one in lists shorter than eight. Each quiet move of a short and two
// longer lists is made in turn a killer or the counter move, and must then be
// the first quiet move handed out (every history is 0).
TEST_F(PickerTest, CounterAndKillersAreFoundAnywhereInTheList) {
    for (const std::string& fen : {std::string("4k3/8/8/8/8/8/8/K7 w - - 0 1"), STAGES_FEN,
                                  std::string("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1")}) {
        setPosition(fen, G3);
        const std::vector<Move> quiets = generated<QUIETS>(pos);
        for (Move q : quiets)
            for (int role = 0; role < 3; ++role) {
                setKillers(role == 0 ? q : Move::none(), role == 1 ? q : Move::none());
                setCounter(role == 2 ? q : Move::none());
                auto mp = mainPicker(Move::none(), 4);
                const std::vector<Move> got = drain(*mp);
                const auto firstQuiet =
                    std::find_if(got.begin(), got.end(), [&](Move m) { return contains(quiets, m); });
                ASSERT_NE(firstQuiet, got.end()) << fen;
                EXPECT_EQ(*firstQuiet, q) << fen << " " << quiets.size() << " quiet moves, role " << role
                                          << ": " << describe(got);
            }
    }
}

// The picker hands out moves as a selection sort by std::max_element does:
// each time the first move of the highest score, the move it passes over
// swapped into its place. Lists of 20 quiet moves with ties at every score
// check the first-occurrence rule past the picker's eight-score steps.
TEST_F(PickerTest, QuietsComeInSelectionSortOrder) {
    const struct {
        std::vector<std::pair<Move, int>> histories;  // the others stay 0
    } cases[] = {
        {{}},
        {{{mv(G1, F3), 100}}},
        {{{mv(H2, H4), 5}, {mv(A2, A3), 5}, {mv(B1, C3), 7}, {mv(G2, G3), -3}, {mv(E2, E4), 7}}},
        {{{mv(A2, A3), -1}, {mv(B2, B3), -1}, {mv(C2, C3), -1}, {mv(D2, D3), -1}, {mv(E2, E3), -1},
          {mv(F2, F3), -1}, {mv(G2, G3), -1}, {mv(H2, H3), -1}, {mv(G1, H3), 2}}},
    };
    for (const auto& c : cases) {
        SetUp();
        setPosition(startPos);
        std::vector<GenMove> expected(MAX_MOVES);
        expected.resize(size_t(generateMoves<QUIETS>(expected.data(), pos) - expected.data()));
        for (GenMove& m : expected)
            m.score = 0;
        std::string label;
        for (const auto& [move, value] : c.histories) {
            for (int from = 0; from < 2; ++from)
                for (int to = 0; to < 2; ++to)
                    worker->historyTable[WHITE][from][to][move.from()][move.to()] = value;
            for (GenMove& m : expected)
                if (m.move == move)
                    m.score = value;
            label += " " + move2Str(move) + "=" + std::to_string(value);
        }
        for (auto m = expected.begin(); m != expected.end(); ++m)
            std::swap(*m, *std::max_element(m, expected.end()));

        auto mp = mainPicker(Move::none(), 4);
        std::vector<Move> want(expected.begin(), expected.end());
        EXPECT_EQ(drain(*mp), want) << "histories" << label;
    }
}

TEST_F(PickerTest, SkippingQuietsGoesStraightToTheLosingCaptures) {
    setPosition(STAGES_FEN);
    setQueenTakesPawnHistory(*worker, -16384);
    setKillers(H2H4, Move::none());
    auto mp = mainPicker(Move::none(), 4);
    EXPECT_EQ(mp->selectNext(), HxG3);
    EXPECT_EQ(mp->selectNext(), H2H4);
    mp->skipQuietMoves();
    EXPECT_EQ(mp->selectNext(), QxD5);
    EXPECT_EQ(mp->selectNext(), Move::none());
    EXPECT_EQ(mp->selectNext(), Move::none());
}

TEST_F(PickerTest, QuiescencePickerReturnsCapturesOnly) {
    const struct {
        Move ttm, killer1, killer2, counter;
        std::vector<Move> expected;
    } cases[] = {
        {Move::none(), H2H3, H2H4, QD1D3, {HxG3, QxD5}},
        // A quiet table move is not returned: quiet checks from the table
        // answered by every evasion made endless chains in the quiescence
        // search.
        {H2H3, H2H4, Move::none(), Move::none(), {HxG3, QxD5}},
        {QxD5, Move::none(), Move::none(), Move::none(), {QxD5, HxG3}},
        // Killers and counter moves that capture here were reset to none, so
        // they do not drop the capture they equal.
        {Move::none(), HxG3, QxD5, HxG3, {HxG3, QxD5}},
        // A table move that is not pseudo-legal is not returned.
        {mv(D1, H6), Move::none(), Move::none(), Move::none(), {HxG3, QxD5}},
    };
    for (const auto& c : cases)
        for (int depth : {0, -1, -5}) {
            SetUp();
            setPosition(STAGES_FEN, G3);
            setKillers(c.killer1, c.killer2);
            setCounter(c.counter);
            auto mp = mainPicker(c.ttm, depth);
            EXPECT_EQ(drain(*mp), c.expected) << "tt " << move2Str(c.ttm) << " depth " << depth;
        }
}

TEST_F(PickerTest, CapturesComeByVictimAndQueenPromotionFirst) {
    // Nd4 can take a queen, rook, bishop, knight and pawn; b7 promotes by
    // taking on a8. Promotions count as pawn captures, with 128000 for the
    // queen and 64000 otherwise.
    setPosition("r6k/1P6/2q1r3/1b3n2/3N4/5p2/8/7K w - - 0 1");
    auto mp = mainPicker(Move::none(), 0);
    const std::vector<Move> got = drain(*mp);
    ASSERT_EQ(got.size(), 9u) << describe(got);

    const Move promoQ = Move::encode<PROMOTION>(B7, A8, QUEEN);
    const std::vector<Move> head = {promoQ, mv(D4, C6), mv(D4, E6), mv(D4, B5), mv(D4, F5)};
    EXPECT_EQ(std::vector<Move>(got.begin(), got.begin() + 5), head) << describe(got);
    // The 64000 tier: the pawn capture and the minor promotions, in any order.
    EXPECT_EQ(sortedRaw({got.begin() + 5, got.end()}),
              sortedRaw({mv(D4, F3), Move::encode<PROMOTION>(B7, A8, KNIGHT),
                         Move::encode<PROMOTION>(B7, A8, BISHOP), Move::encode<PROMOTION>(B7, A8, ROOK)}));
}

TEST_F(PickerTest, EqualCapturesComeInGenerationOrder) {
    // Both pawns take the knight on c3: left captures are generated first.
    setPosition("4k3/8/8/8/8/2n5/1P1P4/7K w - - 0 1");
    for (int depth : {0, 3}) {
        auto mp = mainPicker(Move::none(), depth);
        EXPECT_EQ(mp->selectNext(), mv(D2, C3)) << "depth " << depth;
        EXPECT_EQ(mp->selectNext(), mv(B2, C3)) << "depth " << depth;
    }
}

TEST_F(PickerTest, ProbCutPickerReturnsCapturesReachingTheThreshold) {
    // Exchanges: hxg3 +781, Qxd5 -2412.
    const struct {
        Move ttm;
        int threshold;
        std::vector<Move> expected;
    } cases[] = {
        {Move::none(), 0, {HxG3}},
        {Move::none(), -2412, {HxG3, QxD5}},
        {Move::none(), -2413, {HxG3, QxD5}},
        {Move::none(), 781, {HxG3}},
        {Move::none(), 782, {}},
        // A capturing table move comes first whatever its exchange.
        {QxD5, 500, {QxD5, HxG3}},
        // A quiet or unplayable table move is not used.
        {H2H3, 0, {HxG3}},
        {mv(D1, H6), 0, {HxG3}},
    };
    setPosition(STAGES_FEN);
    for (const auto& c : cases) {
        MovePicker mp(pos, c.ttm, &worker->captureHistoryTable, c.threshold);
        EXPECT_EQ(drain(mp), c.expected) << "tt " << move2Str(c.ttm) << " threshold " << c.threshold;
    }
}

TEST_F(PickerTest, LegalMoveRejectedAsTableMoveStillComesOut) {
    // The double push d7-d5 gave check; taking it en passant is legal, but
    // the table-move test does not accept en passant as a check evasion.
    setPosition("4k3/8/8/3pP3/4K3/8/8/8 w - d6 0 2");
    const Move ep = Move::encode<EN_PASSANT>(E5, D6);
    ASSERT_TRUE(contains(generated<ALL>(pos), ep));

    auto mp = mainPicker(ep, 4);
    EXPECT_EQ(sortedRaw(drain(*mp)), sortedRaw(generated<ALL>(pos)));
    auto qp = mainPicker(ep, 0);
    EXPECT_TRUE(contains(drain(*qp), ep));
}

// Property test over positions of the perft suite and random walks from them,
// with random statistics, table moves, killers and counter moves.
TEST_F(PickerTest, EveryPickerReturnsExactlyItsMoves) {
    std::ifstream suite(std::string(VELMORA_DATA) + "/perft/perftsuite.epd");
    ASSERT_TRUE(suite);
    std::vector<std::string> fens;
    for (std::string line; std::getline(suite, line);)
        if (!line.empty())
            fens.push_back(line.substr(0, line.find(';')));
    fens.push_back("4k3/8/8/3pP3/4K3/8/8/8 w - d6 0 2");
    ASSERT_GT(fens.size(), 100u);

    std::mt19937_64 rng(20240617);
    std::uniform_int_distribution<int> hist(-STATS_LIMIT, STATS_LIMIT);
    for (auto& a : worker->historyTable)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (auto& e : d)
                        e = hist(rng);
    for (auto& a : worker->captureHistoryTable)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (auto& e : d)
                        e = hist(rng);
    for (int i = 0; i < 4; ++i)
        for (auto& row : *cont[i])
            for (auto& e : row)
                e = hist(rng);

    std::vector<Move> seenElsewhere{Move::encode<CASTLE>(E1, G1), Move::encode<CASTLE>(E8, C8)};
    auto randomMove = [&](const std::vector<Move>& legal) {
        switch (rng() % 6) {
        case 0: return Move::none();
        case 1: return Move::null();
        case 2: return Move(U16(rng()));
        case 3: return seenElsewhere[rng() % seenElsewhere.size()];
        default: return legal.empty() ? Move::none() : legal[rng() % legal.size()];
        }
    };

    int positions = 0;
    for (const std::string& fen : fens) {
        states.clear();
        states.emplace_back();
        ASSERT_EQ(fenError(fen), "") << fen;
        pos.set(fen, states.back(), nullptr);

        for (int walk = 0; walk < 8; ++walk) {
            const std::vector<Move> legal = generated<ALL>(pos);
            const std::vector<Move> captures = generated<CAPTURES>(pos);
            ++positions;

            for (int trial = 0; trial < 4; ++trial) {
                ss->ply = int(rng() % 20);
                (ss - 1)->currentMove = randomMove(legal);
                setKillers(randomMove(legal), randomMove(legal));
                setCounter(randomMove(legal));
                const Move ttm = randomMove(legal);
                const bool ttUsable = ttm && pos.isPseudoLegal(ttm);
                const std::string where = pos.fen() + " tt " + std::to_string(ttm.raw()) + " killers "
                                        + move2Str(worker->killerTable[ss->ply][0]) + " "
                                        + move2Str(worker->killerTable[ss->ply][1]);

                // Main picker: every legal move exactly once, the table move first.
                {
                    auto mp = mainPicker(ttm, 1 + int(rng() % 12));
                    const std::vector<Move> got = drain(*mp);
                    ASSERT_EQ(sortedRaw(got), sortedRaw(legal)) << where << " got " << describe(got);
                    if (ttUsable) {
                        EXPECT_EQ(got.front(), ttm) << where;
                    }
                }

                // Main picker told to skip quiets part-way: no quiet move after
                // that point except the table move, every capture still once.
                {
                    auto mp = mainPicker(ttm, 1 + int(rng() % 12));
                    const size_t skipAt = rng() % (legal.size() + 1);
                    std::vector<Move> got;
                    for (Move m; got.size() <= MAX_MOVES;) {
                        if (got.size() == skipAt)
                            mp->skipQuietMoves();
                        if (!(m = mp->selectNext()))
                            break;
                        got.push_back(m);
                        if (got.size() > skipAt && !(ttUsable && m == ttm)) {
                            ASSERT_TRUE(contains(captures, m)) << where << " quiet after skip: " << move2Str(m);
                        }
                    }
                    std::vector<Move> gotCaptures;
                    for (Move m : got)
                        ASSERT_TRUE(contains(legal, m)) << where << " " << move2Str(m);
                    for (Move m : got)
                        if (contains(captures, m))
                            gotCaptures.push_back(m);
                    EXPECT_EQ(sortedRaw(gotCaptures), sortedRaw(captures)) << where;
                    const std::vector<U16> raw = sortedRaw(got);
                    EXPECT_EQ(std::adjacent_find(raw.begin(), raw.end()), raw.end()) << where << " repeats a move";
                }

                // Quiescence picker: the captures, less those equal to a killer
                // or the counter move still standing after validation, with the
                // table move first when it is a usable capture.
                {
                    auto mp = mainPicker(ttm, -int(rng() % 3));
                    const bool ttCapture = ttUsable && !pos.empty(ttm.to());
                    const Square prevSq = ss->ply >= 1 ? (ss - 1)->currentMove.to() : A1;
                    std::vector<Move> special = {
                        worker->killerTable[ss->ply][0], worker->killerTable[ss->ply][1],
                        worker->counterMoveTable[~pos.getSideToMove()][pos.getPieceType(prevSq)][prevSq]};
                    for (Move& m : special)
                        if (m && !pos.empty(m.to()))
                            m = Move::none();
                    std::vector<Move> expected;
                    if (ttCapture)
                        expected.push_back(ttm);
                    for (Move m : captures)
                        if (!contains(special, m) && !(ttCapture && m == ttm))
                            expected.push_back(m);
                    const std::vector<Move> got = drain(*mp);
                    EXPECT_EQ(sortedRaw(got), sortedRaw(expected)) << where << " got " << describe(got);
                    if (ttCapture) {
                        EXPECT_EQ(got.front(), ttm) << where;
                    }
                }

                // ProbCut picker: only captures that reach the threshold.
                {
                    const int threshold = int(rng() % 3000) - 1000;
                    MovePicker mp(pos, ttm, &worker->captureHistoryTable, threshold);
                    const bool ttCapture = ttUsable && !pos.empty(ttm.to());
                    std::vector<Move> expected;
                    if (ttCapture)
                        expected.push_back(ttm);
                    for (Move m : captures)
                        if (pos.SEE(m, threshold) && !(ttCapture && m == ttm))
                            expected.push_back(m);
                    const std::vector<Move> got = drain(mp);
                    EXPECT_EQ(sortedRaw(got), sortedRaw(expected)) << where << " threshold " << threshold;
                    if (ttCapture) {
                        EXPECT_EQ(got.front(), ttm) << where;
                    }
                }
            }

            if (legal.empty())
                break;
            const Move next = legal[rng() % legal.size()];
            seenElsewhere.push_back(next);
            states.emplace_back();
            pos.makeMove(next, states.back());
        }
    }
    EXPECT_GT(positions, 800);
}

TEST(Statistics, GravityUpdateStaysBoundedAndTruncatesTowardZero) {
    const struct {
        int start, bonus, result;
    } cases[] = {
        {0, 1000, 1000},
        {1000, 1000, 1939},     // 1000 * 1000 / 16384 = 61.03
        {-1000, 1000, 61},      // -61.03 truncates to -61
        {1000, -1000, -61},
        {-1000, -1000, -1939},
        {0, 20000, 16384},      // bonus clamped
        {-9000, 20000, 16384},
        {16384, 20000, 16384},
        {5000, -16384, -16384},
        {16384, -16384, -16384},
        {7, 0, 7},
        {-16384, -1, -16384},
    };
    for (const auto& c : cases) {
        StatsEntry<int, STATS_LIMIT> e;
        e = c.start;
        e << c.bonus;
        EXPECT_EQ(int(e), c.result) << c.start << " << " << c.bonus;
    }

    // Any sequence of bonuses keeps an entry inside the limits.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> bonus(-40000, 40000);
    StatsEntry<int, STATS_LIMIT> e;
    e = 0;
    for (int i = 0; i < 100000; ++i) {
        e << bonus(rng);
        ASSERT_LE(std::abs(int(e)), STATS_LIMIT) << "after " << i + 1 << " bonuses";
    }
}

TEST(Statistics, StatBonusByDepth) {
    const int expected[] = {0, 16, 192, 400, 640, 912, 1216, 1552, 1920, 2320, 2752, 3216, 3712, 4240, 32, 32};
    for (int d = 0; d < 16; ++d)
        EXPECT_EQ(statBonus(d), expected[d]) << "depth " << d;
    EXPECT_EQ(statBonus(100), 32);
}

TEST(Statistics, TableShapesAndFill) {
    static_assert(sizeof(KillerTable) == 129 * 2 * sizeof(Move));
    static_assert(sizeof(CounterMoveTable) == 2 * 8 * 64 * sizeof(Move));
    static_assert(sizeof(HistoryTable) == 2 * 2 * 2 * 64 * 64 * sizeof(HistoryCell));
    static_assert(sizeof(CaptureHistoryTable) == 8 * 2 * 2 * 64 * 7 * sizeof(HistoryCell));
    static_assert(sizeof(ContinuationTable) == size_t(2) * 2 * 16 * 64 * 16 * 64 * sizeof(HistoryCell));

    auto table = std::make_unique<HistoryTable>();
    table->fill(123);
    (*table)[BLACK][1][0][H8][A1] << 1000;
    int cells = 0, filled = 0;
    for (auto& a : *table)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (auto& e : d) {
                        ++cells;
                        filled += int(e) == 123;
                    }
    EXPECT_EQ(cells, 32768);
    EXPECT_EQ(filled, 32767);
    EXPECT_EQ(int((*table)[BLACK][1][0][H8][A1]), 123 + 1000 - 123 * 1000 / 16384);

    auto killers = std::make_unique<KillerTable>();
    killers->fill(Move::encode<NORMAL>(E2, E4));
    EXPECT_EQ(Move((*killers)[128][1]), Move::encode<NORMAL>(E2, E4));
}

}  // namespace
