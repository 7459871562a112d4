#include "movegen.h"

namespace Velmora {

namespace {

// Checks and pins along diagonals (BISHOP) or lines (ROOK).
template <PieceType PT>
void checkBySlider(const Position& pos, Square ksq) {
    BoardState* st = pos.state();
    const Colour us = pos.getSideToMove(), them = ~us;
    const Bitboard sliders = pos.getPiecesBB(them, PT, QUEEN);
    // Looking through own pieces finds every slider that checks or pins.
    const Bitboard xray = sliders & attacksBB<PT>(ksq, pos.getOccupiedBB(them));
    if (!xray) return;

    Bitboard checkers = sliders & attacksBB<PT>(ksq, pos.getOccupiedBB());
    Bitboard candidates = xray & ~checkers;
    while (checkers) {
        const Square c = popLSB(checkers);
        st->checkMask = st->checkMask == FULLBB ? pinBB[ksq][c] : 0;
        st->kingBan |= checkBB[ksq][c];
    }
    while (candidates) {
        const Square p = popLSB(candidates);
        const Bitboard pinMask = pinBB[ksq][p];
        const Bitboard blockers = pinMask & pos.getOccupiedBB(us);
        if (blockers && !moreThanOne(blockers)) {
            st->pinned[us] |= blockers;
            st->pinners[them] |= p;
            (PT == BISHOP ? st->bishopPin : st->rookPin) |= pinMask;
        }
    }
}

// En passant removes two pawns from one rank at once, which a pin test on
// single pieces cannot see.
void refreshEPPin(const Position& pos) {
    BoardState* st = pos.state();
    const Colour us = pos.getSideToMove(), them = ~us;
    const Bitboard epRank = us == WHITE ? RANK_5BB : RANK_4BB;
    const Square ksq = pos.square<KING>(us);
    const Bitboard enemyRQ = pos.getPiecesBB(them, ROOK, QUEEN) & epRank;
    const Bitboard ownPawns = pos.getPiecesBB(us, PAWN);
    if (!(epRank & ksq) || !enemyRQ || !(ownPawns & epRank)) return;

    const Square target = pos.getEnPassantTarget(us);
    Bitboard capturers = (shift<E>(squareBB(target)) | shift<W>(squareBB(target))) & ownPawns;
    while (capturers) {
        const Bitboard afterCap = pos.getOccupiedBB() ^ popLSB(capturers) ^ target;
        if (attacksBB<ROOK>(ksq, afterCap) & enemyRQ) {
            st->enPassantPin = true;
            return;
        }
    }
}

template <GenType T>
Bitboard restrictTargets(const Position& pos, Bitboard targets) {
    if constexpr (T == CAPTURES) return targets & pos.getOccupiedBB(~pos.getSideToMove());
    else if constexpr (T == QUIETS) return targets & ~pos.getOccupiedBB();
    else return targets;
}

template <GenType T, Colour Us>
GenMove* generateKingMoves(const Position& pos, GenMove* list) {
    const BoardState* st = pos.state();
    const Square ksq = pos.square<KING>(Us);
    Bitboard targets = restrictTargets<T>(pos, st->kingAttacks);
    while (targets) *list++ = Move::encode<NORMAL>(ksq, popLSB(targets));

    if constexpr (T != CAPTURES) {
        if (st->checkMask == FULLBB) {
            constexpr Castling kingSide = Us == WHITE ? WK_SIDE : BK_SIDE;
            constexpr Castling queenSide = Us == WHITE ? WQ_SIDE : BQ_SIDE;
            constexpr Bitboard kingPath = squareBB(relativeSquare(Us, F1)) | squareBB(relativeSquare(Us, G1));
            constexpr Bitboard queenPath = squareBB(relativeSquare(Us, C1)) | squareBB(relativeSquare(Us, D1));
            constexpr Bitboard queenEmpty = queenPath | squareBB(relativeSquare(Us, B1));
            const Bitboard occ = pos.getOccupiedBB();
            // The rights vouch for king and rook on their home squares.
            if ((st->castling & kingSide) && !(st->kingBan & kingPath) && !(occ & kingPath))
                *list++ = Move::encode<CASTLE>(ksq, relativeSquare(Us, G1));
            if ((st->castling & queenSide) && !(st->kingBan & queenPath) && !(occ & queenEmpty))
                *list++ = Move::encode<CASTLE>(ksq, relativeSquare(Us, C1));
        }
    }
    return list;
}

// Moves onto each square of `targets`, the origin being `Offset` away.
template <MoveFlag F, int Offset>
GenMove* addPawnMoves(GenMove* list, Bitboard targets) {
    while (targets) {
        const Square to = popLSB(targets);
        *list++ = Move::encode<F>(Square(to - Offset), to);
    }
    return list;
}

template <int Offset>
GenMove* addPawnPromotions(GenMove* list, Bitboard targets) {
    while (targets) {
        const Square to = popLSB(targets);
        const Square from = Square(to - Offset);
        for (PieceType pt : {KNIGHT, BISHOP, ROOK, QUEEN}) *list++ = Move::encode<PROMOTION>(from, to, pt);
    }
    return list;
}

template <GenType T, Colour Us>
GenMove* generatePawnMoves(const Position& pos, GenMove* list) {
    constexpr Colour Them = ~Us;
    constexpr Direction Up = Us == WHITE ? N : S;
    constexpr Direction Push = Us == WHITE ? NN : SS;
    constexpr Direction Left = Us == WHITE ? NW : SE;
    constexpr Direction Right = Us == WHITE ? NE : SW;
    constexpr Direction BackLeft = Us == WHITE ? SE : NW;
    constexpr Direction BackRight = Us == WHITE ? SW : NE;
    constexpr Bitboard LastRank = Us == WHITE ? RANK_8BB : RANK_1BB;
    constexpr Bitboard DoublePushRank = Us == WHITE ? RANK_4BB : RANK_5BB;

    const BoardState* st = pos.state();
    const Bitboard pawns = pos.getPiecesBB(Us, PAWN);
    const Bitboard emptySq = ~pos.getOccupiedBB();
    const Bitboard checkMask = st->checkMask, rookPin = st->rookPin, bishopPin = st->bishopPin;

    if constexpr (T != QUIETS) {
        // An orthogonally pinned pawn never captures; a diagonally pinned one
        // only along its pin ray.
        const Bitboard pawnsLR = pawns & ~rookPin;
        const Bitboard freeLR = pawnsLR & ~bishopPin, pinnedLR = pawnsLR & bishopPin;
        const Bitboard captureMask = pos.getOccupiedBB(Them) & checkMask;
        const Bitboard capL = (shift<Left>(freeLR) | (shift<Left>(pinnedLR) & bishopPin)) & captureMask;
        const Bitboard capR = (shift<Right>(freeLR) | (shift<Right>(pinnedLR) & bishopPin)) & captureMask;

        if (st->enPassant != NO_SQ && !st->enPassantPin && (checkMask & pos.getEnPassantTarget(Us))) {
            const Bitboard epBB = squareBB(st->enPassant);
            const bool epOnPin = epBB & bishopPin;
            const Bitboard pawnEPL = shift<BackLeft>(epBB) & pawnsLR & (epOnPin ? pawnsLR : freeLR);
            const Bitboard pawnEPR = shift<BackRight>(epBB) & pawnsLR & (epOnPin ? pawnsLR : freeLR);
            if (pawnEPL) *list++ = Move::encode<EN_PASSANT>(getLSB(pawnEPL), st->enPassant);
            if (pawnEPR) *list++ = Move::encode<EN_PASSANT>(getLSB(pawnEPR), st->enPassant);
        }

        list = addPawnPromotions<Left>(list, capL & LastRank);
        list = addPawnPromotions<Right>(list, capR & LastRank);
        list = addPawnMoves<NORMAL, Left>(list, capL & ~LastRank);
        list = addPawnMoves<NORMAL, Right>(list, capR & ~LastRank);
    }

    if constexpr (T != CAPTURES) {
        // A pawn pinned along its file may still push along it.
        const Bitboard pushers = pawns & ~bishopPin;
        const Bitboard freePushers = pushers & ~rookPin, pinnedPushers = pushers & rookPin;
        const Bitboard single = (shift<Up>(freePushers) | (shift<Up>(pinnedPushers) & rookPin)) & emptySq;
        const Bitboard pushF = single & checkMask;
        // The pin test on the first step covers the second: both squares lie
        // on the same file.
        const Bitboard pushP = shift<Up>(single) & emptySq & DoublePushRank & checkMask;

        list = addPawnPromotions<Up>(list, pushF & LastRank);
        list = addPawnMoves<NORMAL, Up>(list, pushF & ~LastRank);
        list = addPawnMoves<NORMAL, Push>(list, pushP);
    }
    return list;
}

// Knights pinned in either way never move.
template <GenType T>
GenMove* generateKnightMoves(const Position& pos, GenMove* list) {
    const BoardState* st = pos.state();
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    Bitboard knights = pos.getPiecesBB(pos.getSideToMove(), KNIGHT) & ~(st->bishopPin | st->rookPin);
    while (knights) {
        const Square from = popLSB(knights);
        Bitboard targets = pseudoAttacks[KNIGHT][from] & targetMask;
        while (targets) *list++ = Move::encode<NORMAL>(from, popLSB(targets));
    }
    return list;
}

template <PieceType PT>
GenMove* addPieceMoves(const Position& pos, GenMove* list, Bitboard pieces, Bitboard targetMask) {
    const Bitboard occ = pos.getOccupiedBB();
    while (pieces) {
        const Square from = popLSB(pieces);
        Bitboard targets = attacksBB<PT>(from, occ) & targetMask;
        while (targets) *list++ = Move::encode<NORMAL>(from, popLSB(targets));
    }
    return list;
}

// Diagonally pinned bishops and queens, then free bishops.
template <GenType T>
GenMove* generateBishopMoves(const Position& pos, GenMove* list) {
    const BoardState* st = pos.state();
    const Colour us = pos.getSideToMove();
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    const Bitboard bishops = pos.getPiecesBB(us, BISHOP), queens = pos.getPiecesBB(us, QUEEN);
    list = addPieceMoves<BISHOP>(pos, list, (queens | (bishops & ~st->rookPin)) & st->bishopPin,
                                 targetMask & st->bishopPin);
    return addPieceMoves<BISHOP>(pos, list, bishops & ~(st->bishopPin | st->rookPin), targetMask);
}

// Orthogonally pinned rooks and queens, then free rooks.
template <GenType T>
GenMove* generateRookMoves(const Position& pos, GenMove* list) {
    const BoardState* st = pos.state();
    const Colour us = pos.getSideToMove();
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    const Bitboard rooks = pos.getPiecesBB(us, ROOK), queens = pos.getPiecesBB(us, QUEEN);
    list = addPieceMoves<ROOK>(pos, list, (queens | (rooks & ~st->bishopPin)) & st->rookPin,
                               targetMask & st->rookPin);
    return addPieceMoves<ROOK>(pos, list, rooks & ~(st->bishopPin | st->rookPin), targetMask);
}

template <GenType T>
GenMove* generateQueenMoves(const Position& pos, GenMove* list) {
    const BoardState* st = pos.state();
    const Bitboard queens = pos.getPiecesBB(pos.getSideToMove(), QUEEN) & ~(st->bishopPin | st->rookPin);
    return addPieceMoves<QUEEN>(pos, list, queens, restrictTargets<T>(pos, st->available));
}

template <GenType T, Colour Us>
GenMove* generateAll(const Position& pos, GenMove* list) {
    list = generateKingMoves<T, Us>(pos, list);
    if (pos.state()->checkMask == 0) return list;  // double check: the king must move
    list = generatePawnMoves<T, Us>(pos, list);
    list = generateKnightMoves<T>(pos, list);
    list = generateBishopMoves<T>(pos, list);
    list = generateRookMoves<T>(pos, list);
    return generateQueenMoves<T>(pos, list);
}

}  // namespace

template <GenType T>
GenMove* generateMoves(GenMove* moves, const Position& pos) {
    return pos.getSideToMove() == WHITE ? generateAll<T, WHITE>(pos, moves) : generateAll<T, BLACK>(pos, moves);
}

template GenMove* generateMoves<ALL>(GenMove*, const Position&);
template GenMove* generateMoves<CAPTURES>(GenMove*, const Position&);
template GenMove* generateMoves<QUIETS>(GenMove*, const Position&);

void refreshMasks(const Position& pos) {
    BoardState* st = pos.state();
    const Colour us = pos.getSideToMove(), them = ~us;
    const Square ksq = pos.square<KING>(us);

    st->kingAttacks = pseudoAttacks[KING][ksq];
    st->rookPin = st->bishopPin = 0;
    st->pinned[us] = 0;
    st->pinners[them] = 0;
    st->enPassantPin = false;

    checkBySlider<BISHOP>(pos, ksq);
    checkBySlider<ROOK>(pos, ksq);
    if (st->enPassant != NO_SQ) refreshEPPin(pos);

    const Bitboard own = pos.getOccupiedBB(us);
    st->kingAttacks &= ~(own | st->kingBan);
    st->available = st->checkMask & ~own;

    // The opponent's attacks are computed even when the king has no candidate
    // square: move ordering reads them, so they must never be stale.
    st->attacked = pos.attackedByBB(them);
    st->kingBan |= st->attacked;
    st->kingAttacks &= ~st->attacked;
}

}  // namespace Velmora
