// Zobrist keys of the position hash.
#pragma once

#include "defs.h"
#include "utils.h"

namespace Velmora {

namespace Zobrist {

// One key per piece and square; rows of the non-piece indices stay 0.
extern Array<Key, PIECE_N, SQ_N> pieceSquareKeys;
// By file of the en-passant square, while one exists.
extern Array<Key, FILE_N> enPassantKeys;
// By rights mask; exactly one entry (entry 0 included) is always in the key.
extern Array<Key, CASTLING_N> castlingKeys;
// In the key when Black is to move.
extern Key sideKey;

}  // namespace Zobrist

// Draws every key from the fixed-seed generator; called once at start-up.
void initZobrist();

}  // namespace Velmora
