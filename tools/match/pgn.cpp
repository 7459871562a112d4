/*
 * Turns one finished game into PGN text. Tags go straight to the output, while the movetext is
 * first collected as tokens (numbers, moves, comments, result) so that one loop at the end can
 * place the line breaks. Moves, result and starting number are written as the caller gives them,
 * without a check against each other.
 */
#include "pgn.h"

namespace Velmora::Match {

namespace {

constexpr size_t LINE_WIDTH = 80;

std::string tag(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        // Line breaks would end the tag; a name is a single line.
        escaped += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return "[" + name + " \"" + escaped + "\"]\n";
}

// Writes milliseconds as seconds without trailing zeros. Adding 1000 to the remainder keeps its
// leading zeros: 10050 leaves 50, 1050 is cut to "050", and the result is "10.05". The stripping
// loop ends because a non-zero remainder has a non-zero digit.
std::string seconds(int64_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (int64_t frac = ms % 1000) {
        std::string digits = std::to_string(1000 + frac).substr(1);
        while (digits.back() == '0')
            digits.pop_back();
        text += '.' + digits;
    }
    return text;
}

// A comment may hold anything but its closing brace.
std::string comment(const std::string& text) {
    std::string body = text;
    for (char& c : body)
        if (c == '}' || c == '\n' || c == '\r')
            c = ' ';
    return '{' + body + '}';
}

} // namespace

std::string pgnTimeControl(int64_t baseMs, int64_t incrementMs) {
    return incrementMs ? seconds(baseMs) + '+' + seconds(incrementMs) : seconds(baseMs);
}

std::string formatPgn(const PgnGame& game) {
    std::string out;
    out += tag("Event", game.event);
    out += tag("Site", game.site);
    out += tag("Date", game.date);
    out += tag("Round", game.round);
    out += tag("White", game.white);
    out += tag("Black", game.black);
    out += tag("Result", game.result);
    if (!game.variant.empty())
        out += tag("Variant", game.variant);
    if (!game.fen.empty()) {
        out += tag("FEN", game.fen);
        out += tag("SetUp", "1");
    }
    if (!game.timeControl.empty())
        out += tag("TimeControl", game.timeControl);
    if (!game.termination.empty())
        out += tag("Termination", game.termination);
    out += '\n';

    // Movetext tokens; a black move gets its "N..." number when it opens the
    // game or follows a comment, as the export format asks.
    std::vector<std::string> tokens;
    // A game starting at move 12 with Black to play reads "12... Kf8 13. Re1": the number rises
    // only after Black's move.
    bool blackToMove = game.blackMovesFirst;
    int moveNumber = game.firstMoveNumber;
    bool needNumber = true;
    for (const PgnMove& move : game.moves) {
        if (!blackToMove)
            tokens.push_back(std::to_string(moveNumber) + '.');
        else if (needNumber)
            tokens.push_back(std::to_string(moveNumber) + "...");
        tokens.push_back(move.san);
        needNumber = !move.comment.empty();
        if (needNumber)
            tokens.push_back(comment(move.comment));
        if (blackToMove)
            ++moveNumber;
        blackToMove = !blackToMove;
    }
    if (!game.resultComment.empty())
        tokens.push_back(comment(game.resultComment));
    tokens.push_back(game.result);

    // Characters on the current line. After 76, a token of 3 still fits (76 + 1 + 3 = 80) and one
    // of 4 wraps. Tokens are not split, so a comment longer than the width overruns it on a line
    // of its own.
    size_t column = 0;
    for (const std::string& token : tokens) {
        if (column > 0 && column + 1 + token.size() > LINE_WIDTH) {
            out += '\n';
            column = 0;
        }
        if (column > 0) {
            out += ' ';
            ++column;
        }
        out += token;
        column += token.size();
    }
    out += "\n\n";
    return out;
}

} // namespace Velmora::Match
