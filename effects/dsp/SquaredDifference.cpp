/*
 * Sums squared differences between a signal and its shifted copies, many lags at a time. Both
 * public overloads enter the same template, where the output type also sets the precision of the
 * sums. Full groups of lags run in vector lanes up to the span they all share, then each lag
 * finishes alone; lags left over after the last full group use the scalar loop from the start.
 */
#include "effects/dsp/SquaredDifference.h"

#include <algorithm>
#include <cstring>

namespace guitarfx {

namespace {

// One 128-bit register of accumulators; four of them run side by side, so four independent add
// chains hide the adder's latency and the sums stay in registers.
template <typename Accumulator>
struct Lanes;

template <>
struct Lanes<float> {
    using Vector = float __attribute__((vector_size(16)));
    static constexpr int kCount = 4;
    static Vector Load(const float* from) {
        // Copying through memcpy allows any address, which matters because successive loads start
        // just one float apart.
        Vector v;
        std::memcpy(&v, from, sizeof(v));
        return v;
    }
};

template <>
struct Lanes<double> {
    using Vector = double __attribute__((vector_size(16)));
    using Source = float __attribute__((vector_size(8)));
    static constexpr int kCount = 2;
    static Vector Load(const float* from) {
        Source v;
        std::memcpy(&v, from, sizeof(v));
        // Widening before the subtraction keeps the differences in double precision, as plainSum
        // does.
        return __builtin_convertvector(v, Vector);
    }
};

template <typename Accumulator>
void Run(const float* x, int length, int fixedSpan, int firstLag, int lagCount, Accumulator* out) {
    using L = Lanes<Accumulator>;
    using Vector = typename L::Vector;
    constexpr int kCount = L::kCount;
    // 16 lags per group for float, 8 for double.
    constexpr int kGroup = 4 * kCount;
    const auto span = [&](int lag) { return fixedSpan > 0 ? fixedSpan : length - lag; };
    // Continues a sum from index `from`, so a lane's vector total can be carried on in the same
    // ascending order.
    const auto plainSum = [&](int lag, int from, Accumulator sum) {
        for (int k = from; k < span(lag); ++k) {
            const Accumulator difference = static_cast<Accumulator>(x[k]) - static_cast<Accumulator>(x[k + lag]);
            sum += difference * difference;
        }
        return sum;
    };
    int done = 0;
    for (; done + kGroup <= lagCount; done += kGroup) {
        const int lag = firstLag + done;
        // The last lane has the shortest span; the others finish their own tails one by one.
        const int common = std::max(0, span(lag + kGroup - 1));
        Vector sum0{};
        Vector sum1{};
        Vector sum2{};
        Vector sum3{};
        const float* shifted = x + lag;
        // With length 100, fixedSpan 0 and lag 10 in float, common is 100 - 25 = 75: lag 10 still
        // adds k = 75 to 89, and lag 25 is complete. The floor of 0 in common keeps those tails
        // from starting at a negative index.
        for (int k = 0; k < common; ++k) {
            const auto here = static_cast<Accumulator>(x[k]);
            // One sample is spread over all lanes and meets consecutive shifted samples, so each
            // lane belongs to one lag.
            const Vector d0 = here - L::Load(shifted + k);
            const Vector d1 = here - L::Load(shifted + k + kCount);
            const Vector d2 = here - L::Load(shifted + k + 2 * kCount);
            const Vector d3 = here - L::Load(shifted + k + 3 * kCount);
            sum0 += d0 * d0;
            sum1 += d1 * d1;
            sum2 += d2 * d2;
            sum3 += d3 * d3;
        }
        // The copies follow lane order, so sums[lane] belongs to lag + lane.
        Accumulator sums[kGroup];
        std::memcpy(sums, &sum0, sizeof(sum0));
        std::memcpy(sums + kCount, &sum1, sizeof(sum1));
        std::memcpy(sums + 2 * kCount, &sum2, sizeof(sum2));
        std::memcpy(sums + 3 * kCount, &sum3, sizeof(sum3));
        for (int lane = 0; lane < kGroup; ++lane) {
            out[done + lane] = plainSum(lag + lane, common, sums[lane]);
        }
    }
    for (; done < lagCount; ++done) {
        out[done] = plainSum(firstLag + done, 0, Accumulator(0));
    }
}

} // namespace

void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, float* out) {
    Run<float>(x, length, fixedSpan, firstLag, lagCount, out);
}

void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, double* out) {
    Run<double>(x, length, fixedSpan, firstLag, lagCount, out);
}

} // namespace guitarfx
