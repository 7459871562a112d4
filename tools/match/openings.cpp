#include "openings.h"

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
