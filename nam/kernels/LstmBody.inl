// The LSTM stack over a block, on the packed layout of LstmRunBlock. Included by KernelBody.inl, so
// each level gets its own copy (see there). Only the hidden-state part of a gate sum has to wait
// for the previous frame; the rest is computed off that chain. Every frame takes the same terms in
// the same order whatever the chunk or block boundaries, so results do not depend on them.

// The sigmoid gates' rows hold half the weights (exact: a power of two), so their sums arrive
// already halved; 0.5 * t is exact too, so the multiply-add gives the bits of 0.5 + 0.5 * t.
inline Vec SigmoidOfHalved(Vec halved) {
    return V::MulAdd(V::Set(0.5f), ClampedRationalTanh(halved), V::Set(0.5f));
}

// The packed shape: kFull groups of kLstmGroup units, then with kHalf one of kLstmGroup / 2. A
// known hidden size (kHidden above 0) lets the compiler unroll and schedule a frame whole.
template <int kFull, bool kHalf, int kHidden = 0>
struct LstmShape {
    static constexpr int full = kFull;
    static constexpr bool half = kHalf;
    static constexpr int hidden = kHidden;
    static constexpr int units = kLstmGroup * kFull + (kHalf ? kLstmGroup / 2 : 0);
    static constexpr int rowStride = 4 * units; // floats per weight column
    static constexpr int vectors = rowStride / kWidth;
};

// pre[t] = bias + sum over c of weights[c] * in[t * inStride + c] for F frames and R row vectors.
template <typename S, int R, int F>
inline void LstmInputGroup(const float* weights, const float* bias, int inputs, const float* in, int inStride,
                           float* pre, int t0, int r0) {
    Vec acc[F][R];
    for (int f = 0; f < F; ++f) {
        for (int i = 0; i < R; ++i) {
            acc[f][i] = V::Load(bias + (r0 + i) * kWidth);
        }
    }
    for (int c = 0; c < inputs; ++c) {
        const float* w = weights + c * S::rowStride + r0 * kWidth;
        for (int f = 0; f < F; ++f) {
            const Vec x = V::Set(in[(t0 + f) * inStride + c]);
            for (int i = 0; i < R; ++i) {
                acc[f][i] = V::MulAdd(V::Load(w + i * kWidth), x, acc[f][i]);
            }
        }
    }
    for (int f = 0; f < F; ++f) {
        for (int i = 0; i < R; ++i) {
            V::Store(pre + (t0 + f) * S::rowStride + (r0 + i) * kWidth, acc[f][i]);
        }
    }
}

// Row vectors four at a time (the count is even at every level), F frames per loaded column.
template <typename S, int F>
inline void LstmInputFrames(const float* weights, const float* bias, int inputs, const float* in, int inStride,
                            float* pre, int t0) {
    int r0 = 0;
    for (; r0 + 4 <= S::vectors; r0 += 4) {
        LstmInputGroup<S, 4, F>(weights, bias, inputs, in, inStride, pre, t0, r0);
    }
    if (r0 < S::vectors) {
        LstmInputGroup<S, 2, F>(weights, bias, inputs, in, inStride, pre, t0, r0);
    }
}

template <typename S>
inline void LstmInputSums(const float* weights, const float* bias, int inputs, const float* in, int inStride,
                          float* pre, int n) {
    constexpr int F = 3;
    int t = 0;
    for (; t + F <= n; t += F) {
        LstmInputFrames<S, F>(weights, bias, inputs, in, inStride, pre, t);
    }
    for (; t < n; ++t) {
        LstmInputFrames<S, 1>(weights, bias, inputs, in, inStride, pre, t);
    }
}

// The previous frame's hidden state, as broadcasts of one unit each. With AVX2 and a single group
// a unit comes straight from the register the last frame computed (one shuffle); a trip through
// memory costs a store-to-load forwarding on the chain every frame waits on. More groups would
// leave too few registers for the gate sums.
template <typename S, bool kInRegister>
struct LstmHiddenOf {
    const float* values = nullptr;
    void Load(const float* hidden) { values = hidden; }
    Vec Unit(int k) const { return V::Set(values[k]); }
    void Set(const float* row, Vec) { values = row; }
};

#if defined(__AVX2__)
// A full group: unit k in lane k. A half group computes its units in the upper half.
template <typename S>
struct LstmHiddenOf<S, true> {
    static constexpr int kLaneOffset = S::half ? 4 : 0;
    Vec group;
    void Load(const float* hidden) {
        group = S::half ? _mm256_insertf128_ps(V::Set(0.0f), _mm_loadu_ps(hidden), 1) : V::Load(hidden);
    }
    Vec Unit(int k) const { return _mm256_permutevar8x32_ps(group, _mm256_set1_epi32(k + kLaneOffset)); }
    void Set(const float*, Vec h) { group = h; }
};
template <typename S>
using LstmHidden = LstmHiddenOf<S, S::full + (S::half ? 1 : 0) == 1>;
#else
template <typename S>
using LstmHidden = LstmHiddenOf<S, false>;
#endif

// One frame of one layer, in two halves per group of units so that two layers' frames can be
// interleaved: LstmGroupSums forms the R gate vectors of the group at row rowOffset, = input part
// + recurrent weights * previous hidden state; the update applies the gates and updates the state.
// The input part is the first layer's one column (computed here, off the chain) or a row of sums
// computed earlier. Even and odd hidden units sum into separate accumulators to halve the chain
// every frame waits on.
template <typename S, int R, bool kFirst>
inline void LstmGroupSums(const LstmLayerRun& layer, int hiddenSize, const LstmHidden<S>& previous, float x,
                          const float* preRow, int rowOffset, Vec* sums) {
    if constexpr (S::hidden > 0) {
        hiddenSize = S::hidden;
    }
    const float* w = layer.recurrentWeights + rowOffset;
    Vec even[R];
    Vec odd[R];
    if constexpr (kFirst) {
        const Vec input = V::Set(x);
        for (int r = 0; r < R; ++r) {
            even[r] = V::MulAdd(V::Load(layer.inputWeights + rowOffset + r * kWidth), input,
                                V::Load(layer.bias + rowOffset + r * kWidth));
        }
    } else {
        for (int r = 0; r < R; ++r) {
            even[r] = V::Load(preRow + rowOffset + r * kWidth);
        }
    }
    for (int r = 0; r < R; ++r) {
        odd[r] = V::Set(0.0f);
    }
    int k = 0;
    for (; k + 2 <= hiddenSize; k += 2) {
        const Vec x0 = previous.Unit(k);
        const Vec x1 = previous.Unit(k + 1);
        for (int r = 0; r < R; ++r) {
            even[r] = V::MulAdd(V::Load(w + r * kWidth), x0, even[r]);
            odd[r] = V::MulAdd(V::Load(w + S::rowStride + r * kWidth), x1, odd[r]);
        }
        w += 2 * S::rowStride;
    }
    if (k < hiddenSize) {
        const Vec x0 = previous.Unit(k);
        for (int r = 0; r < R; ++r) {
            even[r] = V::MulAdd(V::Load(w + r * kWidth), x0, even[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        sums[r] = V::Add(even[r], odd[r]);
    }
}

// The gates of G units whose sums are G / kWidth vectors per gate (input, forget, candidate,
// output), and their state update; unit is the group's first unit.
template <typename S, int G>
inline void LstmGatesUpdate(const LstmLayerRun& layer, const Vec* sums, int unit, float* current,
                            LstmHidden<S>& next) {
    constexpr int GV = G / kWidth;
    for (int v = 0; v < GV; ++v) {
        const Vec in = SigmoidOfHalved(sums[v]);
        const Vec forget = SigmoidOfHalved(sums[GV + v]);
        const Vec candidate = ClampedRationalTanh(sums[2 * GV + v]);
        const Vec out = SigmoidOfHalved(sums[3 * GV + v]);
        float* cell = layer.cell + unit + v * kWidth;
        const Vec c = V::Add(V::Mul(forget, V::Load(cell)), V::Mul(in, candidate));
        V::Store(cell, c);
        const Vec h = V::Mul(out, ClampedRationalTanh(c));
        V::Store(current + unit + v * kWidth, h);
        next.Set(current, h);
    }
}

#if defined(__AVX__)
// A half group in 8-wide vectors: sums[0] = input | forget gate, sums[1] = candidate | output gate
// (halves of 4 units). The candidate half takes the tanh, the others the sigmoid, by per-lane
// constants (1 * t + 0 is t). The state is computed in the upper half, where the forget and output
// gates are; the input gate times the candidate moves up with one shuffle.
template <typename S>
inline void LstmHalfGroupUpdate(const LstmLayerRun& layer, const Vec* sums, int unit, float* current,
                                LstmHidden<S>& next) {
    const Vec scale = _mm256_setr_ps(1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f);
    const Vec offset = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f);
    const Vec inForget = SigmoidOfHalved(sums[0]);
    const Vec candidateOut = V::MulAdd(scale, ClampedRationalTanh(sums[1]), offset);
    const Vec inCandidate = V::Mul(inForget, candidateOut);
    const Vec cell = _mm256_insertf128_ps(V::Set(0.0f), _mm_loadu_ps(layer.cell + unit), 1);
    const Vec c = V::Add(V::Mul(inForget, cell), _mm256_permute2f128_ps(inCandidate, inCandidate, 0x00));
    _mm_storeu_ps(layer.cell + unit, _mm256_extractf128_ps(c, 1));
    const Vec h = V::Mul(candidateOut, ClampedRationalTanh(c));
    _mm_storeu_ps(current + unit, _mm256_extractf128_ps(h, 1));
    next.Set(current, h);
}
#else
template <typename S>
inline void LstmHalfGroupUpdate(const LstmLayerRun& layer, const Vec* sums, int unit, float* current,
                                LstmHidden<S>& next) {
    LstmGatesUpdate<S, kLstmGroup / 2>(layer, sums, unit, current, next);
}
#endif

constexpr int kLstmFullVectors = 4 * kLstmGroup / kWidth;
constexpr int kLstmHalfVectors = 2 * kLstmGroup / kWidth;

// One frame of one layer; the hidden state goes to current (a row of S::units).
template <typename S, bool kFirst>
inline void LstmFrame(const LstmLayerRun& layer, int hiddenSize, LstmHidden<S>& previous, float x,
                      const float* preRow, float* current) {
    LstmHidden<S> next = previous;
    for (int j = 0; j < S::full; ++j) {
        Vec sums[kLstmFullVectors];
        LstmGroupSums<S, kLstmFullVectors, kFirst>(layer, hiddenSize, previous, x, preRow, j * 4 * kLstmGroup, sums);
        LstmGatesUpdate<S, kLstmGroup>(layer, sums, j * kLstmGroup, current, next);
    }
    if constexpr (S::half) {
        Vec sums[kLstmHalfVectors];
        LstmGroupSums<S, kLstmHalfVectors, kFirst>(layer, hiddenSize, previous, x, preRow, S::full * 4 * kLstmGroup,
                                                   sums);
        LstmHalfGroupUpdate<S>(layer, sums, S::full * kLstmGroup, current, next);
    }
    previous = next;
}

// Frames of two independent layers, interleaved group by group so that the processor works on
// both chains at once.
template <typename S, bool kFirst>
inline void LstmFramePair(const LstmLayerRun& lowerLayer, const LstmLayerRun& upperLayer, int hiddenSize,
                          LstmHidden<S>& lower, LstmHidden<S>& upper, float x, const float* lowerPre,
                          const float* upperPre, float* lowerCurrent, float* upperCurrent) {
    LstmHidden<S> lowerNext = lower;
    LstmHidden<S> upperNext = upper;
    for (int j = 0; j < S::full; ++j) {
        Vec lowerSums[kLstmFullVectors];
        Vec upperSums[kLstmFullVectors];
        const int rowOffset = j * 4 * kLstmGroup;
        LstmGroupSums<S, kLstmFullVectors, kFirst>(lowerLayer, hiddenSize, lower, x, lowerPre, rowOffset, lowerSums);
        LstmGroupSums<S, kLstmFullVectors, false>(upperLayer, hiddenSize, upper, 0.0f, upperPre, rowOffset, upperSums);
        LstmGatesUpdate<S, kLstmGroup>(lowerLayer, lowerSums, j * kLstmGroup, lowerCurrent, lowerNext);
        LstmGatesUpdate<S, kLstmGroup>(upperLayer, upperSums, j * kLstmGroup, upperCurrent, upperNext);
    }
    if constexpr (S::half) {
        Vec lowerSums[kLstmHalfVectors];
        Vec upperSums[kLstmHalfVectors];
        const int rowOffset = S::full * 4 * kLstmGroup;
        LstmGroupSums<S, kLstmHalfVectors, kFirst>(lowerLayer, hiddenSize, lower, x, lowerPre, rowOffset, lowerSums);
        LstmGroupSums<S, kLstmHalfVectors, false>(upperLayer, hiddenSize, upper, 0.0f, upperPre, rowOffset, upperSums);
        LstmHalfGroupUpdate<S>(lowerLayer, lowerSums, S::full * kLstmGroup, lowerCurrent, lowerNext);
        LstmHalfGroupUpdate<S>(upperLayer, upperSums, S::full * kLstmGroup, upperCurrent, upperNext);
    }
    lower = lowerNext;
    upper = upperNext;
}

// The input part of one frame of a layer above the first: bias + input weights * hidden state of
// the layer below.
template <typename S>
inline void LstmInputRow(const LstmLayerRun& layer, int hiddenSize, const float* below, float* preRow) {
    LstmInputFrames<S, 1>(layer.inputWeights, layer.bias, hiddenSize, below, 0, preRow, 0);
}

inline float LstmHead(const LstmRunBlock& b, const float* hidden) {
    float sum = 0.0f;
    for (int k = 0; k < b.hiddenSize; ++k) {
        sum += b.headWeights[k] * hidden[k];
    }
    return sum + b.headBias;
}

template <typename S>
inline void LstmHiddenToLayer(const LstmLayerRun& layer, const float* row) {
    for (int k = 0; k < S::units; ++k) {
        layer.hidden[k] = row[k];
    }
}

// One layer over n frames of a chunk. Layers above the first take their input part from pre.
template <typename S, bool kFirst>
inline void LstmLayerChunk(const LstmRunBlock& b, const LstmLayerRun& layer, const float* input, const float* pre,
                           float* sequence, float* output, int n) {
    constexpr int rowStride = S::rowStride;
    constexpr int units = S::units;
    LstmHidden<S> hidden;
    hidden.Load(layer.hidden);
    for (int t = 0; t < n; ++t) {
        LstmFrame<S, kFirst>(layer, b.hiddenSize, hidden, kFirst ? input[t] : 0.0f,
                             kFirst ? nullptr : pre + t * rowStride,
                             sequence + t * units);
        if (output != nullptr) {
            output[t] = LstmHead(b, sequence + t * units);
        }
    }
    LstmHiddenToLayer<S>(layer, sequence + (n - 1) * units);
}

// Two layers over n frames of a chunk, staggered so that their chains run side by side: in step
// tau the lower layer takes frame tau, the upper layer's input part frame tau - 1 (from the lower
// layer's last hidden state) and the upper layer's recurrence frame tau - 2. Nothing in a step
// waits on another part of the same step.
template <typename S, bool kFirst>
inline void LstmPairChunk(const LstmRunBlock& b, const LstmLayerRun& lower, const LstmLayerRun& upper,
                          const float* input, const float* pre, float* ring, float* lowerSequence,
                          float* upperSequence, float* output, int n) {
    constexpr int rowStride = S::rowStride;
    constexpr int units = S::units;
    const int hiddenSize = b.hiddenSize;
    LstmHidden<S> lowerHidden;
    LstmHidden<S> upperHidden;
    lowerHidden.Load(lower.hidden);
    upperHidden.Load(upper.hidden);
    const auto lowerFrame = [&](int t) {
        LstmFrame<S, kFirst>(lower, hiddenSize, lowerHidden, kFirst ? input[t] : 0.0f,
                             kFirst ? nullptr : pre + t * rowStride,
                             lowerSequence + t * units);
    };
    const auto upperInput = [&](int t) {
        LstmInputRow<S>(upper, hiddenSize, lowerSequence + t * units, ring + (t & 1) * rowStride);
    };
    const auto upperFrame = [&](int t) {
        LstmFrame<S, false>(upper, hiddenSize, upperHidden, 0.0f, ring + (t & 1) * rowStride,
                            upperSequence + t * units);
        if (output != nullptr) {
            output[t] = LstmHead(b, upperSequence + t * units);
        }
    };
    lowerFrame(0);
    if (n >= 2) {
        lowerFrame(1);
    }
    upperInput(0);
    for (int tau = 2; tau < n; ++tau) {
        upperInput(tau - 1);
        LstmFramePair<S, kFirst>(lower, upper, hiddenSize, lowerHidden, upperHidden, kFirst ? input[tau] : 0.0f,
                                 kFirst ? nullptr : pre + tau * rowStride, ring + (tau & 1) * rowStride,
                                 lowerSequence + tau * units, upperSequence + (tau - 2) * units);
        if (output != nullptr) {
            output[tau - 2] = LstmHead(b, upperSequence + (tau - 2) * units);
        }
    }
    if (n >= 2) {
        upperInput(n - 1);
        upperFrame(n - 2);
    }
    upperFrame(n - 1);
    LstmHiddenToLayer<S>(lower, lowerSequence + (n - 1) * units);
    LstmHiddenToLayer<S>(upper, upperSequence + (n - 1) * units);
}

// Chunk by chunk, the layers in staggered pairs (and a last single one when their number is odd).
// Layer l writes its hidden states to sequence buffer l % 2; the layer above a pair or single layer
// first turns them into the input part of every frame of the chunk at once.
template <typename S>
void LstmRunShape(const LstmRunBlock& b) {
    constexpr int rowStride = S::rowStride;
    constexpr int units = S::units;
    float* ring = b.products + kLstmChunk * rowStride;
    for (int t0 = 0; t0 < b.numFrames; t0 += kLstmChunk) {
        const int n = b.numFrames - t0 < kLstmChunk ? b.numFrames - t0 : kLstmChunk;
        const float* input = b.input + t0;
        float* output = b.output + t0;
        for (int l = 0; l < b.numLayers;) {
            const bool pair = l + 1 < b.numLayers;
            const bool last = l + (pair ? 2 : 1) == b.numLayers;
            float* sequence = b.sequences + (l % 2) * kLstmChunk * units;
            // The layer below wrote the other buffer, which its sums have consumed before an upper
            // layer of a pair writes there.
            float* upperSequence = b.sequences + ((l + 1) % 2) * kLstmChunk * units;
            if (l > 0) {
                LstmInputSums<S>(b.layers[l].inputWeights, b.layers[l].bias, b.hiddenSize, upperSequence, units,
                                 b.products, n);
            }
            float* head = last ? output : nullptr;
            if (pair) {
                if (l == 0) {
                    LstmPairChunk<S, true>(b, b.layers[l], b.layers[l + 1], input, nullptr, ring, sequence,
                                           upperSequence, head, n);
                } else {
                    LstmPairChunk<S, false>(b, b.layers[l], b.layers[l + 1], nullptr, b.products, ring, sequence,
                                            upperSequence, head, n);
                }
            } else if (l == 0) {
                LstmLayerChunk<S, true>(b, b.layers[l], input, nullptr, sequence, head, n);
            } else {
                LstmLayerChunk<S, false>(b, b.layers[l], nullptr, b.products, sequence, head, n);
            }
            l += pair ? 2 : 1;
        }
    }
}

// The size dispatch happens once per block: with 8-wide vectors the hidden sizes real captures
// use by their exact size, everything else by its shape (the narrower levels gain little from the
// exact sizes and are left the smaller build).
void LstmRunKernel(const LstmRunBlock& b) {
#if defined(__AVX__)
    switch (b.hiddenSize) {
    case 3: LstmRunShape<LstmShape<0, true, 3>>(b); return;
    case 8: LstmRunShape<LstmShape<1, false, 8>>(b); return;
    case 12: LstmRunShape<LstmShape<1, true, 12>>(b); return;
    case 16: LstmRunShape<LstmShape<2, false, 16>>(b); return;
    case 24: LstmRunShape<LstmShape<3, false, 24>>(b); return;
    case 32: LstmRunShape<LstmShape<4, false, 32>>(b); return;
    default: break;
    }
#endif
    const int shape = 2 * b.fullGroups + (b.halfGroup ? 1 : 0);
    switch (shape) {
    case 1: LstmRunShape<LstmShape<0, true>>(b); break;
    case 2: LstmRunShape<LstmShape<1, false>>(b); break;
    case 3: LstmRunShape<LstmShape<1, true>>(b); break;
    case 4: LstmRunShape<LstmShape<2, false>>(b); break;
    case 5: LstmRunShape<LstmShape<2, true>>(b); break;
    case 6: LstmRunShape<LstmShape<3, false>>(b); break;
    case 7: LstmRunShape<LstmShape<3, true>>(b); break;
    case 8: LstmRunShape<LstmShape<4, false>>(b); break;
    default: break;
    }
}
