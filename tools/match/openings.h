// Opening positions for a match: FEN or EPD lines read from a file.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Match {

// Reads the first fields of a FEN or EPD line and returns the position as the
// board code writes it, a six-field FEN, in `fen`. The side must be "w" or
// "b"; the clocks are taken when both are plain numbers and are "0 1"
// otherwise (EPD operations follow the four fields). The position must pass
// the board code's own check (fenError); what that check reads leniently
// comes back in its plain form (a repeated castling letter once, an
// en-passant square on the wrong rank as "-").
bool normaliseFen(std::string_view line, std::string& fen);

struct OpeningFile {
    std::vector<std::string> fens;
    size_t rejected = 0; // lines that were neither blank, a comment nor a valid position
};

// Reads one position per line; blank lines and lines starting with '#' are
// skipped. False with `error` set when the file cannot be read.
bool readOpenings(const std::string& path, OpeningFile& openings, std::string& error);

// The Chess960 start position numbered `n` (0 to 959) in the standard
// numbering (518 is the standard start), castling rights in Shredder-FEN.
std::string chess960Fen(int n);

// Reads "all" or a comma-separated list of numbers and ranges ("0-99,518")
// of Chess960 positions, in the order given; false for anything else.
bool parseChess960Numbers(std::string_view text, std::vector<int>& numbers);

struct RandomLine {
    std::vector<std::string> moves; // coordinate text (e2e4, e7e8q)
    std::string fen;                // the position reached
};

// Plays `plies` random legal moves from `fen`, each drawn uniformly from the
// legal moves with `rng`. Nothing when the board code refuses the FEN or the
// line reaches a position without a legal move (the game would be over).
// With `chess960` castling is written as the king taking its rook.
std::optional<RandomLine> randomLine(const std::string& fen, int plies, std::mt19937_64& rng,
                                     bool chess960 = false);

} // namespace Velmora::Match
