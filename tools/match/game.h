// One game between two engines: clocks, the referee, adjudication.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pgn.h"
#include "uci_engine.h"

namespace Velmora::Match {

// Fischer clock: `baseMs` at the start, `incrementMs` added after every move.
struct TimeControl {
    int64_t baseMs = 10000;
    int64_t incrementMs = 100;
};

// Reads "BASE+INC" or "BASE" in milliseconds; false for anything else.
bool parseTimeControl(std::string_view text, TimeControl& tc);

// Score adjudication, measured in Velmora's own unit (PAWN_UNIT per pawn; the
// engines' "score cp" figures are converted as they are read, a mate score
// counting as decisive). Off while the move counts are 0.
struct Adjudication {
    // A side loses when, for `resignMoves` moves of each engine in a row, both
    // engines see it at least `resignScore` behind.
    int resignMoves = 0;
    int resignScore = 0;
    // Drawn when, from move `drawMoveNumber` on, both engines report scores
    // within `drawScore` of 0 for `drawMoves` moves each in a row.
    int drawMoveNumber = 0;
    int drawMoves = 0;
    int drawScore = 0;
};

struct GameSettings {
    TimeControl tc;
    // A non-zero depth sends "go depth N" instead of the clocks; then an
    // engine that takes more than `moveTimeoutMs` for a move loses on time.
    int depth = 0;
    int64_t moveTimeoutMs = 60000;
    // How far a move may run past the clock before it is a time loss: the
    // tool's own measurement includes pipe transfer and process scheduling.
    int64_t graceMs = 10;
    Adjudication adjudication;
    // Chess960 rules in the referee: castling as the king taking its rook.
    bool chess960 = false;
    // Ponder as a GUI does: while the opponent thinks, an engine whose last
    // "bestmove" named a reply searches that reply's position ("go ponder");
    // the opponent's move then gets "ponderhit" if it was that reply and
    // "stop" and a new search otherwise. Clock games only.
    bool ponder = false;
};

enum class GameResult { WHITE_WINS, BLACK_WINS, DRAW, NONE };

enum class Termination {
    CHECKMATE,
    STALEMATE,
    REPETITION,
    FIFTY_MOVES,
    INSUFFICIENT_MATERIAL,
    RESIGN_ADJUDICATION,
    DRAW_ADJUDICATION,
    ILLEGAL_MOVE,
    TIME_FORFEIT,
    DISCONNECT, // the engine exited or closed its output
    ABORTED,    // the match ended while the game was running; not scored
};

struct GameRecord {
    std::string startFen;
    std::vector<PgnMove> moves;
    GameResult result = GameResult::NONE;
    Termination termination = Termination::ABORTED;
    std::string reason; // e.g. "White mates", "Black loses on time"
};

// The Termination tag value for the PGN export.
std::string_view terminationTag(Termination t);

// Plays from `fen` (which the referee must accept), first the legal moves of
// `openingMoves` (coordinate text) as part of the game, then engines[0] as
// White and engines[1] as Black. Both engines must be started and have had their
// "ucinewgame". An engine that timed out or disconnected must be restarted
// before its next game.
GameRecord playGame(UciEngine* engines[2], const std::string& fen, const std::vector<std::string>& openingMoves,
                    const GameSettings& settings,
                    const std::atomic<bool>* abort);

// The score of a reply as a move comment: "+0.35/12 0.512s", "-M3/20 1.000s";
// only the time when the engine gave no score.
std::string moveComment(const SearchReply& reply);

} // namespace Velmora::Match
