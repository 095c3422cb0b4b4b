// Kernel bodies shared by the per-level source files. Each of those files defines a struct `V` (the
// vector type of its level and its operations) inside a namespace of its own, then includes this
// file there, so every level gets its own copy compiled with its own target flags. Nothing here
// includes a header or calls a library template: an inline function shared between levels could
// be linked in its widest form and run on a processor that lacks those instructions.
//
// The activation formulas use only Min, Max, Mul, Add and Div, never a fused multiply-add, so every
// level and every position in a range computes the same bits as the scalar formula.
//
// V::Min(a, b) is a < b ? a : b and V::Max(a, b) is a > b ? a : b (what minps/maxps do), so a NaN
// input clamps to 4 instead of spreading through the network.

using Vec = V::T;
constexpr int kWidth = V::width;

// The same operations on single floats, for the last elements of a range that fill no vector.
struct Scalar {
    using T = float;
    static T Set(float x) { return x; }
    static T Add(T a, T b) { return a + b; }
    static T Mul(T a, T b) { return a * b; }
    static T Div(T a, T b) { return a / b; }
    static T Min(T a, T b) { return a < b ? a : b; }
    static T Max(T a, T b) { return a > b ? a : b; }
};

template <typename O>
inline typename O::T ClampedRationalTanhOf(typename O::T x) {
    using T = typename O::T;
    const T y = O::Max(O::Min(x, O::Set(4.0f)), O::Set(-4.0f));
    const T y2 = O::Mul(y, y);
    return O::Div(O::Mul(y, O::Add(O::Set(27.0f), y2)), O::Add(O::Set(27.0f), O::Mul(O::Set(9.0f), y2)));
}

template <typename O>
inline typename O::T RationalSigmoidOf(typename O::T x) {
    return O::Add(O::Set(0.5f), O::Mul(O::Set(0.5f), ClampedRationalTanhOf<O>(O::Mul(O::Set(0.5f), x))));
}

template <typename O>
inline typename O::T ReluOf(typename O::T x) {
    return O::Max(x, O::Set(0.0f));
}

inline Vec ClampedRationalTanh(Vec x) { return ClampedRationalTanhOf<V>(x); }
inline Vec RationalSigmoid(Vec x) { return RationalSigmoidOf<V>(x); }
inline Vec Relu(Vec x) { return ReluOf<V>(x); }

// Whole vectors first, then the remaining elements one by one with the same formula.
template <typename VectorOp, typename ScalarOp>
inline void MapInPlace(float* data, int count, VectorOp vectorOp, ScalarOp scalarOp) {
    int i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        V::Store(data + i, vectorOp(V::Load(data + i)));
    }
    for (; i < count; ++i) {
        data[i] = scalarOp(data[i]);
    }
}

void TanhKernel(float* data, int count) {
    MapInPlace(data, count, ClampedRationalTanhOf<V>, ClampedRationalTanhOf<Scalar>);
}

void SigmoidKernel(float* data, int count) { MapInPlace(data, count, RationalSigmoidOf<V>, RationalSigmoidOf<Scalar>); }

void ReluKernel(float* data, int count) { MapInPlace(data, count, ReluOf<V>, ReluOf<Scalar>); }

void GatedKernel(float* top, const float* bottom, int count) {
    int i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        V::Store(top + i, V::Mul(RationalSigmoid(V::Load(bottom + i)), ClampedRationalTanh(V::Load(top + i))));
    }
    for (; i < count; ++i) {
        top[i] = RationalSigmoidOf<Scalar>(bottom[i]) * ClampedRationalTanhOf<Scalar>(top[i]);
    }
}

// F frames of one layer at once: the weights of a tap column are loaded once and used F times, so
// the loop is bound by multiply-adds rather than loads. Every frame sums its terms in the same
// order whatever F is, so results do not depend on how a stream is cut into blocks.
template <int C, int F>
inline void LayerGroup(const LayerBlock& b, int t0) {
    constexpr int M = C / kWidth;
    Vec acc[F][M];
    for (int m = 0; m < M; ++m) {
        const Vec bias = V::Load(b.convBias + m * kWidth);
        for (int f = 0; f < F; ++f) {
            acc[f][m] = bias;
        }
    }
    const int taps = b.kernelSize;
    for (int k = 0; k < taps; ++k) {
        const float* weights = b.convWeights + k * C * C;
        const float* in = b.input + static_cast<long>(t0 + (k - taps + 1) * b.dilation) * C;
        for (int c = 0; c < C; ++c) {
            Vec column[M];
            for (int m = 0; m < M; ++m) {
                column[m] = V::Load(weights + c * C + m * kWidth);
            }
            for (int f = 0; f < F; ++f) {
                const Vec x = V::Set(in[f * C + c]);
                for (int m = 0; m < M; ++m) {
                    acc[f][m] = V::MulAdd(column[m], x, acc[f][m]);
                }
            }
        }
    }
    {
        Vec mixin[M];
        for (int m = 0; m < M; ++m) {
            mixin[m] = V::Load(b.mixin + m * kWidth);
        }
        for (int f = 0; f < F; ++f) {
            const Vec x = V::Set(b.condition[t0 + f]);
            for (int m = 0; m < M; ++m) {
                acc[f][m] = V::MulAdd(mixin[m], x, acc[f][m]);
            }
        }
    }
    for (int f = 0; f < F; ++f) {
        for (int m = 0; m < M; ++m) {
            switch (b.activation) {
            case FusedActivation::Tanh: acc[f][m] = ClampedRationalTanh(acc[f][m]); break;
            case FusedActivation::Sigmoid: acc[f][m] = RationalSigmoid(acc[f][m]); break;
            case FusedActivation::Relu: acc[f][m] = Relu(acc[f][m]); break;
            case FusedActivation::Linear:
            case FusedActivation::Other: break;
            }
        }
    }
    alignas(32) float z[F][C];
    for (int f = 0; f < F; ++f) {
        for (int m = 0; m < M; ++m) {
            V::Store(&z[f][m * kWidth], acc[f][m]);
        }
    }
    if (b.activation == FusedActivation::Other) {
        b.otherActivation(b.otherContext, &z[0][0], F * C);
    }
    for (int f = 0; f < F; ++f) {
        float* head = b.head + static_cast<long>(t0 + f) * C;
        for (int m = 0; m < M; ++m) {
            V::Store(head + m * kWidth, V::Add(V::Load(head + m * kWidth), V::Load(&z[f][m * kWidth])));
        }
    }
    Vec residual[F][M];
    for (int m = 0; m < M; ++m) {
        const Vec bias = V::Load(b.residualBias + m * kWidth);
        for (int f = 0; f < F; ++f) {
            residual[f][m] = bias;
        }
    }
    for (int c = 0; c < C; ++c) {
        Vec column[M];
        for (int m = 0; m < M; ++m) {
            column[m] = V::Load(b.residualWeights + c * C + m * kWidth);
        }
        for (int f = 0; f < F; ++f) {
            const Vec x = V::Set(z[f][c]);
            for (int m = 0; m < M; ++m) {
                residual[f][m] = V::MulAdd(column[m], x, residual[f][m]);
            }
        }
    }
    for (int f = 0; f < F; ++f) {
        const float* in = b.input + static_cast<long>(t0 + f) * C;
        float* out = b.output + static_cast<long>(t0 + f) * C;
        for (int m = 0; m < M; ++m) {
            V::Store(out + m * kWidth, V::Add(V::Load(in + m * kWidth), residual[f][m]));
        }
    }
}

template <int C>
inline void RunLayer(const LayerBlock& b) {
    constexpr int M = C / kWidth;
    // Accumulators F x M plus the weight columns and one broadcast must fit the 16 vector registers.
    constexpr int F = M == 2 ? 6 : (M >= 8 ? 1 : 8 / M);
    int t = 0;
    for (; t + F <= b.numFrames; t += F) {
        LayerGroup<C, F>(b, t);
    }
    for (; t < b.numFrames; ++t) {
        LayerGroup<C, 1>(b, t);
    }
}

void LayerKernel(const LayerBlock& b) {
    if (b.channels == 16) {
        RunLayer<16>(b);
    } else if (b.channels == 8) {
        RunLayer<8>(b);
    }
}

// F frames at once with one accumulator each, so the sums run side by side instead of waiting on
// one another; each frame still sums its inputs in order, whatever F is.
template <int F>
inline void PointwiseGroup(const PointwiseBlock& b, int t0) {
    for (int r = 0; r < b.outRows; r += kWidth) {
        const Vec start = b.bias ? V::Load(b.bias + r) : V::Set(0.0f);
        Vec acc[F];
        for (int f = 0; f < F; ++f) {
            acc[f] = start;
        }
        const float* in = b.input + static_cast<long>(t0) * b.inRows;
        for (int c = 0; c < b.inRows; ++c) {
            const Vec w = V::Load(b.weights + static_cast<long>(c) * b.outRows + r);
            for (int f = 0; f < F; ++f) {
                acc[f] = V::MulAdd(w, V::Set(in[f * b.inRows + c]), acc[f]);
            }
        }
        for (int f = 0; f < F; ++f) {
            V::Store(b.output + static_cast<long>(t0 + f) * b.outRows + r, acc[f]);
        }
    }
}

void PointwiseKernel(const PointwiseBlock& b) {
    int t = 0;
    for (; t + 4 <= b.numFrames; t += 4) {
        PointwiseGroup<4>(b, t);
    }
    for (; t < b.numFrames; ++t) {
        PointwiseGroup<1>(b, t);
    }
}

// The gate nonlinearities and the state update of one LSTM step, the gate sums already in gates.
inline void LstmUpdate(const LstmCellBlock& b) {
    const int h = b.hiddenSize;
    float* gates = b.gates;
    SigmoidKernel(gates, 2 * h); // input and forget gates
    TanhKernel(gates + 2 * h, h);
    SigmoidKernel(gates + 3 * h, h);
    float* cell = b.cell;
    int k = 0;
    for (; k + kWidth <= h; k += kWidth) {
        const Vec c = V::Add(V::Mul(V::Load(gates + h + k), V::Load(cell + k)),
                             V::Mul(V::Load(gates + k), V::Load(gates + 2 * h + k)));
        V::Store(cell + k, c);
    }
    for (; k < h; ++k) {
        cell[k] = gates[h + k] * cell[k] + gates[k] * gates[2 * h + k];
    }
    float* hidden = b.xh + b.inputSize;
    k = 0;
    for (; k + kWidth <= h; k += kWidth) {
        V::Store(hidden + k, V::Mul(V::Load(gates + 3 * h + k), ClampedRationalTanh(V::Load(cell + k))));
    }
    for (; k < h; ++k) {
        hidden[k] = gates[3 * h + k] * ClampedRationalTanhOf<Scalar>(cell[k]);
    }
}

// Any hidden size: whole vectors of gate rows, then the last rows one by one.
void LstmCellGenericKernel(const LstmCellBlock& b) {
    const int rows = 4 * b.hiddenSize;
    const int cols = b.inputSize + b.hiddenSize;
    int r = 0;
    for (; r + kWidth <= rows; r += kWidth) {
        Vec acc = V::Load(b.bias + r);
        for (int c = 0; c < cols; ++c) {
            acc = V::MulAdd(V::Load(b.weights + static_cast<long>(c) * rows + r), V::Set(b.xh[c]), acc);
        }
        V::Store(b.gates + r, acc);
    }
    for (; r < rows; ++r) {
        float acc = b.bias[r];
        for (int c = 0; c < cols; ++c) {
            acc = b.weights[static_cast<long>(c) * rows + r] * b.xh[c] + acc;
        }
        b.gates[r] = acc;
    }
    LstmUpdate(b);
}

// 4H = M whole vectors of gate rows held in registers. Even and odd columns sum into two sets of
// accumulators, so the multiply-add chains are half as long.
template <int H>
void LstmCellFixed(const LstmCellBlock& b) {
    constexpr int rows = 4 * H;
    constexpr int M = rows / kWidth;
    const int cols = b.inputSize + H;
    Vec even[M];
    Vec odd[M];
    for (int m = 0; m < M; ++m) {
        even[m] = V::Load(b.bias + m * kWidth);
        odd[m] = V::Set(0.0f);
    }
    int c = 0;
    for (; c + 2 <= cols; c += 2) {
        const Vec x0 = V::Set(b.xh[c]);
        const Vec x1 = V::Set(b.xh[c + 1]);
        const float* w0 = b.weights + static_cast<long>(c) * rows;
        for (int m = 0; m < M; ++m) {
            even[m] = V::MulAdd(V::Load(w0 + m * kWidth), x0, even[m]);
            odd[m] = V::MulAdd(V::Load(w0 + rows + m * kWidth), x1, odd[m]);
        }
    }
    if (c < cols) {
        const Vec x0 = V::Set(b.xh[c]);
        const float* w0 = b.weights + static_cast<long>(c) * rows;
        for (int m = 0; m < M; ++m) {
            even[m] = V::MulAdd(V::Load(w0 + m * kWidth), x0, even[m]);
        }
    }
    for (int m = 0; m < M; ++m) {
        V::Store(b.gates + m * kWidth, V::Add(even[m], odd[m]));
    }
    LstmUpdate(b);
}

void LstmCellKernel(const LstmCellBlock& b) {
    if ((4 * b.hiddenSize) % kWidth == 0) {
        switch (b.hiddenSize) {
        case 8: LstmCellFixed<8>(b); return;
        case 12: LstmCellFixed<12>(b); return;
        case 16: LstmCellFixed<16>(b); return;
        case 24: LstmCellFixed<24>(b); return;
        case 32: LstmCellFixed<32>(b); return;
        default: break;
        }
    }
    LstmCellGenericKernel(b);
}

#include "nam/kernels/LstmBody.inl"

const KernelTable kTable{TanhKernel,    SigmoidKernel,  ReluKernel,           GatedKernel, LayerKernel,
                         PointwiseKernel, LstmCellKernel, LstmCellGenericKernel, kWidth, LstmRunKernel};
