// Game record files: round trip, a writer killed mid-record, bytes that are no
// record, and the replay of stored moves through the engine's Position.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bitboard.h"
#include "gamedata.h"
#include "hash.h"

using namespace Velmora;
using namespace Velmora::GameData;

namespace {

// Drives encodeGame, decodeGame, GameWriter, GameReader and replayGame through sample games held
// in memory and in one temporary file. Each test builds its bytes either through the writer or by
// encoding into a string and dumping it raw, then checks what the reader returns and which state
// it ends in. The file is the only state passed between writer and reader, and the fixture deletes
// it around every test.
class GameDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initBitboards();
        initZobrist();
    }
    void SetUp() override {
        // The process id keeps test processes running at the same time off each other's file.
        // Removing leftovers matters because a writer opened on an existing file appends to its
        // games instead of starting over.
        path = (std::filesystem::temp_directory_path() /
                ("velmora_gamedata_test_" + std::to_string(::getpid()) + ".bin"))
                   .string();
        std::filesystem::remove(path);
    }
    void TearDown() override { std::filesystem::remove(path); }

    // Collects games until next() returns false. That happens at a clean end, at a cut record and
    // at foreign bytes alike, so callers must query truncated() and corrupt() to tell them apart.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    std::vector<Game> readAll(GameReader& reader) {
        std::vector<Game> games;
        Game g;
        EXPECT_TRUE(reader.open(path));
        while (reader.next(g))
            games.push_back(g);
        return games;
    }
    std::string path;
};

// KNIGHT is passed even for pawn moves such as E2 to E4, which the replay test still expects to be
// played, so it does not name the moving piece.
Move mv(Square from, Square to) { return Move::encode<NORMAL>(from, to, KNIGHT); }

// Three games of different shapes: a short one, an empty one, a long one.
std::vector<Game> sampleGames() {
    Game a{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", WHITE_WIN,
           {{mv(E2, E4).raw(), 30}, {mv(E7, E5).raw(), -25}, {mv(G1, F3).raw(), 41}}};
    Game b{"4k3/8/8/8/8/8/8/4K3 b - - 12 40", DRAW, {}};
    Game c{"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", BLACK_WIN, {}};
    // These moves are arbitrary 16-bit patterns (0 to 11063), fit for storage tests but not for
    // replay. Scores run from -15000 to 14900, so both signs and both bytes are exercised.
    for (int i = 0; i < 300; ++i)
        c.plies.push_back({uint16_t(i * 37), int16_t(i * 100 - 15000)});
    return {a, b, c};
}

bool sameGame(const Game& x, const Game& y) {
    // The ply counts must match before the loop, which indexes both vectors with one counter.
    if (x.fen != y.fen || x.result != y.result || x.plies.size() != y.plies.size())
        return false;
    for (size_t i = 0; i < x.plies.size(); ++i)
        if (x.plies[i].move != y.plies[i].move || x.plies[i].score != y.plies[i].score)
            return false;
    return true;
}

TEST_F(GameDataTest, GamesRoundTripThroughAFile) {
    const std::vector<Game> games = sampleGames();
    {
        // The inner scope destroys the writer before the file size is measured and the file is
        // read back.
        GameWriter writer;
        ASSERT_TRUE(writer.open(path));
        for (const Game& g : games)
            ASSERT_TRUE(writer.write(g));
    }
    // Header 6 bytes + FEN + 4 bytes per ply.
    size_t expected = 0;
    // The samples give 6 + 56 + 12 = 74, 6 + 31 = 37 and 6 + 36 + 1200 = 1242 bytes, 1353 in
    // total.
    for (const Game& g : games)
        expected += 6 + g.fen.size() + 4 * g.plies.size();
    EXPECT_EQ(std::filesystem::file_size(path), expected);

    GameReader reader;
    std::vector<Game> back = readAll(reader);
    ASSERT_EQ(back.size(), games.size());
    for (size_t i = 0; i < games.size(); ++i)
        EXPECT_TRUE(sameGame(back[i], games[i])) << "game " << i;
    EXPECT_FALSE(reader.truncated());
    EXPECT_FALSE(reader.corrupt());
}

TEST_F(GameDataTest, KilledWriterLosesOnlyTheLastGameAndResumes) {
    const std::vector<Game> games = sampleGames();
    std::string bytes;
    for (const Game& g : games)
        ASSERT_TRUE(encodeGame(g, bytes));
    // This is 74 + 37 = 111, the offset where the third record starts. A cut 60 bytes later leaves
    // its header, its 36-byte FEN, four whole plies and half of a fifth.
    const size_t firstTwo = 6 + games[0].fen.size() + 4 * games[0].plies.size() + 6 + games[1].fen.size();
    // Cuts inside the third record: in the magic, the header, the FEN, the plies, one byte short.
    for (size_t cut : {firstTwo + 1, firstTwo + 4, firstTwo + 10, firstTwo + 60, bytes.size() - 1}) {
        SCOPED_TRACE("file cut at byte " + std::to_string(cut));
        // The temporary stream closes at the end of this statement, so the shortened file is
        // complete before the reader opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(cut));

        GameReader reader;
        std::vector<Game> back = readAll(reader);
        ASSERT_EQ(back.size(), 2u);
        EXPECT_TRUE(sameGame(back[1], games[1]));
        EXPECT_TRUE(reader.truncated());
        EXPECT_FALSE(reader.corrupt());
        EXPECT_EQ(reader.validBytes(), firstTwo);

        // A writer reopening the file cuts the partial record off and appends after the good ones.
        GameWriter writer;
        ASSERT_TRUE(writer.open(path));
        EXPECT_EQ(writer.gamesFound(), 2u);
        EXPECT_EQ(writer.pliesFound(), games[0].plies.size());
        ASSERT_TRUE(writer.write(games[2]));
        // The writer is still open here, so a finished write must be visible to readers without
        // waiting for its destruction.
        GameReader again;
        back = readAll(again);
        ASSERT_EQ(back.size(), 3u);
        EXPECT_TRUE(sameGame(back[2], games[2]));
        EXPECT_FALSE(again.truncated());
    }
}

TEST_F(GameDataTest, BytesThatAreNoRecordStopTheReaderAndAreNeverCutOff) {
    std::string bytes;
    const std::vector<Game> games = sampleGames();
    ASSERT_TRUE(encodeGame(games[0], bytes));
    const size_t good = bytes.size();
    bytes += "this is not a game record at all";
    // A valid record after the junk shows that the reader stops at the first bad byte sequence and
    // does not search ahead for the next game: only one game comes back.
    ASSERT_TRUE(encodeGame(games[1], bytes));
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));

    GameReader reader;
    std::vector<Game> back = readAll(reader);
    EXPECT_EQ(back.size(), 1u);
    EXPECT_TRUE(reader.corrupt());
    EXPECT_EQ(reader.validBytes(), good);

    GameWriter writer;
    // Opening must fail and leave the size unchanged. Only an incomplete last record may be cut
    // off, since foreign bytes could be someone's data.
    EXPECT_FALSE(writer.open(path));
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
}

TEST_F(GameDataTest, DecodeRejectsMalformedHeaders) {
    std::string good;
    ASSERT_TRUE(encodeGame(sampleGames()[0], good));
    // Each case patches one byte of a valid record: the magic starts at offset 0, the result sits
    // at 2 and the FEN length at 3.
    struct Case {
        const char* what;
        size_t offset;
        char value;
    } cases[] = {
        {"wrong magic", 0, 'X'},
        {"result 3", 2, 3},
        {"FEN length 0", 3, 0},
        {"FEN length 101", 3, 101},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        bad[c.offset] = c.value;
        Game g;
        EXPECT_EQ(decodeGame(bad, g), -1) << c.what;
    }
    Game g;
    EXPECT_EQ(decodeGame(good, g), long(good.size()));
    // Five bytes are less than the 6-byte header. The result 0 means that more input is needed,
    // unlike -1 for a malformed record or the record's length on success.
    EXPECT_EQ(decodeGame(std::string_view(good).substr(0, 5), g), 0);

    Game tooLong{std::string(MAX_FEN_LENGTH + 1, 'k'), DRAW, {}};
    std::string out;
    EXPECT_FALSE(encodeGame(tooLong, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(GameDataTest, ReplayVisitsEachPositionBeforeItsMove) {
    Game game = sampleGames()[0];
    std::vector<std::string> fens;
    std::vector<int> scores;
    EXPECT_TRUE(replayGame(game, [&](const Position& pos, size_t, Move, int score) {
        fens.push_back(pos.fen());
        scores.push_back(score);
    }));
    ASSERT_EQ(fens.size(), 3u);
    EXPECT_EQ(fens[0], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    // The third visit comes after e4 and e5 but before Nf3, hence White to move and e6 as the en
    // passant square.
    EXPECT_EQ(fens[2], "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2");
    EXPECT_EQ(scores, (std::vector<int>{30, -25, 41}));

    // A stored move that is not legal ends the replay without making it.
    game.plies[1].move = mv(E7, E4).raw();
    size_t visited = 0;
    EXPECT_FALSE(replayGame(game, [&](const Position&, size_t, Move, int) { ++visited; }));
    // Only the first ply is visited: legality is checked before the callback, so the callback
    // never receives the illegal move.
    EXPECT_EQ(visited, 1u);

    Game unplayable{"this is no position", DRAW, {{mv(E2, E4).raw(), 0}}};
    EXPECT_FALSE(replayGame(unplayable, [&](const Position&, size_t, Move, int) { ++visited; }));
}

}  // namespace
