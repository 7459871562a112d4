/*
 * Plays one engine against itself and records each move with its score as training data.
 * drawOpening supplies a start FEN, then a playGame overload loops: search, look the move up on a
 * referee board, store and play it through recordPly, and stop once that reports an end. Both
 * overloads share startGame, recordPly and Adjudicator, while storedScore and storedValue bring
 * the two score formats onto one scale. The referee's board, not the engine's, decides which moves
 * are legal and when the rules end a game.
 */
#include "selfplay.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "movegen.h"
#include "openings.h"
#include "position.h"
#include "referee.h"

namespace Velmora::Datagen {

// Call this once per ply and in order, since the ply count and the streaks carry over between
// calls. One score short of a threshold sets its streak back to 0: with winPlies at 6, five scores
// of 1500 and then a 1400 start over.
std::optional<GameData::GameResult> Adjudicator::update(int whiteScore) {
    ++plies;
    whiteStreak = whiteScore >= rules.winScore ? whiteStreak + 1 : 0;
    blackStreak = whiteScore <= -rules.winScore ? blackStreak + 1 : 0;
    // The ply test is strict: with drawFromPly at 60 the streak starts at ply 61 at the earliest,
    // so with drawPlies at 20 the first draw by score can come at ply 80.
    drawStreak = plies > rules.drawFromPly && std::abs(whiteScore) <= rules.drawScore ? drawStreak + 1 : 0;
    // Wins are tested before the length limit, so a win streak completed on ply maxPlies still
    // counts as a win.
    if (whiteStreak >= rules.winPlies)
        return GameData::WHITE_WIN;
    if (blackStreak >= rules.winPlies)
        return GameData::BLACK_WIN;
    if (drawStreak >= rules.drawPlies || plies >= rules.maxPlies)
        return GameData::DRAW;
    return std::nullopt;
}

int storedScore(const Match::SearchScore& score) {
    // A plain score stays strictly inside the mate bound, so it cannot be taken for a mate later.
    if (!score.mate)
        return std::clamp(score.value, -VAL_MATE_BOUND + 1, VAL_MATE_BOUND - 1);
    // Mate in 3 takes 5 plies and is stored as VAL_MATE - 5. Being mated in 3 takes 6, hence the
    // extra 1 on the losing side: -VAL_MATE + 6. A mate value of 0 gives -1 plies and so exactly
    // -VAL_MATE. Distances above 64 moves are stored as 64.
    int plies = 2 * std::min(std::abs(score.value), 64) - 1;
    return score.value > 0 ? VAL_MATE - plies : -VAL_MATE + plies + 1;
}

int storedValue(Value v) {
    if (std::abs(v) < VAL_MATE_BOUND)
        return v;
    // The mate distance in moves as the report line gives it.
    const int moves = v > 0 ? (VAL_MATE + 1 - v) / 2 : (-VAL_MATE - v) / 2;
    // Going through whole moves rounds as the report line does: VAL_MATE - 1 and VAL_MATE - 2 both
    // become mate in 1 and are stored as VAL_MATE - 1.
    return storedScore(Match::SearchScore{true, true, moves, 0});
}

std::string randomOpening(const std::string& fen, int plies, std::mt19937_64& rng) {
    const std::optional<Match::RandomLine> line = Match::randomLine(fen, plies, rng);
    return line ? line->fen : std::string();
}

std::string drawOpening(const std::vector<std::string>& openings, int randomPlies, int extraPlies,
                        std::mt19937_64& rng, const std::atomic<bool>* abort) {
    for (int attempt = 0; attempt < MAX_OPENING_TRIES && !(abort && *abort); ++attempt) {
        // Each attempt picks an opening anew, so one finished position in the list does not use up
        // all the tries.
        std::string fen = openings.empty() ? randomOpening(startPos, randomPlies, rng)
                                           : randomOpening(openings[rng() % openings.size()], extraPlies, rng);
        if (!fen.empty())
            return fen;
    }
    return std::string();
}

std::string goCommand(const SelfPlayConfig& config) {
    return config.nodes ? "go nodes " + std::to_string(config.nodes) : "go depth " + std::to_string(config.depth);
}

Limits searchLimits(const SelfPlayConfig& config) {
    Limits limits;
    if (config.nodes)
        limits.nodes = std::int64_t(config.nodes);
    else
        limits.depth = config.depth;
    return limits;
}

namespace {

// An empty game from `fen` and the referee's board for it; false when the
// referee refuses the position.
bool startGame(Match::Referee& referee, const std::string& fen, GameData::Game& game, std::string& error) {
    // DRAW is a placeholder until recordPly sets the result. An aborted or failed game keeps it,
    // along with the plies played so far, so callers must go by the returned status.
    game = GameData::Game{fen, GameData::DRAW, {}};
    if (referee.setup(fen))
        return true;
    error = "unplayable start position " + fen;
    return false;
}

// Stores a searched move with its score, plays it and tells whether the game
// is over, by the rules or by adjudication; `game.result` is then set.
bool recordPly(Match::Referee& referee, Adjudicator& adjudicator, Move m, int score, GameData::Game& game) {
    game.plies.push_back({m.raw(), int16_t(score)});
    // Read before the move is played, because playing it passes the turn.
    const bool whiteMoved = referee.whiteToMove();
    referee.play(m);
    switch (referee.ruleEnd()) {
    case Match::RuleEnd::CHECKMATE:
        game.result = whiteMoved ? GameData::WHITE_WIN : GameData::BLACK_WIN;
        return true;
    case Match::RuleEnd::NONE:
        break;
    default:
        game.result = GameData::DRAW;
        return true;
    }
    // The score is from the mover's side and the adjudicator wants White's: 1600 found by Black
    // goes in as -1600 and lengthens blackStreak.
    if (auto verdict = adjudicator.update(whiteMoved ? score : -score)) {
        game.result = *verdict;
        return true;
    }
    return false;
}

}  // namespace

GameStatus playGame(Match::UciEngine& engine, const std::string& startFen, const SelfPlayConfig& config,
                    GameData::Game& game, std::string& error, const std::atomic<bool>* abort) {
    Match::Referee referee;
    if (!startGame(referee, startFen, game, error))
        return GameStatus::BAD_REPLY;
    if (!engine.newGame(abort)) {
        error = "no \"readyok\" after ucinewgame";
        return GameStatus::ENGINE_FAILED;
    }
    Adjudicator adjudicator(config.rules);
    const std::string goLine = goCommand(config);
    // Grows by one move per ply and is sent whole for each search, so the engine gets the full
    // game from startFen every time.
    std::string positionLine = "position fen " + startFen + " moves";
    for (;;) {
        Match::SearchReply reply = engine.search(positionLine, goLine, config.moveTimeoutMs, abort);
        if (reply.status == Match::ReplyStatus::ABORTED)
            return GameStatus::ABORTED;
        if (reply.status != Match::ReplyStatus::OK) {
            error = reply.status == Match::ReplyStatus::TIMEOUT ? "no bestmove in time" : "the engine exited";
            return GameStatus::ENGINE_FAILED;
        }
        // The move and its score are checked before anything is stored, so a bad reply leaves the
        // game at its last good ply and the message shows the position that was searched.
        Move m = referee.findMove(reply.move);
        if (!m) {
            error = "illegal move \"" + reply.move + "\" in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        if (!reply.score.valid) {
            error = "no score reported before \"bestmove " + reply.move + "\" in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        if (recordPly(referee, adjudicator, m, storedScore(reply.score), game))
            return GameStatus::FINISHED;
        positionLine += ' ' + reply.move;
    }
}

GameStatus playGame(InProcessEngine& engine, const std::string& startFen, const SelfPlayConfig& config,
                    GameData::Game& game, std::string& error, const std::atomic<bool>* abort) {
    Match::Referee referee;
    if (!startGame(referee, startFen, game, error))
        return GameStatus::BAD_REPLY;
    engine.newGame(startFen);
    Adjudicator adjudicator(config.rules);
    const Limits limits = searchLimits(config);
    for (;;) {
        // The flag is read between searches, so a search already running finishes first.
        if (abort && *abort)
            return GameStatus::ABORTED;
        const SearchResult result = engine.search(limits);
        // The referee keeps its own board: a move the search makes up is caught here.
        const std::string text = move2Str(result.move);
        const Move m = referee.findMove(text);
        if (!m) {
            error = "illegal move \"" + text + "\" in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        if (!result.depth) {
            error = "no completed iteration, so no score, before move " + text + " in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        // The search is given limits but no position, so the engine has to be told each move to
        // keep its board level with the referee's.
        engine.play(m);
        if (recordPly(referee, adjudicator, m, storedValue(result.score), game))
            return GameStatus::FINISHED;
    }
}

}  // namespace Velmora::Datagen
