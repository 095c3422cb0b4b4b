// Fixed-size WaveNet layer paths, included by each per-level kernel file after KernelBody.inl (it
// uses that file's V, Vec, kWidth and activation formulas), so every level gets its own copy.
//
// A layer of C channels (C a multiple of the vector width) runs a tile of F frames at a time: the
// F x C/kWidth sums of the dilated taps and the condition mix stay in registers, the activation is
// applied there, and the activated column goes to the head and through the residual 1x1 from a
// small scratch that stays in L1. Each frame sums its terms in exactly the order of the general
// fused kernel (bias, tap 0 .. K-1 by input channel, condition; then residual bias, channel by
// channel), so the two give the same bits and no result depends on how a block is tiled.

// Frames per tile: F x M accumulators, M weight vectors and one broadcast in 16 vector registers.
constexpr int FixedTileFrames(int vectorsPerColumn) {
    return vectorsPerColumn == 1 ? 8 : vectorsPerColumn == 2 ? 6 : vectorsPerColumn <= 4 ? 2 : 1;
}

struct FixedLayerArgs {
    const float* __restrict input;
    float* __restrict output;
    float* __restrict head;
    const float* __restrict condition;
    const float* __restrict convWeights;
    const float* __restrict convBias;
    const float* __restrict mixin;
    const float* __restrict residualWeights;
    const float* __restrict residualBias;
    int taps;
    long tapStride; // floats between two taps: dilation * C
};

// out = in + residual bias + R * z for F frames; z holds F columns of C activated values.
template <int C, int F>
inline __attribute__((always_inline)) void FixedResidual(const FixedLayerArgs& a, const float* z,
                                                         const float* __restrict in, float* __restrict out) {
    constexpr int M = C / kWidth;
    Vec acc[F][M];
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) {
        const Vec bias = V::Load(a.residualBias + m * kWidth);
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            acc[f][m] = bias;
        }
    }
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
        Vec column[M];
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            column[m] = V::Load(a.residualWeights + c * C + m * kWidth);
        }
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            const Vec zf = V::Set(z[f * C + c]);
#pragma GCC unroll 16
            for (int m = 0; m < M; ++m) {
                acc[f][m] = V::MulAdd(column[m], zf, acc[f][m]);
            }
        }
    }
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            V::Store(out + f * C + m * kWidth, V::Add(V::Load(in + f * C + m * kWidth), acc[f][m]));
        }
    }
}

template <int C, int F>
__attribute__((noinline)) void FixedLayerTile(const FixedLayerArgs& a, long t0) {
    constexpr int M = C / kWidth;
    const float* __restrict in = a.input + t0 * C;
    Vec acc[F][M];
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) {
        const Vec bias = V::Load(a.convBias + m * kWidth);
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            acc[f][m] = bias;
        }
    }
    for (int k = 0; k < a.taps; ++k) {
        const float* __restrict weights = a.convWeights + k * C * C;
        const float* __restrict x = in + (k - a.taps + 1) * a.tapStride;
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
            Vec column[M];
#pragma GCC unroll 16
            for (int m = 0; m < M; ++m) {
                column[m] = V::Load(weights + c * C + m * kWidth);
            }
#pragma GCC unroll 16
            for (int f = 0; f < F; ++f) {
                const Vec xf = V::Set(x[f * C + c]);
#pragma GCC unroll 16
                for (int m = 0; m < M; ++m) {
                    acc[f][m] = V::MulAdd(column[m], xf, acc[f][m]);
                }
            }
        }
    }
    {
        Vec mixin[M];
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            mixin[m] = V::Load(a.mixin + m * kWidth);
        }
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            const Vec xf = V::Set(a.condition[t0 + f]);
#pragma GCC unroll 16
            for (int m = 0; m < M; ++m) {
                acc[f][m] = V::MulAdd(mixin[m], xf, acc[f][m]);
            }
        }
    }
    alignas(64) float z[F][C];
    float* __restrict head = a.head + t0 * C;
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            const Vec activated = ClampedRationalTanh(acc[f][m]);
            V::Store(&z[f][m * kWidth], activated);
            float* column = head + f * C + m * kWidth;
            V::Store(column, V::Add(V::Load(column), activated));
        }
    }
    // The residual reads z back one value at a time from L1. Without this the compiler keeps z in
    // registers and builds each broadcast from two shuffles, spilling the sums to make room.
    __asm__ __volatile__("" ::: "memory");
    // In two halves of the tile: the first half's residual sums need only its own activations, so
    // they start while the second half's divisions are still in flight.
    constexpr int H = F >= 4 ? F / 2 : F;
    FixedResidual<C, H>(a, z[0], in, a.output + t0 * C);
    if constexpr (F > H) {
        FixedResidual<C, F - H>(a, z[H], in + H * C, a.output + (t0 + H) * C);
    }
}

template <int C, int F>
void FixedLayerTiles(const FixedLayerArgs& a, long t0, int tiles) {
    for (int i = 0; i < tiles; ++i, t0 += F) {
        FixedLayerTile<C, F>(a, t0);
    }
}

// One tile of any size up to the full one: the tail of a block.
template <int C, int Full>
void FixedLayerTail(const FixedLayerArgs& a, long t0, int frames) {
    if constexpr (Full > 1) {
        if (frames == Full) {
            FixedLayerTiles<C, Full>(a, t0, 1);
        } else {
            FixedLayerTail<C, Full - 1>(a, t0, frames);
        }
    } else {
        FixedLayerTiles<C, 1>(a, t0, frames);
    }
}

// A non-gated Tanh layer with one condition row and C channels (see LayerBlock).
template <int C>
void FixedTanhLayer(const LayerBlock& b) {
    constexpr int F = FixedTileFrames(C / kWidth);
    const FixedLayerArgs args{b.input,           b.output,         b.head,         b.condition,
                              b.convWeights,     b.convBias,       b.mixin,        b.residualWeights,
                              b.residualBias,    b.kernelSize,     static_cast<long>(b.dilation) * C};
    int whole = b.numFrames / F;
    int rest = b.numFrames - whole * F;
    // A short remainder shares the last whole tile's frames in two tiles of about equal size, which
    // keep more sums in flight than one small tile would.
    if (whole > 0 && rest > 0 && rest < F / 2) {
        --whole;
        rest += F;
    }
    FixedLayerTiles<C, F>(args, 0, whole);
    long t = static_cast<long>(whole) * F;
    if (rest > F) {
        const int first = (rest + 1) / 2;
        FixedLayerTail<C, F>(args, t, first);
        t += first;
        rest -= first;
    }
    if (rest > 0) {
        FixedLayerTail<C, F>(args, t, rest);
    }
}

LayerFunction FixedLayerFor(int channels, FusedActivation activation) {
    if (activation != FusedActivation::Tanh) {
        return nullptr;
    }
    if constexpr (16 % kWidth == 0) {
        if (channels == 16) {
            return FixedTanhLayer<16>;
        }
    }
    if constexpr (8 % kWidth == 0) {
        if (channels == 8) {
            return FixedTanhLayer<8>;
        }
    }
    return nullptr;
}

// A 1x1 convolution of In to Out rows over a tile of F frames: F x Out/kWidth sums in registers,
// each frame summed in the order of the general pointwise kernel (bias or zero, then input rows).
template <int In, int Out, int F>
inline void FixedPointwiseTile(const PointwiseBlock& b, long t0) {
    constexpr int M = Out / kWidth;
    const float* __restrict in = b.input + t0 * In;
    Vec acc[F][M];
#pragma GCC unroll 16
    for (int m = 0; m < M; ++m) {
        const Vec start = b.bias != nullptr ? V::Load(b.bias + m * kWidth) : V::Set(0.0f);
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            acc[f][m] = start;
        }
    }
#pragma GCC unroll 16
    for (int c = 0; c < In; ++c) {
        Vec column[M];
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            column[m] = V::Load(b.weights + c * Out + m * kWidth);
        }
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
            const Vec x = V::Set(in[f * In + c]);
#pragma GCC unroll 16
            for (int m = 0; m < M; ++m) {
                acc[f][m] = V::MulAdd(column[m], x, acc[f][m]);
            }
        }
    }
    float* __restrict out = b.output + t0 * Out;
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
        for (int m = 0; m < M; ++m) {
            V::Store(out + f * Out + m * kWidth, acc[f][m]);
        }
    }
}

template <int In, int Out>
void FixedPointwise(const PointwiseBlock& b) {
    constexpr int F = FixedTileFrames(Out / kWidth);
    long t = 0;
    for (; t + F <= b.numFrames; t += F) {
        FixedPointwiseTile<In, Out, F>(b, t);
    }
    for (; t < b.numFrames; ++t) {
        FixedPointwiseTile<In, Out, 1>(b, t);
    }
}

PointwiseFunction FixedPointwiseFor(int inRows, int outRows) {
    if constexpr (16 % kWidth == 0) {
        if (inRows == 1 && outRows == 16) {
            return FixedPointwise<1, 16>;
        }
    }
    if constexpr (8 % kWidth == 0) {
        if (inRows == 1 && outRows == 8) {
            return FixedPointwise<1, 8>;
        }
        if (inRows == 16 && outRows == 8) {
            return FixedPointwise<16, 8>;
        }
        if (inRows == 8 && outRows == 8) {
            return FixedPointwise<8, 8>;
        }
    }
    return nullptr;
}

const WaveNetKernelTable kWaveNetTable{FixedLayerFor, FixedPointwiseFor};
