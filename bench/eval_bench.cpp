// Network evaluation speed: nanoseconds per evaluation on one thread, over a
// fixed set of opening positions with a random network, for
//   (a) a full accumulator refresh followed by the layers,
//   (b) an incremental update after a quiet move followed by the layers,
//   (c) the layers alone (the accumulator is already computed),
//   (d) a rebuild from an accumulator cache entry one move old, as after a
//       king move in the search, followed by the layers.
// Networks: a random one shaped like a dense trained network, the material
// network, and the shipped network file (when it loads).
// Times are the thread's processor time: (a) to (c) the best of five runs,
// (d) the median of five runs' differences against rebuilding the root alone.
// Usage: eval_bench [epd file] [positions] [network file]
//   (defaults: data/openings/8moves_v3.epd, 256, the project's nn-eba324f53044.nnue)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bitboard.h"
#include "eval.h"
#include "hash.h"
#include "movegen.h"
#include "netwrite.h"
#include "nnue.h"
#include "position.h"

using namespace Velmora;

namespace {

// Parameters shaped like a trained network's: a little over half of the
// accumulator values end up positive, so layer 1 sees a realistic number of inputs.
NetworkParams bench_params() {
    std::mt19937 rng(2024);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    NetworkParams p;
    for (auto& b : p.ft_biases) b = int16_t(uniform(-20, 60));
    for (auto& w : p.ft_weights) w = int16_t(uniform(-24, 24));
    for (auto& b : p.hidden1_biases) b = uniform(-8000, 8000);
    for (auto& w : p.hidden1_weights) w = int8_t(uniform(-12, 12));
    for (auto& b : p.hidden2_biases) b = uniform(-4000, 4000);
    for (auto& w : p.hidden2_weights) w = int8_t(uniform(-40, 40));
    for (auto& w : p.output_weights) w = int8_t(uniform(-128, 127));
    p.output_bias = uniform(-1000, 1000);
    return p;
}

// The evaluator's piece list of a position: both kings, then the rest.
struct PieceList {
    int pieces[33];
    int squares[33];
};

PieceList piece_list(const Position& pos) {
    PieceList l{};
    l.pieces[0] = wking, l.squares[0] = pos.square<KING>(WHITE);
    l.pieces[1] = bking, l.squares[1] = pos.square<KING>(BLACK);
    int n = 2;
    for (Square s = A1; s <= H8; ++s)
        if (const Piece pc = pos.getPiece(s); pc != NO_PIECE && pieceTypeOf(pc) != KING)
            l.pieces[n] = Eval::toNNUEPiece(pc), l.squares[n++] = s;
    l.pieces[n] = blank;
    return l;
}

// One bench position: the root state with its accumulator computed, and the
// state after a quiet non-king move whose change record move making wrote.
struct Sample {
    PieceList before, after;
    int rootPlayer, player;
    BoardState* root;
    BoardState* child;
};

// Nanoseconds of this thread's processor time: on a machine shared with other
// work, wall time would count the periods the thread waits for a core.
int64_t thread_ns() {
#ifdef _WIN32
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#endif
}

// Nanoseconds per call of one run over all samples.
template <typename F>
double run_ns(size_t samples, size_t rounds, F&& call) {
    const int64_t start = thread_ns();
    for (size_t r = 0; r < rounds; ++r)
        for (size_t i = 0; i < samples; ++i)
            call(i);
    return double(thread_ns() - start) / double(samples * rounds);
}

constexpr int Runs = 5;

// The best of several runs: other work on the machine only ever adds time.
template <typename F>
double ns_per_call(size_t samples, size_t rounds, F&& call) {
    double best = run_ns(samples, rounds, call);
    for (int run = 1; run < Runs; ++run)
        best = std::min(best, run_ns(samples, rounds, call));
    return best;
}

// What `call` costs beyond `base`: each run times the two back to back and
// the median of the runs' differences is taken. The difference of two best
// runs taken apart would follow the machine's changes of speed between them,
// and on a machine whose speed drifts it can even come out negative.
template <typename B, typename F>
double extra_ns_per_call(size_t samples, size_t rounds, B&& base, F&& call) {
    double differences[Runs];
    for (double& d : differences) {
        const double baseNs = run_ns(samples, rounds, base);
        d = run_ns(samples, rounds, call) - baseNs;
    }
    std::nth_element(differences, differences + Runs / 2, differences + Runs);
    return differences[Runs / 2];
}

void measure(const char* name, std::vector<Sample>& samples) {
    const size_t rounds = std::max<size_t>(1, 400'000 / samples.size());
    volatile int sink = 0;
    auto incremental = [&](size_t i) {
        Sample& s = samples[i];
        NNUEdata* data[3] = {&s.child->nnueData, &s.root->nnueData, nullptr};
        sink = sink + nnue_evaluate_incremental(s.player, s.after.pieces, s.after.squares, data);
    };
    const double refresh = ns_per_call(samples.size(), rounds, [&](size_t i) {
        Sample& s = samples[i];
        sink = sink + nnue_evaluate(s.player, s.after.pieces, s.after.squares);
    });
    const double update = ns_per_call(samples.size(), rounds, [&](size_t i) {
        samples[i].child->nnueData.accumulator.computedAccumulation = 0;
        incremental(i);
    });
    const double layers = ns_per_call(samples.size(), rounds, incremental);
    // A rebuild from a cache entry one move old: each sample's root position
    // is rebuilt first, leaving the entry of its king square, then the
    // position after the move; the cost of the first alone is taken off.
    auto cache = std::make_unique<AccumulatorCache>();
    auto rebuildRoot = [&](size_t i) {
        Sample& s = samples[i];
        sink = sink + nnue_evaluate(s.rootPlayer, s.before.pieces, s.before.squares, cache.get());
    };
    const double cached = extra_ns_per_call(samples.size(), rounds, rebuildRoot, [&](size_t i) {
        rebuildRoot(i);
        Sample& s = samples[i];
        sink = sink + nnue_evaluate(s.player, s.after.pieces, s.after.squares, cache.get());
    });

    // Layer 1 multiplies only the positive inputs, so its cost follows their number.
    size_t positive = 0;
    for (const Sample& s : samples)
        for (const auto& half : s.child->nnueData.accumulator.accumulation)
            positive += size_t(std::count_if(std::begin(half), std::end(half), [](int16_t v) { return v > 0; }));
    std::printf("%s: %.0f of 512 inputs positive on average; ns per evaluation, best of %d runs of %zu\n", name,
                double(positive) / double(samples.size()), Runs, samples.size() * rounds);
    std::printf("  refresh + layers:        %7.1f\n", refresh);
    std::printf("  incremental + layers:    %7.1f\n", update);
    std::printf("  layers alone:            %7.1f\n", layers);
    std::printf("  cached rebuild + layers: %7.1f\n", cached);
}

}  // namespace

int main(int argc, char** argv) {
    // The data folder is inside the project root.
    const std::filesystem::path project = std::filesystem::path(__FILE__).parent_path() / "..";
    const std::string epd =
        argc > 1 ? argv[1] : (project / "data/openings/8moves_v3.epd").lexically_normal().string();
    const size_t wanted = argc > 2 ? std::stoul(argv[2]) : 256;
    const std::string shipped =
        argc > 3 ? argv[3] : (project / "nn-eba324f53044.nnue").lexically_normal().string();

    initBitboards();
    initZobrist();

    std::deque<BoardState> states;
    std::vector<Sample> samples;
    std::ifstream in(epd);
    for (std::string fen; samples.size() < wanted && std::getline(in, fen);) {
        if (!fenError(fen).empty())
            continue;
        Position pos;
        BoardState& root = states.emplace_back();
        pos.set(fen, root, nullptr);
        for (const GenMove& m : MoveList<QUIETS>(pos))
            if (pos.movedPieceType(m) != KING && !m.move.is<CASTLE>()) {
                Sample sample{piece_list(pos), {}, int(pos.getSideToMove()), 0, &root, &states.emplace_back()};
                pos.makeMove(m, *sample.child);
                sample.after = piece_list(pos);
                sample.player = pos.getSideToMove();
                samples.push_back(sample);
                break;
            }
    }
    if (samples.empty()) {
        std::printf("no positions read from %s\n", epd.c_str());
        return 1;
    }
    std::printf("positions: %zu from %s\n", samples.size(), epd.c_str());

    // The two generated networks go to temporary files, read back as the engine reads its own.
    const auto temporary = [](const char* what) {
        return (std::filesystem::temp_directory_path()
                / ("velmora-eval-bench-" + std::string(what) + "-" + std::to_string(getpid()) + ".nnue"))
            .string();
    };
    const std::string random = temporary("random"), material = temporary("material");
    if (!nnue_write(random.c_str(), bench_params()) || !nnue_write(material.c_str(), nnue_material_params())) {
        std::printf("cannot write the networks to %s\n", std::filesystem::temp_directory_path().c_str());
        return 1;
    }
    const std::pair<const char*, std::string> networks[] = {
        {"random network", random}, {"material network", material}, {"shipped network", shipped}};
    for (const auto& [name, file] : networks) {
        const std::string problem = nnue_init(file.c_str());
        if (!problem.empty()) {
            std::printf("%s skipped: %s\n", name, problem.c_str());
            continue;
        }
        for (Sample& s : samples) {
            s.root->nnueData.accumulator.computedAccumulation = 0;
            NNUEdata* rootData[3] = {&s.root->nnueData, nullptr, nullptr};
            nnue_evaluate_incremental(s.rootPlayer, s.before.pieces, s.before.squares, rootData);
        }
        measure(name, samples);
    }
    std::filesystem::remove(random);
    std::filesystem::remove(material);
    return 0;
}
