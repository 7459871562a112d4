// Network evaluator: file loading and rejection, bit-exact inference against
// the scalar reference, incremental accumulators along move sequences.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <set>

#include "netwrite.h"
#include "nnue.h"
#include "nnue_reference.h"

namespace Velmora {
namespace {

using namespace TestNet;

const ScratchDir& scratch() {
    static const ScratchDir dir;
    return dir;
}

// Writes the parameters once per name and returns the file's path.
std::string network_file(const std::string& name, const NetworkParams& params) {
    const std::string path = scratch().file(name);
    EXPECT_TRUE(nnue_write(path.c_str(), params)) << path;
    return path;
}

std::string load_and_capture(const std::string& path) {
    testing::internal::CaptureStdout();
    nnue_init(path.c_str());
    return testing::internal::GetCapturedStdout();
}

std::string loaded_text(const std::string& path) { return "Loading NNUE : " + path + "\nNNUE loaded !\n"; }
std::string rejected_text(const std::string& path) { return "Loading NNUE : " + path + "\nNNUE file not found!\n"; }

void load(const std::string& path) { ASSERT_EQ(load_and_capture(path), loaded_text(path)); }

void patch_u32(const std::string& path, std::streamoff offset, uint32_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    f.seekp(offset);
    f.write(bytes, 4);
}

struct Rejection {
    const char* name;
    std::function<void(const std::string&)> spoil;
};

// One edit per rule of the loader; each turns a valid file into a rejected one.
const std::vector<Rejection>& rejections() {
    static const std::vector<Rejection> table = {
        {"one byte short", [](const std::string& p) { std::filesystem::resize_file(p, NnueFileSize - 1); }},
        {"one byte long", [](const std::string& p) { std::filesystem::resize_file(p, NnueFileSize + 1); }},
        {"empty", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
        {"version one bit off", [](const std::string& p) { patch_u32(p, 0, NnueVersion ^ 0x100); }},
        {"network word", [](const std::string& p) { patch_u32(p, 4, NnueNetworkHash + 1); }},
        {"description length 176", [](const std::string& p) { patch_u32(p, 8, 176); }},
        {"transformer word", [](const std::string& p) { patch_u32(p, TransformerStart, 0); }},
        {"hidden-layer word", [](const std::string& p) { patch_u32(p, NetworkStart, NnueHiddenHash ^ 1u << 31); }},
    };
    return table;
}

std::string spoiled_copy(const std::string& valid, const Rejection& r) {
    const std::string path = scratch().file(std::string("rejected-") + r.name + ".nnue");
    std::filesystem::copy_file(valid, path, std::filesystem::copy_options::overwrite_existing);
    r.spoil(path);
    return path;
}

template <typename T, size_t N>
bool all_zero(const T (&array)[N]) {
    return std::all_of(std::begin(array), std::end(array), [](T v) { return v == 0; });
}

// Where the evaluator keeps value i of values stored 256 to a row, one per
// transformer neuron (its weights and biases, and layer 1's inputs of each
// half): at the neuron's slot of the row (nnue_neuron_slot).
size_t neuron_position(size_t i) {
    return i / kHalfDimensions * kHalfDimensions + nnue_neuron_slot(unsigned(i % kHalfDimensions));
}

// Whether `loaded` holds the transformer's values, each neuron's at its slot.
bool holds_transformer(const int16_t* loaded, const std::vector<int16_t>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (loaded[neuron_position(i)] != values[i])
            return false;
    return true;
}

bool parameters_all_zero() {
    return all_zero(ft_biases) && all_zero(ft_weights) && all_zero(hidden1_biases) && all_zero(hidden1_weights)
        && all_zero(hidden2_biases) && all_zero(hidden2_weights) && all_zero(output_biases)
        && all_zero(output_weights);
}

// Runs in a freshly started copy of this program (the "threadsafe" death-test
// style re-executes the binary), so the parameters start at zero whatever other
// tests loaded before. Reports problems on stderr and through the exit code.
void load_rejected_files_in_fresh_process() {
    std::string problems;
    if (!parameters_all_zero())
        problems += "parameters not zero at start\n";
    const std::string valid = network_file("valid-for-rejection.nnue", random_params(11, false));
    for (const Rejection& r : rejections()) {
        const std::string path = spoiled_copy(valid, r);
        if (load_and_capture(path) != rejected_text(path))
            problems += std::string("not rejected: ") + r.name + "\n";
    }
    const std::string missing = scratch().file("no-such-network.nnue");
    if (load_and_capture(missing) != rejected_text(missing))
        problems += "missing file not reported\n";
    if (!parameters_all_zero())
        problems += "a rejected file wrote parameters\n";
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
        PieceList list = random_piece_list(rng);
        if (nnue_evaluate(i % 2, list.pieces, list.squares) != 0)
            problems += "non-zero score with zero parameters\n";
    }
    scratch().remove();
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(NetworkFile, RejectedFilesPrintNotFoundAndLeaveParametersZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_rejected_files_in_fresh_process(), testing::ExitedWithCode(0), "");
}

TEST(NetworkFile, RejectedFileKeepsTheLoadedNetwork) {
    const NetworkParams params = random_params(12, false);
    const std::string valid = network_file("valid-kept.nnue", params);
    load(valid);
    for (const Rejection& r : rejections()) {
        const std::string path = spoiled_copy(valid, r);
        EXPECT_EQ(load_and_capture(path), rejected_text(path)) << r.name;
        EXPECT_TRUE(holds_transformer(ft_weights, params.ft_weights)) << r.name;
        EXPECT_EQ(output_biases[0], params.output_bias) << r.name;
    }
}

TEST(NetworkFile, LoadsEveryBlockIntoTheEvaluatorLayout) {
    NetworkParams params = random_params(13, true);
    params.hidden1_weights[5 * FtOutDims + 300] = -1;  // byte 0xFF at 21,005,125 + 512 * 5 + 300
    const std::string path = network_file("layout.nnue", params);
    ASSERT_EQ(std::filesystem::file_size(path), NnueFileSize);
    {  // The description is not examined: any bytes load.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12);
        for (int i = 0; i < int(NnueDescriptionLength); ++i)
            f.put(char(i * 37 + 200));
    }
    load(path);

    const auto layer1Index = [](int r, int c) {
        return hidden_weight_index(r, packed_input_position(unsigned(neuron_position(c))));
    };
    EXPECT_EQ(hidden1_weights[layer1Index(5, 300)], -1);
    EXPECT_TRUE(holds_transformer(ft_biases, params.ft_biases));
    EXPECT_TRUE(holds_transformer(ft_weights, params.ft_weights));
    EXPECT_TRUE(std::equal(params.hidden1_biases.begin(), params.hidden1_biases.end(), hidden1_biases));
    EXPECT_TRUE(std::equal(params.hidden2_biases.begin(), params.hidden2_biases.end(), hidden2_biases));
    EXPECT_TRUE(std::equal(params.output_weights.begin(), params.output_weights.end(), output_weights));
    EXPECT_EQ(output_biases[0], params.output_bias);
    for (int r = 0; r < HiddenDims; ++r) {
        for (int c = 0; c < FtOutDims; ++c)
            ASSERT_EQ(hidden1_weights[layer1Index(r, c)], params.hidden1_weights[r * FtOutDims + c])
                << r << " " << c;
        for (int c = 0; c < HiddenDims; ++c)
            ASSERT_EQ(hidden2_weights[hidden_weight_index(r, c)],
                      params.hidden2_weights[r * HiddenDims + c])
                << r << " " << c;
    }
}

TEST(NetworkWriter, RefusesMalformedParametersAndUnwritablePaths) {
    NetworkParams params;
    params.hidden2_weights.pop_back();
    EXPECT_FALSE(nnue_write(scratch().file("short.nnue").c_str(), params));
    EXPECT_FALSE(nnue_write(scratch().file("no-such-dir/net.nnue").c_str(), NetworkParams{}));
}

// The file is written under a temporary name and renamed once whole: a write
// that fails on a full disk (a file-size limit in a child process stands in
// for it) reports false and leaves the earlier file and no temporary one.
TEST(NetworkWriter, FailedWriteKeepsTheEarlierFile) {
    const std::string path = scratch().file("replaced.nnue");
    std::ofstream(path) << "earlier network";
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        _exit(nnue_write(path.c_str(), nnue_material_params()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier network");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    ASSERT_TRUE(nnue_write(path.c_str(), nnue_material_params()));
    EXPECT_EQ(std::filesystem::file_size(path), NnueFileSize);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// ---------------------------------------------------------------- inference

std::string describe(const PieceList& list) {
    std::string text;
    for (int i = 0; i == 0 || i == 1 || list.pieces[i]; ++i)
        text += std::to_string(list.pieces[i]) + "@" + std::to_string(list.squares[i]) + " ";
    return text;
}

TEST(Inference, MatchesTheScalarReferenceOnRandomNetworks) {
    struct Case {
        uint32_t seed;
        bool wide;
    };
    for (const Case& c : {Case{21, false}, Case{22, false}, Case{23, true}, Case{24, true}}) {
        const NetworkParams params = random_params(c.seed, c.wide);
        load(network_file("random.nnue", params));
        std::mt19937 rng(c.seed);
        std::set<int> distinct;
        for (int i = 0; i < 1500; ++i) {
            PieceList list = random_piece_list(rng);
            for (int player : {white, black}) {
                const int expected = reference_evaluate(params, player, list.pieces, list.squares);
                ASSERT_EQ(nnue_evaluate(player, list.pieces, list.squares), expected)
                    << "seed " << c.seed << " player " << player << " pieces " << describe(list);
                distinct.insert(expected);
            }
        }
        // The comparison means something only if the network's output varies.
        EXPECT_GT(distinct.size(), 100u) << "seed " << c.seed;
    }
}

// Hidden weights with random signs whose magnitudes, in turn pairSum / 2 and
// the rest, make every pair of weights that meets in one 16-bit lane sum to
// pairSum in size; the two pairs of each neuron's first block of inputs sum
// to firstPairSum instead when it is not 0. `stored` gives the position at
// which the layer keeps each input: the pairs and blocks are of those.
void setPairWeights(std::vector<int8_t>& weights, const std::vector<size_t>& stored, int pairSum, int firstPairSum,
                    std::mt19937& rng) {
    for (size_t i = 0; i < weights.size(); ++i) {
        const size_t position = stored[i % stored.size()];
        const int sum = firstPairSum && position < 4 ? firstPairSum : pairSum;
        weights[i] = int8_t((position % 2 ? sum - sum / 2 : sum / 2) * (rng() % 2 ? 1 : -1));
    }
}

// Zeroes every other block of four inputs in both halves, so that layer 1
// sees at most half its blocks non-zero.
void zeroAlternateBlocks(NetworkParams& params) {
    for (int j = 4; j < kHalfDimensions; j += 8)
        for (int e = j; e < j + 4; ++e) {
            params.ft_biases[e] = -1;
            for (size_t f = 0; f < size_t(FtInDims); ++f)
                params.ft_weights[f * kHalfDimensions + e] = 0;
        }
}

// Each hidden layer adds 4, 2 or 1 blocks' products in 16 bits, the most its
// weight pairs allow (n blocks need 127 times the n largest pair sums of a
// lane <= 32767), and multiplies either every block (nearly all non-zero: the
// wide transformer keeps most inputs at 0 or 127, so 16-bit sums reach the
// bound) or only the listed non-zero ones; every combination must give the
// scalar reference's bits.
TEST(Inference, HiddenLayerPathsMatchTheScalarReference) {
    struct Case {
        int pairSum1, pairSum2;  // 0: weights over the whole byte range
        int firstPairSum1;       // layer 1's pairs in the first block of inputs, if not 0
        unsigned group1, group2;
    };
    const Case cases[] = {
        {64, 64, 0, 4, 4},
        {65, 129, 0, 2, 2},
        {130, 64, 0, 1, 4},
        {0, 0, 0, 1, 1},
        {43, 64, 129, 4, 4},  // 129 + 3 * 43 = 258 for four blocks
        {43, 64, 130, 2, 4},  // 259
    };
    for (const Case& c : cases)
        for (bool halfZero : {false, true}) {
            NetworkParams params = random_params(25, true);
            if (halfZero)
                zeroAlternateBlocks(params);
            // Where layer 1 keeps its inputs follows from the transformer alone.
            load(network_file("paths.nnue", params));
            std::vector<size_t> stored1(FtOutDims), stored2(HiddenDims);
            for (size_t i = 0; i < stored1.size(); ++i)
                stored1[i] = neuron_position(i);
            std::iota(stored2.begin(), stored2.end(), 0);
            std::mt19937 rng(25);
            if (c.pairSum1)
                setPairWeights(params.hidden1_weights, stored1, c.pairSum1, c.firstPairSum1, rng);
            if (c.pairSum2)
                setPairWeights(params.hidden2_weights, stored2, c.pairSum2, 0, rng);
            const std::string name = "pair sums " + std::to_string(c.pairSum1) + " and " + std::to_string(c.pairSum2)
                                   + ", first pairs " + std::to_string(c.firstPairSum1)
                                   + (halfZero ? ", half the blocks zero" : "");
            load(network_file("paths.nnue", params));
            EXPECT_EQ(hiddenLayerBlockGroup(1), c.group1) << name;
            EXPECT_EQ(hiddenLayerBlockGroup(2), c.group2) << name;
            std::set<int> distinct;
            for (int i = 0; i < 1000; ++i) {
                PieceList list = random_piece_list(rng);
                for (int player : {white, black}) {
                    const int expected = reference_evaluate(params, player, list.pieces, list.squares);
                    ASSERT_EQ(nnue_evaluate(player, list.pieces, list.squares), expected)
                        << name << ", player " << player << ", pieces " << describe(list);
                    distinct.insert(expected);
                }
            }
            EXPECT_GT(distinct.size(), 100u) << name;
        }
}

TEST(Inference, OutputIsDividedBySixteenTowardZero) {
    struct Case {
        int32_t outputBias;
        int score;
    };
    NetworkParams params;  // all zero: the output is the bias alone
    std::mt19937 rng(3);
    for (const Case& c : {Case{-17, -1}, Case{17, 1}, Case{-15, 0}, Case{-16, -1}, Case{-33, -2}, Case{0, 0}}) {
        params.output_bias = c.outputBias;
        load(network_file("bias.nnue", params));
        PieceList list = random_piece_list(rng);
        EXPECT_EQ(nnue_evaluate(white, list.pieces, list.squares), c.score) << c.outputBias;
    }
}

TEST(Inference, MaterialNetworkScoresMaterialForTheSideToMove) {
    load(network_file("material.nnue", nnue_material_params()));
    struct Case {
        std::vector<std::pair<int, int>> others;  // piece, square
        int player;
        int material;  // side to move's balance on the engine's scale
    };
    const std::vector<Case> cases = {
        {{}, white, 0},
        {{{wqueen, 3}, {bpawn, 48}}, white, 2538 - 126},
        {{{wqueen, 3}, {bpawn, 48}}, black, 126 - 2538},
        {{{wrook, 0}, {wrook, 7}, {bknight, 57}, {bbishop, 58}}, black, 781 + 825 - 2 * 1276},
        {{{wpawn, 8}, {wpawn, 9}, {wpawn, 10}, {bpawn, 50}}, white, 2 * 126},
        {{{bqueen, 59}, {bqueen, 51}, {bqueen, 43}, {bqueen, 35}, {bqueen, 27}}, black, 5 * 2538},
    };
    for (const Case& c : cases) {
        PieceList list{};
        list.pieces[0] = wking, list.squares[0] = 4;
        list.pieces[1] = bking, list.squares[1] = 60;
        int n = 2;
        for (auto [pc, sq] : c.others)
            list.pieces[n] = pc, list.squares[n++] = sq;
        const int engineScale = nnue_evaluate(c.player, list.pieces, list.squares) * 5 / 4;
        EXPECT_NEAR(engineScale, c.material, 8 + std::abs(c.material) / 100) << describe(list);
    }
}

// ---------------------------------------------------------------- incremental

// A board of evaluator piece codes on which random changes are made and
// recorded the way move making records them. The changes need not be legal
// chess moves: the evaluator only reads pieces, squares and change records.
struct WalkBoard {
    int board[64] = {};
    int player = white;
    std::mt19937 rng;

    explicit WalkBoard(uint32_t seed) : rng(seed) { reset(); }

    // A new random position with at least 20 pieces besides the kings.
    void reset() {
        PieceList list;
        do
            list = random_piece_list(rng);
        while (!list.pieces[22]);
        std::fill(std::begin(board), std::end(board), blank);
        for (int i = 0; i == 0 || i == 1 || list.pieces[i]; ++i)
            board[list.squares[i]] = list.pieces[i];
    }

    int piece_count() const { return int(std::count_if(std::begin(board), std::end(board), [](int pc) { return pc; })); }

    PieceList list() const {
        PieceList l{};
        int n = 2;
        for (int s = 0; s < 64; ++s) {
            if (board[s] == wking)
                l.pieces[0] = wking, l.squares[0] = s;
            else if (board[s] == bking)
                l.pieces[1] = bking, l.squares[1] = s;
            else if (board[s])
                l.pieces[n] = board[s], l.squares[n++] = s;
        }
        return l;
    }

    static bool is_white(int pc) { return pc >= wking && pc <= wpawn; }
    int own(int type) const { return player == white ? type : type + 6; }  // type as a white code

    // A random square holding a piece accepted by `want`, or -1.
    int find(const std::function<bool(int)>& want) {
        std::vector<int> found;
        for (int s = 0; s < 64; ++s)
            if (board[s] && want(board[s]))
                found.push_back(s);
        return found.empty() ? -1 : found[rng() % found.size()];
    }
    int empty_square() {
        for (;;)
            if (int s = int(rng() % 64); !board[s])
                return s;
    }
    int own_piece(int type) {
        return find([&](int pc) { return pc == own(type); });
    }
    int own_non_king() {
        return find([&](int pc) { return is_white(pc) == (player == white) && pc != own(wking); });
    }
    int their_non_king() {
        return find([&](int pc) { return is_white(pc) != (player == white) && pc != wking && pc != bking; });
    }

    void entry(DirtyPiece& dp, int pc, int from, int to) {
        dp.pc[dp.dirtyNum] = pc, dp.from[dp.dirtyNum] = from, dp.to[dp.dirtyNum] = to;
        ++dp.dirtyNum;
    }
    void move(DirtyPiece& dp, int from, int to) {
        entry(dp, board[from], from, to);
        board[to] = board[from];
        board[from] = blank;
    }
    void remove(DirtyPiece& dp, int sq) {
        entry(dp, board[sq], sq, 64);
        board[sq] = blank;
    }

    enum Kind { QUIET, KING_MOVE, CAPTURE, KING_CAPTURE, CASTLING, EN_PASSANT, PROMOTION, PROMOTION_CAPTURE, KINDS };

    // Makes one random change of a random kind and records it in dp.
    Kind make_random_move(DirtyPiece& dp) {
        dp.dirtyNum = 0;
        Kind kind = Kind(rng() % KINDS);
        const int mover = own_non_king(), victim = their_non_king(), pawn = own_piece(wpawn);
        const int rook = own_piece(wrook), theirPawn = find([&](int pc) { return pc == (player == white ? bpawn : wpawn); });
        if ((kind == QUIET && mover < 0) || (kind == CAPTURE && (mover < 0 || victim < 0))
            || (kind == KING_CAPTURE && victim < 0) || (kind == CASTLING && rook < 0)
            || (kind == EN_PASSANT && (pawn < 0 || theirPawn < 0)) || (kind == PROMOTION && pawn < 0)
            || (kind == PROMOTION_CAPTURE && (pawn < 0 || victim < 0)))
            kind = KING_MOVE;
        const int king = own_piece(wking);
        switch (kind) {
        case QUIET: move(dp, mover, empty_square()); break;
        case KING_MOVE: move(dp, king, empty_square()); break;
        case CAPTURE: remove_after_move(dp, mover, victim); break;
        case KING_CAPTURE: remove_after_move(dp, king, victim); break;
        case CASTLING: {
            move(dp, king, empty_square());
            move(dp, rook, empty_square());
            break;
        }
        case EN_PASSANT: {
            move(dp, pawn, empty_square());
            remove(dp, theirPawn);
            break;
        }
        case PROMOTION: {
            const int to = empty_square();
            const int promoted = own(wqueen + int(rng() % 4));
            remove(dp, pawn);
            entry(dp, promoted, 64, to);
            board[to] = promoted;
            break;
        }
        case PROMOTION_CAPTURE: {
            const int promoted = own(wqueen + int(rng() % 4));
            remove(dp, pawn);
            remove(dp, victim);
            entry(dp, promoted, 64, victim);
            board[victim] = promoted;
            break;
        }
        case KINDS: break;
        }
        player = 1 - player;
        return kind;
    }

    // Capture as move making records it: the mover first, then the captured piece.
    void remove_after_move(DirtyPiece& dp, int from, int to) {
        const int captured = board[to];
        entry(dp, board[from], from, to);
        entry(dp, captured, to, 64);
        board[to] = board[from];
        board[from] = blank;
    }
};

// A stored half of an accumulator in the network's order of neurons: the
// evaluator keeps neuron n in slot nnue_neuron_slot(n).
Accumulation in_neuron_order(const int16_t* half) {
    Accumulation values;
    for (int n = 0; n < kHalfDimensions; ++n)
        values[n] = half[nnue_neuron_slot(n)];
    return values;
}

// Checks both accumulations of a computed state against the reference.
void expect_accumulation(const NetworkParams& params, const NNUEdata& data, const PieceList& list, int step) {
    ASSERT_TRUE(data.accumulator.computedAccumulation) << "step " << step;
    for (int c : {white, black}) {
        const Accumulation expected = reference_accumulation(params, c, list.pieces, list.squares);
        ASSERT_EQ(in_neuron_order(data.accumulator.accumulation[c]), expected)
            << "step " << step << " perspective " << c << " pieces " << describe(list);
    }
}

// With a cache, rebuilds start from its entries; the two cached walks share
// one cache across a change of network, whose old entries must not be used.
TEST(Incremental, RandomMoveSequencesMatchTheScratchScore) {
    auto sharedCache = std::make_unique<AccumulatorCache>();
    for (uint32_t seed : {31u, 32u, 33u, 34u}) {
        AccumulatorCache* cache = seed >= 33 ? sharedCache.get() : nullptr;
        const NetworkParams params = random_params(seed, seed % 2 == 0);
        load(network_file("walk.nnue", params));
        WalkBoard walk(seed);
        std::deque<NNUEdata> states(1);  // deque: element addresses stay valid
        states.back().accumulator.computedAccumulation = 0;
        int chainLength = 1;  // states since the chain's start, this one included
        int paths[4] = {};  // reused, one step back, two steps back, refresh
        int kinds[WalkBoard::KINDS + 1] = {};
        for (int step = 0; step < 3000; ++step) {
            const PieceList before = walk.list();
            if (walk.piece_count() < 10) {  // captures thinned the board out: start a new chain
                walk.reset();
                states.emplace_back();
                states.back().accumulator.computedAccumulation = 0;
                chainLength = 1;
            } else if (walk.rng() % 16 == 0) {
                // null move: a byte copy of the state with an empty change record
                states.push_back(states.back());
                states.back().dirtyPiece.dirtyNum = 0;
                states.back().dirtyPiece.pc[0] = blank;
                walk.player = 1 - walk.player;
                ++chainLength;
                ++kinds[WalkBoard::KINDS];
            } else {
                states.emplace_back();
                states.back().accumulator.computedAccumulation = 0;
                ++kinds[walk.make_random_move(states.back().dirtyPiece)];
                ++chainLength;
            }
            if (walk.rng() % 4 == 0)
                continue;  // left unevaluated: later steps go two back or refresh

            PieceList list = walk.list();
            const int scratchScore = nnue_evaluate(walk.player, list.pieces, list.squares);
            ASSERT_EQ(scratchScore, reference_evaluate(params, walk.player, list.pieces, list.squares))
                << "step " << step;
            if (cache) {
                ASSERT_EQ(nnue_evaluate(walk.player, list.pieces, list.squares, cache), scratchScore)
                    << "seed " << seed << " step " << step;
            }
            // As the evaluation front passes them: the states before this
            // one that belong to its chain.
            const size_t n = states.size();
            NNUEdata* data[3] = {&states[n - 1], chainLength >= 2 ? &states[n - 2] : nullptr,
                                 chainLength >= 3 ? &states[n - 3] : nullptr};
            const auto computed = [&](int k) { return data[k] && data[k]->accumulator.computedAccumulation; };
            const int path = computed(0) ? 0 : computed(1) ? 1 : computed(2) ? 2 : 3;
            ++paths[path];
            ASSERT_EQ(nnue_evaluate_incremental(walk.player, list.pieces, list.squares, data, cache), scratchScore)
                << "seed " << seed << " step " << step << " pieces " << describe(list);
            expect_accumulation(params, *data[0], list, step);
            // Without a computed predecessor the previous position is built
            // first, from the pieces with the last move taken back; later
            // positions start from it, so both of its halves must be right
            // even where this one was rebuilt after a king move.
            if (path == 3 && data[1])
                expect_accumulation(params, *data[1], before, step);
            // A second evaluation of the same state gives the same score.
            if (step % 7 == 0) {
                ASSERT_EQ(nnue_evaluate_incremental(walk.player, list.pieces, list.squares, data), scratchScore);
            }
        }
        for (int path = 1; path < 4; ++path)
            EXPECT_GT(paths[path], 20) << "path " << path;
        for (int kind = 0; kind <= WalkBoard::KINDS; ++kind)
            EXPECT_GT(kinds[kind], 20) << "move kind " << kind;
    }
}

// A state and its successor, both on 64-byte boundaries.
struct TwoStates {
    alignas(64) NNUEdata before;
    alignas(64) NNUEdata after;
};

TEST(Incremental, ComputedStateIsReusedWithoutAccumulatorWork) {
    const NetworkParams params = random_params(41, false);
    load(network_file("reuse.nnue", params));
    std::mt19937 rng(41);
    PieceList a = random_piece_list(rng), b = random_piece_list(rng);
    alignas(64) NNUEdata stateA, stateB;
    stateA.accumulator.computedAccumulation = stateB.accumulator.computedAccumulation = 0;
    NNUEdata* dataA[3] = {&stateA, nullptr, nullptr};
    NNUEdata* dataB[3] = {&stateB, nullptr, nullptr};
    const int scoreB = nnue_evaluate_incremental(white, b.pieces, b.squares, dataB);
    ASSERT_EQ(nnue_evaluate_incremental(white, a.pieces, a.squares, dataA),
              reference_evaluate(params, white, a.pieces, a.squares));
    // Put position B's accumulation into A's computed state: evaluating A again
    // must use what is stored and so score B.
    stateA.accumulator = stateB.accumulator;
    EXPECT_EQ(nnue_evaluate_incremental(white, a.pieces, a.squares, dataA), scoreB);
}

TEST(Incremental, KingMoveRebuildsOnlyThatColour) {
    const NetworkParams params = random_params(42, false);
    load(network_file("king.nnue", params));
    for (int king : {wking, bking}) {
        WalkBoard walk(42 + king);
        walk.player = king == wking ? white : black;
        TwoStates s;
        s.before.accumulator.computedAccumulation = 0;
        PieceList list = walk.list();
        NNUEdata* first[3] = {&s.before, nullptr, nullptr};
        nnue_evaluate_incremental(walk.player, list.pieces, list.squares, first);
        // Mark both stored halves; only the colour whose king did not move may carry the mark over.
        s.before.accumulator.accumulation[white][nnue_neuron_slot(0)] += 1;
        s.before.accumulator.accumulation[black][nnue_neuron_slot(0)] += 1;

        s.after.accumulator.computedAccumulation = 0;
        s.after.dirtyPiece.dirtyNum = 0;
        walk.move(s.after.dirtyPiece, walk.own_piece(wking), walk.empty_square());
        walk.player = 1 - walk.player;
        list = walk.list();
        NNUEdata* second[3] = {&s.after, &s.before, nullptr};
        nnue_evaluate_incremental(walk.player, list.pieces, list.squares, second);

        const int moved = king == wking ? white : black;
        const Accumulation rebuilt = reference_accumulation(params, moved, list.pieces, list.squares);
        Accumulation carried = reference_accumulation(params, 1 - moved, list.pieces, list.squares);
        carried[0] += 1;
        EXPECT_EQ(in_neuron_order(s.after.accumulator.accumulation[moved]), rebuilt) << king;
        EXPECT_EQ(in_neuron_order(s.after.accumulator.accumulation[1 - moved]), carried) << king;
    }
}

TEST(Incremental, BothKingsAloneGiveTheBiases) {
    const NetworkParams params = random_params(43, true);
    load(network_file("kings.nnue", params));
    int pieces[3] = {wking, bking, blank}, squares[3] = {6, 57, 0};
    alignas(64) NNUEdata state;
    state.accumulator.computedAccumulation = 0;
    NNUEdata* data[3] = {&state, nullptr, nullptr};
    nnue_evaluate_incremental(black, pieces, squares, data);
    for (int c : {white, black}) {
        const Accumulation biases = in_neuron_order(state.accumulator.accumulation[c]);
        EXPECT_TRUE(std::equal(params.ft_biases.begin(), params.ft_biases.end(), biases.begin()));
    }
}

}  // namespace
}  // namespace Velmora
