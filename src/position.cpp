#include "position.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string_view>

#include "eval.h"
#include "hash.h"
#include "movegen.h"

namespace Velmora {

namespace {

constexpr std::string_view pieceLetters(pieceToChar);

}  // namespace

void Position::setState() {
    const Colour us = sideToMove, them = ~us;
    st->key = st->pawnKey = 0;
    st->nonPawnMaterial[WHITE] = st->nonPawnMaterial[BLACK] = 0;
    for (Bitboard occ = getOccupiedBB(); occ;) {
        const Square s = popLSB(occ);
        const Piece pc = board[s];
        st->key ^= Zobrist::pieceSquareKeys[pc][s];
        if (pieceTypeOf(pc) == PAWN) st->pawnKey ^= Zobrist::pieceSquareKeys[pc][s];
        else st->nonPawnMaterial[colourOf(pc)] += PieceValue[pc];
    }
    if (sideToMove == BLACK) st->key ^= Zobrist::sideKey;
    st->key ^= Zobrist::castlingKeys[st->castling];
    if (st->enPassant != NO_SQ) st->key ^= Zobrist::enPassantKeys[fileOf(st->enPassant)];

    // Direct checks by a pawn or knight; slider checks come from refreshMasks.
    const Square ksq = square<KING>(us);
    for (Bitboard b = getPiecesBB(them, PAWN); b;) {
        const Square s = popLSB(b);
        if (pawnAttacks[them][s] & ksq) st->checkMask = squareBB(s);
    }
    for (Bitboard b = getPiecesBB(them, KNIGHT); b;) {
        const Square s = popLSB(b);
        if (pseudoAttacks[KNIGHT][s] & ksq) st->checkMask = squareBB(s);
    }
    refreshMasks(*this);
}

// Reads the FEN fields into this position and `state` without computing the
// state terms: the placement from a8 (a digit skips that many squares, '/'
// goes to the start of the next lower rank, unknown characters are skipped),
// then side, castling rights, en-passant square and the two clocks. A piece
// letter whose square lies off the board is dropped.
std::string Position::parseFen(const std::string& fen, BoardState& state) {
    std::fill(std::begin(castlingMask), std::end(castlingMask), ANY_SIDE);
    std::istringstream ss(fen);
    ss >> std::noskipws;
    char c = 0;
    int sq = A8;
    while ((ss >> c) && !std::isspace(static_cast<unsigned char>(c))) {
        if (c >= '0' && c <= '9') sq += c - '0';
        else if (c == '/') sq -= 16;
        else if (const std::size_t idx = pieceLetters.find(c); idx != std::string_view::npos) {
            if (isValidSquare(sq)) putPiece(Piece(idx), Square(sq));
            ++sq;
        }
    }

    // A missing side field reads as Black.
    c = 0;
    ss >> c;
    sideToMove = c == 'w' ? WHITE : BLACK;
    ss >> c;  // separator

    std::string castlingField;
    while ((ss >> c) && !std::isspace(static_cast<unsigned char>(c))) {
        castlingField += c;
        if (const Square rookSq = castlingRookFor(c); rookSq != NO_SQ)
            addCastlingRight(std::isupper(static_cast<unsigned char>(c)) ? WHITE : BLACK, rookSq, state);
    }
    // Rights given only as rook files are Shredder-FEN; K/Q/k/q make X-FEN.
    shredderFen = castlingField.find_first_of("KQkq") == std::string::npos &&
                  castlingField.find_first_of("ABCDEFGHabcdefgh") != std::string::npos;

    state.enPassant = NO_SQ;
    char fileCh = 0, rankCh = 0;
    if ((ss >> fileCh) && fileCh >= 'a' && fileCh <= 'h' && (ss >> rankCh) &&
        rankCh == (sideToMove == WHITE ? '6' : '3'))
        state.enPassant = toSquare(File(fileCh - 'a'), Rank(rankCh - '1'));

    int fullMove = 0;
    ss >> std::skipws >> state.fiftyMove >> fullMove;
    // Bounded so that a huge move number cannot overflow the ply count.
    fullMove = std::clamp(fullMove, 0, INT_MAX / 4);
    pliesFromStart = std::max(0, 2 * (fullMove - 1)) + (sideToMove == BLACK);
    return castlingField;
}

Square Position::castlingRookFor(char letter) const {
    const Colour c = std::isupper(static_cast<unsigned char>(letter)) ? WHITE : BLACK;
    const char lower = char(std::tolower(static_cast<unsigned char>(letter)));
    const Bitboard backRank = c == WHITE ? RANK_1BB : RANK_8BB;
    const Bitboard king = getPiecesBB(c, KING) & backRank;
    const Bitboard rooks = getPiecesBB(c, ROOK) & backRank;
    if (!king || moreThanOne(king)) return NO_SQ;
    const File kingFile = fileOf(getLSB(king));
    const Rank rank = relativeRank(c, RANK_1);
    if (lower == 'k')
        for (File f = FILE_H; f > kingFile; f = File(f - 1))
            if (rooks & toSquare(f, rank)) return toSquare(f, rank);
    if (lower == 'q')
        for (File f = FILE_A; f < kingFile; ++f)
            if (rooks & toSquare(f, rank)) return toSquare(f, rank);
    if (lower >= 'a' && lower <= 'h' && File(lower - 'a') != kingFile && (rooks & toSquare(File(lower - 'a'), rank)))
        return toSquare(File(lower - 'a'), rank);
    return NO_SQ;
}

// King and rook end on the standard castled squares; every square either of
// them crosses or enters must be empty but for the two of them.
void Position::addCastlingRight(Colour c, Square rookSq, BoardState& state) {
    const Square ksq = getLSB(getPiecesBB(c, KING) & (c == WHITE ? RANK_1BB : RANK_8BB));
    const bool kingSide = rookSq > ksq;
    const Castling cr = castlingRight(c, kingSide);
    const Square kingTo = relativeSquare(c, kingSide ? G1 : C1);
    const Square rookTo = relativeSquare(c, kingSide ? F1 : D1);
    state.castling |= cr;
    castlingRookSq[cr] = rookSq;
    castlingKingPath[cr] = betweenBB[ksq][kingTo] | kingTo;
    castlingPath[cr] = (castlingKingPath[cr] | betweenBB[rookSq][rookTo] | rookTo) & ~(squareBB(ksq) | rookSq);
    castlingMask[ksq] &= ~(c == WHITE ? WHITE_SIDE : BLACK_SIDE);
    castlingMask[rookSq] &= ~cr;
    chess960Castling |= ksq != relativeSquare(c, E1) || rookSq != relativeSquare(c, kingSide ? H1 : A1);
}

namespace {

// The placement field must be exactly eight ranks of eight squares; checked
// on the text before anything is placed.
std::string placementError(const std::string& fen) {
    int file = 0, rank = RANK_8;
    for (const char c : fen) {
        if (std::isspace(static_cast<unsigned char>(c))) break;
        if (c >= '0' && c <= '9') {
            file += c - '0';
            if (file > 8) return "placement runs off the board";
        } else if (c == '/') {
            if (file != 8) return "placement has a short rank";
            if (rank == RANK_1) return "placement runs off the board";
            --rank;
            file = 0;
        } else if (pieceLetters.find(c) != std::string_view::npos) {
            if (file >= 8) return "placement runs off the board";
            ++file;
        }
    }
    if (rank != RANK_1 || file != 8) return "placement has fewer than eight ranks of eight squares";
    return {};
}

constexpr const char* colourName(Colour c) { return c == WHITE ? "White" : "Black"; }

}  // namespace

// What would break the board code's invariants: a missing or extra king, more
// than 16 pieces a side (so at most 32 pieces, which the evaluator's piece
// lists rely on), more pieces than promotions can explain (this also bounds
// the number of legal moves below MAX_MOVES), pawns on the first or last
// rank, an en-passant square
// without the pawn that just moved past it (the pawn in front of the square,
// the square itself and the one behind it empty), and the side not to move in
// check. Placement must be complete; the state terms are not yet computed.
std::string Position::playabilityError() const {
    for (Colour c : {WHITE, BLACK}) {
        if (count<KING>(c) != 1) return std::string(colourName(c)) + " has " + std::to_string(count<KING>(c)) + " kings";
        if (pieceCount[toPiece(c, ALL_PIECES)] > 16) return std::string(colourName(c)) + " has more than 16 pieces";
        const int extra = std::max(0, count<QUEEN>(c) - 1) + std::max(0, count<ROOK>(c) - 2) +
                          std::max(0, count<BISHOP>(c) - 2) + std::max(0, count<KNIGHT>(c) - 2);
        if (count<PAWN>(c) + extra > 8)
            return std::string(colourName(c)) + " has more pieces than promotions can explain";
    }
    if (getPiecesBB(PAWN) & (RANK_1BB | RANK_8BB)) return "pawn on the first or last rank";

    const Colour us = sideToMove, them = ~us;
    if (st->enPassant != NO_SQ) {
        const Square pawnSq = getEnPassantTarget(us);
        const Square origin = Square(2 * int(st->enPassant) - int(pawnSq));
        const std::string epText = "en-passant square " + sq2Str(st->enPassant);
        if (board[pawnSq] != toPiece(them, PAWN))
            return epText + " without a " + (them == WHITE ? "white" : "black") + " pawn on " + sq2Str(pawnSq);
        if (!empty(st->enPassant) || !empty(origin))
            return epText + " with " + sq2Str(st->enPassant) + " or " + sq2Str(origin) + " occupied";
    }

    if (sqAttackedByBB(square<KING>(them), getOccupiedBB()) & getOccupiedBB(us))
        return std::string(colourName(them)) + " is in check with " + colourName(us) + " to move";
    return {};
}

// Every castling letter must name a rook of its colour on the back rank, the
// king standing there too (castlingRookFor), and one colour's letters may not
// name two rooks on one side of the king. Other characters are ignored.
std::string Position::castlingError(const std::string& field) const {
    Square named[CASTLING_N];
    std::fill(std::begin(named), std::end(named), NO_SQ);
    for (const char c : field) {
        const char lower = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower != 'k' && lower != 'q' && (lower < 'a' || lower > 'h')) continue;
        const Colour col = std::isupper(static_cast<unsigned char>(c)) ? WHITE : BLACK;
        const std::string colour = col == WHITE ? "white" : "black";
        const std::string right = std::string("castling right ") + c;
        const Bitboard king = getPiecesBB(col, KING) & (col == WHITE ? RANK_1BB : RANK_8BB);
        if (!king) return right + " without the " + colour + " king on its back rank";
        const Square rookSq = castlingRookFor(c);
        if (rookSq == NO_SQ) return right + " names no " + colour + " rook on its back rank on that side of the king";
        const Castling cr = castlingRight(col, rookSq > getLSB(king));
        if (named[cr] != NO_SQ && named[cr] != rookSq)
            return "castling rights name two " + colour + " rooks on one side of the king";
        named[cr] = rookSq;
    }
    return {};
}

std::string fenError(const std::string& fen) {
    if (fen.empty()) return "empty FEN";
    if (std::string e = placementError(fen); !e.empty()) return e;

    Position pos;
    BoardState state;
    pos.st = &state;
    const std::string castlingField = pos.parseFen(fen, state);
    // No game reaches a clock above 150 (the 75-move rule ends it first); a
    // negative or huge clock would wrap the counter as moves are made.
    if (state.fiftyMove < 0 || state.fiftyMove > MAX_HALF_MOVE_CLOCK)
        return "half-move clock " + std::to_string(state.fiftyMove) + " outside 0 to "
               + std::to_string(MAX_HALF_MOVE_CLOCK);
    if (std::string e = pos.playabilityError(); !e.empty()) return e;
    if (std::string e = pos.castlingError(castlingField); !e.empty()) return e;
    pos.setState();

    // Checks no legal game can produce; the move generator assumes they never
    // occur: two pawn or knight checkers, an en-passant capture that the
    // generator offers but that uncovers a check.
    const Colour us = pos.sideToMove;
    const Square ksq = pos.square<KING>(us);
    const Bitboard contactCheckers = (pawnAttacks[us][ksq] & pos.getPiecesBB(~us, PAWN)) |
                                     (pseudoAttacks[KNIGHT][ksq] & pos.getPiecesBB(~us, KNIGHT));
    if (moreThanOne(contactCheckers)) return "check by two pawns or knights";
    if (state.enPassant != NO_SQ)
        for (const GenMove& m : MoveList<ALL>(pos))
            if (m.move.is<EN_PASSANT>() && !pos.isLegal(m.move)) return "en-passant capture would uncover a check";
    return {};
}

void Position::set(const std::string& fen, BoardState& state, Thread* thread, bool chess960Rules) {
    if (fen.empty()) return;

    *this = Position();
    state = BoardState();
    state.captured = NO_PIECE;
    state.repetition = 0;
    state.previous = nullptr;
    state.nnueData.accumulator.computedAccumulation = 0;
    st = &state;
    parseFen(fen, state);
    chess960 = chess960Rules;
    shredderFen |= chess960Rules;
    setState();
    thisThread = thread;
}

void Position::setFromGame(const Position& game, BoardState& state, Thread* thread) {
    *this = game;
    std::memcpy(static_cast<void*>(&state), game.st, sizeof(BoardState));
    state.sharedHistory = true;
    st = &state;
    thisThread = thread;
}

std::string Position::fen() const {
    std::string s;
    for (Rank r = RANK_8; r >= RANK_1; --r) {
        int emptyCount = 0;
        for (File f = FILE_A; f <= FILE_H; ++f) {
            const Piece pc = board[toSquare(f, r)];
            if (pc == NO_PIECE) {
                ++emptyCount;
                continue;
            }
            if (emptyCount) s += char('0' + emptyCount);
            emptyCount = 0;
            s += pieceToChar[pc];
        }
        if (emptyCount) s += char('0' + emptyCount);
        if (r > RANK_1) s += '/';
    }
    s += sideToMove == WHITE ? " w " : " b ";
    if (!st->castling) s += '-';
    for (const Castling cr : {WK_SIDE, WQ_SIDE, BK_SIDE, BQ_SIDE})
        if (st->castling & cr) s += castlingLetter(cr);
    s += st->enPassant == NO_SQ ? " - " : " " + sq2Str(st->enPassant) + " ";
    s += std::to_string(st->fiftyMove) + " " + std::to_string(1 + (pliesFromStart - (sideToMove == BLACK)) / 2);
    return s;
}

// The rook's file in Shredder-FEN; in X-FEN K or Q (k, q) unless another
// rook of the colour stands beyond the castling rook on the back rank.
char Position::castlingLetter(Castling cr) const {
    const Colour c = cr & WHITE_SIDE ? WHITE : BLACK;
    const Square rookSq = castlingRookSq[cr];
    const Square corner = relativeSquare(c, cr & KING_SIDE ? H1 : A1);
    const Bitboard beyond = (betweenBB[rookSq][corner] | corner) & ~squareBB(rookSq);
    const char letter = shredderFen || (beyond & getPiecesBB(c, ROOK)) ? char('A' + fileOf(rookSq))
                                                                       : (cr & KING_SIDE ? 'K' : 'Q');
    return c == WHITE ? letter : char(std::tolower(letter));
}

void Position::print() const {
    const std::string separator = "\n  +---+---+---+---+---+---+---+---+\n";
    std::ostringstream out;
    out << separator;
    for (Rank r = RANK_8; r >= RANK_1; --r) {
        out << char('1' + r) << ' ';
        for (File f = FILE_A; f <= FILE_H; ++f) out << "| " << pieceToChar[board[toSquare(f, r)]] << ' ';
        out << '|' << separator;
    }
    out << "    a   b   c   d   e   f   g   h\n\n";
    out << "Side to move: " << (sideToMove == WHITE ? "White" : "Black") << '\n';
    out << "Castling rights: " << (canCastle(WK_SIDE) ? 'K' : '-') << (canCastle(WQ_SIDE) ? 'Q' : '-')
        << (canCastle(BK_SIDE) ? 'k' : '-') << (canCastle(BQ_SIDE) ? 'q' : '-') << '\n';
    out << "Enpassant Square: " << (st->enPassant == NO_SQ ? std::string("None") : sq2Str(st->enPassant)) << '\n';
    out << "Hash Key: " << std::hex << st->key << std::dec << '\n';
    out << "Eval: " << Eval::evaluate(*this) << '\n';
    out << "Fen string: " << fen();
    writeLine(out.str());
}

template <bool Do>
void Position::castle(Square from, Square to, Square& rookFrom, Square& rookTo) {
    const bool kingSide = fileOf(to) == FILE_G;
    rookFrom = castlingRookSq[castlingRight(sideToMove, kingSide)];
    rookTo = relativeSquare(sideToMove, kingSide ? F1 : D1);
    // Each bitboard changes by the XOR of the squares left and entered: a
    // square both left and entered cancels out and stays occupied.
    const Bitboard kingMove = squareBB(from) ^ squareBB(to), rookMove = squareBB(rookFrom) ^ squareBB(rookTo);
    piecesBB[KING] ^= kingMove;
    piecesBB[ROOK] ^= rookMove;
    piecesBB[ALL_PIECES] ^= kingMove ^ rookMove;
    occupiedBB[sideToMove] ^= kingMove ^ rookMove;
    board[Do ? from : to] = board[Do ? rookFrom : rookTo] = NO_PIECE;
    board[Do ? to : from] = toPiece(sideToMove, KING);
    board[Do ? rookTo : rookFrom] = toPiece(sideToMove, ROOK);
}

void Position::makeMove(Move m, BoardState& state) {
    const Colour us = sideToMove, them = ~us;
    const Square from = m.from(), to = m.to();
    const Piece piece = board[from];

    state = *st;
    Key hashKey = st->key ^ Zobrist::sideKey;
    Key pawnKey = st->pawnKey;

    state.previous = st;
    st = &state;
    DirtyPiece& dp = st->nnueData.dirtyPiece;
    st->nnueData.accumulator.computedAccumulation = 0;
    dp.dirtyNum = 1;

    ++st->fiftyMove;
    ++st->plies;
    ++pliesFromStart;

    Piece captured;
    Square capSq = to;
    if (m.is<EN_PASSANT>()) {
        capSq = to - pawnPush(us);
        captured = board[capSq];
        popPiece(capSq);
        hashKey ^= Zobrist::pieceSquareKeys[captured][capSq];
        pawnKey ^= Zobrist::pieceSquareKeys[captured][capSq];
    } else {
        captured = board[to];
        if (m.is<CASTLE>()) {
            Square rookFrom, rookTo;
            castle<true>(from, to, rookFrom, rookTo);
            captured = NO_PIECE;  // the destination may have held the king or its rook
            const Piece rook = toPiece(us, ROOK);
            dp.pc[1] = Eval::toNNUEPiece(rook);
            dp.from[1] = rookFrom;
            dp.to[1] = rookTo;
            dp.dirtyNum = 2;
            hashKey ^= Zobrist::pieceSquareKeys[rook][rookFrom] ^ Zobrist::pieceSquareKeys[rook][rookTo];
        }
        if (captured != NO_PIECE) {
            popPiece(to);
            hashKey ^= Zobrist::pieceSquareKeys[captured][to];
            if (pieceTypeOf(captured) == PAWN) pawnKey ^= Zobrist::pieceSquareKeys[captured][to];
            else st->nonPawnMaterial[them] -= PieceValue[captured];
        }
    }
    if (captured != NO_PIECE) {
        dp.pc[1] = Eval::toNNUEPiece(captured);
        dp.from[1] = capSq;
        dp.to[1] = NO_SQ;
        dp.dirtyNum = 2;
        st->fiftyMove = 0;
    }
    st->captured = captured;

    if (st->enPassant != NO_SQ) {
        hashKey ^= Zobrist::enPassantKeys[fileOf(st->enPassant)];
        st->enPassant = NO_SQ;
    }
    if (isDoublePush(piece, from, to)) {
        st->enPassant = from + pawnPush(us);
        hashKey ^= Zobrist::enPassantKeys[fileOf(st->enPassant)];
    }

    dp.pc[0] = Eval::toNNUEPiece(piece);
    dp.from[0] = from;
    dp.to[0] = to;
    if (!m.is<CASTLE>()) movePiece(from, to);
    hashKey ^= Zobrist::pieceSquareKeys[piece][from] ^ Zobrist::pieceSquareKeys[piece][to];

    const Square theirKing = square<KING>(them);
    if (pieceTypeOf(piece) == PAWN) {
        if (m.is<PROMOTION>()) {
            const Piece promoted = toPiece(us, m.promoted());
            popPiece(to);
            putPiece(promoted, to);
            if (m.promoted() == KNIGHT && (pseudoAttacks[KNIGHT][to] & theirKing)) st->checkMask = squareBB(to);
            dp.to[0] = NO_SQ;
            dp.pc[dp.dirtyNum] = Eval::toNNUEPiece(promoted);
            dp.from[dp.dirtyNum] = NO_SQ;
            dp.to[dp.dirtyNum] = to;
            ++dp.dirtyNum;
            hashKey ^= Zobrist::pieceSquareKeys[piece][to] ^ Zobrist::pieceSquareKeys[promoted][to];
            pawnKey ^= Zobrist::pieceSquareKeys[piece][to];
            st->nonPawnMaterial[us] += PieceValue[promoted];
        }
        st->fiftyMove = 0;
        if (pawnAttacks[us][to] & theirKing) st->checkMask = squareBB(to);
        pawnKey ^= Zobrist::pieceSquareKeys[piece][from] ^ Zobrist::pieceSquareKeys[piece][to];
    } else if (pieceTypeOf(piece) == KNIGHT && (pseudoAttacks[KNIGHT][to] & theirKing)) {
        st->checkMask = squareBB(to);
    }

    hashKey ^= Zobrist::castlingKeys[st->castling];
    st->castling &= castlingMask[from] & castlingMask[to];
    hashKey ^= Zobrist::castlingKeys[st->castling];

    sideToMove = them;
    st->key = hashKey;
    st->pawnKey = pawnKey;

    st->repetition = 0;
    const int end = std::min(st->plies, st->fiftyMove);
    if (end >= 4) {
        const BoardState* prev = st->previous->previous;
        for (int i = 4; i <= end; i += 2) {
            prev = prev->previous->previous;
            if (prev->key == st->key) {
                st->repetition = prev->repetition ? -i : i;
                break;
            }
        }
    }

    refreshMasks(*this);
}

void Position::unmakeMove(Move m) {
    sideToMove = ~sideToMove;
    const Colour us = sideToMove;
    const Square from = m.from(), to = m.to();

    if (m.is<PROMOTION>()) {
        popPiece(to);
        putPiece(toPiece(us, PAWN), to);
    } else if (m.is<CASTLE>()) {
        Square rookFrom, rookTo;
        castle<false>(from, to, rookFrom, rookTo);
        --pliesFromStart;
        st = st->previous;
        return;
    }
    movePiece(to, from);
    if (st->captured != NO_PIECE) putPiece(st->captured, m.is<EN_PASSANT>() ? to - pawnPush(us) : to);

    --pliesFromStart;
    st = st->previous;
}

void Position::makeNullMove(BoardState& state) {
    // A full copy, accumulator included: it stays valid exactly when it was.
    // No piece moves, so the evaluator's change record is empty and the
    // positions after the null move update from it and from the one before.
    std::memcpy(static_cast<void*>(&state), st, sizeof(BoardState));
    state.nnueData.dirtyPiece.dirtyNum = 0;
    state.nnueData.dirtyPiece.pc[0] = blank;
    state.checkMask = FULLBB;
    state.kingBan = 0;
    state.previous = st;
    st = &state;
    if (st->enPassant != NO_SQ) {
        st->key ^= Zobrist::enPassantKeys[fileOf(st->enPassant)];
        st->enPassant = NO_SQ;
    }
    st->key ^= Zobrist::sideKey;
    ++st->fiftyMove;
    st->plies = 0;
    sideToMove = ~sideToMove;
    st->repetition = 0;
    refreshMasks(*this);
}

void Position::unmakeNullMove() {
    sideToMove = ~sideToMove;
    st = st->previous;
}

bool Position::hasLegalMove() const { return !MoveList<ALL>(*this).empty(); }

Bitboard Position::sqAttackedByBB(Square sq, Bitboard occupied) const {
    return (pawnAttacks[BLACK][sq] & getPiecesBB(WHITE, PAWN)) | (pawnAttacks[WHITE][sq] & getPiecesBB(BLACK, PAWN)) |
           (pseudoAttacks[KNIGHT][sq] & getPiecesBB(KNIGHT)) | (pseudoAttacks[KING][sq] & getPiecesBB(KING)) |
           (attacksBB<BISHOP>(sq, occupied) & getPiecesBB(BISHOP, QUEEN)) |
           (attacksBB<ROOK>(sq, occupied) & getPiecesBB(ROOK, QUEEN));
}

Bitboard Position::attackedByBB(Colour c) const {
    const Bitboard occ = getOccupiedBB();
    const Bitboard pawns = getPiecesBB(c, PAWN);
    Bitboard attacks = c == WHITE ? pawnAttacksBB<WHITE>(pawns) : pawnAttacksBB<BLACK>(pawns);
    attacks |= pseudoAttacks[KING][square<KING>(c)];
    for (Bitboard b = getPiecesBB(c, KNIGHT); b;) attacks |= pseudoAttacks[KNIGHT][popLSB(b)];
    for (Bitboard b = getPiecesBB(c, BISHOP, QUEEN); b;) attacks |= attacksBB<BISHOP>(popLSB(b), occ);
    for (Bitboard b = getPiecesBB(c, ROOK, QUEEN); b;) attacks |= attacksBB<ROOK>(popLSB(b), occ);
    return attacks;
}

Bitboard Position::storeOpponentAttacks() const { return st->attacked = attackedByBB(~sideToMove); }

bool Position::isPseudoLegal(Move m) const {
    const Colour us = sideToMove;
    const Square from = m.from(), to = m.to();
    const Piece piece = board[from];

    if (piece == NO_PIECE || colourOf(piece) != us) return false;
    // Only promotions carry promotion bits; any other value is no generated move.
    if (!m.is<PROMOTION>() && (m.raw() >> 14)) return false;

    // A held right vouches for the king on its castling square; the king's
    // destination may hold the king itself or its rook.
    if (m.is<CASTLE>()) {
        if (pieceTypeOf(piece) != KING || isInCheck()) return false;
        const bool kingSide = to == relativeSquare(us, G1);
        if (!kingSide && to != relativeSquare(us, C1)) return false;
        return castlingAllowed(castlingRight(us, kingSide));
    }
    if (getOccupiedBB(us) & to) return false;

    const PieceType pt = pieceTypeOf(piece);
    if (pt == PAWN) {
        const Bitboard lastRank = us == WHITE ? RANK_8BB : RANK_1BB;
        const Bitboard secondRank = us == WHITE ? RANK_2BB : RANK_7BB;
        const Direction up = pawnPush(us);
        if (m.is<EN_PASSANT>()) {
            if (st->enPassant == NO_SQ || to != st->enPassant || !(pawnAttacks[us][from] & to)) return false;
        } else {
            const bool singlePush = to == from + up && empty(to);
            const bool doublePush = to == from + 2 * up && (secondRank & from) && empty(from + up) && empty(to);
            const bool capture = (pawnAttacks[us][from] & to) && (getOccupiedBB(~us) & to);
            const bool promoting = lastRank & to;
            if (m.is<PROMOTION>() ? !(promoting && (singlePush || capture))
                                  : !(m.is<NORMAL>() && !promoting && (singlePush || doublePush || capture)))
                return false;
        }
    } else {
        if (!m.is<NORMAL>() || !(attacksBB(pt, from, getOccupiedBB()) & to)) return false;
        if (pt == KING && isInCheck() && ((st->kingBan | opponentAttacks()) & to)) return false;
    }

    if (isInCheck() && pt != KING && !(st->checkMask & to)) return false;
    return isLegal(m);
}

bool Position::isLegal(Move m) const {
    const Colour us = sideToMove, them = ~us;
    const Square from = m.from(), to = m.to();
    const Square ksq = square<KING>(us);

    if (m.is<EN_PASSANT>()) {
        const Square capSq = to - pawnPush(us);
        const Bitboard occ = (getOccupiedBB() ^ from ^ capSq) | to;
        return !(attacksBB<ROOK>(ksq, occ) & getPiecesBB(them, ROOK, QUEEN)) &&
               !(attacksBB<BISHOP>(ksq, occ) & getPiecesBB(them, BISHOP, QUEEN));
    }
    if (m.is<CASTLE>()) return castlingAllowed(castlingRight(us, fileOf(to) == FILE_G));
    if (pieceTypeOf(board[from]) == KING) return !((st->kingBan | opponentAttacks()) & to);
    return !(st->pinned[us] & from) || aligned(from, to, ksq);
}

bool Position::castlingAllowed(Castling cr) const {
    const Bitboard occ = getOccupiedBB();
    if (!(st->castling & cr) || (castlingPath[cr] & occ) || (castlingKingPath[cr] & opponentAttacks())) return false;
    // Off the standard squares the rook may shield the king's destination
    // from a rook or queen on the back rank.
    const Square kingTo = relativeSquare(sideToMove, cr & KING_SIDE ? G1 : C1);
    return !(attacksBB<ROOK>(kingTo, occ ^ castlingRookSq[cr]) & getPiecesBB(~sideToMove, ROOK, QUEEN));
}

bool Position::exchangeReaches(Square from, Square to, int swap) const {
    Bitboard occupied = getOccupiedBB() ^ from ^ to;
    Bitboard attackers = sqAttackedByBB(to, occupied);
    const Bitboard pinnersBB = pinners();
    const Bitboard blockers = blockersForKing(sideToMove);
    const Bitboard diagonal = getPiecesBB(BISHOP, QUEEN), straight = getPiecesBB(ROOK, QUEEN);
    Colour stm = sideToMove;
    int res = 1;

    while (true) {
        stm = ~stm;
        attackers &= occupied;
        Bitboard stmAttackers = attackers & getOccupiedBB(stm);
        if (!stmAttackers) break;
        // The mover's own pinned pieces wait while a pinner still stands.
        if (pinnersBB & occupied) {
            stmAttackers &= ~blockers;
            if (!stmAttackers) break;
        }
        res ^= 1;

        Bitboard bb;
        if ((bb = stmAttackers & getPiecesBB(PAWN))) {
            if ((swap = PawnValue - swap) < res) break;
            occupied ^= getLSB(bb);
            attackers |= attacksBB<BISHOP>(to, occupied) & diagonal;
        } else if ((bb = stmAttackers & getPiecesBB(KNIGHT))) {
            if ((swap = KnightValue - swap) < res) break;
            occupied ^= getLSB(bb);
        } else if ((bb = stmAttackers & getPiecesBB(BISHOP))) {
            if ((swap = BishopValue - swap) < res) break;
            occupied ^= getLSB(bb);
            attackers |= attacksBB<BISHOP>(to, occupied) & diagonal;
        } else if ((bb = stmAttackers & getPiecesBB(ROOK))) {
            if ((swap = RookValue - swap) < res) break;
            occupied ^= getLSB(bb);
            attackers |= attacksBB<ROOK>(to, occupied) & straight;
        } else if ((bb = stmAttackers & getPiecesBB(QUEEN))) {
            if ((swap = QueenValue - swap) < res) break;
            occupied ^= getLSB(bb);
            attackers |= (attacksBB<BISHOP>(to, occupied) & diagonal) | (attacksBB<ROOK>(to, occupied) & straight);
        } else {
            // Only the king is left: it may not capture into a defended square.
            return (attackers & ~getOccupiedBB(stm)) ? res ^ 1 : res;
        }
    }
    return bool(res);
}

std::string move2Str(Move m, const Position& pos) {
    if (!m.is<CASTLE>() || !pos.isChess960()) return move2Str(m);
    const Colour c = rankOf(m.from()) == RANK_1 ? WHITE : BLACK;
    return sq2Str(m.from()) + sq2Str(pos.castlingRookSquare(castlingRight(c, fileOf(m.to()) == FILE_G)));
}

}  // namespace Velmora
