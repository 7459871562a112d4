/*
 * Builds packed training samples from stored games, from opening positions or from random
 * placements, and fits the scale that turns scores into expected results. loadDataset replays each
 * game, passes its positions through quietSample and a key set shared by all files of the call,
 * and appends the survivors to one side of the split. The two generators draw everything from a
 * seeded generator instead. All three sources pack through packSample, which has the last word on
 * whether a placement is usable.
 */
#include "dataset.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "eval.h"
#include "gamedata.h"

namespace Velmora::Train {

namespace {

// Open-addressing set of position keys; 0 marks an empty slot.
class KeySet {
public:
    // Returns true when the key is new. Keys that differ only in the lowest bit count as equal:
    // after 6 is stored as 7, inserting 7 returns false.
    bool insert(uint64_t key) {
        key |= 1;  // keep 0 free as the empty marker; one bit of key is plenty to lose
        // Keeps the table at most half full, so the probe loop below always meets an empty slot
        // and ends. It also allocates the first table, since 2 > 0 holds for an empty one.
        if (2 * (used_ + 1) > slots_.size())
            grow();
        // Works as a remainder only because the size is a power of two: 65536 at first, then
        // doubled.
        size_t mask = slots_.size() - 1;
        for (size_t i = key & mask;; i = (i + 1) & mask) {
            if (slots_[i] == key)
                return false;
            if (slots_[i] == 0) {
                slots_[i] = key;
                ++used_;
                return true;
            }
        }
    }

private:
    // After the swap, old holds the previous keys and slots_ the larger empty table. used_
    // restarts at 0 because insert counts each key again; the doubled table has room, so these
    // inserts do not grow it further.
    void grow() {
        std::vector<uint64_t> old(std::max<size_t>(1 << 16, slots_.size() * 2), 0);
        old.swap(slots_);
        used_ = 0;
        for (uint64_t k : old)
            if (k)
                insert(k);
    }
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
};

// Fixed hash of the game's ordinal: the split does not depend on file order
// within a run and stays the same across runs over the same files.
bool heldOut(uint64_t gameIndex, double fraction) {
    uint64_t z = gameIndex + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly and give a value in [0, 1), so fraction 0 holds out no
    // game and fraction 1 holds out every game.
    return double(z >> 11) / double(1ULL << 53) < fraction;
}

// The result arrives from White's view as 0, 1 or 2 and is flipped for Black: a White win, 2,
// becomes 0 with Black to move. The score is stored as it comes.
bool quietSample(const Position& pos, Move m, int score, int resultWhite, Sample& out) {
    if (pos.isInCheck() || pos.isCapture(m) || m.is<EN_PASSANT>() || m.is<PROMOTION>())
        return false;
    int board[64];
    for (int sq = 0; sq < 64; ++sq)
        board[sq] = Eval::toNNUEPiece(pos.getPiece(Square(sq)));
    int stm = pos.getSideToMove();
    return packSample(board, stm, score, stm == WHITE ? resultWhite : 2 - resultWhite, out);
}

}  // namespace

// Adds to out without clearing it. If a file cannot be opened, the samples of the files before it
// stay in out.
bool loadDataset(const std::vector<std::string>& files, const DatasetOptions& opt, Dataset& out) {
    KeySet seen;
    for (const std::string& path : files) {
        GameData::GameReader reader;
        if (!reader.open(path)) {
            std::printf("cannot open %s\n", path.c_str());
            return false;
        }
        GameData::Game game;
        uint64_t gamesBefore = out.games;
        while (reader.next(game)) {
            // The ordinal counts every game read, corrupt ones included, and runs on across files.
            // A whole game goes to one side, so neighbouring positions are not divided between
            // training and validation.
            std::vector<Sample>& dest = heldOut(out.games++, opt.validationFraction) ? out.validation : out.train;
            // A game whose moves stop replaying is corrupt: none of its positions are kept.
            std::vector<Sample> kept;
            bool ok = GameData::replayGame(game, [&](const Position& pos, size_t ply, Move m, int score) {
                ++out.plies;
                Sample s;
                // Filtering comes before the key is recorded, so a position rejected here, say
                // because a capture was played, can still be kept from another game.
                if (int(ply) < opt.minPly || std::abs(score) > opt.maxScore ||
                    !quietSample(pos, m, score, game.result, s))
                    return;
                // One set serves both sides of the split: a key kept for training is not kept
                // again for validation.
                if (!seen.insert(pos.getKey())) {
                    ++out.duplicates;
                    return;
                }
                kept.push_back(s);
                if (opt.mirror && pos.state()->castling == NO_CASTLE)
                    kept.push_back(mirrorFiles(s));
            });
            if (ok)
                dest.insert(dest.end(), kept.begin(), kept.end());
            out.badGames += !ok;
        }
        std::printf("%s: %llu games%s%s\n", path.c_str(), (unsigned long long)(out.games - gamesBefore),
                    reader.truncated() ? ", truncated final game skipped" : "",
                    reader.corrupt() ? ", stopped at bytes that are no game record" : "");
    }
    std::fflush(stdout);
    return true;
}

// With no samples every error is 0; ties raise lo, so the result ends up near 3000.
float fitK(const std::vector<Sample>& samples) {
    auto error = [&](double k) {
        double sum = 0.0;
        for (const Sample& s : samples) {
            double d = s.result * 0.5 - 1.0 / (1.0 + std::exp(-s.score / k));
            sum += d * d;
        }
        return sum / double(std::max<size_t>(samples.size(), 1));
    };
    // Golden-section search; the error is unimodal in K over this range.
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    // The bracket shrinks to 0.618 of its width per step and reuses one inner point, so a step
    // costs one pass over the samples. From 2990 down to 0.5 takes 19 steps.
    double lo = 10.0, hi = 3000.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo), fa = error(a), fb = error(b);
    while (hi - lo > 0.5) {
        if (fa < fb) {
            // The order matters: b must be saved in hi before a overwrites it.
            hi = b, b = a, fb = fa;
            a = hi - g * (hi - lo), fa = error(a);
        } else {
            lo = a, a = b, fa = fb;
            b = lo + g * (hi - lo), fb = error(b);
        }
    }
    return float((lo + hi) / 2.0);
}

std::vector<Sample> samplesFromOpenings(const std::string& path, size_t count, int maxRandomPlies, uint64_t seed) {
    std::vector<std::string> fens;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            fens.push_back(line);
    std::vector<Sample> out;
    if (fens.empty())
        return out;
    std::mt19937_64 rng(seed);
    out.reserve(count);
    // The cap ends the loop when few lines are usable, so the result may hold fewer than count
    // samples.
    for (size_t attempts = 0; out.size() < count && attempts < 4 * count; ++attempts) {
        // The position is given references to these states; a deque leaves existing elements in
        // place when it grows at the end.
        std::deque<BoardState> states(1);
        Position pos;
        const std::string& fen = fens[rng() % fens.size()];
        if (!fenError(fen).empty())
            continue;
        pos.set(fen, states.back(), nullptr);
        // Both ends are possible, so maxRandomPlies = 8 gives 0 to 8 plies; it must not be
        // negative.
        int plies = int(rng() % uint64_t(maxRandomPlies + 1));
        for (int i = 0; i < plies; ++i) {
            MoveList<ALL> moves(pos);
            if (moves.empty())
                break;
            states.emplace_back();
            pos.makeMove(moves[rng() % moves.size()], states.back());
        }
        int board[64], material = 0;
        for (int sq = 0; sq < 64; ++sq) {
            Piece pc = pos.getPiece(Square(sq));
            board[sq] = Eval::toNNUEPiece(pc);
            material += colourOf(pc) == pos.getSideToMove() ? PieceValue[pc] : -PieceValue[pc];
        }
        // The result follows from material alone: 201 is a win, 200 still a draw, -201 a loss.
        int result = material > 200 ? 2 : material < -200 ? 0 : 1;
        Sample s;
        if (packSample(board, pos.getSideToMove(), material, result, s))
            out.push_back(s);
    }
    return out;
}

std::vector<Sample> syntheticSamples(size_t count, uint64_t seed) {
    // Indexed by evaluator piece code, positive for White and negative for Black; blank and the
    // kings count 0.
    static constexpr int VALUE[13] = {0, 0, 2538, 1276, 825, 781, 126, 0, -2538, -1276, -825, -781, -126};
    std::mt19937_64 rng(seed);
    std::vector<Sample> out;
    out.reserve(count);
    while (out.size() < count) {
        int board[64] = {};
        auto emptySquare = [&](bool pawn) {
            // Retries until a square fits. At most 32 pieces are placed, and pawns have 48 squares
            // to choose from, so a free one always remains.
            for (;;) {
                int sq = int(rng() % 64);
                if (!board[sq] && (!pawn || (sq >= 8 && sq < 56)))
                    return sq;
            }
        };
        board[emptySquare(false)] = wking;
        board[emptySquare(false)] = bking;
        // Gives 2 to 30 pieces, which with both kings stays within MAX_PIECES.
        int others = 2 + int(rng() % 29), material = 0;
        for (int i = 0; i < others; ++i) {
            int code = int(rng() % 2) ? wqueen + int(rng() % 5) : bqueen + int(rng() % 5);
            board[emptySquare(code == wpawn || code == bpawn)] = code;
            material += VALUE[code];
        }
        int stm = int(rng() % 2);
        // Adds noise from -30 to 30 to the balance.
        int score = (stm == white ? material : -material) + int(rng() % 61) - 30;
        double pWin = 1.0 / (1.0 + std::exp(-score / 220.0));
        double u = double(rng() >> 11) / double(1ULL << 53);
        // At pWin = 0.5 this gives 45% wins, 10% draws and 45% losses.
        int result = u < pWin * 0.9 ? 2 : u < pWin * 0.9 + 0.1 ? 1 : 0;
        Sample s;
        if (packSample(board, stm, score, result, s))
            out.push_back(s);
    }
    return out;
}

}  // namespace Velmora::Train
