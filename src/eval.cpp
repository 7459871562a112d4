#include "eval.h"

#include <algorithm>
#include <immintrin.h>

#include "position.h"

namespace Velmora::Eval {

namespace {

// Whether side c could force mate against a bare king: a pawn, a rook or a
// queen, or two minor pieces other than two knights.
bool hasMatingMaterial(const Position& pos, Colour c) {
    if (pos.getPiecesBB(c, PAWN, ROOK, QUEEN))
        return true;
    const int knights = pos.count(c, KNIGHT);
    const int bishops = pos.count(c, BISHOP);
    return bishops >= 2 || (bishops && knights) || knights >= 3;
}

// Sixteenths of the score kept when `strong`, the side the score favours, has
// no pawn: a sixteenth without the material to mate, a quarter when its edge is
// at most a minor piece against at most a minor piece (a rook against a
// minor), five eighths with a larger force on the other side.
int scaleFactor(const Position& pos, Colour strong) {
    if (pos.getPiecesBB(strong, PAWN))
        return 16;
    if (!hasMatingMaterial(pos, strong))
        return 1;
    const Value weakMaterial = pos.getNonPawnMaterial(~strong);
    if (pos.getNonPawnMaterial(strong) - weakMaterial > BishopValue)
        return 16;
    return weakMaterial <= BishopValue ? 4 : 10;
}

}  // namespace

bool isKnownDraw(const Position& pos) {
    return !pos.getPiecesBB(PAWN) && !hasMatingMaterial(pos, WHITE) && !hasMatingMaterial(pos, BLACK);
}

Value evaluate_nnue(const Position& pos, AccumulatorCache* cache) {
    // The evaluator's codes run from king to pawn, White's six before Black's:
    // the type bitboards in that order, masked by each colour's, two and four
    // at a time.
    PieceSquares placement;
    placement.squares[blank] = 0;
    const __m256i kingToBishop = _mm256_set_epi64x(pos.getPiecesBB(BISHOP), pos.getPiecesBB(ROOK),
                                                   pos.getPiecesBB(QUEEN), pos.getPiecesBB(KING));
    const __m128i knightToPawn = _mm_set_epi64x(pos.getPiecesBB(PAWN), pos.getPiecesBB(KNIGHT));
    for (Colour c : {WHITE, BLACK}) {
        const __m256i own = _mm256_set1_epi64x(pos.getOccupiedBB(c));
        uint64_t* squares = &placement.squares[c == WHITE ? wking : bking];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(squares), _mm256_and_si256(kingToBishop, own));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(squares + 4),
                         _mm_and_si128(knightToPawn, _mm256_castsi256_si128(own)));
    }

    BoardState* st = pos.state();
    // The two states before this one, where they exist. The evaluator may give
    // the previous state an accumulator; the game's states behind a search's
    // root are shared by its threads and only read.
    BoardState* previous = st->sharedHistory ? nullptr : st->previous;
    BoardState* beforePrevious = previous ? previous->previous : nullptr;
    NNUEdata* data[3] = {&st->nnueData, previous ? &previous->nnueData : nullptr,
                         beforePrevious ? &beforePrevious->nnueData : nullptr};
    return nnue_evaluate_incremental(pos.getSideToMove(), placement, data, cache);
}

void prefetchUpdate(const Position& pos) {
    const int kings[2] = {pos.square<KING>(WHITE), pos.square<KING>(BLACK)};
    nnue_prefetch_update(pos.state()->nnueData.dirtyPiece, kings);
}

Value evaluate(const Position& pos, AccumulatorCache* cache) {
    if (isKnownDraw(pos))
        return VAL_DRAW;
    const int nnue = evaluate_nnue(pos, cache);
    // 64-bit so that an absurd fifty-move counter from a FEN cannot overflow;
    // every in-range result equals the 32-bit one.
    long long v = nnue * 5 / 4 + 28;
    v = v * (100 - pos.getFiftyMove()) / 100;
    const Colour us = pos.getSideToMove();
    v = v * scaleFactor(pos, v > 0 ? us : ~us) / 16;
    return Value(std::clamp<long long>(v, -(VAL_MATE_BOUND - 1), VAL_MATE_BOUND - 1));
}

}  // namespace Velmora::Eval
