#include "selfplay.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "movegen.h"
#include "openings.h"
#include "position.h"
#include "referee.h"

namespace Velmora::Datagen {

std::optional<GameData::GameResult> Adjudicator::update(int whiteScore) {
    ++plies;
    whiteStreak = whiteScore >= rules.winScore ? whiteStreak + 1 : 0;
    blackStreak = whiteScore <= -rules.winScore ? blackStreak + 1 : 0;
    drawStreak = plies > rules.drawFromPly && std::abs(whiteScore) <= rules.drawScore ? drawStreak + 1 : 0;
    if (whiteStreak >= rules.winPlies)
        return GameData::WHITE_WIN;
    if (blackStreak >= rules.winPlies)
        return GameData::BLACK_WIN;
    if (drawStreak >= rules.drawPlies || plies >= rules.maxPlies)
        return GameData::DRAW;
    return std::nullopt;
}

int storedScore(const Match::SearchScore& score) {
    if (!score.mate)
        return std::clamp(score.value, -VAL_MATE_BOUND + 1, VAL_MATE_BOUND - 1);
    int plies = 2 * std::min(std::abs(score.value), 64) - 1;
    return score.value > 0 ? VAL_MATE - plies : -VAL_MATE + plies + 1;
}

std::string randomOpening(const std::string& fen, int plies, std::mt19937_64& rng) {
    const std::optional<Match::RandomLine> line = Match::randomLine(fen, plies, rng);
    return line ? line->fen : std::string();
}

std::string drawOpening(const std::vector<std::string>& openings, int randomPlies, int extraPlies,
                        std::mt19937_64& rng, const std::atomic<bool>* abort) {
    for (int attempt = 0; attempt < MAX_OPENING_TRIES && !(abort && *abort); ++attempt) {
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

GameStatus playGame(Match::UciEngine& engine, const std::string& startFen, const SelfPlayConfig& config,
                    GameData::Game& game, std::string& error, const std::atomic<bool>* abort) {
    game = GameData::Game{startFen, GameData::DRAW, {}};
    Match::Referee referee;
    if (!referee.setup(startFen)) {
        error = "unplayable start position " + startFen;
        return GameStatus::BAD_REPLY;
    }
    if (!engine.newGame(abort)) {
        error = "no \"readyok\" after ucinewgame";
        return GameStatus::ENGINE_FAILED;
    }
    Adjudicator adjudicator(config.rules);
    const std::string goLine = goCommand(config);
    std::string positionLine = "position fen " + startFen + " moves";
    for (;;) {
        Match::SearchReply reply = engine.search(positionLine, goLine, config.moveTimeoutMs, abort);
        if (reply.status == Match::ReplyStatus::ABORTED)
            return GameStatus::ABORTED;
        if (reply.status != Match::ReplyStatus::OK) {
            error = reply.status == Match::ReplyStatus::TIMEOUT ? "no bestmove in time" : "the engine exited";
            return GameStatus::ENGINE_FAILED;
        }
        Move m = referee.findMove(reply.move);
        if (!m) {
            error = "illegal move \"" + reply.move + "\" in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        if (!reply.score.valid) {
            error = "no score reported before \"bestmove " + reply.move + "\" in " + referee.fen();
            return GameStatus::BAD_REPLY;
        }
        const int score = storedScore(reply.score);
        game.plies.push_back({m.raw(), int16_t(score)});
        const bool whiteMoved = referee.whiteToMove();
        referee.play(m);
        positionLine += ' ' + reply.move;

        switch (referee.ruleEnd()) {
        case Match::RuleEnd::CHECKMATE:
            game.result = whiteMoved ? GameData::WHITE_WIN : GameData::BLACK_WIN;
            return GameStatus::FINISHED;
        case Match::RuleEnd::NONE:
            break;
        default:
            game.result = GameData::DRAW;
            return GameStatus::FINISHED;
        }
        if (auto verdict = adjudicator.update(whiteMoved ? score : -score)) {
            game.result = *verdict;
            return GameStatus::FINISHED;
        }
    }
}

}  // namespace Velmora::Datagen
