/*
 * Plays a single game between two UCI engines and returns its moves, result and reason. playGame
 * owns the ponder state and hands it to playMoves, whose loop asks the referee whether the game is
 * over, lets the side to move search, checks the reply for abort, disconnect, time and legality in
 * that order, and records the move. After each engine move an Adjudicator may end the game on the
 * scores alone. Arrays of two are indexed by colour, 0 for White and 1 for Black. The other
 * functions read a time control and produce text for the PGN.
 */
#include "game.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "referee.h"
#include "uci.h"
#include "utils.h"

namespace Velmora::Match {

namespace {

// Mate scores in centipawns for adjudication: beyond any real evaluation.
constexpr int MATE_CP = 100000;

// Puts mate and ordinary scores on one scale, with nearer mates further out: mate in 3 gives
// 99997, being mated in 3 gives -99997. A mate value of 0 falls in the losing branch and gives
// -100000. Ordinary values pass unchanged, in the unit of the adjudication thresholds.
int centipawns(const SearchScore& s) {
    if (!s.mate)
        return s.value;
    return s.value > 0 ? MATE_CP - s.value : -MATE_CP - s.value;
}

const char* colourName(int side) { return side == 0 ? "White" : "Black"; }

// Takes the side that loses, not the one that wins.
GameResult lossFor(int side) { return side == 0 ? GameResult::BLACK_WINS : GameResult::WHITE_WINS; }

// Runs the consecutive-move counters of the score adjudication.
class Adjudicator {
public:
    explicit Adjudicator(const Adjudication& a) : rules(a) {}

    // `whiteScore` is the mover's score turned to White's view. Returns the
    // adjudicated result, or NONE.
    GameResult update(bool hasScore, int whiteScore, int moveNumber) {
        // A move without a score breaks every run, since the limits ask for consecutive agreeing
        // moves.
        if (!hasScore) {
            lostPlies[0] = lostPlies[1] = drawPlies = 0;
            return GameResult::NONE;
        }
        // The test for 0 is needed: with resignMoves at 0 the comparison below would hold at once
        // and end the game on its first scored move.
        if (rules.resignMoves > 0) {
            // One call is one ply and the engines alternate, so a run of 2 * resignMoves plies
            // holds resignMoves from each engine. With resignMoves 3 and resignScore 500, six
            // plies in a row at -500 or lower lose the game for White; one at -499 starts the
            // count again.
            lostPlies[0] = whiteScore <= -rules.resignScore ? lostPlies[0] + 1 : 0;
            lostPlies[1] = whiteScore >= rules.resignScore ? lostPlies[1] + 1 : 0;
            for (int side = 0; side < 2; ++side)
                if (lostPlies[side] >= 2 * rules.resignMoves)
                    return lossFor(side);
        }
        // The same ply counting as above, but plies before drawMoveNumber keep the counter at 0,
        // so the run can only begin there. A drawScore of 0 accepts nothing but exact zeros.
        if (rules.drawMoves > 0) {
            drawPlies = moveNumber >= rules.drawMoveNumber && std::abs(whiteScore) <= rules.drawScore
                            ? drawPlies + 1
                            : 0;
            if (drawPlies >= 2 * rules.drawMoves)
                return GameResult::DRAW;
        }
        return GameResult::NONE;
    }

private:
    // Held by reference, so the settings must outlive the adjudicator.
    const Adjudication& rules;
    int lostPlies[2] = {0, 0}; // by the side that is lost
    int drawPlies = 0;
};

// Fills in the ending only; the moves recorded so far stay in the record.
void finish(GameRecord& record, GameResult result, Termination termination, std::string reason) {
    record.result = result;
    record.termination = termination;
    record.reason = std::move(reason);
}

// The ponder search of one engine while its opponent thinks.
struct Pondering {
    // Set when the ponder search starts and cleared once the engine's next turn has used or
    // stopped it.
    bool running = false;
    std::string expected;  // the reply it searches
};

} // namespace

bool parseTimeControl(std::string_view text, TimeControl& tc) {
    // Negative numbers parse but are refused here.
    auto readNumber = [](std::string_view part, int64_t& value) { return parseNumber(part, value) && value >= 0; };
    size_t plus = text.find('+');
    // Starts from zeros rather than the struct's defaults, so "10000" means no increment, not 100
    // ms. Working on a copy leaves `tc` untouched when the text is refused.
    TimeControl parsed{0, 0};
    // Without a '+', `plus` is npos and substr takes the whole text. A base of 0 is refused, so
    // "0+100" fails.
    if (!readNumber(text.substr(0, plus), parsed.baseMs) || parsed.baseMs == 0)
        return false;
    if (plus != std::string_view::npos && !readNumber(text.substr(plus + 1), parsed.incrementMs))
        return false;
    tc = parsed;
    return true;
}

std::string_view terminationTag(Termination t) {
    switch (t) {
    case Termination::RESIGN_ADJUDICATION:
    case Termination::DRAW_ADJUDICATION:
        return "adjudication";
    case Termination::ILLEGAL_MOVE:
        return "rules infraction";
    case Termination::TIME_FORFEIT:
        return "time forfeit";
    case Termination::DISCONNECT:
        return "abandoned";
    case Termination::ABORTED:
        return "unterminated";
    // Endings by the rules of chess: mate, stalemate, repetition, fifty moves and insufficient
    // material.
    default:
        return "normal";
    }
}

std::string moveComment(const SearchReply& reply) {
    char time[32];
    // The remainder is padded to three digits: 1005 ms becomes "1.005s", not "1.5s".
    std::snprintf(time, sizeof time, "%lld.%03llds", static_cast<long long>(reply.elapsedMs / 1000),
                  static_cast<long long>(reply.elapsedMs % 1000));
    const SearchScore& s = reply.score;
    if (!s.valid)
        return time;
    char score[48];
    if (s.mate)
        std::snprintf(score, sizeof score, "%cM%d/%d ", s.value > 0 ? '+' : '-', std::abs(s.value), s.depth);
    else {
        // The sign is printed apart from the digits because integer division drops it for scores
        // under a pawn: -35 / 100 is 0, yet the text must read "-0.35".
        const int cp = toCentipawns(s.value);
        std::snprintf(score, sizeof score, "%c%d.%02d/%d ", cp < 0 ? '-' : '+', std::abs(cp) / 100, std::abs(cp) % 100,
                      s.depth);
    }
    return std::string(score) + time;
}

namespace {

// Returns from many places, possibly with a ponder search still running; `pondering` belongs to
// the caller so that it can clean up after any of them.
GameRecord playMoves(UciEngine* engines[2], const std::string& fen, const std::vector<std::string>& openingMoves,
                     const GameSettings& settings, const std::atomic<bool>* abort, Pondering pondering[2]) {
    GameRecord record;
    record.startFen = fen;
    Referee referee;
    if (!referee.setup(fen, settings.chess960)) {
        finish(record, GameResult::NONE, Termination::ABORTED, "unplayable start position");
        return record;
    }
    Adjudicator adjudicator(settings.adjudication);
    int64_t clock[2] = {settings.tc.baseMs, settings.tc.baseMs};
    // Grows by one move per ply and is sent whole for each new search, so it must stay in step
    // with the referee and record.moves. " moves " goes in once, before the first move of either
    // the opening or the engines.
    std::string position = "position fen " + fen;
    // Stays empty until an engine has moved, when no ponder search can be running yet.
    std::string lastMove;  // played by the engines, not the opening
    bool firstMove = true;
    for (const std::string& text : openingMoves) {
        const Move move = referee.findMove(text);
        if (move == Move::none()) {
            finish(record, GameResult::NONE, Termination::ABORTED, "unplayable opening move " + text);
            return record;
        }
        record.moves.push_back({referee.play(move), ""});
        position += (firstMove ? " moves " : " ") + text;
        firstMove = false;
    }

    for (;;) {
        // Checked before each search, so an opening line that already ends the game is caught
        // before an engine is asked to move.
        switch (referee.ruleEnd()) {
        case RuleEnd::CHECKMATE: {
            // The side to move is the one that is mated.
            bool whiteMated = referee.whiteToMove();
            finish(record, whiteMated ? GameResult::BLACK_WINS : GameResult::WHITE_WINS,
                   Termination::CHECKMATE, whiteMated ? "Black mates" : "White mates");
            return record;
        }
        case RuleEnd::STALEMATE:
            finish(record, GameResult::DRAW, Termination::STALEMATE, "Draw by stalemate");
            return record;
        case RuleEnd::REPETITION:
            finish(record, GameResult::DRAW, Termination::REPETITION, "Draw by 3-fold repetition");
            return record;
        case RuleEnd::FIFTY_MOVES:
            finish(record, GameResult::DRAW, Termination::FIFTY_MOVES, "Draw by fifty moves rule");
            return record;
        case RuleEnd::INSUFFICIENT_MATERIAL:
            finish(record, GameResult::DRAW, Termination::INSUFFICIENT_MATERIAL,
                   "Draw by insufficient mating material");
            return record;
        case RuleEnd::NONE:
            break;
        }

        int side = referee.whiteToMove() ? 0 : 1;
        std::string go;
        int64_t limit;
        // With a fixed depth the clocks are neither sent nor charged; each move has the same
        // limit.
        if (settings.depth > 0) {
            go = "go depth " + std::to_string(settings.depth);
            limit = settings.moveTimeoutMs;
        } else {
            go = "go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1]) +
                 " winc " + std::to_string(settings.tc.incrementMs) + " binc " +
                 std::to_string(settings.tc.incrementMs);
            // With 500 ms left and 10 ms of grace the limit is 510. A reply after 505 ms is
            // accepted and leaves 0 plus the increment; one after 511 ms loses.
            limit = clock[side] + settings.graceMs;
        }
        SearchReply reply;
        // The right guess turns the running ponder search into the real one; the engine already
        // has the position, so none is sent.
        if (pondering[side].running && pondering[side].expected == lastMove) {
            reply = engines[side]->ponderhit(limit, abort);
        } else {
            // A wrong guess has to be stopped before the new search. The else branch serves both
            // an engine that was not pondering and one that stopped properly; a failed stop is
            // treated as a disconnect.
            if (pondering[side].running && !engines[side]->stopPonder(abort))
                reply.status = ReplyStatus::CLOSED;
            else
                reply = engines[side]->search(position, go, limit, abort);
        }
        // Cleared before the returns below, so that playGame does not stop a search that is
        // already over. The opponent's entry may still be set.
        pondering[side].running = false;
        std::string name = colourName(side);
        // Tested first, so that ending the match never costs the side to move a loss.
        if (reply.status == ReplyStatus::ABORTED) {
            finish(record, GameResult::NONE, Termination::ABORTED, "Match ended");
            return record;
        }
        if (reply.status == ReplyStatus::CLOSED) {
            finish(record, lossFor(side), Termination::DISCONNECT, name + " disconnects");
            return record;
        }
        // The second test catches a reply that did arrive, but too late.
        if (reply.status == ReplyStatus::TIMEOUT || reply.elapsedMs > limit) {
            finish(record, lossFor(side), Termination::TIME_FORFEIT, name + " loses on time");
            return record;
        }
        // Also catches an empty move; the reason then says "(none)".
        Move move = referee.findMove(reply.move);
        if (move == Move::none()) {
            finish(record, lossFor(side), Termination::ILLEGAL_MOVE,
                   name + " makes an illegal move: " + (reply.move.empty() ? "(none)" : reply.move));
            return record;
        }
        // An overrun within the grace is forgiven: the clock stops at zero.
        if (settings.depth == 0)
            clock[side] = std::max<int64_t>(clock[side] - reply.elapsedMs, 0) + settings.tc.incrementMs;

        // Read before the move is played, because Black's move raises the number.
        int moveNumber = referee.fullMoveNumber();
        record.moves.push_back({referee.play(move), moveComment(reply)});
        position += (firstMove ? " moves " : " ") + reply.move;
        firstMove = false;
        lastMove = reply.move;

        // The mover ponders on the reply it expects, with the clocks as they
        // stand now, if the reply is legal and the game goes on.
        if (settings.ponder && settings.depth == 0 && referee.ruleEnd() == RuleEnd::NONE
            && referee.findMove(reply.ponder) != Move::none()) {
            // Built after the mover's clock was charged and given its increment, so it differs
            // from the `go` sent for this move.
            const std::string goNow = "go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1])
                                      + " winc " + std::to_string(settings.tc.incrementMs) + " binc "
                                      + std::to_string(settings.tc.incrementMs);
            // `position` already holds the mover's own move; the guessed reply is added for this
            // call only. If the ponder search fails to start, the next turn is an ordinary search.
            pondering[side].running = engines[side]->ponder(position + " " + reply.ponder, goNow);
            pondering[side].expected = reply.ponder;
        }

        // Engines score from their own side, so Black's score is negated: +300 from Black is -300
        // for White. Without a valid score the number is ignored by update().
        int score = centipawns(reply.score);
        GameResult adjudicated =
            adjudicator.update(reply.score.valid, side == 0 ? score : -score, moveNumber);
        if (adjudicated == GameResult::DRAW) {
            finish(record, adjudicated, Termination::DRAW_ADJUDICATION, "Draw by adjudication");
            return record;
        }
        if (adjudicated != GameResult::NONE) {
            finish(record, adjudicated, Termination::RESIGN_ADJUDICATION,
                   std::string(adjudicated == GameResult::WHITE_WINS ? "White" : "Black") +
                       " wins by adjudication");
            return record;
        }
    }
}

} // namespace

GameRecord playGame(UciEngine* engines[2], const std::string& fen, const std::vector<std::string>& openingMoves,
                    const GameSettings& settings, const std::atomic<bool>* abort) {
    // Lives here rather than in playMoves, so that one loop covers all of its returns.
    Pondering pondering[2];
    GameRecord record = playMoves(engines, fen, openingMoves, settings, abort, pondering);
    // A ponder search still running when the game ended is stopped, so the
    // engine is idle for its next game.
    for (int side = 0; side < 2; ++side)
        if (pondering[side].running)
            engines[side]->stopPonder(abort);
    return record;
}

} // namespace Velmora::Match
