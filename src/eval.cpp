#include "eval.h"

#include <algorithm>

#include "position.h"

namespace Velmora::Eval {

Value evaluate_nnue(const Position& pos, AccumulatorCache* cache) {
    // Two kings, at most 30 other pieces, one terminator: fenError admits one
    // king and at most 16 pieces a side, and no move adds a piece (a promotion
    // replaces its pawn), so the lists cannot overflow.
    int pieces[33];
    int squares[33];
    pieces[0] = wking;
    squares[0] = pos.square<KING>(WHITE);
    pieces[1] = bking;
    squares[1] = pos.square<KING>(BLACK);

    int index = 2;
    for (PieceType pt = PAWN; pt <= QUEEN; ++pt)
        for (Colour c : {WHITE, BLACK})
            for (Bitboard b = pos.getPiecesBB(c, pt); b; ++index) {
                const Square s = popLSB(b);
                pieces[index] = toNNUEPiece(toPiece(c, pt));
                squares[index] = s;
            }
    pieces[index] = blank;
    squares[index] = 0;

    BoardState* st = pos.state();
    const int player = pos.getSideToMove();
    // Fewer than three real moves on the chain: no predecessor accumulators
    // can be trusted, so compute from scratch.
    if (st->plies <= 2) return nnue_evaluate(player, pieces, squares, cache);

    NNUEdata* data[3] = {&st->nnueData, &st->previous->nnueData, &st->previous->previous->nnueData};
    return nnue_evaluate_incremental(player, pieces, squares, data, cache);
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
