// The LSTM stack over a block, on the packed layout of LstmRunBlock. Included by KernelBody.inl, so
// each level gets its own copy (see there). Only the hidden-state part of a gate sum has to wait
// for the previous frame; the rest of a chunk's sums is computed before that loop, several frames
// per loaded weight column. Every frame takes the same terms in the same order as the per-step
// kernels above, so the result does not depend on the chunk or block boundaries.

constexpr int kLstmGateVectors = kLstmGroup / kWidth; // vectors per gate and group of units

// The sigmoid gates' rows hold half the weights (exact: a power of two), so their sums arrive
// already halved; 0.5 * t is exact too, so the multiply-add gives the bits of 0.5 + 0.5 * t.
inline Vec SigmoidOfHalved(Vec halved) {
    return V::MulAdd(V::Set(0.5f), ClampedRationalTanh(halved), V::Set(0.5f));
}

// pre[t] = bias + sum over c of weights[c] * in[t * inStride + c] for F frames and 4 row vectors.
template <int J, int F>
inline void LstmInputGroup(const float* weights, const float* bias, int inputs, const float* in, int inStride,
                           float* pre, int t0, int r0) {
    constexpr int rowStride = 4 * kLstmGroup * J;
    constexpr int R = 4;
    Vec acc[F][R];
    for (int f = 0; f < F; ++f) {
        for (int i = 0; i < R; ++i) {
            acc[f][i] = V::Load(bias + (r0 + i) * kWidth);
        }
    }
    for (int c = 0; c < inputs; ++c) {
        const float* w = weights + c * rowStride + r0 * kWidth;
        for (int f = 0; f < F; ++f) {
            const Vec x = V::Set(in[(t0 + f) * inStride + c]);
            for (int i = 0; i < R; ++i) {
                acc[f][i] = V::MulAdd(V::Load(w + i * kWidth), x, acc[f][i]);
            }
        }
    }
    for (int f = 0; f < F; ++f) {
        for (int i = 0; i < R; ++i) {
            V::Store(pre + (t0 + f) * rowStride + (r0 + i) * kWidth, acc[f][i]);
        }
    }
}

template <int J>
inline void LstmInputSums(const float* weights, const float* bias, int inputs, const float* in, int inStride,
                          float* pre, int n) {
    constexpr int M = 4 * J * kLstmGateVectors; // a multiple of 4 at every level
    constexpr int F = 3;
    for (int r0 = 0; r0 < M; r0 += 4) {
        int t = 0;
        for (; t + F <= n; t += F) {
            LstmInputGroup<J, F>(weights, bias, inputs, in, inStride, pre, t, r0);
        }
        for (; t < n; ++t) {
            LstmInputGroup<J, 1>(weights, bias, inputs, in, inStride, pre, t, r0);
        }
    }
}

// The previous frame's hidden state, as broadcasts of one unit each. With AVX2 and one group of
// units a unit comes straight from the register the last frame computed (one shuffle); a trip
// through memory costs a store-to-load forwarding on the chain every frame waits on. More groups
// would leave too few registers for the gate sums.
template <int J, bool kInRegister>
struct LstmHiddenOf {
    const float* values = nullptr;
    void Load(const float* hidden) { values = hidden; }
    Vec Unit(int j, int lane) const { return V::Set(values[j * kLstmGroup + lane]); }
    void Set(int, const float* row, Vec) { values = row; }
};

#if defined(__AVX2__)
template <>
struct LstmHiddenOf<1, true> {
    Vec group;
    void Load(const float* hidden) { group = V::Load(hidden); }
    Vec Unit(int, int lane) const { return _mm256_permutevar8x32_ps(group, _mm256_set1_epi32(lane)); }
    void Set(int, const float*, Vec h) { group = h; }
};
template <int J>
using LstmHidden = LstmHiddenOf<J, J == 1>;
#else
template <int J>
using LstmHidden = LstmHiddenOf<J, false>;
#endif

// One frame of one layer, in two halves per group of units so that two layers' frames can be
// interleaved: LstmGroupSums forms the group's gate sums = input part + recurrent weights * previous
// hidden state, LstmGroupUpdate applies the gates and updates the state. The input part is the
// first layer's one column (computed here, off the chain) or a row of sums computed earlier. Even
// and odd hidden units sum into separate accumulators to halve the chain every frame waits on.
constexpr int kLstmGroupVectors = 4 * kLstmGateVectors; // gate vectors of one group

template <int J, bool kFirst>
inline void LstmGroupSums(const LstmLayerRun& layer, int hiddenSize, const LstmHidden<J>& previous, float x,
                          const float* preRow, int j, Vec* sums) {
    constexpr int R = kLstmGroupVectors;
    constexpr int rowStride = 4 * kLstmGroup * J;
    const float* weights = layer.recurrentWeights + j * R * kWidth;
    Vec even[R];
    Vec odd[R];
    if constexpr (kFirst) {
        const Vec input = V::Set(x);
        for (int r = 0; r < R; ++r) {
            even[r] = V::MulAdd(V::Load(layer.inputWeights + (j * R + r) * kWidth), input,
                                V::Load(layer.bias + (j * R + r) * kWidth));
        }
    } else {
        for (int r = 0; r < R; ++r) {
            even[r] = V::Load(preRow + (j * R + r) * kWidth);
        }
    }
    for (int r = 0; r < R; ++r) {
        odd[r] = V::Set(0.0f);
    }
    for (int g = 0; g < J; ++g) {
        const int count = hiddenSize - g * kLstmGroup < kLstmGroup ? hiddenSize - g * kLstmGroup : kLstmGroup;
        const float* w = weights + g * kLstmGroup * rowStride;
        int lane = 0;
        for (; lane + 2 <= count; lane += 2) {
            const Vec x0 = previous.Unit(g, lane);
            const Vec x1 = previous.Unit(g, lane + 1);
            for (int r = 0; r < R; ++r) {
                even[r] = V::MulAdd(V::Load(w + r * kWidth), x0, even[r]);
                odd[r] = V::MulAdd(V::Load(w + rowStride + r * kWidth), x1, odd[r]);
            }
            w += 2 * rowStride;
        }
        if (lane < count) {
            const Vec x0 = previous.Unit(g, lane);
            for (int r = 0; r < R; ++r) {
                even[r] = V::MulAdd(V::Load(w + r * kWidth), x0, even[r]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        sums[r] = V::Add(even[r], odd[r]);
    }
}

template <int J>
inline void LstmGroupUpdate(const LstmLayerRun& layer, const Vec* sums, int j, float* current, LstmHidden<J>& next) {
    constexpr int GV = kLstmGateVectors;
    for (int v = 0; v < GV; ++v) {
        const Vec in = SigmoidOfHalved(sums[v]);
        const Vec forget = SigmoidOfHalved(sums[GV + v]);
        const Vec candidate = ClampedRationalTanh(sums[2 * GV + v]);
        const Vec out = SigmoidOfHalved(sums[3 * GV + v]);
        float* cell = layer.cell + (j * GV + v) * kWidth;
        const Vec c = V::Add(V::Mul(forget, V::Load(cell)), V::Mul(in, candidate));
        V::Store(cell, c);
        const Vec h = V::Mul(out, ClampedRationalTanh(c));
        V::Store(current + (j * GV + v) * kWidth, h);
        next.Set(j, current, h);
    }
}

// One frame of one layer; the hidden state goes to current (a row of kLstmGroup * J).
template <int J, bool kFirst>
inline void LstmFrame(const LstmLayerRun& layer, int hiddenSize, LstmHidden<J>& previous, float x,
                      const float* preRow, float* current) {
    LstmHidden<J> next = previous;
    for (int j = 0; j < J; ++j) {
        Vec sums[kLstmGroupVectors];
        LstmGroupSums<J, kFirst>(layer, hiddenSize, previous, x, preRow, j, sums);
        LstmGroupUpdate<J>(layer, sums, j, current, next);
    }
    previous = next;
}

// Frames of two independent layers, interleaved group by group so that the processor works on
// both chains at once.
template <int J, bool kFirst>
inline void LstmFramePair(const LstmLayerRun& lowerLayer, const LstmLayerRun& upperLayer, int hiddenSize,
                          LstmHidden<J>& lower, LstmHidden<J>& upper, float x, const float* lowerPre,
                          const float* upperPre, float* lowerCurrent, float* upperCurrent) {
    LstmHidden<J> lowerNext = lower;
    LstmHidden<J> upperNext = upper;
    for (int j = 0; j < J; ++j) {
        Vec lowerSums[kLstmGroupVectors];
        Vec upperSums[kLstmGroupVectors];
        LstmGroupSums<J, kFirst>(lowerLayer, hiddenSize, lower, x, lowerPre, j, lowerSums);
        LstmGroupSums<J, false>(upperLayer, hiddenSize, upper, 0.0f, upperPre, j, upperSums);
        LstmGroupUpdate<J>(lowerLayer, lowerSums, j, lowerCurrent, lowerNext);
        LstmGroupUpdate<J>(upperLayer, upperSums, j, upperCurrent, upperNext);
    }
    lower = lowerNext;
    upper = upperNext;
}

// The input part of one frame of a layer above the first: bias + input weights * hidden state of
// the layer below.
template <int J>
inline void LstmInputRow(const LstmLayerRun& layer, int hiddenSize, const float* below, float* preRow) {
    constexpr int M = 4 * J * kLstmGateVectors;
    for (int r0 = 0; r0 < M; r0 += 4) {
        LstmInputGroup<J, 1>(layer.inputWeights, layer.bias, hiddenSize, below, 0, preRow, 0, r0);
    }
}

inline float LstmHead(const LstmRunBlock& b, const float* hidden) {
    float sum = 0.0f;
    for (int k = 0; k < b.hiddenSize; ++k) {
        sum += b.headWeights[k] * hidden[k];
    }
    return sum + b.headBias;
}

template <int J>
inline void LstmHiddenToLayer(const LstmLayerRun& layer, const float* row) {
    for (int k = 0; k < kLstmGroup * J; ++k) {
        layer.hidden[k] = row[k];
    }
}

// One layer over n frames of a chunk. Layers above the first take their input part from pre.
template <int J, bool kFirst>
inline void LstmLayerChunk(const LstmRunBlock& b, const LstmLayerRun& layer, const float* input, const float* pre,
                           float* sequence, float* output, int n) {
    constexpr int rowStride = 4 * kLstmGroup * J;
    constexpr int units = kLstmGroup * J;
    LstmHidden<J> hidden;
    hidden.Load(layer.hidden);
    for (int t = 0; t < n; ++t) {
        LstmFrame<J, kFirst>(layer, b.hiddenSize, hidden, kFirst ? input[t] : 0.0f,
                             kFirst ? nullptr : pre + t * rowStride,
                             sequence + t * units);
        if (output != nullptr) {
            output[t] = LstmHead(b, sequence + t * units);
        }
    }
    LstmHiddenToLayer<J>(layer, sequence + (n - 1) * units);
}

// Two layers over n frames of a chunk, staggered so that their chains run side by side: in step
// tau the lower layer takes frame tau, the upper layer's input part frame tau - 1 (from the lower
// layer's last hidden state) and the upper layer's recurrence frame tau - 2. Nothing in a step
// waits on another part of the same step.
template <int J, bool kFirst>
inline void LstmPairChunk(const LstmRunBlock& b, const LstmLayerRun& lower, const LstmLayerRun& upper,
                          const float* input, const float* pre, float* ring, float* lowerSequence,
                          float* upperSequence, float* output, int n) {
    constexpr int rowStride = 4 * kLstmGroup * J;
    constexpr int units = kLstmGroup * J;
    const int hiddenSize = b.hiddenSize;
    LstmHidden<J> lowerHidden;
    LstmHidden<J> upperHidden;
    lowerHidden.Load(lower.hidden);
    upperHidden.Load(upper.hidden);
    const auto lowerFrame = [&](int t) {
        LstmFrame<J, kFirst>(lower, hiddenSize, lowerHidden, kFirst ? input[t] : 0.0f,
                             kFirst ? nullptr : pre + t * rowStride,
                             lowerSequence + t * units);
    };
    const auto upperInput = [&](int t) {
        LstmInputRow<J>(upper, hiddenSize, lowerSequence + t * units, ring + (t & 1) * rowStride);
    };
    const auto upperFrame = [&](int t) {
        LstmFrame<J, false>(upper, hiddenSize, upperHidden, 0.0f, ring + (t & 1) * rowStride,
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
        LstmFramePair<J, kFirst>(lower, upper, hiddenSize, lowerHidden, upperHidden, kFirst ? input[tau] : 0.0f,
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
    LstmHiddenToLayer<J>(lower, lowerSequence + (n - 1) * units);
    LstmHiddenToLayer<J>(upper, upperSequence + (n - 1) * units);
}

// Chunk by chunk, the layers in staggered pairs (and a last single one when their number is odd).
// Layer l writes its hidden states to sequence buffer l % 2; the layer above a pair or single layer
// first turns them into the input part of every frame of the chunk at once.
template <int J>
void LstmRunGroups(const LstmRunBlock& b) {
    constexpr int rowStride = 4 * kLstmGroup * J;
    constexpr int units = kLstmGroup * J;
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
                LstmInputSums<J>(b.layers[l].inputWeights, b.layers[l].bias, b.hiddenSize, upperSequence, units,
                                 b.products, n);
            }
            float* head = last ? output : nullptr;
            if (pair) {
                if (l == 0) {
                    LstmPairChunk<J, true>(b, b.layers[l], b.layers[l + 1], input, nullptr, ring, sequence,
                                           upperSequence, head, n);
                } else {
                    LstmPairChunk<J, false>(b, b.layers[l], b.layers[l + 1], nullptr, b.products, ring, sequence,
                                            upperSequence, head, n);
                }
            } else if (l == 0) {
                LstmLayerChunk<J, true>(b, b.layers[l], input, nullptr, sequence, head, n);
            } else {
                LstmLayerChunk<J, false>(b, b.layers[l], nullptr, b.products, sequence, head, n);
            }
            l += pair ? 2 : 1;
        }
    }
}

// The size dispatch happens once per block.
void LstmRunKernel(const LstmRunBlock& b) {
    switch ((b.hiddenSize + kLstmGroup - 1) / kLstmGroup) {
    case 1: LstmRunGroups<1>(b); break;
    case 2: LstmRunGroups<2>(b); break;
    case 3: LstmRunGroups<3>(b); break;
    case 4: LstmRunGroups<4>(b); break;
    default: break;
    }
}
