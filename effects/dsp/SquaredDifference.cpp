#include "effects/dsp/SquaredDifference.h"

#include <algorithm>
#include <cstring>

namespace guitarfx {

namespace {

constexpr int kLanes = 8;

using FloatLanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using DoubleLanes = double __attribute__((vector_size(kLanes * sizeof(double))));

template <typename Accumulator, typename Lanes>
void Run(const float* x, int length, int fixedSpan, int firstLag, int lagCount, Accumulator* out) {
    const auto span = [&](int lag) { return fixedSpan > 0 ? fixedSpan : length - lag; };
    int done = 0;
    for (; done + kLanes <= lagCount; done += kLanes) {
        const int lag = firstLag + done;
        // The last lane has the shortest span; the others finish their own tails one by one.
        const int common = std::max(0, span(lag + kLanes - 1));
        Lanes sums{};
        for (int k = 0; k < common; ++k) {
            FloatLanes shifted;
            std::memcpy(&shifted, x + k + lag, sizeof(shifted));
            Lanes difference;
            if constexpr (sizeof(Lanes) == sizeof(FloatLanes)) {
                difference = static_cast<Accumulator>(x[k]) - shifted;
            } else {
                difference = static_cast<Accumulator>(x[k]) - __builtin_convertvector(shifted, Lanes);
            }
            sums += difference * difference;
        }
        for (int lane = 0; lane < kLanes; ++lane) {
            Accumulator sum = sums[lane];
            for (int k = common; k < span(lag + lane); ++k) {
                const Accumulator difference =
                    static_cast<Accumulator>(x[k]) - static_cast<Accumulator>(x[k + lag + lane]);
                sum += difference * difference;
            }
            out[done + lane] = sum;
        }
    }
    for (; done < lagCount; ++done) {
        const int lag = firstLag + done;
        Accumulator sum = 0;
        for (int k = 0; k < span(lag); ++k) {
            const Accumulator difference = static_cast<Accumulator>(x[k]) - static_cast<Accumulator>(x[k + lag]);
            sum += difference * difference;
        }
        out[done] = sum;
    }
}

} // namespace

void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, float* out) {
    Run<float, FloatLanes>(x, length, fixedSpan, firstLag, lagCount, out);
}

void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, double* out) {
    Run<double, DoubleLanes>(x, length, fixedSpan, firstLag, lagCount, out);
}

} // namespace guitarfx
