/*
 * Transforms split real and imaginary arrays in three layers, none of which scales its result. The
 * real transform packs sample pairs into half as many complex values, rotates them, runs the
 * complex transform and then separates mirrored bins. The complex transform splits its length into
 * a power of two and an odd factor, and hands each power-of-two group to the radix-4 kernel.
 * Resize builds the twiddle tables and buffers at each layer, so it has to run before Forward or
 * Inverse. The transforms write to buffers held in the object, so one object can't run two
 * transforms at once.
 */
#include "effects/pitch/SpectralFft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

// The transform kernels get an AVX2 clone picked at load time, except in sanitizer builds (their
// resolvers would run before the sanitizer runtime). The clones use no fused multiply-add, so both
// compute the same values.
#if defined(GUITARFX_SANITIZED_BUILD)
#define GUITARFX_SPECTRAL_CLONES
#else
#define GUITARFX_SPECTRAL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace guitarfx {

namespace {

// Twiddle e^(i·angle): the angle is formed in double and rounded to float, then cos and sin are
// taken in single precision, so every table of the engine is built the same way.
void Phasor(double angle, float& re, float& im) {
    const float a = static_cast<float>(angle);
    re = std::cos(a);
    im = std::sin(a);
}

constexpr double kTwoPi = 2.0 * std::numbers::pi;

} // namespace

// ---------------------------------------------------------------- power of two

void SpectralPow2Fft::Resize(std::size_t n) {
    size = n;
    // The stages read at most index 3t with t ≤ n/4 − 1, so 3n/4 entries are enough: n = 16 gives
    // 12 entries and a highest read of 9. The floor of 1 covers n = 1, where 3n/4 rounds down to
    // 0.
    const std::size_t tableSize = std::max<std::size_t>(3 * n / 4, 1);
    twiddleRe.assign(tableSize, 0.0f);
    twiddleIm.assign(tableSize, 0.0f);
    for (std::size_t k = 0; k < tableSize; ++k) {
        Phasor(-kTwoPi * static_cast<double>(k) / static_cast<double>(n), twiddleRe[k], twiddleIm[k]);
    }
    // Stockham stages write out of place, so the work arrays must be as long as the data.
    workRe.assign(n, 0.0f);
    workIm.assign(n, 0.0f);
    // The first stage's second and third twiddles, e^(-2πi·2p/n) and e^(-2πi·3p/n), laid out in p.
    const std::size_t quarter = n / 4;
    // Four blocks of n/4 floats: real and imaginary parts of the second twiddle, then of the
    // third. Being contiguous in p, they can be loaded eight at a time, which steps of 2p and 3p
    // through the main table would not allow. The first twiddle needs no copy, as its step there
    // is already 1.
    firstStageTwiddles.assign(4 * quarter, 0.0f);
    for (std::size_t p = 0; p < quarter; ++p) {
        firstStageTwiddles[p] = twiddleRe[2 * p];
        firstStageTwiddles[quarter + p] = twiddleIm[2 * p];
        firstStageTwiddles[2 * quarter + p] = twiddleRe[3 * p];
        firstStageTwiddles[3 * quarter + p] = twiddleIm[3 * p];
    }
}

void SpectralPow2Fft::Forward(float* re, float* im) { Run<false>(re, im); }

void SpectralPow2Fft::Inverse(float* re, float* im) { Run<true>(re, im); }

namespace {

// Four and eight floats in one register (SSE on baseline x86-64; eight take two SSE registers
// there and one AVX register in the AVX2 clone). Loads and stores go through memcpy, so no
// alignment is assumed.
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

template <typename V>
inline V LoadVector(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void StoreVector(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// One radix-4 butterfly on T = float or Float4 lanes: outputs a+b+c+d, w1(a−c+j(b−d)), w2(a+c−b−d),
// w3(a−c−j(b−d)) with j = −i forward and +i inverse.
template <typename T>
struct Radix4 {
    float sign; // −1 forward, +1 inverse
    // The imaginary parts arrive with the direction already applied (conjugated for the inverse),
    // so inside the butterfly only the j term still depends on sign.
    float w1r, w1i, w2r, w2i, w3r, w3i;

    void operator()(const float* ar, const float* ai, const float* br, const float* bi, const float* cr,
                    const float* ci, const float* dr, const float* di, float* y0r, float* y0i, float* y1r, float* y1i,
                    float* y2r, float* y2i, float* y3r, float* y3i) const {
        const T aR = Get(ar), aI = Get(ai), bR = Get(br), bI = Get(bi);
        const T cR = Get(cr), cI = Get(ci), dR = Get(dr), dI = Get(di);
        const T apcR = aR + cR, apcI = aI + cI;
        const T amcR = aR - cR, amcI = aI - cI;
        const T bpdR = bR + dR, bpdI = bI + dI;
        // Multiplies b − d by j without a complex product: the parts swap and one changes sign.
        // Forward with b − d = 1 gives jR = 0 and jI = −1, which is −i.
        const T jR = -sign * (bI - dI);
        const T jI = sign * (bR - dR);
        Put(y0r, apcR + bpdR);
        Put(y0i, apcI + bpdI);
        const T t1r = amcR + jR, t1i = amcI + jI;
        Put(y1r, w1r * t1r - w1i * t1i);
        Put(y1i, w1r * t1i + w1i * t1r);
        const T t2r = apcR - bpdR, t2i = apcI - bpdI;
        Put(y2r, w2r * t2r - w2i * t2i);
        Put(y2i, w2r * t2i + w2i * t2r);
        const T t3r = amcR - jR, t3i = amcI - jI;
        Put(y3r, w3r * t3r - w3i * t3i);
        Put(y3i, w3r * t3i + w3i * t3r);
    }

    static T Get(const float* p) {
        if constexpr (std::is_same_v<T, float>) {
            return *p;
        } else {
            return LoadVector<T>(p);
        }
    }
    static void Put(float* p, T v) {
        if constexpr (std::is_same_v<T, float>) {
            *p = v;
        } else {
            StoreVector<T>(p, v);
        }
    }
};

// Runs the butterflies of one radix-4 group over q = from … s − 1 in steps of the vector width.
template <typename T, std::size_t Width>
inline std::size_t Radix4Run(const Radix4<T>& butterfly, const float* xr, const float* xi, float* yr, float* yi,
                             std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::size_t y, std::size_t s,
                             std::size_t q) {
    // Stops at the last full vector and returns the first q not done, so a narrower width can
    // carry on from there.
    for (; q + Width <= s; q += Width) {
        butterfly(xr + a + q, xi + a + q, xr + b + q, xi + b + q, xr + c + q, xi + c + q, xr + d + q, xi + d + q,
                  yr + y + q, yi + y + q, yr + y + s + q, yi + y + s + q, yr + y + 2 * s + q, yi + y + 2 * s + q,
                  yr + y + 3 * s + q, yi + y + 3 * s + q);
    }
    return q;
}

// Borrowed pointers into the vectors of a SpectralPow2Fft, filled by Run for a single call so that
// the free kernel function needs no access to the class.
struct Pow2Tables {
    const float* twiddleRe;
    const float* twiddleIm;
    const float* firstStage; // see SpectralPow2Fft::Resize
};

// Declared ahead because Run calls it before its definition, with the same clone attribute in both
// places.
GUITARFX_SPECTRAL_CLONES
void RunPow2(float* re, float* im, float* workRe, float* workIm, const Pow2Tables& tables, std::size_t size,
             bool inverse);

// Picks eight lanes out of a and b (indices 0-7 from a, 8-15 from b), in both compilers' spelling.
#if defined(__clang__)
#define GUITARFX_SHUFFLE8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
    __builtin_shufflevector(a, b, i0, i1, i2, i3, i4, i5, i6, i7)
#else
#define GUITARFX_SHUFFLE8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
    __builtin_shuffle(a, b, Index8{i0, i1, i2, i3, i4, i5, i6, i7})
#endif

// Interleaves four vectors of eight lanes p: out[4p + m] = y_m[p].
inline void StoreInterleaved4(float* out, Float8 y0, Float8 y1, Float8 y2, Float8 y3) {
    // The __builtin_shuffle spelling of the macro names this type for its index vector, so it must
    // be in scope here. The Clang spelling never uses it, hence maybe_unused.
    [[maybe_unused]] typedef int Index8 __attribute__((vector_size(32)));
    // First pass: pair y0 with y1 and y2 with y3. t0 becomes y0[0] y1[0] y0[1] y1[1] y0[4] y1[4]
    // y0[5] y1[5], and t1 holds the same pairs for p = 2, 3, 6, 7.
    const Float8 t0 = GUITARFX_SHUFFLE8(y0, y1, 0, 8, 1, 9, 4, 12, 5, 13);
    const Float8 t1 = GUITARFX_SHUFFLE8(y0, y1, 2, 10, 3, 11, 6, 14, 7, 15);
    const Float8 t2 = GUITARFX_SHUFFLE8(y2, y3, 0, 8, 1, 9, 4, 12, 5, 13);
    const Float8 t3 = GUITARFX_SHUFFLE8(y2, y3, 2, 10, 3, 11, 6, 14, 7, 15);
    // Second pass: join the pairs into groups of four. This store writes y0[0] y1[0] y2[0] y3[0]
    // y0[1] y1[1] y2[1] y3[1]. The next three cover p = 2–3, 4–5 and 6–7, which is why t0 and t1
    // alternate.
    StoreVector<Float8>(out, GUITARFX_SHUFFLE8(t0, t2, 0, 1, 8, 9, 2, 3, 10, 11));
    StoreVector<Float8>(out + 8, GUITARFX_SHUFFLE8(t1, t3, 0, 1, 8, 9, 2, 3, 10, 11));
    StoreVector<Float8>(out + 16, GUITARFX_SHUFFLE8(t0, t2, 4, 5, 12, 13, 6, 7, 14, 15));
    StoreVector<Float8>(out + 24, GUITARFX_SHUFFLE8(t1, t3, 4, 5, 12, 13, 6, 7, 14, 15));
}

#undef GUITARFX_SHUFFLE8

// The first radix-4 stage (stride 1) across eight p at a time: the same butterfly arithmetic as
// Radix4, with the twiddles in vectors and the outputs interleaved on the way out.
inline void FirstStage8(const float* xr, const float* xi, float* yr, float* yi, const Pow2Tables& tables,
                        std::size_t quarter, std::size_t p, float sign) {
    const float* w2rTable = tables.firstStage;
    const float* w2iTable = tables.firstStage + quarter;
    const float* w3rTable = tables.firstStage + 2 * quarter;
    const float* w3iTable = tables.firstStage + 3 * quarter;
    const Float8 w1r = LoadVector<Float8>(tables.twiddleRe + p);
    // The tables hold forward twiddles. −sign is +1 forward and leaves them alone, and −1 inverse,
    // which conjugates them.
    const Float8 w1i = -sign * LoadVector<Float8>(tables.twiddleIm + p);
    const Float8 w2r = LoadVector<Float8>(w2rTable + p);
    const Float8 w2i = -sign * LoadVector<Float8>(w2iTable + p);
    const Float8 w3r = LoadVector<Float8>(w3rTable + p);
    const Float8 w3i = -sign * LoadVector<Float8>(w3iTable + p);
    const Float8 aR = LoadVector<Float8>(xr + p), aI = LoadVector<Float8>(xi + p);
    const Float8 bR = LoadVector<Float8>(xr + p + quarter), bI = LoadVector<Float8>(xi + p + quarter);
    const Float8 cR = LoadVector<Float8>(xr + p + 2 * quarter), cI = LoadVector<Float8>(xi + p + 2 * quarter);
    const Float8 dR = LoadVector<Float8>(xr + p + 3 * quarter), dI = LoadVector<Float8>(xi + p + 3 * quarter);
    const Float8 apcR = aR + cR, apcI = aI + cI;
    const Float8 amcR = aR - cR, amcI = aI - cI;
    const Float8 bpdR = bR + dR, bpdI = bI + dI;
    const Float8 jR = -sign * (bI - dI);
    const Float8 jI = sign * (bR - dR);
    const Float8 y0r = apcR + bpdR, y0i = apcI + bpdI;
    const Float8 t1r = amcR + jR, t1i = amcI + jI;
    const Float8 y1r = w1r * t1r - w1i * t1i, y1i = w1r * t1i + w1i * t1r;
    const Float8 t2r = apcR - bpdR, t2i = apcI - bpdI;
    const Float8 y2r = w2r * t2r - w2i * t2i, y2i = w2r * t2i + w2i * t2r;
    const Float8 t3r = amcR - jR, t3i = amcI - jI;
    const Float8 y3r = w3r * t3r - w3i * t3i, y3i = w3r * t3i + w3i * t3r;
    // With stride 1 the outputs for one p sit side by side at 4p … 4p + 3, so eight values of p
    // fill 32 floats in a row: p = 8 writes yr[32] to yr[63].
    StoreInterleaved4(yr + 4 * p, y0r, y1r, y2r, y3r);
    StoreInterleaved4(yi + 4 * p, y0i, y1i, y2i, y3i);
}

} // namespace

// The compile-time direction becomes a runtime flag here, so both directions share one kernel and
// differ only in its sign.
template <bool Inverse>
void SpectralPow2Fft::Run(float* re, float* im) {
    const Pow2Tables tables{twiddleRe.data(), twiddleIm.data(), firstStageTwiddles.data()};
    RunPow2(re, im, workRe.data(), workIm.data(), tables, size, Inverse);
}

namespace {

GUITARFX_SPECTRAL_CLONES
void RunPow2(float* re, float* im, float* workRe, float* workIm, const Pow2Tables& tables, std::size_t size,
             bool inverse) {
    const float* twiddleRe = tables.twiddleRe;
    const float* twiddleIm = tables.twiddleIm;
    float* xr = re;
    float* xi = im;
    float* yr = workRe;
    float* yi = workIm;
    std::size_t n = size;
    // n·s = size holds at each stage. Size 64 runs n = 64, 16, 4 with s = 1, 4, 16 and leaves the
    // loop with n = 1.
    std::size_t s = 1;
    bool resultInWork = false; // where the current stage must leave its result
    const float sign = inverse ? 1.0f : -1.0f;

    // Stockham radix-4: stage of size n with stride s reads x[q + s(p + m·n/4)] and writes
    // y[q + s(4p + m)], m = 0 … 3.
    while (n >= 4) {
        const std::size_t quarter = n / 4;
        // Maps this stage's twiddles onto the full-size table, since e^(−2πi·p/n) is entry
        // p·size/n.
        const std::size_t stride = size / n; // twiddle index step at this stage
        std::size_t firstP = 0;
        // At stride 1 there is only one q per butterfly, so the vectors run across p instead. The
        // quarter is a power of two, so from size 32 up this loop takes all of it, and below that
        // the loop after it does.
        if (s == 1) {
            for (; firstP + 8 <= quarter; firstP += 8) {
                FirstStage8(xr, xi, yr, yi, tables, quarter, firstP, sign);
            }
        }
        for (std::size_t p = firstP; p < quarter; ++p) {
            const std::size_t t = p * stride;
            const float w1r = twiddleRe[t], w1i = -sign * twiddleIm[t];
            const float w2r = twiddleRe[2 * t], w2i = -sign * twiddleIm[2 * t];
            const float w3r = twiddleRe[3 * t], w3i = -sign * twiddleIm[3 * t];
            const std::size_t a = s * p;
            const std::size_t b = s * (p + quarter);
            const std::size_t c = s * (p + 2 * quarter);
            const std::size_t d = s * (p + 3 * quarter);
            const std::size_t y = s * 4 * p;
            std::size_t q = 0;
            // The stride is a power of four, so one width does the whole run: s = 1 is scalar, s =
            // 4 takes one Float4, and s = 16 or more divides evenly by eight. The narrower calls
            // that follow then find q = s and do nothing.
            if (s >= 8) {
                q = Radix4Run<Float8, 8>({sign, w1r, w1i, w2r, w2i, w3r, w3i}, xr, xi, yr, yi, a, b, c, d, y, s, q);
            }
            if (s >= 4) {
                q = Radix4Run<Float4, 4>({sign, w1r, w1i, w2r, w2i, w3r, w3i}, xr, xi, yr, yi, a, b, c, d, y, s, q);
            }
            Radix4Run<float, 1>({sign, w1r, w1i, w2r, w2i, w3r, w3i}, xr, xi, yr, yi, a, b, c, d, y, s, q);
        }
        // This stage's output is the next stage's input, and the old input is free to be
        // overwritten.
        std::swap(xr, yr);
        std::swap(xi, yi);
        n = quarter;
        s *= 4;
        // Must flip together with the swap: it is true exactly when x points at the work arrays,
        // that is, after an odd number of radix-4 stages.
        resultInWork = !resultInWork;
    }

    // x now holds the last stage's input; the result belongs in the caller's arrays.
    float* zr = resultInWork ? yr : xr;
    // With x in the work arrays, y is the caller's pair. Otherwise x already is, and z equals x.
    float* zi = resultInWork ? yi : xi;
    // Reached when log2 of the size is odd: size 8 goes 8 → 2 with s = 4. The last stage has only
    // p = 0, whose twiddle is 1, so it needs no table and is the same in both directions. It may
    // run in place, as after two radix-4 stages for size 32, because both inputs are read before
    // either output is stored.
    if (n == 2) {
        std::size_t q = 0;
        for (; q + 8 <= s; q += 8) {
            const Float8 aR = LoadVector<Float8>(xr + q), aI = LoadVector<Float8>(xi + q);
            const Float8 bR = LoadVector<Float8>(xr + q + s), bI = LoadVector<Float8>(xi + q + s);
            StoreVector<Float8>(zr + q, aR + bR);
            StoreVector<Float8>(zi + q, aI + bI);
            StoreVector<Float8>(zr + q + s, aR - bR);
            StoreVector<Float8>(zi + q + s, aI - bI);
        }
        for (; q < s; ++q) {
            const float aR = xr[q];
            const float aI = xi[q];
            const float bR = xr[q + s];
            const float bI = xi[q + s];
            zr[q] = aR + bR;
            zi[q] = aI + bI;
            zr[q + s] = aR - bR;
            zi[q + s] = aI - bI;
        }
    } else if (resultInWork) {
        std::copy_n(xr, size, zr);
        std::copy_n(xi, size, zi);
    }
}

} // namespace

// ---------------------------------------------------------------- inner × outer

void SpectralSplitFft::Resize(std::size_t m) {
    innerSize = 1;
    // A zero here would keep the halving loop below going for ever, since 0 % 2 is 0. For m = 640
    // the loop ends with inner 128 and outer 5.
    outerSize = std::max<std::size_t>(m, 1);
    while (outerSize % 2 == 0) {
        innerSize *= 2;
        outerSize /= 2;
    }
    pow2.Resize(innerSize);
    const std::size_t total = innerSize * outerSize;
    // A pure power of two is transformed directly in the caller's arrays, so it needs no work
    // space at this level.
    workRe.assign(outerSize > 1 ? total : 0, 0.0f);
    workIm.assign(outerSize > 1 ? total : 0, 0.0f);
    // Group 0 would have twiddles of 1 throughout, so only groups 1 and up are stored. Group s
    // therefore starts at (s − 1)·inner, both here and in Run.
    outerTwiddleRe.assign(innerSize * (outerSize - 1), 0.0f);
    outerTwiddleIm.assign(innerSize * (outerSize - 1), 0.0f);
    for (std::size_t s = 1; s < outerSize; ++s) {
        for (std::size_t i = 0; i < innerSize; ++i) {
            const std::size_t index = i + (s - 1) * innerSize;
            Phasor(-kTwoPi * static_cast<double>(i * s) / static_cast<double>(total), outerTwiddleRe[index],
                   outerTwiddleIm[index]);
        }
    }
    // Factors 3 and 5 carry their constants in CrossGroups and factor 1 never gets there, so the
    // table stays empty for them.
    const bool general = outerSize != 1 && outerSize != 3 && outerSize != 5;
    dftTwiddleRe.assign(general ? outerSize : 0, 0.0f);
    dftTwiddleIm.assign(general ? outerSize : 0, 0.0f);
    for (std::size_t s = 0; general && s < outerSize; ++s) {
        Phasor(-kTwoPi * static_cast<double>(s) / static_cast<double>(outerSize), dftTwiddleRe[s], dftTwiddleIm[s]);
    }
}

void SpectralSplitFft::Forward(float* re, float* im) { Run<false>(re, im); }

void SpectralSplitFft::Inverse(float* re, float* im) { Run<true>(re, im); }

template <bool Inverse>
void SpectralSplitFft::Run(float* re, float* im) {
    if (outerSize == 1) {
        if constexpr (Inverse) {
            pow2.Inverse(re, im);
        } else {
            pow2.Forward(re, im);
        }
        return;
    }
    float* wr = workRe.data();
    float* wi = workIm.data();
    // Interleave: element i·outer + s goes to group s, position i.
    for (std::size_t s = 0; s < outerSize; ++s) {
        for (std::size_t i = 0; i < innerSize; ++i) {
            // With outer 3 and inner 4, group 1 gathers elements 1, 4, 7 and 10. Each group ends
            // up contiguous, as the power-of-two transform requires.
            wr[s * innerSize + i] = re[i * outerSize + s];
            wi[s * innerSize + i] = im[i * outerSize + s];
        }
    }
    for (std::size_t s = 0; s < outerSize; ++s) {
        if constexpr (Inverse) {
            pow2.Inverse(wr + s * innerSize, wi + s * innerSize);
        } else {
            pow2.Forward(wr + s * innerSize, wi + s * innerSize);
        }
    }
    const float sign = Inverse ? -1.0f : 1.0f; // conjugate twiddles for the inverse
    // Starts at 1 because group 0 needs no rotation. This must happen after the group transforms
    // and before the groups are combined, as the twiddle depends on both the bin i and the group
    // s.
    for (std::size_t s = 1; s < outerSize; ++s) {
        float* gr = wr + s * innerSize;
        float* gi = wi + s * innerSize;
        const float* tr = outerTwiddleRe.data() + (s - 1) * innerSize;
        const float* ti = outerTwiddleIm.data() + (s - 1) * innerSize;
        for (std::size_t i = 0; i < innerSize; ++i) {
            const float twr = tr[i];
            const float twi = sign * ti[i];
            const float xr = gr[i];
            const float xi = gi[i];
            gr[i] = xr * twr - xi * twi;
            gi[i] = xr * twi + xi * twr;
        }
    }
    // Reads only the work arrays and writes only the caller's, which brings the result back in
    // place.
    CrossGroups<Inverse>(re, im);
}

// Y[i + k·inner] = Σs G_s[i]·e^(∓2πi·s·k/outer), from the work array into the caller's arrays.
template <bool Inverse>
void SpectralSplitFft::CrossGroups(float* re, float* im) {
    const float* wr = workRe.data();
    const float* wi = workIm.data();
    const std::size_t n = innerSize;
    // -i·sin for the forward direction, +i·sin for the inverse.
    const float sign = Inverse ? 1.0f : -1.0f;
    if (outerSize == 3) {
        // This is sin(2π/3), and cos(2π/3) is −1/2. Outputs 1 and 2 therefore share t2 and differ
        // only in the sign of d. Forward with a1 = 1 and the rest 0, output 1 is −0.5 − 0.866i,
        // which is e^(−2πi/3).
        const float s60 = 0.8660254f;
        for (std::size_t i = 0; i < n; ++i) {
            const float a0r = wr[i], a0i = wi[i];
            const float a1r = wr[i + n], a1i = wi[i + n];
            const float a2r = wr[i + 2 * n], a2i = wi[i + 2 * n];
            const float t1r = a1r + a2r, t1i = a1i + a2i;
            const float t2r = a0r - 0.5f * t1r, t2i = a0i - 0.5f * t1i;
            // sign·i·s60·(a1 − a2)
            const float dR = -sign * s60 * (a1i - a2i);
            const float dI = sign * s60 * (a1r - a2r);
            re[i] = a0r + t1r;
            im[i] = a0i + t1i;
            re[i + n] = t2r + dR;
            im[i + n] = t2i + dI;
            re[i + 2 * n] = t2r - dR;
            im[i + 2 * n] = t2i - dI;
        }
        return;
    }
    if (outerSize == 5) {
        // Cosine and sine of 72° (c1, s1) and 144° (c2, s2). The other two angles, 216° and 288°,
        // mirror these, so inputs 1 and 4, and 2 and 3, can be combined first as sums b and
        // differences d.
        const float c1 = 0.309017f;
        const float c2 = -0.809017f;
        const float s1 = 0.95105654f;
        const float s2 = 0.58778524f;
        for (std::size_t i = 0; i < n; ++i) {
            const float a0r = wr[i], a0i = wi[i];
            const float a1r = wr[i + n], a1i = wi[i + n];
            const float a2r = wr[i + 2 * n], a2i = wi[i + 2 * n];
            const float a3r = wr[i + 3 * n], a3i = wi[i + 3 * n];
            const float a4r = wr[i + 4 * n], a4i = wi[i + 4 * n];
            const float b1r = a1r + a4r, b1i = a1i + a4i;
            const float b2r = a2r + a3r, b2i = a2i + a3i;
            const float d1r = a1r - a4r, d1i = a1i - a4i;
            const float d2r = a2r - a3r, d2i = a2i - a3i;
            const float p1r = a0r + c1 * b1r + c2 * b2r, p1i = a0i + c1 * b1i + c2 * b2i;
            // For k = 2, group 1 turns by 144° and group 2 by 288°, whose cosine equals that of
            // 72°, so c1 and c2 trade places.
            const float p2r = a0r + c2 * b1r + c1 * b2r, p2i = a0i + c2 * b1i + c1 * b2i;
            // sign·i·(q): real part −sign·q_im, imaginary part sign·q_re
            const float q1r = s1 * d1r + s2 * d2r, q1i = s1 * d1i + s2 * d2i;
            // The minus sign comes from group 2 at k = 2: sin 288° = −s1.
            const float q2r = s2 * d1r - s1 * d2r, q2i = s2 * d1i - s1 * d2i;
            const float r1r = -sign * q1i, r1i = sign * q1r;
            const float r2r = -sign * q2i, r2i = sign * q2r;
            re[i] = a0r + b1r + b2r;
            im[i] = a0i + b1i + b2i;
            re[i + n] = p1r + r1r;
            im[i + n] = p1i + r1i;
            // Output 4 is the mirror of output 1, with the same cosine part and the opposite sine
            // part. Outputs 2 and 3 pair up the same way.
            re[i + 4 * n] = p1r - r1r;
            im[i + 4 * n] = p1i - r1i;
            re[i + 2 * n] = p2r + r2r;
            im[i + 2 * n] = p2i + r2i;
            re[i + 3 * n] = p2r - r2r;
            im[i + 3 * n] = p2i - r2i;
        }
        return;
    }
    // The opposite of sign above: the table already holds forward twiddles, so they are kept for
    // the forward direction and conjugated for the inverse.
    const float conj = Inverse ? -1.0f : 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < outerSize; ++k) {
            float sumR = 0.0f;
            float sumI = 0.0f;
            for (std::size_t s = 0; s < outerSize; ++s) {
                // The twiddle repeats every outer steps, so the product wraps into the table:
                // outer 7 with s = 3 and k = 4 uses entry 12 mod 7 = 5. The cost per i grows with
                // the square of outer.
                const std::size_t t = (s * k) % outerSize;
                const float twr = dftTwiddleRe[t];
                const float twi = conj * dftTwiddleIm[t];
                const float gr = wr[i + s * n];
                const float gi = wi[i + s * n];
                sumR += gr * twr - gi * twi;
                sumI += gr * twi + gi * twr;
            }
            re[i + k * n] = sumR;
            im[i + k * n] = sumI;
        }
    }
}

// ---------------------------------------------------------------- real, half-bin

std::size_t SpectralRealFft::FastSizeAbove(std::size_t n) {
    // Up to n = 16, p stops at the first power of two not below n, which leaves m at 1. For larger
    // n it starts from 16 and doubles until at most eight multiples are needed. For n = 1103, p
    // reaches 256 and m = 5.
    std::size_t p = 1;
    while (p < 16 && p < n) {
        p *= 2;
    }
    while (8 * p < n) {
        p *= 2;
    }
    std::size_t m = (n + p - 1) / p;
    // Only n = 0 rounds to zero multiples; it yields a size of 1.
    if (m == 0) {
        m = 1;
    }
    // Seven would leave an odd factor of 7 and the slow general DFT, so it moves up to eight: n =
    // 1700 gives p = 256 and 2048 points.
    if (m == 7) {
        m = 8;
    }
    return m * p;
}

void SpectralRealFft::Resize(std::size_t n) {
    // An odd n is rounded down to even and anything below 2 becomes 2, so there is at least one
    // sample pair.
    fftSamples = std::max<std::size_t>(n - n % 2, 2);
    const std::size_t m = fftSamples / 2;
    complexFft.Resize(m);
    bufferRe.assign(m, 0.0f);
    bufferIm.assign(m, 0.0f);
    preTwiddleRe.assign(m, 0.0f);
    preTwiddleIm.assign(m, 0.0f);
    const double size = static_cast<double>(fftSamples);
    for (std::size_t k = 0; k < m; ++k) {
        // Shifting the grid by half a bin multiplies sample n by e^(−πi·n/N). For the even sample
        // 2k of a pair that is e^(−2πi·k/N). The extra half step of the odd sample is left to the
        // post twiddle.
        Phasor(-kTwoPi * static_cast<double>(k) / size, preTwiddleRe[k], preTwiddleIm[k]);
    }
    // Unpacking handles bins k and m − 1 − k together, so only the lower half of the twiddles is
    // read.
    postTwiddleRe.assign(m / 2 + 1, 0.0f);
    postTwiddleIm.assign(m / 2 + 1, 0.0f);
    for (std::size_t k = 0; k <= m / 2; ++k) {
        // The −π/2 folds a factor of −i into the twiddle, to undo the i that the odd samples
        // picked up as imaginary parts.
        Phasor(-kTwoPi * (static_cast<double>(k) + 0.5) / size - std::numbers::pi / 2.0, postTwiddleRe[k],
               postTwiddleIm[k]);
    }
}

void SpectralRealFft::Forward(const float* time, SpectralComplex* spectrum) {
    const std::size_t m = fftSamples / 2;
    float* zr = bufferRe.data();
    float* zi = bufferIm.data();
    for (std::size_t k = 0; k < m; ++k) {
        const float xr = time[2 * k];
        const float xi = time[2 * k + 1];
        zr[k] = xr * preTwiddleRe[k] - xi * preTwiddleIm[k];
        zi[k] = xr * preTwiddleIm[k] + xi * preTwiddleRe[k];
    }
    complexFft.Forward(zr, zi);
    // A = (Z[k] + conj Z[j])/2, B = (Z[k] − conj Z[j])/2, X[k] = A + T·B, X[j] = conj(A − T·B).
    for (std::size_t k = 0, j = m - 1; k <= j; ++k, --j) {
        // The mirror of bin k is j = m − 1 − k, not m − k, because −(k + 0.5) wraps round to (m −
        // 1 − k) + 0.5. With m = 4 the pairs are 0 and 3, then 1 and 2.
        const float ar = 0.5f * (zr[k] + zr[j]);
        const float ai = 0.5f * (zi[k] - zi[j]);
        const float br = 0.5f * (zr[k] - zr[j]);
        const float bi = 0.5f * (zi[k] + zi[j]);
        const float tr = postTwiddleRe[k];
        const float ti = postTwiddleIm[k];
        const float tbr = tr * br - ti * bi;
        const float tbi = tr * bi + ti * br;
        spectrum[k] = SpectralComplex(ar + tbr, ai + tbi);
        // With an odd m the middle bin is its own mirror and the store above covers it: m = 3
        // pairs 0 with 2 and leaves 1.
        if (j != k) {
            spectrum[j] = SpectralComplex(ar - tbr, -(ai - tbi));
        }
        // Matters for m = 1, where k and j are both 0. Without it --j would wrap to the largest
        // size_t and the loop would run past the arrays.
        if (j == 0) {
            break;
        }
    }
}

void SpectralRealFft::Inverse(const SpectralComplex* spectrum, float* time) {
    const std::size_t m = fftSamples / 2;
    float* zr = bufferRe.data();
    float* zi = bufferIm.data();
    // P = X[k] + conj X[j], Q = (X[k] − conj X[j])·conj T, Z[k] = P + Q, Z[j] = conj(P − Q).
    for (std::size_t k = 0, j = m - 1; k <= j; ++k, --j) {
        const float xkr = spectrum[k].real();
        const float xki = spectrum[k].imag();
        const float xjr = spectrum[j].real();
        const float xji = spectrum[j].imag();
        // The halves used in Forward are left out here, which doubles the result. Together with
        // the gain of N/2 from the complex inverse this makes the round trip N·x.
        const float pr = xkr + xjr;
        const float pi = xki - xji;
        const float dr = xkr - xjr;
        const float di = xki + xji;
        const float tr = postTwiddleRe[k];
        const float ti = -postTwiddleIm[k];
        const float qr = dr * tr - di * ti;
        const float qi = dr * ti + di * tr;
        zr[k] = pr + qr;
        zi[k] = pi + qi;
        if (j != k) {
            zr[j] = pr - qr;
            zi[j] = -(pi - qi);
        }
        if (j == 0) {
            break;
        }
    }
    complexFft.Inverse(zr, zi);
    for (std::size_t k = 0; k < m; ++k) {
        const float tr = preTwiddleRe[k];
        // The conjugate undoes the rotation applied in Forward, after which the real part is the
        // even sample and the imaginary part the odd one.
        const float ti = -preTwiddleIm[k];
        time[2 * k] = zr[k] * tr - zi[k] * ti;
        time[2 * k + 1] = zr[k] * ti + zi[k] * tr;
    }
}

} // namespace guitarfx
