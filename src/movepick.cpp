#include "movepick.h"

#include <bit>
#include <cstddef>
#include <utility>
#include <immintrin.h>

#include "position.h"
#include "search.h"

namespace Velmora {

namespace {

// Most-valuable-victim bonus by captured type, pawn to queen.
constexpr int MVVAugment[5] = {0, 2400, 2400, 4800, 9600};

// Base of a capture's ordering score: queen promotions come first.
int captureBase(Move m) { return m.promoted() == QUEEN ? 128000 : 64000; }

// A killer or counter move that would capture here is a different kind of
// move from the quiet one it was recorded as, so it loses its special score.
Move unlessCapture(const Position& pos, Move m) {
    return m && pos.isCapture(m) ? Move::none() : m;
}

static_assert(sizeof(GenMove) == 8 && offsetof(GenMove, score) == 4, "a move and its score fill 8 bytes");

// One 32-bit half of each of m[0..7] in order, the scores (Half 1) or the
// moves with the two bytes that follow them (Half 0): the shuffle drops the
// other halves, which leaves those of m[0, 1, 4, 5] in the low lane and of
// m[2, 3, 6, 7] in the high one; the permute restores the order. Only bits
// are moved, never computed on.
template <int Half>
inline __m256i halvesOfEight(const GenMove* m) {
    const __m256 low = _mm256_loadu_ps(reinterpret_cast<const float*>(m));
    const __m256 high = _mm256_loadu_ps(reinterpret_cast<const float*>(m + 4));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(low, high, Half ? 0xDD : 0x88)), 0xD8);
}

inline __m256i scoresOfEight(const GenMove* m) { return halvesOfEight<1>(m); }

// Lanes of the eight scores from m that equal `target`, one bit per move.
inline unsigned matchesOfEight(const GenMove* m, __m256i target) {
    const __m256i equal = _mm256_cmpeq_epi32(scoresOfEight(m), target);
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
}

// The first move of [begin, end) with the highest score, as std::max_element
// finds it: one pass for the highest score, eight scores at a time, and one
// for its first occurrence. The last eight moves are read as one block even
// where it overlaps the blocks before it: a score seen twice changes neither
// the highest score nor, as no earlier block held it, its first occurrence.
GenMove* firstBest(GenMove* begin, GenMove* end) {
    const std::ptrdiff_t n = end - begin;
    if (n < 8)
        return std::max_element(begin, end);
    __m256i highest = scoresOfEight(end - 8);
    for (std::ptrdiff_t i = 0; i + 8 <= n; i += 8)
        highest = _mm256_max_epi32(highest, scoresOfEight(begin + i));
    __m128i h = _mm_max_epi32(_mm256_castsi256_si128(highest), _mm256_extracti128_si256(highest, 1));
    h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0xB1));

    const __m256i target = _mm256_set1_epi32(_mm_cvtsi128_si32(h));
    for (std::ptrdiff_t i = 0; i + 8 <= n; i += 8)
        if (const unsigned mask = matchesOfEight(begin + i, target))
            return begin + i + std::countr_zero(mask);
    return end - 8 + std::countr_zero(matchesOfEight(end - 8, target));
}

// The entry of [begin, end) that holds move `m`, or end; a move is listed at
// most once. Eight entries are compared at a time by the low 16 bits of
// their first halves (the bits above are the two bytes between a move and
// its score); the last eight entries are read as one block even where it
// overlaps the block before.
GenMove* findMove(GenMove* begin, GenMove* end, Move m) {
    const std::ptrdiff_t n = end - begin;
    if (n < 8)
        return std::find_if(begin, end, [m](const GenMove& g) { return g.move == m; });
    const __m256i target = _mm256_set1_epi32(m.raw());
    const __m256i moveBits = _mm256_set1_epi32(0xFFFF);
    const auto matches = [&](const GenMove* g) {
        const __m256i equal = _mm256_cmpeq_epi32(_mm256_and_si256(halvesOfEight<0>(g), moveBits), target);
        return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
    };
    for (std::ptrdiff_t i = 0; i + 8 <= n; i += 8)
        if (const unsigned mask = matches(begin + i))
            return begin + i + std::countr_zero(mask);
    const unsigned mask = matches(end - 8);
    return mask ? end - 8 + std::countr_zero(mask) : end;
}

}  // namespace

int statBonus(int depth) {
    return depth > 13 ? 32 : 16 * (depth * depth + 8 * std::max(depth - 1, 0));
}

MovePicker::MovePicker(const SearchWorker& sw, const Position& p, SearchStack* ss, Move ttm,
                       const ContinuationHistory** contHist, int d)
    : kt(&sw.killerTable),
      cmt(&sw.counterMoveTable),
      ht(&sw.historyTable),
      cht(&sw.captureHistoryTable),
      ch(contHist),
      tt(sw.tt.bucketCount ? &sw.tt : nullptr),
      pos(p),
      ttMove(ttm),
      depth(d),
      ply(ss->ply),
      skipQuiets(d == 0) {
    cur = endCaptures = endMoves = moves;

    killer1 = unlessCapture(pos, (*kt)[ply][0]);
    killer2 = unlessCapture(pos, (*kt)[ply][1]);

    const Square prevSq = ply >= 1 ? (ss - 1)->currentMove.to() : A1;
    counterMove = unlessCapture(
        pos, (*cmt)[~pos.getSideToMove()][pos.getPieceType(prevSq)][prevSq]);

    // A table move that is not used is forgotten, so that the later stages
    // do not skip it: isPseudoLegal may reject a legal move (the en-passant
    // capture of a checking pawn), which must then come out in its turn. The
    // quiescence picker takes a table move only when it is a capture: a quiet
    // check from the table there would be answered by every evasion, and
    // chains of such checks have no end.
    if (!(ttm && pos.isPseudoLegal(ttm) && (d > 0 || pos.isCapture(ttm))))
        ttMove = Move::none();
    if (d > 0)
        stage = ttMove ? MAIN_TT : CAPTURE_INIT;
    else
        stage = ttMove ? QSEARCH_TT : QCAPTURE_INIT;
}

MovePicker::MovePicker(const Position& p, Move ttm, const CaptureHistoryTable* capHist, int th)
    : cht(capHist), pos(p), ttMove(ttm), threshold(th), skipQuiets(true) {
    cur = endCaptures = endMoves = moves;
    if (!(ttm && pos.isCapture(ttm) && pos.isPseudoLegal(ttm)))
        ttMove = Move::none();
    stage = ttMove ? PROBCUT_TT : PROBCUT_INIT;
}

bool MovePicker::isSpecial(Move m) const {
    return m == ttMove || m == counterMove || m == killer1 || m == killer2;
}

// A history table's attacked-square index is the square's bit of the
// opponent's attacks, taken by a shift and a mask: fewer instructions than
// testing the square's bit and turning the result into 0 or 1.
template <>
void MovePicker::score<CAPTURES>() {
    const Bitboard attacked = pos.opponentAttacks();
    for (GenMove* m = cur; m != endMoves; ++m) {
        const Move move = *m;
        if (tt)
            TTable::prefetch(tt->firstEntry(pos.keyAfter(move)));
        const PieceType captured = pos.captured(move);
        m->score = MVVAugment[captured - PAWN]
                 + (*cht)[pos.movedPieceType(move)][attacked >> move.from() & 1][attacked >> move.to() & 1]
                         [move.to()][captured]
                 + captureBase(move);
    }
}

// The tables are taken into locals first: a score is an int stored into the
// picker, which the compiler could not tell apart from the picker's table
// pointers, so it read every pointer anew per move. Every move is scored by
// the histories, and the counter move and the killers, each listed at most
// once, are then found and given their fixed scores, the counter move last
// as it takes precedence: three searches of the list cost less than testing
// every move against the three.
template <>
void MovePicker::score<QUIETS>() {
    const Bitboard attacked = pos.opponentAttacks();
    const auto& history = (*ht)[pos.getSideToMove()];
    const ContinuationHistory &ch0 = *ch[0], &ch1 = *ch[1], &ch2 = *ch[2], &ch3 = *ch[3];
    for (GenMove *m = cur, *end = endMoves; m != end; ++m) {
        const Move move = *m;
        const Square from = move.from(), to = move.to();
        const PieceType pt = pos.movedPieceType(move);
        m->score = history[attacked >> from & 1][attacked >> to & 1][from][to]
                 + ch0[pt][to] + ch1[pt][to] + ch2[pt][to] + ch3[pt][to];
    }
    const std::pair<Move, int> specials[] = {{killer2, 48000}, {killer1, 64000}, {counterMove, 32000}};
    for (const auto& [move, value] : specials)
        if (move)
            if (GenMove* m = findMove(cur, endMoves, move); m != endMoves)
                m->score = value;
}

// Selection sort done one step at a time: bring the first best-scored move of
// the remaining range to `cur` and hand it out if the filter accepts it. The
// table move was already returned by its own stage and is skipped here.
template <typename Filter>
Move MovePicker::bestMove(Filter filter) {
    while (cur < endMoves) {
        std::swap(*cur, *firstBest(cur, endMoves));
        if (cur->move != ttMove && filter())
            return (cur++)->move;
        ++cur;
    }
    return Move::none();
}

Move MovePicker::selectNext() {
    const auto always = [] { return true; };

    switch (stage) {
    case MAIN_TT:
    case QSEARCH_TT:
    case PROBCUT_TT:
        ++stage;
        return ttMove;

    case CAPTURE_INIT:
    case QCAPTURE_INIT:
    case PROBCUT_INIT:
        cur = endCaptures = moves;
        endMoves = generateMoves<CAPTURES>(cur, pos);
        score<CAPTURES>();
        ++stage;
        return selectNext();

    case GOOD_CAPTURE:
        // The exchange may lose a twentieth of the capture's own score (its
        // victim bonus and history, without the base); a capture that loses
        // more is set aside for the losing-capture stage.
        if (Move m = bestMove([&] {
                if (pos.SEE(cur->move, -(cur->score - captureBase(cur->move)) / 20))
                    return true;
                *endCaptures++ = *cur;
                return false;
            }))
            return m;
        ++stage;
        [[fallthrough]];

    case QUIET_INIT:
        // Quiet moves go behind the losing captures, over captures that have
        // already been handed out.
        if (!skipQuiets) {
            cur = endCaptures;
            endMoves = generateMoves<QUIETS>(cur, pos);
            score<QUIETS>();
        }
        ++stage;
        [[fallthrough]];

    case GOOD_QUIET:
        if (!skipQuiets)
            if (Move m = bestMove(always))
                return m;
        cur = moves;
        endMoves = endCaptures;
        ++stage;
        [[fallthrough]];

    case BAD_CAPTURE:
        return bestMove(always);

    case QCAPTURE:
        while (Move m = bestMove(always))
            if (!isSpecial(m))
                return m;
        return Move::none();

    case PROBCUT:
        return bestMove([&] { return pos.SEE(cur->move, threshold); });
    }
    return Move::none();
}

}  // namespace Velmora
