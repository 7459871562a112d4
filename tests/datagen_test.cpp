// Data generator: adjudication, stored scores, random openings, and one
// short self-play game against the real engine binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "nnue.h"
#include "referee.h"
#include "selfplay.h"

using namespace Velmora;
using namespace Velmora::Datagen;

namespace {

TEST(DatagenTest, AdjudicatorEndsDecidedAndDeadGames) {
    AdjudicationRules rules;
    rules.winScore = 1000;
    rules.winPlies = 3;
    rules.drawScore = 5;
    rules.drawPlies = 4;
    rules.drawFromPly = 6;
    rules.maxPlies = 30;
    struct Case {
        const char* what;
        std::vector<int> whiteScores;
        std::optional<GameData::GameResult> result;  // after the last score
    } cases[] = {
        {"three plies of a white win", {1200, 1000, 1500}, GameData::WHITE_WIN},
        {"three plies of a black win", {-1000, -1001, -2000}, GameData::BLACK_WIN},
        {"streak broken by one smaller score", {1200, 999, 1500, 1500}, std::nullopt},
        {"quiet scores before the draw window do not count", {0, 0, 0, 0, 0, 0}, std::nullopt},
        {"four quiet plies inside the window", {0, 0, 0, 0, 0, 0, 5, -5, 0, 1}, GameData::DRAW},
        {"one lively ply restarts the draw count", {0, 0, 0, 0, 0, 0, 5, -5, 60, 1, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        Adjudicator adj(rules);
        std::optional<GameData::GameResult> last;
        for (size_t i = 0; i < c.whiteScores.size(); ++i) {
            last = adj.update(c.whiteScores[i]);
            if (i + 1 < c.whiteScores.size()) {
                ASSERT_FALSE(last) << c.what << ": ended early at ply " << i + 1;
            }
        }
        EXPECT_EQ(last, c.result) << c.what;
    }
    Adjudicator longGame(rules);
    std::optional<GameData::GameResult> verdict;
    int plies = 0;
    while (!verdict)
        verdict = longGame.update(++plies % 2 ? 300 : -300);
    EXPECT_EQ(plies, 30);
    EXPECT_EQ(verdict, GameData::DRAW);
}

TEST(DatagenTest, StoredScoresKeepCentipawnsAndRankMates) {
    auto score = [](bool mate, int value) { return storedScore(Match::SearchScore{true, mate, value, 5}); };
    EXPECT_EQ(score(false, 137), 137);
    EXPECT_EQ(score(false, -40000), -VAL_MATE_BOUND + 1);
    EXPECT_EQ(score(true, 1), VAL_MATE - 1);   // mate with the next move
    EXPECT_EQ(score(true, 3), VAL_MATE - 5);
    EXPECT_EQ(score(true, -2), -VAL_MATE + 4); // mated after two moves of ours
    EXPECT_GT(score(true, 2), score(true, 3)); // a shorter mate scores higher
}

TEST(DatagenTest, RandomOpeningsAreLegalAndVaried) {
    Match::Referee::initTables();
    std::mt19937_64 rng(7);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string fen = randomOpening(startPos, 8, rng);
        if (fen.empty())
            continue;  // a random line that ended in mate
        Match::Referee referee;
        EXPECT_TRUE(referee.setup(fen)) << fen;
        EXPECT_EQ(referee.ruleEnd(), Match::RuleEnd::NONE) << fen;
        EXPECT_EQ(referee.fullMoveNumber(), 5) << fen;
        seen.insert(fen);
    }
    EXPECT_GT(seen.size(), 40u);
    EXPECT_TRUE(randomOpening("not a position", 2, rng).empty());
    // Stalemate: no legal move, so no opening.
    EXPECT_TRUE(randomOpening("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0, rng).empty());
}

TEST(DatagenTest, SelfPlayGameReplaysToItsResult) {
    Match::Referee::initTables();
    const auto dir = std::filesystem::temp_directory_path() / ("velmora_datagen_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(nnue_write((dir / "nn-eba324f53044.nnue").c_str(), nnue_material_params()));

    Match::UciEngine engine;
    std::string error;
    ASSERT_TRUE(engine.start({VELMORA_BINARY, dir.string(), {{"Hash", "1"}}, ""}, error, nullptr)) << error;
    SelfPlayConfig config;
    config.depth = 5;
    config.rules.maxPlies = 60;
    // White is a queen up: the game ends by mate, adjudication or the ply limit.
    const std::string start = "4k3/pppp4/8/8/8/8/PPPP4/3QK3 w - - 0 1";
    GameData::Game game;
    ASSERT_EQ(playGame(engine, start, config, game, error, nullptr), GameStatus::FINISHED) << error;
    engine.stop();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(game.fen, start);
    ASSERT_FALSE(game.plies.empty());
    EXPECT_LE(game.plies.size(), 60u);
    EXPECT_NE(game.result, GameData::BLACK_WIN);
    EXPECT_GT(game.plies[0].score, 1000) << "white's first score should show the extra queen";
    size_t replayed = 0;
    EXPECT_TRUE(GameData::replayGame(game, [&](const Position&, size_t, Move, int) { ++replayed; }));
    EXPECT_EQ(replayed, game.plies.size());
}

}  // namespace
