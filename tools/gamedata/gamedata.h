// Self-play game records: a compact append-only file format, its reader and
// writer, and the replay of a stored game through the engine's Position.
//
// A file is a plain concatenation of game records (no file header, so files
// can be joined with cat). All fields are little-endian:
//
//   offset  size  field
//   0       2     magic 0x4756 (the bytes 'V' 'G')
//   2       1     result: 0 black won, 1 draw, 2 white won
//   3       1     length n of the start FEN, 1 .. MAX_FEN_LENGTH
//   4       2     number of plies p
//   6       n     start FEN text (ASCII, no terminator)
//   6 + n   4 p   per ply: the played move (16-bit engine Move) and the search
//                 score (int16, side to move's view, engine units)
//
// With 8 random opening plies folded into the start FEN and ~100 plies per
// game this is about 4.6 bytes per position. A writer appends each record with
// one write, so a killed writer leaves at most one truncated record at the
// end; readers stop cleanly before it and a writer reopening the file cuts it
// off before appending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "movegen.h"
#include "position.h"

namespace Velmora::GameData {

constexpr uint16_t RECORD_MAGIC = 0x4756;
constexpr size_t HEADER_SIZE = 6;
constexpr size_t MAX_FEN_LENGTH = 100;

enum GameResult : uint8_t { BLACK_WIN = 0, DRAW = 1, WHITE_WIN = 2 };

struct Ply {
    uint16_t move;
    int16_t score;
};

struct Game {
    std::string fen;
    GameResult result = DRAW;
    std::vector<Ply> plies;
};

// Appends the record of `game` to `out`. False (nothing appended) when the FEN
// is empty or longer than MAX_FEN_LENGTH or there are more than 65535 plies.
bool encodeGame(const Game& game, std::string& out);

// Parses one record at the start of `data`. Returns the record's size, 0 when
// `data` ends inside the record (truncated), or -1 when the bytes are not a
// record (wrong magic, result or FEN length).
long decodeGame(std::string_view data, Game& game);

// Reads the records of a file in order. Stops at the end of the file, at a
// truncated final record, or at bytes that are not a record.
class GameReader {
public:
    GameReader() = default;
    GameReader(const GameReader&) = delete;
    GameReader& operator=(const GameReader&) = delete;
    ~GameReader();

    bool open(const std::string& path);
    bool next(Game& game);
    bool truncated() const { return truncated_; }  // the file ended inside a record
    bool corrupt() const { return corrupt_; }      // bytes that are no record were found
    uint64_t validBytes() const { return valid_; } // length of the complete records read so far

private:
    std::FILE* file_ = nullptr;
    std::string buffer_;
    bool truncated_ = false, corrupt_ = false;
    uint64_t valid_ = 0;
};

// Appends records to a file. `open` keeps the complete records already there
// and cuts off a truncated final record (the remains of a killed writer), so
// that new records never follow a partial one.
class GameWriter {
public:
    GameWriter() = default;
    GameWriter(const GameWriter&) = delete;
    GameWriter& operator=(const GameWriter&) = delete;
    ~GameWriter();

    // False when the file cannot be opened or holds bytes that are no record
    // (those are never cut off).
    bool open(const std::string& path);
    // Writes and flushes one whole record; false on a write error.
    bool write(const Game& game);
    uint64_t gamesFound() const { return gamesFound_; }   // complete games present at open
    uint64_t pliesFound() const { return pliesFound_; }

private:
    std::FILE* file_ = nullptr;
    uint64_t gamesFound_ = 0, pliesFound_ = 0;
};

// Replays `game` from its start FEN, calling visit(pos, plyIndex, move, score)
// for each stored ply before the move is made. Stops with false at the first
// stored move that is not legal in the position (a corrupt record); true when
// every ply was replayed. Engine tables must be initialised.
template <typename Visit>
bool replayGame(const Game& game, Visit&& visit) {
    StateListPtr states(new std::deque<BoardState>(1));
    Position pos;
    if (!fenError(game.fen).empty())
        return false;
    pos.set(game.fen, states->back(), nullptr);
    for (size_t i = 0; i < game.plies.size(); ++i) {
        Move m(game.plies[i].move);
        if (!MoveList<ALL>(pos).contains(m))
            return false;
        visit(pos, i, m, int(game.plies[i].score));
        states->emplace_back();
        pos.makeMove(m, states->back());
    }
    return true;
}

}  // namespace Velmora::GameData
