#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "eval.h"
#include "hash.h"
#include "misc.h"
#include "movegen.h"
#include "tune.h"

namespace Velmora {

int LMRTable[64][64];

const int LateMovePruningCounts[2][11] = {
    {0, 2, 3, 5, 8, 11, 15, 20, 26, 32, 39},
    {0, 4, 6, 10, 15, 21, 29, 38, 49, 61, 75},
};

void initLMR() {
    for (int d = 1; d < 64; ++d)
        for (int m = 2; m < 64; ++m)
            LMRTable[d][m] =
                int(tuned(LMR_MULTIPLIER) / 10000.0 * std::log(d) * std::log(m) + tuned(LMR_BASE) / 10000.0);
}

namespace {

constexpr Value matedIn(int ply) { return ply - VAL_MATE; }
constexpr Value mateIn(int ply) { return VAL_MATE - ply; }

// 0 or 2 by the low bits of the node counter: a small random-looking draw
// score keeps the search from settling into repetitions by default.
Value valueDraw(std::uint64_t nodes) { return Value((1u - std::uint32_t(nodes)) & 2u); }

// The correction-history slot of the position's pawn structure.
std::size_t correctionSlot(const Position& pos) { return pos.getPawnKey() & (CORRECTION_SIZE - 1); }

// The correction entry of the position's side to move and pawn structure, in
// a worker's table or in its read-only view.
template <typename Table>
auto& correctionEntry(Table& table, const Position& pos) {
    return table[pos.getSideToMove()][correctionSlot(pos)];
}

// Clock figures beyond this many milliseconds (about 35 years) are clamped, so
// the budget arithmetic cannot overflow on absurd "go" values.
constexpr TimePt MAX_CLOCK = TimePt(1) << 40;

}  // namespace

// ---------------------------------------------------------------------------
// Time manager

void TimeManager::init(const Limits& limits, Colour us, int, const Config& config) {
    startTime = limits.startTime;
    if (!limits.hasClock(us))
        return;

    const TimePt inc = std::clamp(limits.inc[us], -MAX_CLOCK, MAX_CLOCK);
    const int mtg = limits.movesToGo;
    const TimePt time = std::clamp(limits.time[us], -MAX_CLOCK, MAX_CLOCK) - config.moveOverhead;

    TimePt optimum, maximum;
    if (mtg > 0) {
        const double m = std::min(mtg, 50);
        optimum = TimePt(double(time) * 1.8 / m + double(inc));
        maximum = TimePt(double(time) * 10.0 / m + double(inc));
    } else {
        // The increment counts 25 times only as far as the bank covers it: with
        // a small bank the budgets shrink to a share of the bank, so a move
        // spends about the increment or less and the clock cannot drain.
        // The shares are 2.5 % and 8 %: the stop rule scales the optimum by
        // 0.4 to 2.7, and with 5 % a game at 10 s + 0.1 s spent 60 % of its
        // clock on its first ten moves and played the rest at about the
        // increment.
        const double d = double(time + std::min(25 * inc, time));
        optimum = TimePt(d * 0.025);
        maximum = TimePt(d * 0.08);
    }
    optimumTime = std::min(optimum, time);
    maximumTime = std::min(maximum, time);

    writeLine("Optimum: " + std::to_string(optimumTime));
    writeLine("Maximum: " + std::to_string(maximumTime));
}

TimePt TimeManager::elapsed() const { return getTimeMs() - startTime; }

void TimeManager::clear() { startTime = optimumTime = maximumTime = 0; }

// ---------------------------------------------------------------------------
// Worker and statistics

SearchWorker::SearchWorker(SearchState& state, std::size_t id)
    : threadId(id),
      sharedState(state),
      limits(),
      config(state.config),
      threads(state.threads),
      tt(state.tt) {
    for (auto& ply : searchedMoves)
        for (auto& kind : ply)
            for (auto& list : kind)
                list.reserve(32);
    clear();
}

void* SearchWorker::operator new(std::size_t bytes) {
    void* memory = alloc_large_pages(bytes);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void SearchWorker::operator delete(void* memory, std::size_t bytes) { free_large_pages(memory, bytes); }

void SearchWorker::clear() {
    killerTable.fill(Move::none());
    counterMoveTable.fill(Move::none());
    historyTable.fill(0);
    captureHistoryTable.fill(0);
    for (auto& inCheck : continuationTable)
        for (auto& capture : inCheck)
            for (auto& piece : capture)
                for (auto& h : piece)
                    h->fill(0);
    for (auto& bySide : correctionTable)
        bySide.fill(0);
}

Value SearchWorker::correctedEval(const Position& pos, Value raw) const {
    const int correction = correctionEntry(correctionTable, pos) / CORRECTION_GRAIN;
    return std::clamp(raw + correction, -(VAL_MATE_BOUND - 1), VAL_MATE_BOUND - 1);
}

void SearchWorker::prefetchCorrection(const Position& pos) const {
    _mm_prefetch(reinterpret_cast<const char*>(&correctionEntry(correctionTable, pos)), _MM_HINT_T0);
}

void SearchWorker::updateCorrection(const Position& pos, Value diff, Depth depth) {
    int& entry = correctionEntry(correctionTable, pos);
    const int weight = std::min(depth + 1, 16);
    const int target = std::clamp(diff, -128, 128) * CORRECTION_GRAIN;
    entry = std::clamp((entry * (256 - weight) + target * weight) / 256, -CORRECTION_LIMIT, CORRECTION_LIMIT);
}

// The history tables are indexed by whether the move's two squares are
// attacked by the opponent; the attack set is computed on first use and read
// once per call.
int SearchWorker::getQuietHistory(const Position& pos, Move move) const {
    const Bitboard attacked = pos.opponentAttacks();
    return historyTable[pos.getSideToMove()][attacked >> move.from() & 1][attacked >> move.to() & 1][move.from()]
                       [move.to()];
}

int SearchWorker::getCaptureHistory(const Position& pos, Move move) const {
    const Bitboard attacked = pos.opponentAttacks();
    return captureHistoryTable[pos.movedPieceType(move)][attacked >> move.from() & 1][attacked >> move.to() & 1]
                              [move.to()][pos.captured(move)];
}

void SearchWorker::updateQuietHistory(const Position& pos, SearchStack*, Move move, int bonus) {
    const Bitboard attacked = pos.opponentAttacks();
    historyTable[pos.getSideToMove()][attacked >> move.from() & 1][attacked >> move.to() & 1][move.from()][move.to()]
        << bonus;
}

void SearchWorker::updateCaptureHistory(const Position& pos, SearchStack*, Move move, int bonus) {
    const Bitboard attacked = pos.opponentAttacks();
    captureHistoryTable[pos.movedPieceType(move)][attacked >> move.from() & 1][attacked >> move.to() & 1][move.to()]
                       [pos.captured(move)]
        << bonus;
}

void SearchWorker::updateContinuationHistory(SearchStack* ss, PieceType pt, Square to, int bonus) {
    for (int i = 1; i <= 4; ++i) {
        // In check only the moves 1 and 2 plies back are credited.
        if (ss->inCheck && i > 2)
            break;
        if ((ss - i)->currentMove)
            (*(ss - i)->ch)[pt][to] << bonus;
    }
}

void SearchWorker::updateKillerMoves(Move move, int ply) {
    const Move first = killerTable[ply][0];
    if (first != move) {
        killerTable[ply][1] = first;
        killerTable[ply][0] = move;
    }
}

void SearchWorker::updateCounterMoves(const Position& pos, Move move, Square prevSq) {
    counterMoveTable[~pos.getSideToMove()][pos.getPieceType(prevSq)][prevSq] = move;
}

void SearchWorker::updateAllStats(const Position& pos, SearchStack* ss, Move bestMove, Square prevSq,
                                  std::vector<Move>& quietsSearched, std::vector<Move>& capturesSearched,
                                  Depth depth) {
    const int bonus = statBonus(depth);

    if (!pos.isCapture(bestMove)) {
        updateQuietHistory(pos, ss, bestMove, bonus);
        updateContinuationHistory(ss, pos.movedPieceType(bestMove), bestMove.to(), bonus);
        updateKillerMoves(bestMove, ss->ply);
        if (prevSq != NO_SQ)
            updateCounterMoves(pos, bestMove, prevSq);
        for (Move m : quietsSearched) {
            updateQuietHistory(pos, ss, m, -bonus);
            updateContinuationHistory(ss, pos.movedPieceType(m), m.to(), -bonus);
        }
    } else
        updateCaptureHistory(pos, ss, bestMove, bonus);

    // The opponent's quiet move into this node was refuted by its first try here.
    if (prevSq != NO_SQ && (ss - 1)->moveCount == (ss - 1)->ttHit + 1 && pos.getCaptured() == NO_PIECE)
        updateContinuationHistory(ss - 1, pos.getPieceType(prevSq), prevSq, -bonus);

    for (Move m : capturesSearched)
        updateCaptureHistory(pos, ss, m, -bonus);
}

void SearchWorker::updatePV(Move* pv, Move move, const Move* childPv) {
    *pv++ = move;
    if (childPv)
        while (*childPv != Move::none())
            *pv++ = *childPv++;
    *pv = Move::none();
}

// ---------------------------------------------------------------------------
// Main search

template <NodeType nodeType>
Value SearchWorker::search(Position& pos, SearchStack* ss, Depth depth, Value alpha, Value beta, bool cutNode) {
    constexpr bool pvNode = nodeType != NON_PV;
    constexpr bool rootNode = nodeType == ROOT;

    if (depth <= 0)
        return qSearch<pvNode ? PV : NON_PV>(pos, ss, alpha, beta);

    depth = std::min(depth, MAX_PLY - 1);

    Move pv[pvNode ? MAX_PLY + 1 : 1];

    const Colour us = pos.getSideToMove();
    const Move excludedMove = ss->excludedMove;
    prefetchCorrection(pos);
    ss->inCheck = pos.isInCheck();
    ss->moveCount = 0;
    Value bestValue = -VAL_INFINITE;
    Move bestMove = Move::none();
    int moveCount = 0;

    if (isMainThread())
        checkTime();
    nodes.fetch_add(1, std::memory_order_relaxed);

    if constexpr (pvNode)
        selDepth = std::max(selDepth, ss->ply + 1);

    if constexpr (!rootNode) {
        if (threads.stop.load(std::memory_order_relaxed) || pos.isDraw(ss->ply) || Eval::isKnownDraw(pos)
            || ss->ply >= MAX_PLY)
            return ss->ply >= MAX_PLY && !ss->inCheck ? Eval::evaluate(pos, &accumulatorCache)
                                                      : valueDraw(nodes.load(std::memory_order_relaxed));

        // Mate distance pruning: no line from here can beat a mate already found nearer the root.
        alpha = std::max(matedIn(ss->ply), alpha);
        beta = std::min(mateIn(ss->ply + 1), beta);
        if (alpha >= beta)
            return alpha;
    }

    const Move prevMove = (ss - 1)->currentMove;
    const Square prevSq = prevMove ? prevMove.to() : NO_SQ;
    const bool prevCapture = pos.getCaptured() != NO_PIECE;

    // Table probe; an excluded move does not alter the key.
    const Key key = pos.getKey();
    auto [ttHit, ttData, ttWriter] = tt.probe(key);
    ss->ttHit = ttHit;
    if (ttHit)
        ttData.value = TTable::valueFromTT(ttData.value, ss->ply, pos.getFiftyMove());
    else {
        ttData.move = Move::none();
        ttData.value = VAL_NONE;
    }
    if (!excludedMove)
        ss->ttPV = pvNode || (ttHit && ttData.isPV);
    const bool ttCapture = ttData.move && pos.isCapture(ttData.move);

    if (!pvNode && !excludedMove && ttData.depth >= depth && ttData.value != VAL_NONE
        && (ttData.flag & (ttData.value >= beta ? FLAG_LOWER : FLAG_UPPER)) && pos.getFiftyMove() < 90) {
        if (ttData.move && ttData.value >= beta) {
            if (!ttCapture)
                updateQuietHistory(pos, ss, ttData.move, statBonus(depth));
            if (prevSq != NO_SQ && (ss - 1)->moveCount <= 2 && !prevCapture)
                updateContinuationHistory(ss - 1, pos.getPieceType(prevSq), prevSq, -statBonus(depth + 1));
        }
        return ttData.value;
    }

    // The state of the moves made from here, set up only now: many nodes
    // end before, and its initialisation is a share of a node's cost.
    BoardState st;
    const int seeMargin[2] = {-tuned(SEE_CAPTURE_MARGIN) * depth * depth, -tuned(SEE_QUIET_MARGIN) * depth};
    bool improving = false;
    // The evaluation before its correction: the table keeps this one, so a
    // correction is applied once, as it stands when the entry is read.
    // VAL_NONE in check and in a verification search.
    Value rawEval = VAL_NONE;

    if (ss->inCheck)
        ss->staticEval = (ss - 2)->staticEval;
    else {
        if (!excludedMove) {
            if (ttHit)
                rawEval = ttData.eval != VAL_NONE ? ttData.eval : Eval::evaluate(pos, &accumulatorCache);
            else {
                rawEval = Eval::evaluate(pos, &accumulatorCache);
                ttWriter.write(key, VAL_NONE, ss->ttPV, FLAG_NONE, DEPTH_UNSEARCHED, Move::none(), rawEval,
                               tt.gen8);
            }
            ss->staticEval = correctedEval(pos, rawEval);
        }
        const Value eval = ss->staticEval;
        improving = eval > (ss - 2)->staticEval;
        const bool oppWorsening = eval + (ss - 1)->staticEval > 2;

        // Reverse futility: the static evaluation beats beta by a depth-scaled
        // margin. Never against a losing-mate beta: any evaluation beats it,
        // and the node would claim that the mate fails.
        if (!pvNode && !excludedMove && depth <= 8 && beta > -VAL_MATE_BOUND
            && eval - tuned(RFP_MARGIN) * (depth - improving) >= beta)
            return eval;

        // Null move at expected cut nodes: its result ends the node when it
        // reaches beta, for any beta above the losing mate range. A proven
        // mate from a null-move line is not a real mate, so beta is returned
        // in its place.
        if (cutNode && prevMove != Move::null() && depth >= 2
            && eval > beta - tuned(NMP_MARGIN_PER_DEPTH) * depth + tuned(NMP_MARGIN_BASE) && !excludedMove
            && pos.getNonPawnMaterial(us) && beta > -VAL_MATE_BOUND) {
            const Depth R = std::min((eval - beta) / tuned(NMP_EVAL_DIVISOR), 6) + depth / tuned(NMP_DEPTH_DIVISOR)
                            + tuned(NMP_REDUCTION_BASE);
            ss->currentMove = Move::null();
            ss->ch = &continuationTable[0][0][0][0];
            pos.makeNullMove(st);
            TTable::prefetch(tt.firstEntry(pos.getKey()));
            const Value nullValue = -search<NON_PV>(pos, ss + 1, depth - R, -beta, -beta + 1, false);
            pos.unmakeNullMove();
            if (nullValue >= beta)
                return nullValue >= VAL_MATE_BOUND ? beta : nullValue;
        }

        // A PV node without a table move is searched shallower; the root
        // never is, so that every iteration searches and scores its moves.
        if constexpr (pvNode && !rootNode) {
            if (!ttData.move)
                depth -= 3;
            if (depth <= 0)
                return qSearch<PV>(pos, ss, alpha, beta);
        }

        const Depth depthBeforeReduction = depth;
        if (cutNode && depth > 6 && (!ttData.move || ttData.flag == FLAG_UPPER))
            depth -= 2;

        // ProbCut: a capture that beats beta by a margin in a reduced search
        // almost certainly beats beta in the full one.
        if (!pvNode && depthBeforeReduction > 3 && beta >= -(VAL_MATE_BOUND - 1) && beta <= VAL_MATE_BOUND - 1) {
            const Value probCutBeta = beta + tuned(PROBCUT_MARGIN) - 50 * improving - 30 * oppWorsening;
            if (!(ttData.depth >= depth - 3 && ttData.value != VAL_NONE && ttData.value < probCutBeta)) {
                MovePicker mp(pos, ttData.move, &captureHistoryTable, probCutBeta - eval);
                Move m;
                while ((m = mp.selectNext())) {
                    if (m == excludedMove)
                        continue;
                    ss->currentMove = m;
                    ss->ch = &continuationTable[ss->inCheck][1][pos.movedPieceType(m)][m.to()];
                    pos.makeMove(m, st);
                    TTable::prefetch(tt.firstEntry(pos.getKey()));
                    Value value = -qSearch<NON_PV>(pos, ss + 1, -probCutBeta, -probCutBeta + 1);
                    if (value >= probCutBeta)
                        value = -search<NON_PV>(pos, ss + 1, depth - 4, -probCutBeta, -probCutBeta + 1, !cutNode);
                    pos.unmakeMove(m);
                    // Results computed after a stop are meaningless; keep them out of the table.
                    if (threads.stop.load(std::memory_order_relaxed))
                        return VAL_ZERO;
                    if (value >= probCutBeta) {
                        updateCaptureHistory(pos, ss, m, statBonus(depth - 2));
                        ttWriter.write(key, TTable::valueToTT(value, ss->ply), ss->ttPV, FLAG_LOWER, depth - 3, m,
                                       rawEval, tt.gen8);
                        return value >= -VAL_MATE_BOUND && value <= VAL_MATE_BOUND ? value - (probCutBeta - beta)
                                                                                   : value;
                    }
                }
            }
        }
    }

    // Move loop.
    const ContinuationHistory* contHist[] = {(ss - 1)->ch, (ss - 2)->ch, (ss - 3)->ch, (ss - 4)->ch};
    MovePicker mp(*this, pos, ss, ttData.move, contHist, depth);

    // The searched-move lists are reused per ply; a singular verification
    // search runs on the same ply, so it gets lists of its own.
    std::vector<Move>& quietsSearched = searchedMoves[ss->ply][bool(excludedMove)][0];
    std::vector<Move>& capturesSearched = searchedMoves[ss->ply][bool(excludedMove)][1];
    quietsSearched.clear();
    capturesSearched.clear();

    Move move;
    while ((move = mp.selectNext())) {
        if (move == excludedMove)
            continue;
        if constexpr (rootNode)
            if (std::find(rootMoves.begin() + pvIdx, rootMoves.end(), move) == rootMoves.end())
                continue;

        TTable::prefetch(tt.firstEntry(pos.keyAfter(move)));
        ss->moveCount = ++moveCount;
        if constexpr (pvNode)
            (ss + 1)->pv = nullptr;

        const bool isCapture = pos.isCapture(move);
        const PieceType movedPieceType = pos.movedPieceType(move);
        const int hist = isCapture ? getCaptureHistory(pos, move) : getQuietHistory(pos, move);
        Depth newDepth = depth - 1;

        // Pruning, once a move has a score that is not a loss by mate. Every
        // root move is searched: the root is where a move is chosen.
        if (!rootNode && bestValue > -VAL_MATE_BOUND) {
            if (depth <= 8 && moveCount >= LateMovePruningCounts[improving][depth])
                mp.skipQuietMoves();

            if (isCapture) {
                if (depth <= 10 && mp.getStage() > GOOD_CAPTURE
                    && !pos.SEE(move, -(hist / tuned(SEE_HISTORY_DIVISOR)) + seeMargin[0]))
                    continue;
            } else {
                const int lmrDepth = depth - LMRTable[std::min(depth, 63)][std::min(moveCount, 63)];
                // Not once alpha is a winning mate, which no evaluation reaches:
                // every quiet move would go, the shorter mates with them.
                if (!ss->inCheck && lmrDepth <= 8 && alpha < VAL_MATE_BOUND) {
                    const int fmpMargin = tuned(FUTILITY_PER_DEPTH) * std::max(lmrDepth, 0) + tuned(FUTILITY_BASE);
                    if (ss->staticEval + fmpMargin <= alpha
                        && !(hist > (improving ? 13999 : 5999)
                             && alpha <= ss->staticEval + fmpMargin + tuned(FUTILITY_HISTORY_MARGIN)))
                        mp.skipQuietMoves();
                }
                if (mp.getStage() > QUIET_INIT && lmrDepth <= (improving ? 3 : 2)
                    && hist < (improving ? -1000 : -2500))
                    continue;
                if (depth <= 10 && mp.getStage() > GOOD_CAPTURE
                    && !pos.SEE(move, -(hist / tuned(SEE_HISTORY_DIVISOR)) + seeMargin[1]))
                    continue;
            }
        }

        // Singular verification: search the node without the table move at
        // reduced depth. If everything else fails low the table move is
        // singular and gets one ply more.
        if constexpr (!rootNode) {
            if (ss->ply < 2 * rootDepth && depth >= (completedDepth > 36 ? 3 : 4) + ss->ttPV && !excludedMove
                && move == ttData.move && ttData.depth >= depth - 3 && ttData.value >= -(VAL_MATE_BOUND - 1)
                && ttData.value <= VAL_MATE_BOUND - 1 && (ttData.flag & FLAG_LOWER)) {
                const Value singularBeta =
                    ttData.value
                    - (tuned(SINGULAR_MARGIN) + (nodeType == NON_PV && ss->ttPV ? tuned(SINGULAR_TTPV_MARGIN) : 0))
                          * depth / 64;
                ss->excludedMove = move;
                const Value singularValue =
                    search<NON_PV>(pos, ss, depth / 2, singularBeta - 1, singularBeta, cutNode);
                ss->excludedMove = Move::none();
                // The verification search ran on this frame; children read its move count.
                ss->moveCount = moveCount;
                // Only a verification search that failed high proves that
                // another move also reaches singularBeta; then the node fails
                // high when singularBeta does.
                if (singularValue >= singularBeta && singularBeta >= beta)
                    return singularBeta;
                if (singularValue < singularBeta)
                    newDepth += 1;
            }
        }

        ss->currentMove = move;
        ss->ch = &continuationTable[ss->inCheck][isCapture][movedPieceType][move.to()];

        std::uint64_t nodesBefore = 0;
        if constexpr (rootNode) {
            if (isMainThread() && tm.elapsed() > 2500)
                UCI::uciReportCurrentMove(depth, move2Str(move, pos), int(pvIdx) + moveCount);
            nodesBefore = nodes.load(std::memory_order_relaxed);
        }

        pos.makeMove(move, st);
        Eval::prefetchUpdate(pos);

        Value value = -VAL_INFINITE;
        if (moveCount > 1 && depth >= 2) {
            int r;
            if (isCapture)
                r = pvNode ? 0 : 2 + ss->inCheck - hist / tuned(CAPTURE_LMR_HISTORY_DIVISOR);
            else {
                r = LMRTable[std::min(depth, 63)][std::min(moveCount, 63)];
                if (ss->ttPV)
                    r -= 1 + (ttData.value > alpha) + (ttData.depth >= depth);
                if (pvNode)
                    r -= 1;
                if (cutNode)
                    r += 2 - (ss->ttPV && ttData.depth >= depth);
                if (ttCapture)
                    r += 1 + (depth < 8);
                if (move == ttData.move)
                    r -= 2;
                r -= hist / tuned(QUIET_LMR_HISTORY_DIVISOR);
            }
            const Depth d = std::max(1, std::min(newDepth - r, newDepth));
            value = -search<NON_PV>(pos, ss + 1, d, -(alpha + 1), -alpha, true);
            if (value > alpha && r > 1)
                value = -search<NON_PV>(pos, ss + 1, newDepth, -(alpha + 1), -alpha, !cutNode);
        } else if (!pvNode || moveCount > 1)
            value = -search<NON_PV>(pos, ss + 1, newDepth, -(alpha + 1), -alpha, !cutNode);

        if (pvNode && (moveCount == 1 || value > alpha)) {
            (ss + 1)->pv = pv;
            pv[0] = Move::none();
            value = -search<PV>(pos, ss + 1, newDepth, -beta, -alpha, false);
        }

        pos.unmakeMove(move);

        if (threads.stop.load(std::memory_order_relaxed))
            return VAL_ZERO;

        if constexpr (rootNode) {
            RootMove& rm = *std::find(rootMoves.begin() + pvIdx, rootMoves.end(), move);
            rm.effort = nodes.load(std::memory_order_relaxed) - nodesBefore;
            if (moveCount == 1 || value > alpha) {
                rm.score = value;
                rm.selDepth = selDepth;
                rm.pv.resize(1);
                for (const Move* m = (ss + 1)->pv; *m != Move::none(); ++m)
                    rm.pv.push_back(*m);
            } else
                rm.score = -VAL_INFINITE;
        }

        if (value > bestValue) {
            bestValue = value;
            if (value > alpha) {
                bestMove = move;
                if constexpr (pvNode)
                    updatePV(ss->pv, move, (ss + 1)->pv);
                if (value >= beta)
                    break;
                alpha = value;
            }
        }

        if (moveCount <= 32 && move != bestMove)
            (isCapture ? capturesSearched : quietsSearched).push_back(move);
    }

    if (!moveCount)
        bestValue = excludedMove ? alpha : ss->inCheck ? matedIn(ss->ply) : VAL_DRAW;
    else if (bestMove)
        updateAllStats(pos, ss, bestMove, prevSq, quietsSearched, capturesSearched, depth);

    if (!excludedMove && !(rootNode && pvIdx)) {
        const TTFlag bound = bestValue >= beta          ? FLAG_LOWER
                             : pvNode && bestMove ? FLAG_EXACT
                                                  : FLAG_UPPER;
        // The result corrects the evaluation where it is a reliable measure
        // of it: not in check, no capture as the best move (the evaluation
        // does not see a pending exchange), no mate, and a bound that
        // allows the difference's sign.
        if (!ss->inCheck && !(bestMove && pos.isCapture(bestMove)) && std::abs(bestValue) < VAL_MATE_BOUND
            && (bound == FLAG_EXACT || (bound == FLAG_LOWER) == (bestValue > rawEval)))
            updateCorrection(pos, bestValue - rawEval, depth);
        ttWriter.write(key, TTable::valueToTT(bestValue, ss->ply), ss->ttPV, bound, depth, bestMove, rawEval,
                       tt.gen8);
    }
    return bestValue;
}

// ---------------------------------------------------------------------------
// Quiescence search

template <NodeType nodeType>
Value SearchWorker::qSearch(Position& pos, SearchStack* ss, Value alpha, Value beta) {
    constexpr bool pvNode = nodeType == PV;

    Move pv[pvNode ? MAX_PLY + 1 : 1];

    if constexpr (pvNode) {
        (ss + 1)->pv = pv;
        ss->pv[0] = Move::none();
    }

    prefetchCorrection(pos);
    ss->inCheck = pos.isInCheck();
    nodes.fetch_add(1, std::memory_order_relaxed);

    if constexpr (pvNode)
        selDepth = std::max(selDepth, ss->ply + 1);

    if (ss->ply >= MAX_PLY)
        return ss->inCheck ? VAL_DRAW : Eval::evaluate(pos, &accumulatorCache);
    if (pos.isDraw(ss->ply) || Eval::isKnownDraw(pos))
        return VAL_DRAW;

    const Key key = pos.getKey();
    auto [ttHit, ttData, ttWriter] = tt.probe(key);
    ss->ttHit = ttHit;
    if (ttHit)
        ttData.value = TTable::valueFromTT(ttData.value, ss->ply, pos.getFiftyMove());
    else {
        ttData.move = Move::none();
        ttData.value = VAL_NONE;
    }
    const bool pvHit = ttHit && ttData.isPV;

    if (!pvNode && ttData.depth >= DEPTH_QS && ttData.value != VAL_NONE
        && (ttData.flag & (ttData.value >= beta ? FLAG_LOWER : FLAG_UPPER)))
        return ttData.value;

    Value bestValue;
    // The evaluation before its correction, as the table keeps it.
    Value rawEval = VAL_NONE;
    if (ss->inCheck) {
        // A side in check cannot stand pat: every evasion is searched, and
        // without one it is mated.
        ss->staticEval = VAL_NONE;
        bestValue = -VAL_INFINITE;
    } else {
        if (ttHit)
            rawEval = ttData.eval != VAL_NONE ? ttData.eval : Eval::evaluate(pos, &accumulatorCache);
        else {
            rawEval = Eval::evaluate(pos, &accumulatorCache);
            ttWriter.write(key, VAL_NONE, false, FLAG_NONE, DEPTH_UNSEARCHED, Move::none(), rawEval, tt.gen8);
        }
        ss->staticEval = correctedEval(pos, rawEval);
        bestValue = ss->staticEval;
        if (bestValue >= beta)
            return bestValue;
        alpha = std::max(alpha, bestValue);
    }

    // Set up only now, past the stand pat, at which most of these nodes end.
    BoardState st;
    // In check the main-search picker (depth 1) hands out the quiet evasions too.
    const ContinuationHistory* contHist[] = {(ss - 1)->ch, (ss - 2)->ch, (ss - 3)->ch, (ss - 4)->ch};
    MovePicker mp(*this, pos, ss, ttData.move, contHist, ss->inCheck ? 1 : 0);

    Move bestMove = Move::none();
    Move move;
    while ((move = mp.selectNext())) {
        TTable::prefetch(tt.firstEntry(pos.keyAfter(move)));
        // Captures that lose material by the exchange count are skipped
        // unless in check: the quiescence search only settles captures, and
        // a losing one almost never lifts the score above the stand pat.
        if (!ss->inCheck && !pos.SEE(move, 0))
            continue;
        const bool isCapture = pos.isCapture(move);
        ss->currentMove = move;
        ss->ch = &continuationTable[ss->inCheck][isCapture][pos.movedPieceType(move)][move.to()];
        pos.makeMove(move, st);
        Eval::prefetchUpdate(pos);
        const Value value = -qSearch<nodeType>(pos, ss + 1, -beta, -alpha);
        pos.unmakeMove(move);

        if (value > bestValue) {
            bestValue = value;
            if (value > alpha) {
                bestMove = move;
                if constexpr (pvNode)
                    updatePV(ss->pv, move, (ss + 1)->pv);
                if (value >= beta)
                    break;
                alpha = value;
            }
        }
    }

    if (bestValue == -VAL_INFINITE)
        bestValue = matedIn(ss->ply);

    ttWriter.write(key, TTable::valueToTT(bestValue, ss->ply), pvHit, bestValue >= beta ? FLAG_LOWER : FLAG_UPPER,
                   DEPTH_QS, bestMove, rawEval, tt.gen8);
    return bestValue;
}

// ---------------------------------------------------------------------------
// Iterative deepening, reports and stop decisions

void SearchWorker::startSearch() {
    writeLine(std::to_string(rootPos.state()->plies));
    usesClock = limits.hasClock(rootPos.getSideToMove());
    callsUntilClock = 0;
    if (!isMainThread()) {
        iterativeDeepening();
        return;
    }

    tm.init(limits, rootPos.getSideToMove(), rootPos.getPliesFromStart(), config);
    pondering = limits.ponder;
    tt.newSearch();

    if (rootMoves.empty())
        rootMoves.emplace_back(Move::none());
    else {
        threads.startSearch();
        iterativeDeepening();
    }

    // An infinite search ends only on "stop" (or "quit"), a ponder search
    // not before "ponderhit".
    while ((limits.infinite || stillPondering()) && !threads.stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    threads.stop.exchange(true);
    threads.waitForThreads();

    SearchWorker* best = this;
    if (multiPV == 1 && !limits.depth && !limits.mate && rootMoves[0].pv[0] != Move::none()) {
        best = threads.getBestThread()->worker.get();
        if (best != this)
            getPV(*best, best->completedDepth);
    }
    previousMoveScore = best->completedDepth ? best->completedScore : VAL_NONE;
    if (weakness > 0)
        chooseWeakerMove();
    std::string line = "bestmove " + move2Str(best->rootMoves[0].pv[0], rootPos);
    if (config.ponder)
        if (const Move reply = ponderMove(*best))
            line += " ponder " + move2Str(reply, rootPos);
    writeLine(line);
}

void SearchWorker::chooseWeakerMove() {
    // A proven mate either way is played or defended as found.
    if (choices.empty() || std::abs(choices[0].score) >= VAL_MATE_BOUND)
        return;
    PRNG rng{{rootPos.getKey() ^ 0x5EEDC0FFEEULL, 0x9DA07E6D9CD459C4ULL}};
    std::size_t choice = 0;
    std::int64_t bestValue = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const std::int64_t v = choices[i].score + std::int64_t(rng.getRandomU64() % (unsigned(weakness) + 1));
        if (v > bestValue) {
            bestValue = v;
            choice = i;
        }
    }
    const auto chosen = std::find(rootMoves.begin(), rootMoves.end(), choices[choice].pv[0]);
    std::rotate(rootMoves.begin(), chosen, chosen + 1);
    rootMoves[0] = choices[choice];
}

bool SearchWorker::stillPondering() {
    if (pondering && !threads.ponder.load()) {
        tm.startTime = threads.ponderhitTime.load();
        pondering = false;
    }
    return pondering;
}

Move SearchWorker::ponderMove(const SearchWorker& best) {
    const std::vector<Move>& pv = best.rootMoves[0].pv;
    if (pv.size() > 1)
        return pv[1];
    if (!pv[0])
        return Move::none();
    BoardState st;
    rootPos.makeMove(pv[0], st);
    const auto [hit, data, writer] = tt.probe(rootPos.getKey());
    const Move reply = hit && MoveList<ALL>(rootPos).contains(data.move) ? data.move : Move::none();
    rootPos.unmakeMove(pv[0]);
    return reply;
}

void SearchWorker::iterativeDeepening() {
    // Four sentinel frames in front of the root, one frame per ply, and one
    // spare behind the last ply: a quiescence node at ply MAX_PLY still sets
    // its child frame's pv before it returns.
    SearchStack stack[MAX_PLY + 6] = {};
    SearchStack* ss = stack + 4;
    Move pv[MAX_PLY + 1];
    for (int i = 0; i < 4; ++i) {
        stack[i].staticEval = VAL_NONE;
        stack[i].ch = &continuationTable[0][0][1][0];
    }
    for (int i = 0; i <= MAX_PLY; ++i)
        ss[i].ply = i;
    ss->pv = pv;

    std::vector<Move> lastBestPV{Move::none()};
    Value lastBestMoveScore = -VAL_INFINITE;
    int lastBestMoveDepth = 0;
    Value bestValue = -VAL_INFINITE;
    int pvStability = 0;
    const std::size_t lines = std::min(multiPV, rootMoves.size());

    // The average of the completed iterations' scores so far, weighting the
    // later ones more; VAL_NONE before the first.
    Value iterationAverage = VAL_NONE;

    while (++rootDepth <= MAX_PLY - 1 && !threads.stop.load()) {
        // Helpers keep deepening until stopped.
        if (isMainThread() && limits.depth && limits.depth < rootDepth)
            break;

        const std::uint64_t iterationStart = nodes.load(std::memory_order_relaxed);

        for (RootMove& rm : rootMoves)
            rm.prevScore = rm.score;

        for (pvIdx = 0; pvIdx < lines; ++pvIdx)
            searchPosition(ss, bestValue);

        // An iteration counts as completed only once it has scored a root move
        // (an iteration cut to a quiescence search at the root scores none),
        // so no limit ends a search before a move was searched.
        if (!threads.stop.load() && rootMoves[0].score != -VAL_INFINITE) {
            completedDepth = rootDepth;
            completedScore = rootMoves[0].score;
            if (weakness > 0)
                choices.assign(rootMoves.begin(), rootMoves.begin() + long(lines));
        }

        // A search cut off by the clock falls back to the last completed best
        // line unless the interrupted iteration has proved a mate.
        if (threads.abortedSearch.load() && rootMoves[0].score != -VAL_INFINITE
            && rootMoves[0].score <= VAL_MATE_BOUND && lastBestPV[0]) {
            std::stable_partition(rootMoves.begin(), rootMoves.end(),
                                  [&](const RootMove& rm) { return rm == lastBestPV[0]; });
            rootMoves[0].pv = lastBestPV;
            rootMoves[0].score = lastBestMoveScore;
        } else if (rootMoves[0].pv[0] != lastBestPV[0]) {
            lastBestPV = rootMoves[0].pv;
            lastBestMoveScore = rootMoves[0].score;
            lastBestMoveDepth = rootDepth;
        }

        // Until "ponderhit" neither the mate limit nor the clock ends a ponder search.
        if (!isMainThread() || stillPondering())
            continue;

        // -VAL_INFINITE marks a move without a result, not a mate.
        const Value score = rootMoves[0].score;
        if (limits.mate && score != -VAL_INFINITE && std::abs(score) > VAL_MATE_BOUND - 1
            && VAL_MATE - std::abs(score) <= 2 * std::int64_t(limits.mate))
            threads.stop.exchange(true);

        if (usesClock && completedDepth && !threads.stop.load()
            && (checkTM(lastBestMoveDepth, pvStability, bestValue, iterationAverage,
                        nodes.load(std::memory_order_relaxed) - iterationStart)
                || tm.elapsed() >= tm.maximum())) {
            threads.abortedSearch.exchange(true);
            threads.stop.exchange(true);
        }
        if (completedDepth == rootDepth)
            iterationAverage = iterationAverage == VAL_NONE ? completedScore : (iterationAverage + completedScore) / 2;
    }
}

void SearchWorker::searchPosition(SearchStack* ss, Value& bestValue) {
    selDepth = 0;
    bestValue = search<ROOT>(rootPos, ss, rootDepth, -VAL_INFINITE, VAL_INFINITE, false);
    if (threads.stop.load())
        return;

    std::stable_sort(rootMoves.begin(), rootMoves.end());

    if (isMainThread()
        && (threads.stop.load() || pvIdx + 1 == std::min(multiPV, rootMoves.size())
            || nodes.load(std::memory_order_relaxed) > 10000000)
        && (!threads.abortedSearch.load() || rootMoves[0].score > VAL_MATE_BOUND))
        getPV(*this, rootDepth);
}

void SearchWorker::getPV(SearchWorker& best, int depth) const {
    // Nobody reads the lines: the table fill and the text would cost a few
    // per cent of a short search.
    if (!linesOn())
        return;
    const std::uint64_t nodesSearched = threads.nodesSearched();
    const std::size_t lines = std::min(reportedPV, best.rootMoves.size());

    for (std::size_t i = 0; i < lines; ++i) {
        const RootMove& rm = best.rootMoves[i];
        const bool updated = rm.score != -VAL_INFINITE;
        if (depth == 1 && !updated && i > 0)
            continue;

        Value v = updated ? rm.score : rm.prevScore;
        if (v == -VAL_INFINITE)
            v = 0;

        std::string pvText;
        for (Move m : rm.pv) {
            if (!pvText.empty())
                pvText += ' ';
            pvText += move2Str(m, rootPos);
        }

        PrintInfo info;
        info.depth = updated ? depth : std::max(depth - 1, 1);
        info.selDepth = rm.selDepth;
        info.multiPVIdx = int(i + 1);
        info.timeMs = tm.elapsed() + 1;
        info.score = v;
        info.nodes = nodesSearched;
        // A clock stepped backwards must not divide by zero.
        info.nps = nodesSearched * 1000 / std::uint64_t(std::max<TimePt>(info.timeMs, 1));
        info.pv = pvText;
        info.hashFull = tt.hashFull(0);
        info.showWDL = config.showWDL;
        info.material = wdlMaterial(rootPos);
        UCI::uciReport(info);
    }
}

void SearchWorker::checkTime() {
    if (!isMainThread() || completedDepth == 0 || stillPondering())
        return;
    const bool nodesUsed = limits.nodes > 0 && threads.nodesSearched() >= std::uint64_t(limits.nodes);
    // The clock is read only under a time limit, and then at every 256th
    // call (a fraction of a millisecond): reading it at every node cost a
    // few per cent of the search.
    bool timeUsed = false;
    if ((usesClock || limits.movetime) && --callsUntilClock <= 0) {
        callsUntilClock = 256;
        const TimePt elapsed = tm.elapsed();
        timeUsed = (usesClock && elapsed >= tm.maximum()) || (limits.movetime && elapsed >= limits.movetime);
    }
    if (timeUsed || nodesUsed) {
        threads.abortedSearch.exchange(true);
        threads.stop.exchange(true);
    }
}

bool SearchWorker::checkTM(int lastBestMoveDepth, int& pvStability, Value bestValue, Value iterationAverage,
                           std::uint64_t iterationNodes) const {
    if (completedDepth <= 4)
        return false;

    // A best move that has not changed for several iterations needs less time.
    double pvFactor = 1.2;
    if (completedDepth > lastBestMoveDepth + 2) {
        pvStability = std::min(pvStability + 1, 10);
        pvFactor = 1.2 - 0.04 * pvStability;
    } else
        pvStability = 0;

    // A score falling below the earlier iterations' and the previous move's
    // gets more time to find a defence, a rising one less.
    double fall = 0;
    int references = 0;
    for (const Value reference : {iterationAverage, previousMoveScore})
        if (reference != VAL_NONE) {
            fall += double(reference) - double(bestValue);
            ++references;
        }
    const double scoreFactor = std::clamp(1.0 + 0.005 * (references ? fall / references : 0.0), 0.85, 1.5);

    // A best move that took most of the iteration's nodes is clear; one that
    // took few had close rivals.
    const double bestShare = iterationNodes ? double(rootMoves[0].effort) / double(iterationNodes) : 1.0;
    const double nodesFactor = std::clamp(1.9 - 1.5 * bestShare, 0.6, 1.5);

    const double totalTime = double(tm.optimum()) * pvFactor * scoreFactor * nodesFactor;
    return double(tm.elapsed()) >= totalTime;
}

template Value SearchWorker::search<ROOT>(Position&, SearchStack*, Depth, Value, Value, bool);
template Value SearchWorker::search<PV>(Position&, SearchStack*, Depth, Value, Value, bool);
template Value SearchWorker::search<NON_PV>(Position&, SearchStack*, Depth, Value, Value, bool);
template Value SearchWorker::qSearch<PV>(Position&, SearchStack*, Value, Value);
template Value SearchWorker::qSearch<NON_PV>(Position&, SearchStack*, Value, Value);

}  // namespace Velmora
