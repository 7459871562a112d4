// Self-play for training data: random openings, one engine playing both sides
// at a fixed depth or node budget, over UCI or inside this process,
// adjudication of decided and dead-drawn games.
#pragma once

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gamedata.h"
#include "inprocess.h"
#include "uci_engine.h"

namespace Velmora::Datagen {

// When a game is ended before the rules end it. Scores are the engine's, in
// its own units (about 126 per pawn at the material network).
struct AdjudicationRules {
    int winScore = 1500;    // |score| at or above this for winPlies plies in a row: decided
    int winPlies = 6;
    int drawScore = 10;     // |score| at or below this for drawPlies plies in a row: dead draw
    int drawPlies = 20;
    int drawFromPly = 60;   // no draw adjudication before this ply of the game
    int maxPlies = 500;     // a game this long is scored as a draw
};

// Feeds one score per ply, from White's point of view, and tells when the
// game is decided by the rules above.
class Adjudicator {
public:
    explicit Adjudicator(const AdjudicationRules& rules) : rules(rules) {}
    std::optional<GameData::GameResult> update(int whiteScore);

private:
    AdjudicationRules rules;
    int plies = 0, whiteStreak = 0, blackStreak = 0, drawStreak = 0;
};

// The stored score of a search report: the centipawn value as is, a mate in N
// as VAL_MATE - (2N - 1) plies (negated when mated). `score` must be valid.
// The one place where the protocol's score is read back into engine units.
int storedScore(const Match::SearchScore& score);

// The stored score of a search's own value: what storedScore gives for the
// report line of that value, so both ways of playing store the same numbers.
int storedValue(Value v);

// Plays `plies` random legal moves from `fen` and returns the resulting FEN;
// empty when a random line ends the game (mate, stalemate) or the FEN is not
// playable. Engine tables must be initialised.
std::string randomOpening(const std::string& fen, int plies, std::mt19937_64& rng);

// How many random lines drawOpening tries before it gives up.
constexpr int MAX_OPENING_TRIES = 1000;

// A game's start FEN: `randomPlies` random plies from the start position when
// `openings` is empty, else a random line of it plus `extraPlies` random
// plies. Lines that end the game are drawn again; empty when MAX_OPENING_TRIES
// draws gave no playable position (an openings file of mates and stalemates)
// or `abort` is set.
std::string drawOpening(const std::vector<std::string>& openings, int randomPlies, int extraPlies,
                        std::mt19937_64& rng, const std::atomic<bool>* abort);

// BAD_REPLY: an illegal best move, or a search that reported no score (the
// game is dropped rather than stored with a made-up score). ENGINE_FAILED
// and a move timeout happen over UCI only.
enum class GameStatus { FINISHED, ENGINE_FAILED, BAD_REPLY, ABORTED };

struct SelfPlayConfig {
    int depth = 6;  // depth 6 measured about 1M positions per hour on two cores, depth 8 about 50K
    uint64_t nodes = 0;  // above 0: every move searches this many nodes ("go nodes") instead of to `depth`
    int64_t moveTimeoutMs = 60000;  // a search that takes longer counts as an engine failure
    AdjudicationRules rules;
};

// The "go" line of every move: "go nodes N" when a node budget is set, else "go depth N".
std::string goCommand(const SelfPlayConfig& config);

// The limits that line stands for.
Limits searchLimits(const SelfPlayConfig& config);

// Plays one game from `startFen` with `engine` on both sides and fills `game`
// (start FEN, moves with scores, result). `error` explains a failure.
GameStatus playGame(Match::UciEngine& engine, const std::string& startFen, const SelfPlayConfig& config,
                    GameData::Game& game, std::string& error, const std::atomic<bool>* abort);

// The same game searched by `engine` inside this process, without the protocol.
GameStatus playGame(InProcessEngine& engine, const std::string& startFen, const SelfPlayConfig& config,
                    GameData::Game& game, std::string& error, const std::atomic<bool>* abort);

}  // namespace Velmora::Datagen
