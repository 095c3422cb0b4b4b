// Included once per processor level, inside an anonymous namespace, by the FloatKernels*.cpp files.
// Plain loops over fixed sizes: the compiler vectorizes them for the level's flags.

inline float BitsToFloat(std::int32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// e^x within about one float ulp (a degree-6 polynomial on [-ln2/2, ln2/2], scaled by 2^n).
inline float Exp(float x) {
    x = x < 88.3762626647949f ? x : 88.3762626647949f;
    x = x > -87.3365447504019f ? x : -87.3365447504019f;
    // floor(x / ln2 + 0.5) by truncation of a positive number.
    const int n = static_cast<int>(x * 1.44269504088896341f + 128.5f) - 128;
    const float fn = static_cast<float>(n);
    float r = x - fn * 0.693359375f;
    r = r - fn * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^n for n in [-126, 127]: the clamps above keep n there.
    return p * BitsToFloat((n + 127) << 23);
}

inline float Tanh(float x) {
    const float a = x < 0.0f ? -x : x;
    // Small values: odd polynomial; larger: 1 - 2 / (e^2a + 1), which loses nothing there.
    const float z = x * x;
    float small = -5.70498872745e-3f;
    small = small * z + 2.06390887954e-2f;
    small = small * z - 5.37397155531e-2f;
    small = small * z + 1.33314422036e-1f;
    small = small * z - 3.33332819422e-1f;
    small = small * z * x + x;
    const float e = Exp(2.0f * (a < 9.0f ? a : 9.0f));
    float large = 1.0f - 2.0f / (e + 1.0f);
    large = x < 0.0f ? -large : large;
    return a < 0.625f ? small : large;
}

inline float Sigmoid(float x) { return 1.0f / (1.0f + Exp(-x)); }

inline float Activate(FloatActivation kind, float x) {
    switch (kind) {
    case FloatActivation::Tanh: return Tanh(x);
    case FloatActivation::Sigmoid: return Sigmoid(x);
    case FloatActivation::ReLU: return x > 0.0f ? x : 0.0f;
    case FloatActivation::LeakyReLU: return x > 0.0f ? x : 0.01f * x;
    case FloatActivation::HardTanh: return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    case FloatActivation::Linear: return x;
    case FloatActivation::Swish: return x * Sigmoid(x);
    case FloatActivation::HardSwish: {
        const float t = x + 3.0f;
        return x * (t < 0.0f ? 0.0f : (t > 6.0f ? 6.0f : t)) * (1.0f / 6.0f);
    }
    }
    return x;
}

// One loop per kind, so each loop body is branch-free and vectorizes.
template <FloatActivation Kind>
void ActivateAll(float* data, int count) {
    for (int i = 0; i < count; ++i) {
        data[i] = Activate(Kind, data[i]);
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
    for (int i = 0; i < count; ++i) {
        top[i] *= Sigmoid(bottom[i]);
    }
}

// Four frames at a time keep 4 x Rows independent sums in registers.
template <int Rows>
void MultiplyAddFixed(const float* w, int cols, const float* x, int ldx, float* z, int ldz, int frames) {
    int t = 0;
    for (; t + 4 <= frames; t += 4) {
        float a0[Rows], a1[Rows], a2[Rows], a3[Rows];
        float* z0 = z + static_cast<std::ptrdiff_t>(t) * ldz;
        for (int r = 0; r < Rows; ++r) {
            a0[r] = z0[r];
            a1[r] = z0[ldz + r];
            a2[r] = z0[2 * ldz + r];
            a3[r] = z0[3 * ldz + r];
        }
        const float* x0 = x + static_cast<std::ptrdiff_t>(t) * ldx;
        for (int c = 0; c < cols; ++c) {
            const float* wc = w + static_cast<std::ptrdiff_t>(c) * Rows;
            const float v0 = x0[c], v1 = x0[ldx + c], v2 = x0[2 * ldx + c], v3 = x0[3 * ldx + c];
            for (int r = 0; r < Rows; ++r) {
                a0[r] += wc[r] * v0;
                a1[r] += wc[r] * v1;
                a2[r] += wc[r] * v2;
                a3[r] += wc[r] * v3;
            }
        }
        for (int r = 0; r < Rows; ++r) {
            z0[r] = a0[r];
            z0[ldz + r] = a1[r];
            z0[2 * ldz + r] = a2[r];
            z0[3 * ldz + r] = a3[r];
        }
    }
    for (; t < frames; ++t) {
        float a[Rows];
        float* zt = z + static_cast<std::ptrdiff_t>(t) * ldz;
        const float* xt = x + static_cast<std::ptrdiff_t>(t) * ldx;
        for (int r = 0; r < Rows; ++r) {
            a[r] = zt[r];
        }
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < Rows; ++r) {
                a[r] += w[static_cast<std::ptrdiff_t>(c) * Rows + r] * xt[c];
            }
        }
        for (int r = 0; r < Rows; ++r) {
            zt[r] = a[r];
        }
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
    case 1: MultiplyAddFixed<1>(w, cols, x, ldx, z, ldz, frames); break;
    case 2: MultiplyAddFixed<2>(w, cols, x, ldx, z, ldz, frames); break;
    case 4: MultiplyAddFixed<4>(w, cols, x, ldx, z, ldz, frames); break;
    case 8: MultiplyAddFixed<8>(w, cols, x, ldx, z, ldz, frames); break;
    case 16: MultiplyAddFixed<16>(w, cols, x, ldx, z, ldz, frames); break;
    case 24: MultiplyAddFixed<24>(w, cols, x, ldx, z, ldz, frames); break;
    case 32: MultiplyAddFixed<32>(w, cols, x, ldx, z, ldz, frames); break;
    default: MultiplyAddAny(w, rows, cols, x, ldx, z, ldz, frames); break;
    }
}
