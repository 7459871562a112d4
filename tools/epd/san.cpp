#include "san.h"

#include "movegen.h"

namespace Velmora::Epd {

namespace {

// The pieces of a SAN move other than castling; NO_FILE / NO_RANK where the
// text does not restrict the origin.
struct SanParts {
    PieceType piece = PAWN;
    PieceType promotion = NO_PIECE_TYPE;
    File fromFile = NO_FILE;
    Rank fromRank = NO_RANK;
    bool capture = false;
    Square to = NO_SQ;
};

bool isFile(char c) { return c >= 'a' && c <= 'h'; }
bool isRank(char c) { return c >= '1' && c <= '8'; }

// Upper-case piece letters only: a lower-case "b" is the b-file.
PieceType pieceOfLetter(char c) {
    size_t i = std::string_view("NBRQK").find(c);
    return i == std::string_view::npos ? NO_PIECE_TYPE : PieceType(KNIGHT + int(i));
}

// Takes the text apart from both ends: piece letter, then promotion and
// destination from the back, then the capture sign and the origin hints.
bool splitSan(std::string_view s, SanParts& p) {
    if (!s.empty() && pieceOfLetter(s[0]) != NO_PIECE_TYPE) {
        p.piece = pieceOfLetter(s[0]);
        s.remove_prefix(1);
    }
    if (s.size() > 2 && pieceOfLetter(s.back()) != NO_PIECE_TYPE) {
        p.promotion = pieceOfLetter(s.back());
        s.remove_suffix(1);
        if (s.back() == '=')
            s.remove_suffix(1);
    }
    if (s.size() < 2 || !isFile(s[s.size() - 2]) || !isRank(s.back()))
        return false;
    p.to = toSquare(File(s[s.size() - 2] - 'a'), Rank(s.back() - '1'));
    s.remove_suffix(2);
    if (!s.empty() && s.back() == 'x') {
        p.capture = true;
        s.remove_suffix(1);
    }
    if (!s.empty() && isFile(s[0])) {
        p.fromFile = File(s[0] - 'a');
        s.remove_prefix(1);
    }
    if (!s.empty() && isRank(s[0])) {
        p.fromRank = Rank(s[0] - '1');
        s.remove_prefix(1);
    }
    // A pawn move written without its file and without "x" is a push.
    if (p.piece == PAWN && p.fromFile == NO_FILE && !p.capture)
        p.fromFile = fileOf(p.to);
    bool promotionFits = p.promotion == NO_PIECE_TYPE || (p.piece == PAWN && p.promotion != KING);
    return s.empty() && promotionFits;
}

bool fits(const Position& pos, Move m, const SanParts& p) {
    if (m.is<CASTLE>() || m.to() != p.to || pos.movedPieceType(m) != p.piece)
        return false;
    if ((p.fromFile != NO_FILE && fileOf(m.from()) != p.fromFile) ||
        (p.fromRank != NO_RANK && rankOf(m.from()) != p.fromRank))
        return false;
    if (p.capture && !pos.isCapture(m) && !m.is<EN_PASSANT>())
        return false;
    return (m.is<PROMOTION>() ? m.promoted() : NO_PIECE_TYPE) == p.promotion;
}

std::vector<Move> castling(const Position& pos, bool kingSide) {
    for (Move m : MoveList<ALL>(pos))
        if (m.is<CASTLE>() && (fileOf(m.to()) == FILE_G) == kingSide)
            return {m};
    return {};
}

} // namespace

std::vector<Move> sanMoves(const Position& pos, std::string_view san) {
    while (!san.empty() && std::string_view("+#!?").find(san.back()) != std::string_view::npos)
        san.remove_suffix(1);
    if (san == "O-O" || san == "0-0")
        return castling(pos, true);
    if (san == "O-O-O" || san == "0-0-0")
        return castling(pos, false);
    SanParts parts;
    if (!splitSan(san, parts))
        return {};
    std::vector<Move> found;
    for (Move m : MoveList<ALL>(pos))
        if (fits(pos, m, parts))
            found.push_back(m);
    return found;
}

Move parseSan(const Position& pos, std::string_view san) {
    std::vector<Move> moves = sanMoves(pos, san);
    return moves.size() == 1 ? moves[0] : Move::none();
}

} // namespace Velmora::Epd
