// Data generator: adjudication, stored scores, random openings, one short
// self-play game against the real engine binary, the same games searched
// inside the test's process, runs of the program in both ways of playing,
// and runs that must end with an error.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "netwrite.h"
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

// A search's own value is stored as the report line of that value would be:
// centipawns as they are, mates by the move count the line gives.
TEST(DatagenTest, StoredValuesMatchTheReportedScores) {
    const struct {
        Value value;
        int stored;
    } rows[] = {
        {137, 137},
        {-VAL_MATE_BOUND + 1, -VAL_MATE_BOUND + 1},
        {VAL_MATE - 1, VAL_MATE - 1},   // "mate 1"
        {VAL_MATE - 5, VAL_MATE - 5},   // "mate 3"
        {VAL_MATE - 4, VAL_MATE - 3},   // an even distance reads as "mate 2"
        {-VAL_MATE + 4, -VAL_MATE + 4}, // "mate -2"
        {-VAL_MATE + 3, -VAL_MATE + 2}, // "mate -1"
        {VAL_MATE_BOUND, VAL_MATE - 127}, // "mate 64", the farthest the line can tell
    };
    for (const auto& r : rows)
        EXPECT_EQ(storedValue(r.value), r.stored) << r.value;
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

// Openings whose every line ends the game (mate, stalemate) give no start
// position after a bounded number of draws instead of a loop without end;
// an abort ends the drawing at once.
TEST(DatagenTest, DrawingAnOpeningEndsWithoutAPlayableLine) {
    Match::Referee::initTables();
    const std::vector<std::string> dead = {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"};
    const std::vector<std::string> live = {"4k3/8/8/8/8/8/8/4K2R w K - 0 1"}, none;
    std::atomic<bool> aborted{true}, running{false};
    const struct {
        const char* what;
        const std::vector<std::string>& openings;
        const std::atomic<bool>& abort;
        bool found;
    } rows[] = {
        {"start position", none, running, true},
        {"a playable opening", live, running, true},
        {"only mated and stalemated sides to move", dead, running, false},
        {"aborted", live, aborted, false},
    };
    std::mt19937_64 rng(7);
    for (const auto& r : rows)
        EXPECT_EQ(!drawOpening(r.openings, 8, 2, rng, &r.abort).empty(), r.found) << r.what;
}

struct ToolRun {
    int status;
    std::string output;
};

// Runs a shell line (standard error joined to the output) and collects it.
ToolRun runShell(const std::string& line) {
    std::FILE* pipe = popen((line + " 2>&1").c_str(), "r");
    ToolRun run{-1, ""};
    if (!pipe)
        return run;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The generator ends with status 1 and says why when no opening is playable
// or the data file cannot be written (a file-size limit stands in for a full
// disk: with SIGXFSZ ignored, a write past it fails as on a full disk).
TEST(DatagenTest, RunsThatCannotGoOnEndWithAnError) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora_datagen_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string deadOpenings = (dir / "dead.epd").string(), out = (dir / "games.bin").string();
    std::ofstream(deadOpenings) << "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1\n7k/6Q1/6K1/8/8/8/8/8 b - - 0 1\n";
    // The scripted engine repeats the initial position within eight plies,
    // so every game from it is short and stored.
    const std::string tool = std::string("'") + TOOL_BINARY + "' --engine '" + VELMORA_SOURCE_DIR +
                             "/tests/fixtures/knight_shuffler.sh' --concurrency 1 --random-plies 0";
    const struct {
        std::string line, message;
    } rows[] = {
        {tool + " --out '" + out + "' --openings '" + deadOpenings + "'",
         "no playable position in 1000 random lines of the openings"},
        {"ulimit -f 1; trap '' XFSZ; exec " + tool + " --out '" + out + "' --games 500",
         "cannot write to " + out + ": File too large"},
        {std::string("'") + TOOL_BINARY + "' --out '" + out + "' --network '" + (dir / "none.nnue").string() + "'",
         "cannot use the network"},
    };
    for (const auto& r : rows) {
        std::filesystem::remove(out);
        const ToolRun run = runShell(r.line);
        EXPECT_EQ(run.status, 1) << r.line << "\n" << run.output;
        EXPECT_NE(run.output.find(r.message), std::string::npos) << r.line << "\n" << run.output;
    }
    std::filesystem::remove_all(dir);
}

TEST(DatagenTest, SelfPlayGameReplaysToItsResult) {
    Match::Referee::initTables();
    const auto dir = std::filesystem::temp_directory_path() / ("velmora_datagen_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(nnue_write((dir / "nn-eba324f53044.nnue").c_str(), nnue_material_params()));

    // The same game at a fixed depth and at a node budget ("go nodes").
    struct Case {
        int depth;
        uint64_t nodes;
        std::string goLine;
    };
    const Case cases[] = {{5, 0, "go depth 5"}, {6, 3000, "go nodes 3000"}};
    for (const Case& c : cases) {
        Match::UciEngine engine;
        std::string error;
        ASSERT_TRUE(engine.start({VELMORA_BINARY, dir.string(), {{"Hash", "1"}}, ""}, error, nullptr)) << error;
        SelfPlayConfig config;
        config.depth = c.depth;
        config.nodes = c.nodes;
        config.rules.maxPlies = 60;
        EXPECT_EQ(goCommand(config), c.goLine);
        // White is a queen up: the game ends by mate, adjudication or the ply limit.
        const std::string start = "4k3/pppp4/8/8/8/8/PPPP4/3QK3 w - - 0 1";
        GameData::Game game;
        ASSERT_EQ(playGame(engine, start, config, game, error, nullptr), GameStatus::FINISHED) << c.goLine << error;
        engine.stop();

        EXPECT_EQ(game.fen, start);
        ASSERT_FALSE(game.plies.empty());
        EXPECT_LE(game.plies.size(), 60u);
        EXPECT_NE(game.result, GameData::BLACK_WIN) << c.goLine;
        EXPECT_GT(game.plies[0].score, 1000) << c.goLine << ": white's first score should show the extra queen";
        size_t replayed = 0;
        EXPECT_TRUE(GameData::replayGame(game, [&](const Position&, size_t, Move, int) { ++replayed; }));
        EXPECT_EQ(replayed, game.plies.size());
    }
    std::filesystem::remove_all(dir);
}

// The same games searched inside this process: the same moves, scores and
// results as the engine binary plays over UCI, move for move, at a depth and
// at a node budget. The win threshold is out of reach, so the queen-up side
// plays on to mate and the mate scores are compared too.
TEST(DatagenTest, InProcessGamesAreTheEnginesGames) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora_datagen_same_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string network = (dir / "nn-eba324f53044.nnue").string();
    ASSERT_TRUE(nnue_write(network.c_str(), nnue_material_params()));
    ASSERT_EQ(InProcessEngine::initProcess(network), "");
    InProcessEngine local(1);
    ASSERT_TRUE(local.hasTable());

    const std::string start = "4k3/pppp4/8/8/8/8/PPPP4/3QK3 w - - 0 1";
    const struct {
        int depth;
        uint64_t nodes;
    } cases[] = {{5, 0}, {0, 3000}};
    for (const auto& c : cases) {
        SelfPlayConfig config;
        config.depth = c.depth;
        config.nodes = c.nodes;
        config.rules.winScore = VAL_MATE;
        config.rules.maxPlies = 120;
        const std::string what = goCommand(config);
        std::string error;
        Match::UciEngine engine;
        ASSERT_TRUE(engine.start({VELMORA_BINARY, dir.string(), {{"Hash", "1"}}, ""}, error, nullptr)) << error;
        GameData::Game overUci, inProcess;
        ASSERT_EQ(playGame(engine, start, config, overUci, error, nullptr), GameStatus::FINISHED) << what << error;
        engine.stop();
        // Twice in a row: a new game leaves nothing of the previous one behind.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(playGame(local, start, config, inProcess, error, nullptr), GameStatus::FINISHED) << what << error;
            ASSERT_EQ(inProcess.plies.size(), overUci.plies.size()) << what << " round " << round;
            for (size_t i = 0; i < overUci.plies.size(); ++i) {
                EXPECT_EQ(inProcess.plies[i].move, overUci.plies[i].move) << what << " ply " << i;
                // Over UCI the score arrives in centipawns and is read back into
                // engine units, within 1 of the searched one; mates arrive as mates.
                const int searched = inProcess.plies[i].score;
                const int reported = std::abs(searched) >= VAL_MATE_BOUND ? searched
                                                                          : fromCentipawns(toCentipawns(searched));
                EXPECT_EQ(reported, overUci.plies[i].score) << what << " ply " << i;
            }
            EXPECT_EQ(inProcess.result, overUci.result) << what;
        }
        EXPECT_EQ(inProcess.result, GameData::WHITE_WIN) << what;
        EXPECT_GE(inProcess.plies.back().score, VAL_MATE_BOUND) << what << ": the mating move scores a mate";
        EXPECT_TRUE(GameData::replayGame(inProcess, [](const Position&, size_t, Move, int) {})) << what;
    }
    std::filesystem::remove_all(dir);
}

// The program without an engine command: games played in its own process,
// appended to the file, and a second run continues the file as it is.
TEST(DatagenTest, InProcessRunsAppendAndResume) {
    Match::Referee::initTables();
    const auto dir = std::filesystem::temp_directory_path() / ("velmora_datagen_local_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(nnue_write((dir / "nn-eba324f53044.nnue").c_str(), nnue_material_params()));
    const std::string out = (dir / "games.bin").string();
    const std::string run = std::string("'") + TOOL_BINARY + "' --workdir '" + dir.string() + "' --out '" + out +
                            "' --nodes 2000 --hash 1 --concurrency 2 --max-plies 40 --openings '" + VELMORA_DATA +
                            "/openings/8moves_v3.epd'";
    auto readGames = [&out] {
        std::vector<GameData::Game> games;
        GameData::GameReader reader;
        GameData::Game game;
        if (reader.open(out))
            while (reader.next(game))
                games.push_back(game);
        EXPECT_FALSE(reader.truncated() || reader.corrupt());
        return games;
    };

    ToolRun first = runShell(run + " --games 3 --seed 1");
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("0 games (0 positions) already there; go nodes 2000 in this process, 2 games"),
              std::string::npos) << first.output;
    EXPECT_NE(first.output.find("games 3 "), std::string::npos) << first.output;
    ASSERT_EQ(readGames().size(), 3u);
    auto bytes = [&out] {
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();

    ToolRun second = runShell(run + " --games 2 --seed 2");
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find(": 3 games ("), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("total games in file 5"), std::string::npos) << second.output;
    EXPECT_EQ(bytes().substr(0, before.size()), before) << "the second run changed the first run's games";
    const std::vector<GameData::Game> after = readGames();
    ASSERT_EQ(after.size(), 5u);
    for (size_t g = 0; g < after.size(); ++g) {
        const GameData::Game& game = after[g];
        ASSERT_FALSE(game.plies.empty()) << "game " << g;
        EXPECT_LE(game.plies.size(), 40u) << "game " << g;
        size_t replayed = 0;
        EXPECT_TRUE(GameData::replayGame(game, [&](const Position&, size_t, Move, int) { ++replayed; }))
            << "game " << g << " from " << game.fen;
        EXPECT_EQ(replayed, game.plies.size()) << "game " << g;
    }
    // An engine process brings its own network.
    EXPECT_EQ(runShell(run + " --engine true --network x.nnue").status, 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
