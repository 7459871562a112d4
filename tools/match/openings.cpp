#include "openings.h"

#include <array>
#include <charconv>
#include <deque>
#include <fstream>
#include <sstream>

#include "movegen.h"
#include "position.h"

namespace Velmora::Match {

namespace {

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> result;
    std::istringstream in{std::string(text)};
    std::string w;
    while (in >> w)
        result.push_back(w);
    return result;
}

bool isCount(const std::string& text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value < 100000;
}

} // namespace

bool normaliseFen(std::string_view line, std::string& fen) {
    auto fields = splitWords(line);
    if (fields.size() < 4)
        return false;
    const std::string& placement = fields[0];
    const std::string& side = fields[1];
    const std::string& castling = fields[2];
    const std::string& enPassant = fields[3];

    // board[rank][file], rank 0 = first rank; '.' for an empty square.
    std::array<std::array<char, 8>, 8> board{};
    int rank = 7, file = 0;
    for (char c : placement) {
        if (c == '/') {
            if (file != 8 || rank == 0)
                return false;
            --rank;
            file = 0;
        } else if (c >= '1' && c <= '8') {
            for (int n = c - '0'; n > 0; --n) {
                if (file == 8)
                    return false;
                board[rank][file++] = '.';
            }
        } else if (std::string_view("PNBRQKpnbrqk").find(c) != std::string_view::npos) {
            if (file == 8)
                return false;
            board[rank][file++] = c;
        } else
            return false;
    }
    if (rank != 0 || file != 8)
        return false;
    int whiteKings = 0, blackKings = 0;
    for (int r = 0; r < 8; ++r)
        for (int f = 0; f < 8; ++f) {
            char c = board[r][f];
            whiteKings += c == 'K';
            blackKings += c == 'k';
            if ((c == 'P' || c == 'p') && (r == 0 || r == 7))
                return false;
        }
    if (whiteKings != 1 || blackKings != 1)
        return false;

    if (side != "w" && side != "b")
        return false;

    if (castling != "-") {
        // Each right names the king's and the rook's home squares.
        struct Right {
            char letter, king, rook;
            int rank, rookFile;
        };
        constexpr Right RIGHTS[] = {
            {'K', 'K', 'R', 0, 7}, {'Q', 'K', 'R', 0, 0}, {'k', 'k', 'r', 7, 7}, {'q', 'k', 'r', 7, 0}};
        std::string seen;
        for (char c : castling) {
            const Right* right = nullptr;
            for (const Right& r : RIGHTS)
                if (r.letter == c)
                    right = &r;
            if (!right || seen.find(c) != std::string::npos)
                return false;
            seen += c;
            if (board[right->rank][4] != right->king || board[right->rank][right->rookFile] != right->rook)
                return false;
        }
    }

    if (enPassant != "-") {
        if (enPassant.size() != 2 || enPassant[0] < 'a' || enPassant[0] > 'h')
            return false;
        int f = enPassant[0] - 'a';
        // White to move: a black pawn went from the seventh to the fifth rank
        // over the sixth; mirrored for Black.
        bool white = side == "w";
        int target = white ? 5 : 2, pawnRank = white ? 4 : 3, origin = white ? 6 : 1;
        if (enPassant[1] != char('1' + target) || board[target][f] != '.' ||
            board[origin][f] != '.' || board[pawnRank][f] != (white ? 'p' : 'P'))
            return false;
    }

    fen = placement + ' ' + side + ' ' + castling + ' ' + enPassant;
    if (fields.size() >= 6 && isCount(fields[4]) && isCount(fields[5]) && fields[5] != "0")
        fen += ' ' + fields[4] + ' ' + fields[5];
    else
        fen += " 0 1";
    return true;
}

bool readOpenings(const std::string& path, OpeningFile& openings, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open the openings file " + path;
        return false;
    }
    std::string line, fen;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (normaliseFen(line, fen))
            openings.fens.push_back(fen);
        else
            ++openings.rejected;
    }
    if (in.bad()) {
        error = "cannot read the openings file " + path;
        return false;
    }
    return true;
}

std::optional<RandomLine> randomLine(const std::string& fen, int plies, std::mt19937_64& rng) {
    if (!fenError(fen).empty())
        return std::nullopt;
    std::deque<BoardState> states(1);
    Position pos;
    pos.set(fen, states.back(), nullptr);
    RandomLine line;
    for (int i = 0; i < plies; ++i) {
        MoveList<ALL> moves(pos);
        if (moves.empty())
            return std::nullopt;
        const Move m = moves[rng() % moves.size()];
        line.moves.push_back(move2Str(m));
        states.emplace_back();
        pos.makeMove(m, states.back());
    }
    if (MoveList<ALL>(pos).empty())
        return std::nullopt;
    line.fen = pos.fen();
    return line;
}

} // namespace Velmora::Match
