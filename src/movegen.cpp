/*
 * Generates legal moves directly, without making and testing them, in two phases that meet in the
 * BoardState. First refreshMasks works out what checks and pins allow the side to move; the
 * generators then intersect piece attacks with those masks. They pass an output value along,
 * either a list cursor or a running count, and return it advanced. The masks must describe the
 * current position before generateMoves or countMoves runs, since neither refreshes them.
 */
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
    // An enemy piece in between has already stopped the xray ray, so the sliders left over are
    // hidden by own pieces alone.
    Bitboard candidates = xray & ~checkers;
    while (checkers) {
        const Square c = popLSB(checkers);
        // The first check narrows the mask to the ray up to and including the checker, so that a
        // block or a capture answers it. If a check is already recorded the mask becomes 0,
        // because no single block or capture answers two.
        st->checkMask = st->checkMask == FULLBB ? pinBB[ksq][c] : 0;
        st->kingBan |= checkBB[ksq][c];
    }
    while (candidates) {
        const Square p = popLSB(candidates);
        const Bitboard pinMask = pinBB[ksq][p];
        const Bitboard blockers = pinMask & pos.getOccupiedBB(us);
        // Only a lone blocker is pinned. With two own pieces in the way, either may leave and the
        // other still shields the king.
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
    // The rank can open onto the king only if the king, an enemy rook or queen and an own pawn all
    // stand on it.
    if (!(epRank & ksq) || !enemyRQ || !(ownPawns & epRank)) return;

    const Square target = pos.getEnPassantTarget(us);
    Bitboard capturers = (shift<E>(squareBB(target)) | shift<W>(squareBB(target))) & ownPawns;
    while (capturers) {
        // Take both pawns off the board: with a White king on a5, pawns on d5 (White) and e5
        // (Black) and a Black rook on h5, the capture lets the rook reach a5. The landing square
        // is left out because it is on another rank and could not block this one.
        const Bitboard afterCap = pos.getOccupiedBB() ^ popLSB(capturers) ^ target;
        if (attacksBB<ROOK>(ksq, afterCap) & enemyRQ) {
            // One flag covers both captures: with a capturer on each side of the target, the one
            // that stays behind still blocks the rank.
            st->enPassantPin = true;
            return;
        }
    }
}

// Where generated moves go: written to a list, or only counted (perft's last
// ply needs how many legal moves there are, not the moves). Every group of
// moves goes through one of these, so both ways share the generator.
struct MoveCount {
    std::size_t n;
};

// Appends at the cursor with no bound check, so the caller's array must have room for all the
// moves.
GenMove* addMoves(GenMove* list, Square from, Bitboard targets) {
    while (targets) *list++ = Move::encode<NORMAL>(from, popLSB(targets));
    return list;
}

// Must add exactly as many as the list overload writes, or countMoves and generateMoves<ALL> would
// disagree.
MoveCount addMoves(MoveCount count, Square, Bitboard targets) { return {count.n + popcount(targets)}; }

template <MoveFlag F>
GenMove* addMove(GenMove* list, Square from, Square to) {
    *list++ = Move::encode<F>(from, to);
    return list;
}

template <MoveFlag F>
MoveCount addMove(MoveCount count, Square, Square) {
    return {count.n + 1};
}

template <GenType T>
Bitboard restrictTargets(const Position& pos, Bitboard targets) {
    // ALL passes targets through unchanged, so own pieces must already be masked out, as
    // refreshMasks does for kingAttacks and available.
    if constexpr (T == CAPTURES) return targets & pos.getOccupiedBB(~pos.getSideToMove());
    else if constexpr (T == QUIETS) return targets & ~pos.getOccupiedBB();
    else return targets;
}

// Castling when some castling king or rook starts off its standard square;
// king side first, as in the standard case.
template <Colour Us, class Out>
Out addChess960Castling(const Position& pos, Out list, Square ksq) {
    // The move records the king's final square, G1 or C1 seen from its own side, wherever king and
    // rook start.
    for (const bool kingSide : {true, false})
        if (pos.castlingAllowed(castlingRight(Us, kingSide)))
            list = addMove<CASTLE>(list, ksq, relativeSquare(Us, kingSide ? G1 : C1));
    return list;
}

template <GenType T, Colour Us, class Out>
Out generateKingMoves(const Position& pos, Out list) {
    const BoardState* st = pos.state();
    const Square ksq = pos.square<KING>(Us);
    const Bitboard attacked = pos.opponentAttacks();
    // The checkMask is not applied here: it describes blocks and captures by other pieces, while
    // the king answers a check by stepping to any square that is not attacked.
    list = addMoves(list, ksq, restrictTargets<T>(pos, st->kingAttacks & ~attacked));

    if constexpr (T != CAPTURES) {
        constexpr Castling ourRights = Us == WHITE ? WHITE_SIDE : BLACK_SIDE;
        // A full checkMask means no check, and castling out of check is illegal.
        if (st->checkMask == FULLBB && (st->castling & ourRights)) {
            if (pos.isChess960Castling()) return addChess960Castling<Us>(pos, list, ksq);
            constexpr Castling kingSide = Us == WHITE ? WK_SIDE : BK_SIDE;
            constexpr Castling queenSide = Us == WHITE ? WQ_SIDE : BQ_SIDE;
            constexpr Bitboard kingPath = squareBB(relativeSquare(Us, F1)) | squareBB(relativeSquare(Us, G1));
            constexpr Bitboard queenPath = squareBB(relativeSquare(Us, C1)) | squareBB(relativeSquare(Us, D1));
            // B1 must be empty for the rook to pass but may be attacked, since the king never
            // crosses it. It is therefore missing from queenPath, which is tested for attacks.
            constexpr Bitboard queenEmpty = queenPath | squareBB(relativeSquare(Us, B1));
            const Bitboard occ = pos.getOccupiedBB();
            // The rights vouch for king and rook on their home squares.
            if ((st->castling & kingSide) && !(attacked & kingPath) && !(occ & kingPath))
                list = addMove<CASTLE>(list, ksq, relativeSquare(Us, G1));
            if ((st->castling & queenSide) && !(attacked & queenPath) && !(occ & queenEmpty))
                list = addMove<CASTLE>(list, ksq, relativeSquare(Us, C1));
        }
    }
    return list;
}

// Moves onto each square of `targets`, the origin being `Offset` away.
template <MoveFlag F, int Offset>
GenMove* addPawnMoves(GenMove* list, Bitboard targets) {
    // The origin is recovered from the target: for a double push by White to e4 (28), an Offset of
    // 16 gives e2 (12).
    while (targets) {
        const Square to = popLSB(targets);
        *list++ = Move::encode<F>(Square(to - Offset), to);
    }
    return list;
}

template <MoveFlag F, int Offset>
MoveCount addPawnMoves(MoveCount count, Bitboard targets) {
    return {count.n + popcount(targets)};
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

template <int Offset>
MoveCount addPawnPromotions(MoveCount count, Bitboard targets) {
    // Each target yields four moves, one per promotion piece, so two targets add 8.
    return {count.n + 4 * popcount(targets)};
}

template <GenType T, Colour Us, class Out>
Out generatePawnMoves(const Position& pos, Out list) {
    constexpr Colour Them = ~Us;
    constexpr Direction Up = Us == WHITE ? N : S;
    constexpr Direction Push = Us == WHITE ? NN : SS;
    // Left and Right are named from the mover's view, so Black's Left is SE. Each Back direction
    // reverses its namesake and leads from a target to the pawn's origin.
    constexpr Direction Left = Us == WHITE ? NW : SE;
    constexpr Direction Right = Us == WHITE ? NE : SW;
    constexpr Direction BackLeft = Us == WHITE ? SE : NW;
    constexpr Direction BackRight = Us == WHITE ? SW : NE;
    constexpr Bitboard LastRank = Us == WHITE ? RANK_8BB : RANK_1BB;
    // Testing where a double push lands is enough, because two steps reach this rank only from the
    // pawn's starting rank.
    constexpr Bitboard DoublePushRank = Us == WHITE ? RANK_4BB : RANK_5BB;

    const BoardState* st = pos.state();
    const Bitboard pawns = pos.getPiecesBB(Us, PAWN);
    const Bitboard emptySq = ~pos.getOccupiedBB();
    const Bitboard checkMask = st->checkMask, rookPin = st->rookPin, bishopPin = st->bishopPin;

    if constexpr (T != QUIETS) {
        // An orthogonally pinned pawn never captures; a diagonally pinned one
        // only along its pin ray.
        const Bitboard pawnsLR = pawns & ~rookPin;
        // A pinned pawn's capture must land on bishopPin, the union of all diagonal pin rays. The
        // union is precise enough: a diagonal step off one ray cannot land on another ray from the
        // same king.
        const Bitboard freeLR = pawnsLR & ~bishopPin, pinnedLR = pawnsLR & bishopPin;
        // In single check the only enemy piece inside checkMask is the checker, so other captures
        // drop out.
        const Bitboard captureMask = pos.getOccupiedBB(Them) & checkMask;
        const Bitboard capL = (shift<Left>(freeLR) | (shift<Left>(pinnedLR) & bishopPin)) & captureMask;
        const Bitboard capR = (shift<Right>(freeLR) | (shift<Right>(pinnedLR) & bishopPin)) & captureMask;

        // The mask is tested on the captured pawn's square, not the landing square: in check, en
        // passant helps when that pawn is the checker.
        if (st->enPassant != NO_SQ && !st->enPassantPin && (checkMask & pos.getEnPassantTarget(Us))) {
            const Bitboard epBB = squareBB(st->enPassant);
            // If the landing square is on a diagonal pin ray, diagonally pinned pawns may capture
            // too; otherwise only free ones may.
            const bool epOnPin = epBB & bishopPin;
            const Bitboard pawnEPL = shift<BackLeft>(epBB) & pawnsLR & (epOnPin ? pawnsLR : freeLR);
            const Bitboard pawnEPR = shift<BackRight>(epBB) & pawnsLR & (epOnPin ? pawnsLR : freeLR);
            // At most one pawn can capture from each side, so taking the lowest bit loses nothing.
            if (pawnEPL) list = addMove<EN_PASSANT>(list, getLSB(pawnEPL), st->enPassant);
            if (pawnEPR) list = addMove<EN_PASSANT>(list, getLSB(pawnEPR), st->enPassant);
        }

        list = addPawnPromotions<Left>(list, capL & LastRank);
        list = addPawnPromotions<Right>(list, capR & LastRank);
        list = addPawnMoves<NORMAL, Left>(list, capL & ~LastRank);
        list = addPawnMoves<NORMAL, Right>(list, capR & ~LastRank);
    }

    if constexpr (T != CAPTURES) {
        // A pawn pinned along its file may still push along it.
        const Bitboard pushers = pawns & ~bishopPin;
        // A pawn pinned along a rank lands in pinnedPushers too, but its step leaves the ray and
        // the rookPin test then discards it.
        const Bitboard freePushers = pushers & ~rookPin, pinnedPushers = pushers & rookPin;
        const Bitboard single = (shift<Up>(freePushers) | (shift<Up>(pinnedPushers) & rookPin)) & emptySq;
        // The check test stays out of `single` because a double push can block where the first
        // step does not: with a White king on a4 and a Black rook on h4, e2e3 fails but e2e4
        // blocks.
        const Bitboard pushF = single & checkMask;
        // The pin test on the first step covers the second: both squares lie
        // on the same file.
        const Bitboard pushP = shift<Up>(single) & emptySq & DoublePushRank & checkMask;

        // Pushing promotions, queens included, come out under QUIETS; CAPTURES yields only the
        // promotions that capture.
        list = addPawnPromotions<Up>(list, pushF & LastRank);
        list = addPawnMoves<NORMAL, Up>(list, pushF & ~LastRank);
        list = addPawnMoves<NORMAL, Push>(list, pushP);
    }
    return list;
}

// Knights pinned in either way never move.
template <GenType T, class Out>
Out generateKnightMoves(const Position& pos, Out list) {
    const BoardState* st = pos.state();
    // Since available already includes checkMask, the targets in check are just blocks and
    // captures of the checker.
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    Bitboard knights = pos.getPiecesBB(pos.getSideToMove(), KNIGHT) & ~(st->bishopPin | st->rookPin);
    while (knights) {
        const Square from = popLSB(knights);
        list = addMoves(list, from, pseudoAttacks[KNIGHT][from] & targetMask);
    }
    return list;
}

// Applies no pin or check test of its own; callers choose the pieces and pass a mask that keeps
// them legal.
template <PieceType PT, class Out>
Out addPieceMoves(const Position& pos, Out list, Bitboard pieces, Bitboard targetMask) {
    const Bitboard occ = pos.getOccupiedBB();
    while (pieces) {
        const Square from = popLSB(pieces);
        list = addMoves(list, from, attacksBB<PT>(from, occ) & targetMask);
    }
    return list;
}

// Diagonally pinned bishops and queens, then free bishops.
template <GenType T, class Out>
Out generateBishopMoves(const Position& pos, Out list) {
    const BoardState* st = pos.state();
    const Colour us = pos.getSideToMove();
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    const Bitboard bishops = pos.getPiecesBB(us, BISHOP), queens = pos.getPiecesBB(us, QUEEN);
    // A pinned queen moves as a bishop here, not with full queen attacks, because bishopPin joins
    // several rays. With the king on e1 and both diagonals pinned, a queen on c3 could otherwise
    // slide along the rank to g3, on the other ray, and expose the king.
    list = addPieceMoves<BISHOP>(pos, list, (queens | (bishops & ~st->rookPin)) & st->bishopPin,
                                 targetMask & st->bishopPin);
    return addPieceMoves<BISHOP>(pos, list, bishops & ~(st->bishopPin | st->rookPin), targetMask);
}

// Orthogonally pinned rooks and queens, then free rooks.
template <GenType T, class Out>
Out generateRookMoves(const Position& pos, Out list) {
    const BoardState* st = pos.state();
    const Colour us = pos.getSideToMove();
    const Bitboard targetMask = restrictTargets<T>(pos, st->available);
    const Bitboard rooks = pos.getPiecesBB(us, ROOK), queens = pos.getPiecesBB(us, QUEEN);
    // As with bishops, pinned queens get only the moves of the pinning direction, so they cannot
    // cross to another ray.
    list = addPieceMoves<ROOK>(pos, list, (queens | (rooks & ~st->bishopPin)) & st->rookPin,
                               targetMask & st->rookPin);
    return addPieceMoves<ROOK>(pos, list, rooks & ~(st->bishopPin | st->rookPin), targetMask);
}

template <GenType T, class Out>
Out generateQueenMoves(const Position& pos, Out list) {
    const BoardState* st = pos.state();
    // Pinned queens were handled by the bishop and rook generators; including them again would
    // duplicate moves.
    const Bitboard queens = pos.getPiecesBB(pos.getSideToMove(), QUEEN) & ~(st->bishopPin | st->rookPin);
    return addPieceMoves<QUEEN>(pos, list, queens, restrictTargets<T>(pos, st->available));
}

template <GenType T, Colour Us, class Out>
Out generateAll(const Position& pos, Out list) {
    list = generateKingMoves<T, Us>(pos, list);
    if (pos.state()->checkMask == 0) return list;  // double check: the king must move
    list = generatePawnMoves<T, Us>(pos, list);
    list = generateKnightMoves<T>(pos, list);
    list = generateBishopMoves<T>(pos, list);
    list = generateRookMoves<T>(pos, list);
    return generateQueenMoves<T>(pos, list);
}

}  // namespace

// Returns the position just past the last move written. CAPTURES and QUIETS split ALL without
// overlap: en passant belongs to the former, castling to the latter.
template <GenType T>
GenMove* generateMoves(GenMove* moves, const Position& pos) {
    return pos.getSideToMove() == WHITE ? generateAll<T, WHITE>(pos, moves) : generateAll<T, BLACK>(pos, moves);
}

// The template body is visible only here, so each GenType used elsewhere needs its own
// instantiation.
template GenMove* generateMoves<ALL>(GenMove*, const Position&);
template GenMove* generateMoves<CAPTURES>(GenMove*, const Position&);
template GenMove* generateMoves<QUIETS>(GenMove*, const Position&);

std::size_t countMoves(const Position& pos) {
    // Starts the same generator with a counter in place of a cursor, so no move is encoded or
    // stored.
    const MoveCount none{0};
    return (pos.getSideToMove() == WHITE ? generateAll<ALL, WHITE>(pos, none) : generateAll<ALL, BLACK>(pos, none)).n;
}

// The caller must set checkMask and kingBan first, with checkMask at FULLBB when no check has been
// found: both are added to here but never reset. Pin data is renewed only for the side to move.
void refreshMasks(const Position& pos) {
    BoardState* st = pos.state();
    const Colour us = pos.getSideToMove(), them = ~us;
    const Square ksq = pos.square<KING>(us);

    // These fields are cleared because the slider passes only add bits, and values from an earlier
    // call would otherwise survive.
    st->kingAttacks = pseudoAttacks[KING][ksq];
    st->rookPin = st->bishopPin = 0;
    st->pinned[us] = 0;
    st->pinners[them] = 0;
    st->enPassantPin = false;

    checkBySlider<BISHOP>(pos, ksq);
    checkBySlider<ROOK>(pos, ksq);
    if (st->enPassant != NO_SQ) refreshEPPin(pos);

    const Bitboard own = pos.getOccupiedBB(us);
    // Must follow both slider passes, which may still add squares to kingBan.
    st->kingAttacks &= ~(own | st->kingBan);
    // Also relies on the finished checkMask; after a double check it is empty, leaving moves to
    // the king alone.
    st->available = st->checkMask & ~own;
    st->attacked = 0;
}

}  // namespace Velmora
