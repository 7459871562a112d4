#include "hash.h"

namespace Velmora {

namespace Zobrist {

Array<Key, PIECE_N, SQ_N> pieceSquareKeys;
Array<Key, FILE_N> enPassantKeys;
Array<Key, CASTLING_N> castlingKeys;
Key sideKey;

}  // namespace Zobrist

void initZobrist() {
    // The draw order fixes every key, so it must not change.
    PRNG rng;
    for (Piece pc : {wP, wN, wB, wR, wQ, wK, bP, bN, bB, bR, bQ, bK})
        for (Square sq = A1; sq <= H8; ++sq) Zobrist::pieceSquareKeys[pc][sq] = rng.getRandom<Key>();
    for (File f = FILE_A; f <= FILE_H; ++f) Zobrist::enPassantKeys[f] = rng.getRandom<Key>();
    for (int cr = 0; cr < CASTLING_N; ++cr) Zobrist::castlingKeys[cr] = rng.getRandom<Key>();
    Zobrist::sideKey = rng.getRandom<Key>();
}

}  // namespace Velmora
