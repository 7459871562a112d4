#include "epd.h"

#include <algorithm>

#include "position.h"
#include "san.h"

namespace Velmora::Epd {

namespace {

// An operation: its opcode, then its operands.
using Operation = std::vector<std::string>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// The words of a line; a double-quoted string is one word, quotes included,
// and ";" is a word of its own.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    size_t i = 0;
    while (i < text.size()) {
        if (isSpace(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        if (text[i] == ';') {
            ++i;
        } else if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            while (i < text.size() && !isSpace(text[i]) && text[i] != ';')
                ++i;
        }
        result.emplace_back(text.substr(start, i - start));
    }
    return result;
}

// A word of lower-case letters, digits and "_" that starts with a letter and
// does not read as a pawn move (e4, exd5): on a line without ";" it opens
// the next operation.
bool isOpcode(std::string_view w) {
    if (w.empty() || !isLower(w[0]))
        return false;
    if (!std::all_of(w.begin(), w.end(), [](char c) { return isLower(c) || isDigit(c) || c == '_'; }))
        return false;
    bool pawnMove = w.size() >= 2 && w[0] <= 'h' && (w[1] == 'x' || (w[1] >= '1' && w[1] <= '8'));
    return !pawnMove;
}

std::vector<Operation> operations(const std::vector<std::string>& w, size_t first) {
    bool separated = std::find(w.begin() + long(first), w.end(), ";") != w.end();
    std::vector<Operation> result;
    bool open = false;
    for (size_t i = first; i < w.size(); ++i) {
        if (w[i] == ";") {
            open = false;
            continue;
        }
        if (!open || (!separated && isOpcode(w[i])))
            result.emplace_back();
        open = true;
        result.back().push_back(w[i]);
    }
    return result;
}

// The moves of a bm or am operation, a check sign standing on its own
// ("Qxh7 +") joined to the move before it.
std::vector<std::string> moveOperands(const Operation& op) {
    std::vector<std::string> moves;
    for (size_t i = 1; i < op.size(); ++i) {
        bool signOnly = op[i].find_first_not_of("+#") == std::string::npos;
        if (signOnly && !moves.empty())
            moves.back() += op[i];
        else
            moves.push_back(op[i]);
    }
    return moves;
}

// Resolves the operation's moves into `moves` and appends it, as written, to
// `expected`. A best move must name exactly one legal move; a move to avoid
// that fits several (kaufman.epd's "am Ne5" with knights on c6 and g4 that
// both reach e5) bans them all.
bool resolveMoves(const Position& pos, const Operation& op, std::vector<Move>& moves,
                  std::string& expected, std::string& error) {
    std::vector<std::string> sans = moveOperands(op);
    if (sans.empty()) {
        error = op[0] + " without a move";
        return false;
    }
    bool avoid = op[0] == "am";
    expected += (expected.empty() ? "" : "; ") + op[0];
    for (const std::string& san : sans) {
        std::vector<Move> fitting = sanMoves(pos, san);
        if (fitting.empty() || (!avoid && fitting.size() > 1)) {
            error = op[0] + " " + san + (fitting.empty() ? " is not a legal move" : " fits several moves");
            return false;
        }
        moves.insert(moves.end(), fitting.begin(), fitting.end());
        expected += ' ' + san;
    }
    return true;
}

std::string idText(const Operation& op) {
    std::string text;
    for (size_t i = 1; i < op.size(); ++i) {
        std::string_view w = op[i];
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"')
            w = w.substr(1, w.size() - 2);
        if (i > 1)
            text += ' ';
        text += w;
    }
    return text;
}

// The six-field FEN of the line's position; `next` is left at the first word
// after the move counters. Missing counters become "0 1".
std::string fenOfLine(const std::vector<std::string>& w, size_t& next) {
    std::string fen = w[0] + ' ' + w[1] + ' ' + w[2] + ' ';
    std::string halfMove = "0", fullMove = "1";
    next = 4;
    // Some suites lost the blank between an empty en-passant field and the
    // half-move counter: "- -1 12" stands for "- - 1 12".
    bool glued = w[3].size() > 1 && w[3][0] == '-' && isDigits(std::string_view(w[3]).substr(1));
    if (glued) {
        fen += '-';
        halfMove = w[3].substr(1);
    } else {
        fen += w[3];
        if (next < w.size() && isDigits(w[next]))
            halfMove = w[next++];
    }
    if (next < w.size() && isDigits(w[next]))
        fullMove = w[next++];
    return fen + ' ' + halfMove + ' ' + fullMove;
}

} // namespace

bool isBlankLine(std::string_view line) {
    size_t first = 0;
    while (first < line.size() && isSpace(line[first]))
        ++first;
    return first == line.size() || line[first] == '#';
}

bool readEpdLine(std::string_view line, TestPosition& position, std::string& error) {
    position = TestPosition{};
    std::vector<std::string> w = words(line);
    if (w.size() < 4) {
        error = "fewer than four FEN fields";
        return false;
    }
    size_t next = 0;
    position.fen = fenOfLine(w, next);
    if (std::string reason = fenError(position.fen); !reason.empty()) {
        error = "invalid FEN: " + reason;
        return false;
    }
    Position pos;
    BoardState state;
    pos.set(position.fen, state, nullptr);
    for (const Operation& op : operations(w, next)) {
        bool ok = true;
        if (op[0] == "bm")
            ok = resolveMoves(pos, op, position.best, position.expected, error);
        else if (op[0] == "am")
            ok = resolveMoves(pos, op, position.avoid, position.expected, error);
        else if (op[0] == "id")
            position.id = idText(op);
        if (!ok)
            return false;
    }
    if (position.best.empty() && position.avoid.empty()) {
        error = "neither bm nor am";
        return false;
    }
    return true;
}

bool solves(const TestPosition& position, Move move) {
    auto listed = [move](const std::vector<Move>& moves) {
        return std::find(moves.begin(), moves.end(), move) != moves.end();
    };
    return move && (position.best.empty() || listed(position.best)) && !listed(position.avoid);
}

} // namespace Velmora::Epd
