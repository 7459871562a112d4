/*
 * Evaluates the float form of the engine's network, computes its gradient by hand, steps it with
 * Adam and converts it to and from integers. For one position, lossAndGradient keeps the results
 * of forwardPass in an Activations and walks back through them into a Gradient; Adam::apply then
 * sums the Gradients, updates the parameters and empties the buffers. Of the transformer rows,
 * apply visits only those listed in Gradient::rows, so code that writes to a row must also list
 * it. quantiseDense and restoreDense enclose gradient work on rounded weights, and the restore has
 * to come before the optimiser step. exportNetwork produces the integer network that
 * referenceEvaluate runs.
 */
#include "model.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

namespace Velmora::Train {

namespace {

// Values of one forward pass that the backward pass needs.
struct Activations {
    // The pre-clamp values are kept beside the clamped ones because the backward pass needs both:
    // the first to decide whether the clamp lets gradient through, the second as inputs to the
    // weight gradients. The alignment is required by the aligned stores in forwardPass.
    alignas(32) float acc[2][HALF_DIMS];  // pre-clamp accumulators, side to move first
    alignas(32) float x[L1_IN];           // clamped accumulators
    alignas(32) float h1Pre[L1_OUT], h1[L1_OUT];
    alignas(32) float h2Pre[L2_OUT], h2[L2_OUT];
    float y;
};

// There is no tail loop, so n must be a multiple of 16; the callers pass L1_IN, L1_OUT and L2_OUT.
// Two separate sums let multiply-adds overlap instead of each waiting for the one before.
float dot(const float* a, const float* b, int n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    // Folds eight lanes into one: upper four onto lower four, upper pair onto lower pair, then
    // second lane onto first.
    __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

// The __restrict promise lets the loop be vectorised without overlap checks; dst and row must be
// different buffers.
inline void addRow(float* __restrict dst, const float* __restrict row) {
    for (int j = 0; j < HALF_DIMS; ++j)
        dst[j] += row[j];
}

// Rows are 1 KB apart in a table far larger than the caches: asking for the
// rows a few steps ahead hides most of the memory latency.
constexpr int PREFETCH_AHEAD = 8;

inline void prefetchRow(const float* row) {
    for (int line = 0; line < HALF_DIMS * 4; line += 64)
        _mm_prefetch(reinterpret_cast<const char*>(row) + line, _MM_HINT_T0);
}

// The 2 * count rows of one perspective in visiting order: real, then virtual.
inline uint32_t rowAt(const ActiveFeatures& f, int c, int k) {
    // With a count of 30, k from 0 to 29 gives real rows and 30 to 59 virtual ones.
    return k < f.count ? f.real[c][k] : f.virt[c][k - f.count];
}

inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// A clamped activation; with `quantised` as the integer network holds it, a
// whole number of 1/127 steps.
inline float activation(float pre, bool quantised) {
    // Clamping first keeps the step number within 0..127. An input of 0.5 becomes floor(63.5 +
    // 0.5) = 64 steps, or about 0.504, the same round-half-up that the export obtains by adding
    // half a unit before its shift.
    const float v = clamp01(pre);
    return quantised ? std::floor(float(FT_SCALE) * v + 0.5f) / float(FT_SCALE) : v;
}

// The clamp passes gradient only strictly inside (0, 1).
inline bool inside(float v) { return v > 0.0f && v < 1.0f; }

// With `quantised`, every clamped activation is rounded (see LossConfig).
void forwardPass(const Params& prm, const ActiveFeatures& f, int stm, bool quantised, Activations& a) {
    const float* p = prm.data();
    for (int side = 0; side < 2; ++side) {
        // Side 0 is the side to move whatever its colour, so the first half of x belongs to the
        // mover. lossAndGradient and referenceEvaluate use the same order and must change with it.
        int c = side == 0 ? stm : stm ^ 1;
        float* acc = a.acc[side];
        const int rows = 2 * f.count;
        for (int k = 0; k < std::min(rows, PREFETCH_AHEAD); ++k)
            prefetchRow(p + size_t(rowAt(f, c, k)) * HALF_DIMS);
        // Two halves of 128 sums, each held in 16 registers over all rows.
        for (int half = 0; half < 2; ++half) {
            __m256 sum[16];
            // The sums start from the transformer bias, which both perspectives share.
            for (int i = 0; i < 16; ++i)
                sum[i] = _mm256_loadu_ps(p + FT_BIAS + half * 128 + 8 * i);
            for (int k = 0; k < rows; ++k) {
                // One prefetch covers the whole row, so the first half's pass also brings in what
                // the second half reads. The loop above has already asked for the first few rows,
                // which this look-ahead never reaches.
                if (half == 0 && k + PREFETCH_AHEAD < rows)
                    prefetchRow(p + size_t(rowAt(f, c, k + PREFETCH_AHEAD)) * HALF_DIMS);
                const float* row = p + size_t(rowAt(f, c, k)) * HALF_DIMS + half * 128;
                for (int i = 0; i < 16; ++i)
                    sum[i] = _mm256_add_ps(sum[i], _mm256_loadu_ps(row + 8 * i));
            }
            for (int i = 0; i < 16; ++i)
                _mm256_store_ps(acc + half * 128 + 8 * i, sum[i]);
        }
        for (int j = 0; j < HALF_DIMS; ++j)
            a.x[side * HALF_DIMS + j] = activation(acc[j], quantised);
    }
    for (int r = 0; r < L1_OUT; ++r) {
        a.h1Pre[r] = p[L1_BIAS + r] + dot(p + L1_WEIGHT + r * L1_IN, a.x, L1_IN);
        a.h1[r] = activation(a.h1Pre[r], quantised);
    }
    for (int r = 0; r < L2_OUT; ++r) {
        a.h2Pre[r] = p[L2_BIAS + r] + dot(p + L2_WEIGHT + r * L1_OUT, a.h1, L1_OUT);
        a.h2[r] = activation(a.h2Pre[r], quantised);
    }
    // The output is neither clamped nor rounded, so y can have either sign and any size.
    a.y = p[OUT_BIAS] + dot(p + OUT_WEIGHT, a.h2, L2_OUT);
}

template <typename T>
T saturate(double v, size_t& saturated) {
    // Ties go to the even neighbour in the default rounding mode: 2.5 becomes 2. As an int8, 130.2
    // rounds to 130, is stored as 127 and adds one to the count.
    double r = std::nearbyint(v);
    constexpr double lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    if (r < lo || r > hi) {
        ++saturated;
        return T(r < lo ? lo : hi);
    }
    return T(r);
}

}  // namespace

Params initRandom(uint64_t seed) {
    // A single generator feeds the fills one after another, so adding, removing or reordering a
    // fill changes every value drawn after it for the same seed.
    std::mt19937_64 rng(seed);
    Params p(PARAM_COUNT, 0.0f);
    auto fill = [&](size_t from, size_t count, float limit) {
        std::uniform_real_distribution<float> d(-limit, limit);
        for (size_t i = from; i < from + count; ++i)
            p[i] = d(rng);
    };
    // Slot 0 of every block is never active; its rows stay zero.
    for (int row = 0; row < FT_ROWS; ++row)
        if (row % SLOTS != 0)
            fill(size_t(row) * HALF_DIMS, HALF_DIMS, 0.03f);
    std::fill_n(p.begin() + FT_BIAS, HALF_DIMS, 0.5f);
    fill(L1_WEIGHT, L1_OUT * L1_IN, 0.05f);
    std::fill_n(p.begin() + L1_BIAS, L1_OUT, 0.5f);
    fill(L2_WEIGHT, L2_OUT * L1_OUT, 0.2f);
    std::fill_n(p.begin() + L2_BIAS, L2_OUT, 0.5f);
    // The output bias is left at the zero it was created with.
    fill(OUT_WEIGHT, L2_OUT, 0.2f);
    return p;
}

Params fromNetwork(const NetworkParams& net) {
    Params p(PARAM_COUNT, 0.0f);
    // Only real rows are read, since an integer network has its virtual rows folded in. An int16
    // weight survives the trip back through the export: the relative error of a float is below
    // 1e-7, far less than half a unit even at 32767.
    for (size_t i = 0; i < size_t(REAL_ROWS) * HALF_DIMS; ++i)
        p[FT_WEIGHT + i] = float(net.ft_weights[i] / FT_SCALE);
    for (int j = 0; j < HALF_DIMS; ++j)
        p[FT_BIAS + j] = float(net.ft_biases[j] / FT_SCALE);
    for (int i = 0; i < L1_OUT * L1_IN; ++i)
        p[L1_WEIGHT + i] = float(net.hidden1_weights[i] / HIDDEN_WEIGHT_SCALE);
    for (int i = 0; i < L2_OUT * L1_OUT; ++i)
        p[L2_WEIGHT + i] = float(net.hidden2_weights[i] / HIDDEN_WEIGHT_SCALE);
    // Biases are converted as stored: one that already includes the export's rounding offset of 32
    // keeps it, as 32 / 8128 = 0.0039.
    for (int r = 0; r < L1_OUT; ++r)
        p[L1_BIAS + r] = float(net.hidden1_biases[r] / HIDDEN_BIAS_SCALE);
    for (int r = 0; r < L2_OUT; ++r)
        p[L2_BIAS + r] = float(net.hidden2_biases[r] / HIDDEN_BIAS_SCALE);
    for (int r = 0; r < L2_OUT; ++r)
        p[OUT_WEIGHT + r] = float(net.output_weights[r] / OUTPUT_WEIGHT_SCALE);
    p[OUT_BIAS] = float(net.output_bias / OUTPUT_BIAS_SCALE);
    return p;
}

// Takes its own copy of the parameters, so the caller's vector is unaffected unless it is moved
// in.
Params withLiveNeurons(Params p, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> transformer(-0.03f, 0.03f), hidden(-0.02f, 0.02f);
    for (int j = 0; j < HALF_DIMS; ++j) {
        // Comparing with exact zero works because fromNetwork turns an integer 0 into exactly
        // 0.0f. The scan stops at the first weight in use. Virtual rows are neither looked at nor
        // filled.
        bool unused = p[FT_BIAS + j] == 0.0f;
        for (int row = 0; row < REAL_ROWS && unused; ++row)
            unused = p[size_t(row) * HALF_DIMS + j] == 0.0f;
        if (!unused)
            continue;
        // A neuron stuck at a pre-clamp value of 0 would get no gradient, as the clamp passes it
        // only strictly inside (0, 1); a bias of 0.5 puts it in the middle.
        p[FT_BIAS + j] = 0.5f;
        for (int row = 0; row < REAL_ROWS; ++row)
            if (row % SLOTS != 0)
                p[size_t(row) * HALF_DIMS + j] = transformer(rng);
    }
    // Relies on each weight tensor being followed directly by its bias in ParamOffset, so the
    // start of the bias is the end of the weights. Hidden biases and output weights stay as they
    // are.
    for (auto [from, to] : {std::pair{L1_WEIGHT, L1_BIAS}, std::pair{L2_WEIGHT, L2_BIAS}})
        for (size_t i = from; i < to; ++i)
            if (p[i] == 0.0f)
                p[i] = hidden(rng);
    return p;
}

std::vector<float> quantiseDense(Params& p) {
    struct Tensor {
        size_t from, count;
        double scale;
    };
    // Must agree with the scales in exportNetwork and cover everything from FT_BIAS to the end, or
    // training would see other values than the exported ones.
    constexpr Tensor dense[] = {
        {FT_BIAS, HALF_DIMS, FT_SCALE},
        {L1_WEIGHT, L1_OUT * L1_IN, HIDDEN_WEIGHT_SCALE},
        {L1_BIAS, L1_OUT, HIDDEN_BIAS_SCALE},
        {L2_WEIGHT, L2_OUT * L1_OUT, HIDDEN_WEIGHT_SCALE},
        {L2_BIAS, L2_OUT, HIDDEN_BIAS_SCALE},
        {OUT_WEIGHT, L2_OUT, OUTPUT_WEIGHT_SCALE},
        {OUT_BIAS, 1, OUTPUT_BIAS_SCALE},
    };
    // The float values are saved because rounding on its own would lose small updates: a hidden
    // weight of 0.05 is 3.2 units and becomes 3 / 64 = 0.046875, so a step of less than half a
    // unit could vanish each time.
    std::vector<float> saved(p.begin() + FT_BIAS, p.end());
    for (const Tensor& t : dense)
        for (size_t i = t.from; i < t.from + t.count; ++i)
            p[i] = float(std::nearbyint(t.scale * p[i]) / t.scale);
    return saved;
}

// Overwrites the whole dense part, including any change made since quantiseDense, so it must run
// before Adam::apply. The transformer's weights were never rounded and are not touched.
void restoreDense(Params& p, const std::vector<float>& saved) { std::copy(saved.begin(), saved.end(), p.begin() + FT_BIAS); }

float forward(const Params& p, const ActiveFeatures& f, int stm, bool quantised) {
    Activations a;
    forwardPass(p, f, stm, quantised, a);
    return a.y;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

float targetOf(const Sample& s, const LossConfig& cfg) {
    // Halving maps a result of 2 to 1.0 and 1 to 0.5. With K 220, lambda 0.5, a score of 220 and a
    // result of 2, the target is 0.5 * 0.731 + 0.5 * 1 = 0.866.
    return cfg.lambda * sigmoid(s.score / cfg.k) + (1.0f - cfg.lambda) * (s.result * 0.5f);
}

// The constant offset goes through the sigmoid as well: y = 0 with K 220 predicts sigmoid(28 /
// 220) = 0.532, not 0.5.
float predictionOf(float y, const LossConfig& cfg) { return sigmoid((EVAL_SCALE * y + EVAL_OFFSET) / cfg.k); }

float scoreLoss(float y, const Sample& s, const LossConfig& cfg) {
    const float diff = predictionOf(y, cfg) - targetOf(s, cfg);
    return diff * diff;
}

// The returned loss is unweighted; weight scales only the gradient. The gradient is added to what
// the buffer already holds, so a thread can run many samples into one Gradient.
float lossAndGradient(const Params& prm, const Sample& s, const LossConfig& cfg, Gradient* grad,
                      float weight) {
    EvalArrays arrays;
    ActiveFeatures f;
    // A sample that cannot be converted counts as zero loss and leaves the gradient as it was.
    if (!toEvalArrays(s, arrays))
        return 0.0f;
    activeFeatures(arrays, f);
    Activations a;
    forwardPass(prm, f, s.stm, cfg.quantised, a);

    float pred = predictionOf(a.y, cfg);
    float diff = pred - targetOf(s, cfg);
    if (!grad)
        return diff * diff;

    const float* p = prm.data();
    float* g = grad->g.data();
    // The chain rule through the square, the sigmoid and the evaluation scale. With weight 1, an
    // error of 0.1, a prediction of 0.5 and K 220 this is 2 * 0.1 * 0.25 * 750 / 220 = 0.17.
    float dy = weight * 2.0f * diff * pred * (1.0f - pred) * EVAL_SCALE / cfg.k;

    g[OUT_BIAS] += dy;
    alignas(32) float dh2[L2_OUT];
    for (int r = 0; r < L2_OUT; ++r) {
        // The output weight learns from the clamped value, so a neuron held at 1 still trains this
        // weight although dh2 passes nothing further back.
        g[OUT_WEIGHT + r] += dy * a.h2[r];
        dh2[r] = inside(a.h2Pre[r]) ? dy * p[OUT_WEIGHT + r] : 0.0f;
    }

    // Unlike dh2, dh1 is the gradient at the clamped output; the clamp test for this layer follows
    // in the next loop. Both sums read the parameters unchanged, as only g is written here.
    alignas(32) float dh1[L1_OUT] = {};
    for (int r = 0; r < L2_OUT; ++r) {
        if (dh2[r] == 0.0f)
            continue;
        g[L2_BIAS + r] += dh2[r];
        float* gw = g + L2_WEIGHT + r * L1_OUT;
        const float* w = p + L2_WEIGHT + r * L1_OUT;
        for (int k = 0; k < L1_OUT; ++k) {
            gw[k] += dh2[r] * a.h1[k];
            dh1[k] += dh2[r] * w[k];
        }
    }

    alignas(32) float dx[L1_IN] = {};
    for (int r = 0; r < L1_OUT; ++r) {
        // Skipping a neuron without gradient changes no result and saves a pass over all L1_IN
        // weights.
        if (dh1[r] == 0.0f || !inside(a.h1Pre[r]))
            continue;
        float d = dh1[r];
        g[L1_BIAS + r] += d;
        float* __restrict gw = g + L1_WEIGHT + r * L1_IN;
        const float* __restrict w = p + L1_WEIGHT + r * L1_IN;
        for (int i = 0; i < L1_IN; ++i) {
            gw[i] += d * a.x[i];
            dx[i] += d * w[i];
        }
    }

    // Applies the transformer's clamp to both perspectives. The test uses the unrounded sums even
    // in quantised mode, so the rounding itself leaves the gradient unchanged.
    alignas(32) float dacc[2][HALF_DIMS];
    for (int side = 0; side < 2; ++side)
        for (int j = 0; j < HALF_DIMS; ++j)
            dacc[side][j] = inside(a.acc[side][j]) ? dx[side * HALF_DIMS + j] : 0.0f;
    // One bias vector serves both perspectives, so it receives the gradient of each.
    for (int j = 0; j < HALF_DIMS; ++j)
        g[FT_BIAS + j] += dacc[0][j] + dacc[1][j];

    for (int side = 0; side < 2; ++side) {
        const int c = side == 0 ? s.stm : s.stm ^ 1, rows = 2 * f.count;
        for (int k = 0; k < std::min(rows, PREFETCH_AHEAD); ++k)
            prefetchRow(g + size_t(rowAt(f, c, k)) * HALF_DIMS);
        for (int k = 0; k < rows; ++k) {
            if (k + PREFETCH_AHEAD < rows)
                prefetchRow(g + size_t(rowAt(f, c, k + PREFETCH_AHEAD)) * HALF_DIMS);
            const uint32_t row = rowAt(f, c, k);
            addRow(g + size_t(row) * HALF_DIMS, dacc[side]);
            // The flag keeps a row from being listed twice when both perspectives or several
            // samples reach it. A duplicate would make Adam step the row twice, possibly from two
            // threads at once.
            if (!grad->touched[row]) {
                grad->touched[row] = 1;
                grad->rows.push_back(row);
            }
        }
    }
    return diff * diff;
}

void Adam::apply(Params& p, std::vector<Gradient>& grads, int threads) {
    // Counted before use: with step 0 the correction below would divide by 1 - beta1^0 = 0.
    ++step;
    // Folds both bias corrections into the rate. On step 1 with the default betas the factor is
    // sqrt(0.001) / 0.1 = 0.316, which cancels m = 0.1 g over sqrt(v) = 0.0316 |g|, so the first
    // move is about lr. The count is global, so a row first touched late gets the correction of
    // the current step.
    const float lrT = lr * std::sqrt(1.0f - std::pow(beta2, float(step))) /
                      (1.0f - std::pow(beta1, float(step)));
    // Sums the gradient buffers at [i, i + count), zeroes them and takes one
    // Adam step on those parameters; count is a multiple of 8.
    auto updateRange = [&](size_t i, size_t count) {
        const __m256 b1 = _mm256_set1_ps(beta1), b1c = _mm256_set1_ps(1.0f - beta1);
        const __m256 b2 = _mm256_set1_ps(beta2), b2c = _mm256_set1_ps(1.0f - beta2);
        const __m256 rate = _mm256_set1_ps(lrT), epsilon = _mm256_set1_ps(eps), zero = _mm256_setzero_ps();
        for (size_t k = i; k < i + count; k += 8) {
            __m256 g = zero;
            for (Gradient& gr : grads) {
                // Buffers in which the row was not touched hold zeros and add nothing. Zeroing in
                // the same pass keeps that true for the next batch.
                g = _mm256_add_ps(g, _mm256_loadu_ps(&gr.g[k]));
                _mm256_storeu_ps(&gr.g[k], zero);
            }
            __m256 mk = _mm256_fmadd_ps(b1, _mm256_loadu_ps(&m[k]), _mm256_mul_ps(b1c, g));
            __m256 vk = _mm256_fmadd_ps(b2, _mm256_loadu_ps(&v[k]), _mm256_mul_ps(b2c, _mm256_mul_ps(g, g)));
            _mm256_storeu_ps(&m[k], mk);
            _mm256_storeu_ps(&v[k], vk);
            __m256 stepK = _mm256_div_ps(_mm256_mul_ps(rate, mk), _mm256_add_ps(_mm256_sqrt_ps(vk), epsilon));
            _mm256_storeu_ps(&p[k], _mm256_sub_ps(_mm256_loadu_ps(&p[k]), stepK));
        }
    };

    // Union of the touched rows, collected in the first gradient's list.
    Gradient& first = grads[0];
    // The union lets each row be stepped once with the gradient of all threads. Marking the flag
    // in first as well is what allows the cleanup below to work from the lists alone. At least one
    // gradient must be passed.
    for (size_t t = 1; t < grads.size(); ++t)
        for (uint32_t row : grads[t].rows)
            if (!first.touched[row]) {
                first.touched[row] = 1;
                first.rows.push_back(row);
            }

    // Uses the plain lr, not the corrected lrT: lr 0.001 and a decay of 0.01 give a factor of
    // 0.99999. Virtual rows are exempt.
    const float keep = 1.0f - lr * realRowDecay;
    auto rowRange = [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            const size_t row = first.rows[k];
            updateRange(row * HALF_DIMS, HALF_DIMS);
            if (keep != 1.0f && row < size_t(REAL_ROWS))
                for (size_t j = row * HALF_DIMS; j < (row + 1) * HALF_DIMS; ++j)
                    p[j] *= keep;
        }
    };
    std::vector<std::thread> pool;
    const size_t n = first.rows.size();
    // The calling thread takes the first share itself. Ten rows on four threads split into 0-2,
    // 2-5, 5-7 and 7-10, end excluded. No lock is needed because the listed rows are distinct.
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(rowRange, n * t / threads, n * (t + 1) / threads);
    rowRange(0, n / std::max(threads, 1));
    for (auto& th : pool)
        th.join();

    // Runs after the joins, since the workers read first.rows. Resetting only the listed flags
    // makes the cost follow the rows in use, not the table size.
    for (Gradient& gr : grads) {
        for (uint32_t row : gr.rows)
            gr.touched[row] = 0;
        gr.rows.clear();
    }

    // The dense tail: PARAM_COUNT - FT_BIAS is 1 more than a multiple of 8
    // (the output bias), which takes a scalar step.
    constexpr size_t denseVector = (PARAM_COUNT - FT_BIAS) / 8 * 8;
    updateRange(FT_BIAS, denseVector);
    for (size_t i = FT_BIAS + denseVector; i < PARAM_COUNT; ++i) {
        float g = 0.0f;
        for (Gradient& gr : grads) {
            g += gr.g[i];
            gr.g[i] = 0.0f;
        }
        m[i] = beta1 * m[i] + (1.0f - beta1) * g;
        v[i] = beta2 * v[i] + (1.0f - beta2) * g * g;
        p[i] -= lrT * m[i] / (std::sqrt(v[i]) + eps);
    }
    auto clampRange = [&](size_t from, size_t count, float limit) {
        for (size_t i = from; i < from + count; ++i)
            p[i] = std::clamp(p[i], -limit, limit);
    };
    // Limits of about 1.98 for hidden and 1.68 for output weights keep the scaled values within
    // -127..127. Biases are not limited.
    clampRange(L1_WEIGHT, L1_OUT * L1_IN, HIDDEN_WEIGHT_LIMIT);
    clampRange(L2_WEIGHT, L2_OUT * L1_OUT, HIDDEN_WEIGHT_LIMIT);
    clampRange(OUT_WEIGHT, L2_OUT, OUTPUT_WEIGHT_LIMIT);
}

NetworkParams exportNetwork(const Params& p, const ExportOptions& opt, ExportReport& report) {
    report = ExportReport{};
    size_t& sat = report.saturated;
    NetworkParams net;
    for (int j = 0; j < HALF_DIMS; ++j)
        net.ft_biases[j] = saturate<int16_t>(FT_SCALE * p[FT_BIAS + j], sat);
    // Real and virtual rows are added before rounding: 0.01 + 0.01 gives 2.54 units and is stored
    // as 3, where rounding each 1.27 first would give 2. Slot 0 is written as zero whatever the
    // float rows hold.
    for (int row = 0; row < REAL_ROWS; ++row) {
        int slot = row % SLOTS;
        const float* real = p.data() + size_t(row) * HALF_DIMS;
        const float* virt = p.data() + size_t(REAL_ROWS + slot) * HALF_DIMS;
        for (int j = 0; j < HALF_DIMS; ++j)
            net.ft_weights[size_t(row) * HALF_DIMS + j] =
                slot == 0 ? 0 : saturate<int16_t>(FT_SCALE * (double(real[j]) + virt[j]), sat);
    }
    // The hidden sums are in 1/64 of an activation step, so half a step is 32. A sum of 40 shifts
    // down to 0, but 40 + 32 = 72 gives 1, the nearest to 0.625.
    const int32_t half = opt.roundHiddenShift ? 1 << (SHIFT - 1) : 0;
    for (int i = 0; i < L1_OUT * L1_IN; ++i)
        net.hidden1_weights[i] = saturate<int8_t>(HIDDEN_WEIGHT_SCALE * p[L1_WEIGHT + i], sat);
    for (int i = 0; i < L2_OUT * L1_OUT; ++i)
        net.hidden2_weights[i] = saturate<int8_t>(HIDDEN_WEIGHT_SCALE * p[L2_WEIGHT + i], sat);
    for (int r = 0; r < L1_OUT; ++r)
        net.hidden1_biases[r] = saturate<int32_t>(HIDDEN_BIAS_SCALE * p[L1_BIAS + r], sat) + half;
    for (int r = 0; r < L2_OUT; ++r)
        net.hidden2_biases[r] = saturate<int32_t>(HIDDEN_BIAS_SCALE * p[L2_BIAS + r], sat) + half;
    for (int r = 0; r < L2_OUT; ++r)
        net.output_weights[r] = saturate<int8_t>(OUTPUT_WEIGHT_SCALE * p[OUT_WEIGHT + r], sat);
    net.output_bias = saturate<int32_t>(OUTPUT_BIAS_SCALE * p[OUT_BIAS], sat);

    // The accumulator is 16-bit and wraps: with at most 30 features per
    // perspective, |bias| plus the 30 largest |weights| of a king block bounds it.
    std::vector<int32_t> mags(SLOTS - 1);
    for (int king = 0; king < 64; ++king)
        for (int j = 0; j < HALF_DIMS; ++j) {
            // Widened to 32 bits before abs, because the magnitude of -32768 does not fit in 16.
            for (int s = 1; s < SLOTS; ++s)
                mags[s - 1] = std::abs(int32_t(net.ft_weights[size_t(king * SLOTS + s) * HALF_DIMS + j]));
            // Brings the 30 largest to the front in no particular order, which is enough for their
            // sum and cheaper than a full sort.
            std::nth_element(mags.begin(), mags.begin() + 30, mags.end(), std::greater<>());
            int32_t bound = std::abs(int32_t(net.ft_biases[j]));
            for (int k = 0; k < 30; ++k)
                bound += mags[k];
            report.worstAccumulator = std::max(report.worstAccumulator, bound);
        }
    report.accumulatorSafe = report.worstAccumulator < 32767;
    return net;
}

// Takes positions as EvalArrays and uses only the real rows of activeFeatures, as the export has
// already added the virtual ones to the weights.
int referenceEvaluate(const NetworkParams& net, const EvalArrays& a, int stm) {
    ActiveFeatures f;
    activeFeatures(a, f);
    int16_t acc[2][HALF_DIMS];
    for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < HALF_DIMS; ++j)
            acc[c][j] = net.ft_biases[j];
        // The additions go through unsigned 16-bit values so that an overflow wraps as it does in
        // a 16-bit accumulator: 32767 + 1 becomes -32768.
        for (int i = 0; i < f.count; ++i)
            for (int j = 0; j < HALF_DIMS; ++j)
                acc[c][j] = int16_t(uint16_t(acc[c][j]) +
                                    uint16_t(net.ft_weights[size_t(f.real[c][i]) * HALF_DIMS + j]));
    }
    int32_t input[L1_IN];
    for (int side = 0; side < 2; ++side)
        for (int j = 0; j < HALF_DIMS; ++j)
            input[side * HALF_DIMS + j] = std::clamp<int32_t>(acc[side == 0 ? stm : stm ^ 1][j], 0, 127);

    // Each hidden layer: exact 32-bit sum, saturated to int16, arithmetic shift, clamp to 0..127.
    auto layer = [](const int32_t* in, int inDims, const int32_t* biases, const int8_t* weights,
                    int32_t* out) {
        for (int r = 0; r < 32; ++r) {
            int32_t s = biases[r];
            for (int i = 0; i < inDims; ++i)
                s += in[i] * weights[r * inDims + i];
            // Saturation does not alter the result here: any sum from 8128 up shifts to at least
            // 127, and any negative one ends at 0.
            s = std::clamp<int32_t>(s, INT16_MIN, INT16_MAX);
            out[r] = std::clamp<int32_t>(s >> SHIFT, 0, 127);
        }
    };
    int32_t h1[L1_OUT], h2[L2_OUT];
    layer(input, L1_IN, net.hidden1_biases.data(), net.hidden1_weights.data(), h1);
    layer(h1, L1_OUT, net.hidden2_biases.data(), net.hidden2_weights.data(), h2);
    int32_t out = net.output_bias;
    for (int r = 0; r < L2_OUT; ++r)
        out += h2[r] * net.output_weights[r];
    // Integer division truncates towards zero, unlike the shifts above: with a divisor of 16, -17
    // gives -1, where a shift by four would give -2.
    return out / FV_SCALE;
}

}  // namespace Velmora::Train
