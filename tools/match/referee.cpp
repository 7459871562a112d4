/*
 * Follows one game on the engine's board code and judges it by the rules. Setting up a position
 * and playing a move both end in a refresh that lists the legal moves and records a repetition
 * key; move notation, mate detection and the game-ending rules all read those two lists. The
 * tables must be initialised before the first setup, and a move passed to play must be legal in
 * the current position.
 */
#include "referee.h"

#include <algorithm>
#include <mutex>

#include "hash.h"
#include "uci.h"

namespace Velmora::Match {

namespace {

// a1 is a dark square.
constexpr Bitboard DARK_SQUARES = 0xAA55AA55AA55AA55ULL;

} // namespace

void Referee::initTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        initBitboards();
        initZobrist();
    });
}

// Works on local objects until the FEN has passed, so a refused one leaves the referee's current
// game untouched.
bool Referee::setup(const std::string& fen, bool chess960) {
    std::deque<BoardState> fresh(1);
    Position candidate;
    if (!fenError(fen).empty())
        return false;
    candidate.set(fen, fresh.back(), nullptr, chess960);
    // The position points into the state list; moving the deque keeps the
    // elements where they are.
    states = std::move(fresh);
    pos = candidate;
    keys.clear();
    refresh();
    return true;
}

// Runs exactly once per position reached, since a second call would count the position twice
// towards repetition. The moves are listed first because repetitionKey() searches them for an
// en-passant capture.
void Referee::refresh() {
    MoveList<ALL> list(pos);
    legalMoves.assign(list.begin(), list.end());
    keys.push_back(repetitionKey());
}

Move Referee::findMove(std::string_view text) const {
    // The engine's own reader of "position ... moves"; it also turns "null"
    // into the null move, which is no move of a game.
    const Move m = UCI::toMove(pos, std::string(text));
    return m == Move::null() ? Move::none() : m;
}

std::string Referee::san(Move m) const {
    if (m.is<CASTLE>())
        return fileOf(m.to()) == FILE_G ? "O-O" : "O-O-O";
    constexpr char LETTERS[] = " PNBRQK";
    PieceType pt = pos.movedPieceType(m);
    bool capture = pos.isCapture(m) || m.is<EN_PASSANT>();
    std::string text;
    std::string from = sq2Str(m.from());
    if (pt == PAWN) {
        if (capture)
            text += from[0];
    } else {
        text += LETTERS[pt];
        bool ambiguous = false, sameFile = false, sameRank = false;
        for (Move other : legalMoves)
            if (other.to() == m.to() && other.from() != m.from() && pos.movedPieceType(other) == pt) {
                ambiguous = true;
                sameFile |= fileOf(other.from()) == fileOf(m.from());
                sameRank |= rankOf(other.from()) == rankOf(m.from());
            }
        // The file is preferred, then the rank, then both: knights on b1 and f3 give "Nbd2", rooks
        // on a1 and a5 give "R1a3", and a queen sharing its file with one rival and its rank with
        // another needs the full square.
        if (ambiguous)
            text += !sameFile ? from.substr(0, 1) : !sameRank ? from.substr(1, 1) : from;
    }
    if (capture)
        text += 'x';
    text += sq2Str(m.to());
    if (m.is<PROMOTION>()) {
        text += '=';
        text += LETTERS[m.promoted()];
    }
    return text;
}

// The SAN must be written before the move is made, as it depends on the old position and its legal
// moves. Growing the deque at the end leaves earlier states in place, so pointers to them stay
// valid. After the refresh the legal moves are the opponent's, so check with none left is mate.
std::string Referee::play(Move m) {
    std::string text = san(m);
    states.emplace_back();
    pos.makeMove(m, states.back());
    refresh();
    if (pos.isInCheck())
        text += legalMoves.empty() ? '#' : '+';
    return text;
}

Key Referee::repetitionKey() const {
    Square ep = pos.state()->enPassant;
    if (ep == NO_SQ)
        return pos.getKey();
    bool capturable = std::any_of(legalMoves.begin(), legalMoves.end(),
                                  [](Move m) { return m.is<EN_PASSANT>(); });
    // XOR with the same file key a second time cancels it out of the position's key.
    return capturable ? pos.getKey() : pos.getKey() ^ Zobrist::enPassantKeys[fileOf(ep)];
}

bool Referee::insufficientMaterial() const {
    if (pos.getPiecesBB(PAWN, ROOK, QUEEN))
        return false;
    Bitboard knights = pos.getPiecesBB(KNIGHT);
    Bitboard bishops = pos.getPiecesBB(BISHOP);
    // A lone minor piece cannot mate; neither can any number of bishops that
    // all run on squares of one colour, whoever owns them.
    if (!bishops)
        return !moreThanOne(knights);
    return !knights && (!(bishops & DARK_SQUARES) || !(bishops & ~DARK_SQUARES));
}

RuleEnd Referee::ruleEnd() const {
    if (legalMoves.empty())
        return pos.isInCheck() ? RuleEnd::CHECKMATE : RuleEnd::STALEMATE;
    if (insufficientMaterial())
        return RuleEnd::INSUFFICIENT_MATERIAL;
    // Counted in half-moves: 100 is fifty by each side.
    if (pos.getFiftyMove() >= 100)
        return RuleEnd::FIFTY_MOVES;
    // The last key is the current position and counts itself, so 3 means its third occurrence.
    if (std::count(keys.begin(), keys.end(), keys.back()) >= 3)
        return RuleEnd::REPETITION;
    return RuleEnd::NONE;
}

} // namespace Velmora::Match
