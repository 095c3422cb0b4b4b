// Included once per processor level, inside an anonymous namespace, by the FloatKernels*.cpp files.
// GCC vector types of eight floats: one AVX register at the AVX2 level, two SSE registers at the
// baseline level.

typedef float V8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));

inline V8 LoadV8(const float* p) {
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreV8(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }

inline V8 Broadcast(float x) { return V8{x, x, x, x, x, x, x, x}; }

inline V8 Select(I8 condition, V8 yes, V8 no) { return condition ? yes : no; }

// e^x within about one float ulp (a degree-6 polynomial on [-ln2/2, ln2/2], scaled by 2^n).
inline V8 Exp(V8 x) {
    x = Select(x < Broadcast(88.3762626647949f), x, Broadcast(88.3762626647949f));
    x = Select(x > Broadcast(-87.3365447504019f), x, Broadcast(-87.3365447504019f));
    // floor(x / ln2 + 0.5) by truncation of a positive number.
    const I8 n = __builtin_convertvector(x * 1.44269504088896341f + 128.5f, I8) - 128;
    const V8 fn = __builtin_convertvector(n, V8);
    V8 r = x - fn * 0.693359375f;
    r = r - fn * -2.12194440e-4f;
    V8 p = Broadcast(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^n for n in [-126, 127]: the clamps above keep n there.
    const I8 bits = (n + 127) << 23;
    V8 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

inline V8 Tanh(V8 x) {
    const V8 zero = Broadcast(0.0f);
    const V8 a = Select(x < zero, -x, x);
    // Small values: odd polynomial; larger: 1 - 2 / (e^2a + 1), which loses nothing there.
    const V8 z = x * x;
    V8 small = Broadcast(-5.70498872745e-3f);
    small = small * z + 2.06390887954e-2f;
    small = small * z - 5.37397155531e-2f;
    small = small * z + 1.33314422036e-1f;
    small = small * z - 3.33332819422e-1f;
    small = small * z * x + x;
    const V8 e = Exp(2.0f * Select(a < Broadcast(9.0f), a, Broadcast(9.0f)));
    V8 large = 1.0f - 2.0f / (e + 1.0f);
    large = Select(x < zero, -large, large);
    return Select(a < Broadcast(0.625f), small, large);
}

inline V8 Sigmoid(V8 x) { return 1.0f / (1.0f + Exp(-x)); }

inline V8 Activate(FloatActivation kind, V8 x) {
    const V8 zero = Broadcast(0.0f);
    switch (kind) {
    case FloatActivation::Tanh: return Tanh(x);
    case FloatActivation::Sigmoid: return Sigmoid(x);
    case FloatActivation::ReLU: return Select(x > zero, x, zero);
    case FloatActivation::LeakyReLU: return Select(x > zero, x, 0.01f * x);
    case FloatActivation::HardTanh: {
        const V8 low = Select(x < Broadcast(-1.0f), Broadcast(-1.0f), x);
        return Select(low > Broadcast(1.0f), Broadcast(1.0f), low);
    }
    case FloatActivation::Linear: return x;
    case FloatActivation::Swish: return x * Sigmoid(x);
    case FloatActivation::HardSwish: {
        V8 t = x + 3.0f;
        t = Select(t < zero, zero, t);
        t = Select(t > Broadcast(6.0f), Broadcast(6.0f), t);
        return x * t * (1.0f / 6.0f);
    }
    }
    return x;
}

// Whole groups of eight, then the last 0 to 7 values through the same formula on a padded group.
template <FloatActivation Kind>
void ActivateAll(float* data, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        StoreV8(data + i, Activate(Kind, LoadV8(data + i)));
    }
    if (i < count) {
        alignas(32) float rest[8] = {};
        for (int k = 0; k < count - i; ++k) {
            rest[k] = data[i + k];
        }
        StoreV8(rest, Activate(Kind, LoadV8(rest)));
        for (int k = 0; k < count - i; ++k) {
            data[i + k] = rest[k];
        }
    }
}

void ActivateKernel(FloatActivation kind, float* data, int count) {
    switch (kind) {
    case FloatActivation::Tanh: ActivateAll<FloatActivation::Tanh>(data, count); break;
    case FloatActivation::Sigmoid: ActivateAll<FloatActivation::Sigmoid>(data, count); break;
    case FloatActivation::ReLU: ActivateAll<FloatActivation::ReLU>(data, count); break;
    case FloatActivation::LeakyReLU: ActivateAll<FloatActivation::LeakyReLU>(data, count); break;
    case FloatActivation::HardTanh: ActivateAll<FloatActivation::HardTanh>(data, count); break;
    case FloatActivation::Linear: break;
    case FloatActivation::Swish: ActivateAll<FloatActivation::Swish>(data, count); break;
    case FloatActivation::HardSwish: ActivateAll<FloatActivation::HardSwish>(data, count); break;
    }
}

void GateKernel(FloatActivation kind, float* top, const float* bottom, int count) {
    ActivateKernel(kind, top, count);
    for (int i = 0; i < count; i += 8) {
        const int n = count - i < 8 ? count - i : 8;
        alignas(32) float gate[8] = {};
        for (int k = 0; k < n; ++k) {
            gate[k] = bottom[i + k];
        }
        StoreV8(gate, Sigmoid(LoadV8(gate)));
        for (int k = 0; k < n; ++k) {
            top[i + k] *= gate[k];
        }
    }
}

// F frames of M x 8 rows: F x M sums stay in registers and each weight column is loaded once.
template <int M, int F>
inline void MultiplyAddTile(const float* w, int cols, const float* x, int ldx, float* z, int ldz) {
    V8 acc[F][M];
    for (int f = 0; f < F; ++f) {
        for (int m = 0; m < M; ++m) {
            acc[f][m] = LoadV8(z + f * ldz + m * 8);
        }
    }
    for (int c = 0; c < cols; ++c) {
        V8 column[M];
        for (int m = 0; m < M; ++m) {
            column[m] = LoadV8(w + static_cast<std::ptrdiff_t>(c) * (M * 8) + m * 8);
        }
        for (int f = 0; f < F; ++f) {
            const V8 v = Broadcast(x[f * ldx + c]);
            for (int m = 0; m < M; ++m) {
                acc[f][m] += column[m] * v;
            }
        }
    }
    for (int f = 0; f < F; ++f) {
        for (int m = 0; m < M; ++m) {
            StoreV8(z + f * ldz + m * 8, acc[f][m]);
        }
    }
}

template <int M>
void MultiplyAddFixed(const float* w, int cols, const float* x, int ldx, float* z, int ldz, int frames) {
    constexpr int F = M == 1 ? 8 : (M == 2 ? 6 : (M == 3 ? 4 : (M == 4 ? 3 : 1)));
    int t = 0;
    for (; t + F <= frames; t += F) {
        MultiplyAddTile<M, F>(w, cols, x + static_cast<std::ptrdiff_t>(t) * ldx, ldx,
                              z + static_cast<std::ptrdiff_t>(t) * ldz, ldz);
    }
    for (; t < frames; ++t) {
        MultiplyAddTile<M, 1>(w, cols, x + static_cast<std::ptrdiff_t>(t) * ldx, ldx,
                              z + static_cast<std::ptrdiff_t>(t) * ldz, ldz);
    }
}

void MultiplyAddAny(const float* w, int rows, int cols, const float* x, int ldx, float* z, int ldz, int frames) {
    for (int t = 0; t < frames; ++t) {
        float* zt = z + static_cast<std::ptrdiff_t>(t) * ldz;
        const float* xt = x + static_cast<std::ptrdiff_t>(t) * ldx;
        for (int c = 0; c < cols; ++c) {
            const float v = xt[c];
            const float* wc = w + static_cast<std::ptrdiff_t>(c) * rows;
            for (int r = 0; r < rows; ++r) {
                zt[r] += wc[r] * v;
            }
        }
    }
}

void MultiplyAddKernel(const float* w, int rows, int cols, const float* x, int ldx, float* z, int ldz, int frames) {
    switch (rows) {
    case 8: MultiplyAddFixed<1>(w, cols, x, ldx, z, ldz, frames); break;
    case 16: MultiplyAddFixed<2>(w, cols, x, ldx, z, ldz, frames); break;
    case 24: MultiplyAddFixed<3>(w, cols, x, ldx, z, ldz, frames); break;
    case 32: MultiplyAddFixed<4>(w, cols, x, ldx, z, ldz, frames); break;
    case 40: MultiplyAddFixed<5>(w, cols, x, ldx, z, ldz, frames); break;
    case 48: MultiplyAddFixed<6>(w, cols, x, ldx, z, ldz, frames); break;
    case 64: MultiplyAddFixed<8>(w, cols, x, ldx, z, ldz, frames); break;
    default: MultiplyAddAny(w, rows, cols, x, ldx, z, ldz, frames); break;
    }
}

void LstmStepKernel(const float* weights, const float* bias, float* xh, float* cell, float* gates, int inputWidth,
                    int hiddenSize, int paddedHidden) {
    const int p = paddedHidden;
    std::memcpy(gates, bias, sizeof(float) * static_cast<std::size_t>(4 * p));
    MultiplyAddKernel(weights, 4 * p, inputWidth + hiddenSize, xh, 0, gates, 0, 1);
    for (int i = 0; i < p; i += 8) {
        const V8 inputGate = Sigmoid(LoadV8(gates + i));
        const V8 forgetGate = Sigmoid(LoadV8(gates + p + i));
        const V8 candidate = Tanh(LoadV8(gates + 2 * p + i));
        const V8 outputGate = Sigmoid(LoadV8(gates + 3 * p + i));
        const V8 c = forgetGate * LoadV8(cell + i) + inputGate * candidate;
        StoreV8(cell + i, c);
        StoreV8(gates + 4 * p + i, outputGate * Tanh(c));
    }
    std::memcpy(xh + inputWidth, gates + 4 * p, sizeof(float) * static_cast<std::size_t>(hiddenSize));
}

void LayerStartKernel(float* z, const float* bias, const float* mixin, const float* condition, int rows, int frames) {
    for (int t = 0; t < frames; ++t) {
        float* zt = z + static_cast<std::ptrdiff_t>(t) * rows;
        const float c = condition[t];
        int r = 0;
        for (; r + 8 <= rows; r += 8) {
            StoreV8(zt + r, LoadV8(bias + r) + LoadV8(mixin + r) * c);
        }
        for (; r < rows; ++r) {
            zt[r] = bias[r] + mixin[r] * c;
        }
    }
}

void LayerEndKernel(const float* z, int ldz, const float* input, const float* residualBias, float* head, float* out,
                    int channels, int frames) {
    for (int t = 0; t < frames; ++t) {
        const float* zt = z + static_cast<std::ptrdiff_t>(t) * ldz;
        const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(t) * channels;
        int r = 0;
        for (; r + 8 <= channels; r += 8) {
            StoreV8(head + column + r, LoadV8(head + column + r) + LoadV8(zt + r));
            StoreV8(out + column + r, LoadV8(input + column + r) + LoadV8(residualBias + r));
        }
        for (; r < channels; ++r) {
            head[column + r] += zt[r];
            out[column + r] = input[column + r] + residualBias[r];
        }
    }
}
