#include "openings.h"

#include <cctype>
#include <deque>
#include <fstream>
#include <sstream>

#include "movegen.h"
#include "position.h"
#include "referee.h"
#include "utils.h"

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
    return parseNumber(text, value) && value < 100000;
}

} // namespace

bool normaliseFen(std::string_view line, std::string& fen) {
    auto fields = splitWords(line);
    if (fields.size() < 4)
        return false;
    // The board code reads any side letter other than "w" as Black; an
    // opening line with another letter is broken, not a Black move.
    if (fields[1] != "w" && fields[1] != "b")
        return false;
    Referee::initTables();
    std::string text = fields[0] + ' ' + fields[1] + ' ' + fields[2] + ' ' + fields[3];
    if (fields.size() >= 6 && isCount(fields[4]) && isCount(fields[5]) && fields[5] != "0")
        text += ' ' + fields[4] + ' ' + fields[5];
    else
        text += " 0 1";
    if (!fenError(text).empty())
        return false;
    // The FEN as the board code writes it back, so that both engines and the
    // referee are handed exactly the position the board code read.
    std::deque<BoardState> states(1);
    Position pos;
    pos.set(text, states.back(), nullptr);
    fen = pos.fen();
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

std::string chess960Fen(int n) {
    // Bishops on a light and a dark file, the queen on one of the six free
    // files, the knights on two of the five left (ten ways, in the order
    // below), then rook, king and rook on the last three.
    constexpr int KNIGHTS[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    std::string rank(8, ' ');
    rank[size_t(2 * (n % 4) + 1)] = 'B';
    rank[size_t(2 * (n / 4 % 4))] = 'B';
    auto place = [&rank](int index, char piece) {
        for (char& square : rank)
            if (square == ' ' && index-- == 0) {
                square = piece;
                return;
            }
    };
    place(n / 16 % 6, 'Q');
    const int knights = n / 96;
    place(KNIGHTS[knights][1], 'N');
    place(KNIGHTS[knights][0], 'N');
    std::string rights;
    for (const char piece : {'R', 'K', 'R'})
        place(0, piece);
    for (size_t f = rank.size(); f-- > 0;)
        if (rank[f] == 'R')
            rights += char('A' + f);
    std::string black = rank;
    for (char& c : black)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string blackRights = rights;
    for (char& c : blackRights)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return black + "/pppppppp/8/8/8/8/PPPPPPPP/" + rank + " w " + rights + blackRights + " - 0 1";
}

bool parseChess960Numbers(std::string_view text, std::vector<int>& numbers) {
    numbers.clear();
    if (text == "all") {
        for (int n = 0; n < 960; ++n)
            numbers.push_back(n);
        return true;
    }
    std::istringstream items{std::string(text)};
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t dash = item.find('-');
        int first = 0, last = 0;
        if (!parseNumber(item.substr(0, dash), first) ||
            !parseNumber(dash == std::string::npos ? item : item.substr(dash + 1), last) || first < 0 ||
            last > 959 || first > last)
            return false;
        for (int n = first; n <= last; ++n)
            numbers.push_back(n);
    }
    return !numbers.empty() && !text.empty() && text.back() != ',';
}

std::optional<RandomLine> randomLine(const std::string& fen, int plies, std::mt19937_64& rng, bool chess960) {
    if (!fenError(fen).empty())
        return std::nullopt;
    std::deque<BoardState> states(1);
    Position pos;
    pos.set(fen, states.back(), nullptr, chess960);
    RandomLine line;
    for (int i = 0; i < plies; ++i) {
        MoveList<ALL> moves(pos);
        if (moves.empty())
            return std::nullopt;
        const Move m = moves[rng() % moves.size()];
        line.moves.push_back(move2Str(m, pos));
        states.emplace_back();
        pos.makeMove(m, states.back());
    }
    if (MoveList<ALL>(pos).empty())
        return std::nullopt;
    line.fen = pos.fen();
    return line;
}

} // namespace Velmora::Match
