/*
 * Converts placements between a board array, the packed sample and the evaluator's arrays, and
 * derives feature rows from the latter. Packing and unpacking share one rule: the n-th occupied
 * square, counted upwards from 0, owns the n-th 4-bit code. activeFeatures expects arrays that
 * toEvalArrays has accepted.
 */
#include "halfkp.h"

#include <bit>

#include "nnue.h"

namespace Velmora::Train {

namespace {

constexpr bool isKing(int code) { return code == wking || code == bking; }

}  // namespace

// Clears out first, so after a false return it may hold a partial placement and must not be used.
bool packSample(const int board[64], int stm, int score, int result, Sample& out) {
    out = Sample{};
    int kings[2] = {0, 0}, count = 0;
    for (int sq = 0; sq < 64; ++sq) {
        int code = board[sq];
        if (code == blank)
            continue;
        if (code < wking || code > bpawn)
            return false;
        if (count == MAX_PIECES)
            return false;
        if (isKing(code))
            ++kings[code == bking];
        out.occupied |= uint64_t(1) << sq;
        // Even counts fill the low half of a byte and odd ones the high half: the third piece,
        // count 2, lands in the low half of codes[1].
        out.codes[count / 2] |= uint8_t(code << (4 * (count % 2)));
        ++count;
    }
    if (kings[0] != 1 || kings[1] != 1)
        return false;
    out.score = int16_t(score < -32767 ? -32767 : score > 32767 ? 32767 : score);
    out.result = uint8_t(result);
    out.stm = uint8_t(stm);
    return true;
}

bool toEvalArrays(const Sample& s, EvalArrays& out) {
    if (std::popcount(s.occupied) > MAX_PIECES)
        return false;
    int n = 2, kings = 0;
    uint64_t occ = s.occupied;
    for (int i = 0; occ; ++i, occ &= occ - 1) {
        int sq = std::countr_zero(occ);
        int code = (s.codes[i / 2] >> (4 * (i % 2))) & 15;
        if (code < wking || code > bpawn)
            return false;
        if (isKing(code)) {
            int slot = code == bking;
            if (kings & (1 << slot))
                return false;
            // Bit 0 marks the white king and bit 1 the black one, so 3 at the end means one of
            // each.
            kings |= 1 << slot;
            out.pieces[slot] = code;
            out.squares[slot] = sq;
        } else {
            out.pieces[n] = code;
            out.squares[n++] = sq;
        }
    }
    out.pieces[n] = blank;
    out.squares[n] = 0;
    return kings == 3;
}

void activeFeatures(const EvalArrays& a, ActiveFeatures& out) {
    int n = 0;
    for (int c = white; c <= black; ++c) {
        // Kings sit at the index of their colour, so c finds its own king.
        const int ksq = orient(c, a.squares[c]);
        n = 0;
        for (int i = 2; a.pieces[i] != blank; ++i, ++n) {
            out.real[c][n] = make_index(c, a.squares[i], a.pieces[i], ksq);
            out.virt[c][n] = REAL_ROWS + piece_slot(c, a.squares[i], a.pieces[i]);
        }
    }
    out.count = n;
}

Sample mirrorFiles(const Sample& s) {
    int board[64] = {};
    uint64_t occ = s.occupied;
    // Flipping the low three bits mirrors the file within a rank: square 8 becomes 15. This
    // changes the square order, so the codes have to be packed afresh.
    for (int i = 0; occ; ++i, occ &= occ - 1)
        board[std::countr_zero(occ) ^ 7] = (s.codes[i / 2] >> (4 * (i % 2))) & 15;
    Sample m;
    packSample(board, s.stm, s.score, s.result, m);
    return m;
}

}  // namespace Velmora::Train
