#include "eval.h"

#include <algorithm>

#include "position.h"

namespace Velmora::Eval {

Value evaluate_nnue(const Position& pos, AccumulatorCache* cache) {
    PieceSquares placement;
    placement.squares[blank] = 0;
    for (Colour c : {WHITE, BLACK})
        for (PieceType pt = PAWN; pt <= KING; ++pt)
            placement.squares[toNNUEPiece(toPiece(c, pt))] = pos.getPiecesBB(c, pt);

    BoardState* st = pos.state();
    const int player = pos.getSideToMove();
    // Fewer than three real moves on the chain: no predecessor accumulators
    // can be trusted, so compute from scratch.
    if (st->plies <= 2) return nnue_evaluate(player, placement, cache);

    NNUEdata* data[3] = {&st->nnueData, &st->previous->nnueData, &st->previous->previous->nnueData};
    return nnue_evaluate_incremental(player, placement, data, cache);
}

Value evaluate(const Position& pos, AccumulatorCache* cache) {
    const int nnue = evaluate_nnue(pos, cache);
    // 64-bit so that an absurd fifty-move counter from a FEN cannot overflow;
    // every in-range result equals the 32-bit one.
    long long v = nnue * 5 / 4 + 28;
    v = v * (100 - pos.getFiftyMove()) / 100;
    return Value(std::clamp<long long>(v, -(VAL_MATE_BOUND - 1), VAL_MATE_BOUND - 1));
}

}  // namespace Velmora::Eval
