/*
 * Checks the activation functions of the nam code on three levels: the scalar formulas, the named
 * objects that GetActivation hands out, and the vector kernels chosen by SIMD level. The scalar
 * formulas serve as the reference, and the kernels must equal them exactly at each position.
 * Lookup is tested for shared instances, including requests from several threads. The choice of
 * level is tested with invented CPUID values, so cases that the running processor does not have
 * are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>
#include <typeinfo>
#include <vector>

#include "nam/Activations.h"
#include "nam/kernels/VectorKernels.h"

namespace guitarfx::activations {
namespace {

// Each value is computed from its index instead of by repeated addition, so rounding errors do not
// build up along the ramp.
std::vector<float> Ramp(int count, float from, float step) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[i] = from + step * static_cast<float>(i);
    }
    return values;
}

TEST(ActivationFormulasTest, ScalarFormulasHitTheirDefiningValues) {
    EXPECT_EQ(FastTanh(0.0f), 0.0f);
    EXPECT_EQ(FastSigmoid(0.0f), 0.5f);
    // Equal results at 10 and 4 show that the input is clamped. The limit value 172/171 is about
    // 1.006, so this approximation goes slightly above 1.
    EXPECT_EQ(ClampedRationalTanh(10.0f), ClampedRationalTanh(4.0f));
    EXPECT_FLOAT_EQ(ClampedRationalTanh(4.0f), 172.0f / 171.0f);
    EXPECT_EQ(ClampedRationalTanh(-10.0f), -ClampedRationalTanh(10.0f));
    EXPECT_FLOAT_EQ(RationalSigmoid(0.0f), 0.5f);
    // Both approximations stay near the true curve inside the clamp.
    for (float x = -3.5f; x <= 3.5f; x += 0.25f) {
        EXPECT_NEAR(FastTanh(x), std::tanh(x), 0.01f) << x;
        EXPECT_NEAR(ClampedRationalTanh(x), std::tanh(x), 0.03f) << x;
    }
    // A NaN reaching the kernels clamps instead of spreading through the network.
    EXPECT_FLOAT_EQ(ClampedRationalTanh(std::nanf("")), 172.0f / 171.0f);
}

// The name is passed to GetActivation as it stands, so the cases test the accepted spellings along
// with the values.
struct ElementCase {
    const char* name;
    float input;
    float expected;
};

TEST(ActivationFormulasTest, EachActivationGivesItsValue) {
    // For HardSwish the input 1 gives 1 * (1 + 3) / 6 = 4/6, and the curve is 0 from -3 down and
    // the input itself at 3. LeakyReLU turns -2 into -0.02 through its slope of 0.01. Tanh at 10
    // gives 172/171, which identifies the clamped formula, while Swish is expected to use
    // FastSigmoid.
    const ElementCase cases[] = {
        {"HardSwish", -3.0f, 0.0f},   {"HardSwish", -4.0f, 0.0f},
        {"HardSwish", 3.0f, 3.0f},    {"HardSwish", 1.0f, 4.0f / 6.0f},
        {"LeakyReLU", -2.0f, -0.02f}, {"leaky_relu", 2.0f, 2.0f},
        {"HardTanh", -5.0f, -1.0f},   {"hardtanh", 0.25f, 0.25f},
        {"hardtanh", 7.0f, 1.0f},     {"ReLU", -1.5f, 0.0f},
        {"relu", 1.5f, 1.5f},         {"none", -7.25f, -7.25f},
        {"Linear", 123.0f, 123.0f},   {"Swish", 2.0f, 2.0f * FastSigmoid(2.0f)},
        {"Tanh", 10.0f, 172.0f / 171.0f}, {"Sigmoid", 0.0f, 0.5f},
    };
    for (const auto& c : cases) {
        float value = c.input;
        GetActivation(c.name)->Apply(&value, 1);
        EXPECT_FLOAT_EQ(value, c.expected) << c.name << "(" << c.input << ")";
    }
}

TEST(ActivationFormulasTest, SwishUsesTheScalarSigmoidAtEveryPosition) {
    // The length 19 is no multiple of 4 or 8, so a version working in groups would leave a tail of
    // 3. Equal inputs then expose any position computed with a different formula.
    std::vector<float> values(19, 2.0f);
    GetActivation("swish")->Apply(values.data(), static_cast<int>(values.size()));
    for (const float v : values) {
        EXPECT_EQ(v, 2.0f * FastSigmoid(2.0f));
    }
}

TEST(ActivationFormulasTest, MatrixAndBlockFormsApplyToEveryElement) {
    Eigen::MatrixXf matrix = Eigen::MatrixXf::Constant(3, 5, -2.0f);
    GetActivation("ReLU")->Apply(matrix);
    // Maximum and minimum both being 0 means that every element was changed.
    EXPECT_EQ(matrix.maxCoeff(), 0.0f);
    EXPECT_EQ(matrix.minCoeff(), 0.0f);

    Eigen::MatrixXf wide = Eigen::MatrixXf::Constant(4, 6, -2.0f);
    // The block is 2 by 3 inside columns of 4 rows, so its columns are 4 floats apart. Treating it
    // as 6 consecutive floats would alter neighbours and miss part of the block.
    GetActivation("ReLU")->Apply(wide.block(1, 1, 2, 3)); // not contiguous
    EXPECT_EQ(wide.block(1, 1, 2, 3).maxCoeff(), 0.0f);
    // The 18 elements outside the block keep -2 and the 6 inside add 0, which gives -36; a write
    // outside the block would change the sum.
    EXPECT_EQ(wide.sum(), -2.0f * (24 - 6));
}

TEST(GetActivationTest, AcceptedNamesShareOneInstanceAndUnknownNamesGetTanh) {
    // Each row lists names that must give the same object. The first row also holds the fallback:
    // an empty name, an unknown one and the unlisted spelling "TANH" all get Tanh without an
    // error.
    const std::vector<std::vector<std::string>> kinds = {
        {"Tanh", "tanh", "", "TANH", "SiLU", "whatever"},
        {"Sigmoid", "sigmoid"},
        {"ReLU", "relu"},
        {"LeakyReLU", "leaky_relu"},
        {"HardTanh", "hardtanh"},
        {"Linear", "linear", "none"},
        {"Swish", "swish"},
        {"HardSwish", "hardswish"},
    };
    std::vector<const Activation*> seen;
    for (const auto& names : kinds) {
        const Activation* first = GetActivation(names.front());
        ASSERT_NE(first, nullptr);
        for (const auto& name : names) {
            EXPECT_EQ(GetActivation(name), first) << name;
        }
        // Comparing with the earlier rows makes sure that no two kinds share an object, which
        // equality within a row would not reveal.
        for (const Activation* other : seen) {
            EXPECT_NE(first, other) << names.front();
        }
        seen.push_back(first);
    }
    EXPECT_NE(dynamic_cast<const TanhActivation*>(GetActivation("")), nullptr);
    EXPECT_NE(dynamic_cast<const LinearActivation*>(GetActivation("none")), nullptr);
    const auto* leaky = dynamic_cast<const LeakyReLUActivation*>(GetActivation("leaky_relu"));
    ASSERT_NE(leaky, nullptr);
    EXPECT_FLOAT_EQ(leaky->slope, 0.01f);
}

TEST(GetActivationTest, ConcurrentFirstRequestsGetOneInstance) {
    // The vector has its full size before the threads start, so each thread writes its own element
    // and nothing is reallocated. The results are read only after all joins.
    std::vector<const Activation*> results(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = GetActivation(i % 2 ? "hardswish" : "HardSwish"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* r : results) {
        EXPECT_EQ(r, results.front());
    }
}

// Every level the processor can run, each with its own kernel table.
std::vector<SimdLevel> RunnableLevels() {
    std::vector<SimdLevel> levels;
    for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Sse41, SimdLevel::Avx, SimdLevel::Avx2}) {
        // The comparison relies on the enum values rising from Scalar to Avx2. Levels above the
        // processor's are left out, since their instructions could not run here.
        if (static_cast<int>(level) <= static_cast<int>(GetSimdLevel())) {
            levels.push_back(level);
        }
    }
    return levels;
}

// Counts 0 to 27 cover every split into groups of 8, one group of 4 and a tail of 0 to 3 (and of
// 4 alone at the 4-wide level); a sentinel past the end catches a group that runs over.
TEST(VectorKernelsTest, EveryElementTakesTheVectorFormulaAtEveryLevelAndPosition) {
    constexpr float kSentinel = 12345.0f;
    for (const SimdLevel level : RunnableLevels()) {
        const auto& kernels = detail::KernelsFor(level);
        for (int count = 0; count <= 27; ++count) {
            SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(level) << ", count " << count);
            // At 27 elements this runs from -5.3 to about 5.36, so it passes through zero and
            // beyond the clamp on both sides.
            const std::vector<float> source = Ramp(count, -5.3f, 0.41f);
            // The second input falls while the first rises, so swapping the two arguments of the
            // gated kernel would give different products.
            const std::vector<float> bottom = Ramp(count, 4.9f, -0.37f);
            std::vector<float> tanhOut = source, sigmoidOut = source, reluOut = source, gatedOut = source;
            for (auto* v : {&tanhOut, &sigmoidOut, &reluOut, &gatedOut}) {
                // The sentinel sits at index count, directly behind the elements the kernel may
                // touch. It is appended before data() is taken, because growing the vector can
                // move its storage.
                v->push_back(kSentinel);
            }
            kernels.tanh(tanhOut.data(), count);
            kernels.sigmoid(sigmoidOut.data(), count);
            kernels.relu(reluOut.data(), count);
            kernels.gatedTanhSigmoid(gatedOut.data(), bottom.data(), count);
            for (int i = 0; i < count; ++i) {
                const float x = source[i];
                // Exact comparison is intended: an element has to give the same bits whether it
                // falls in a group or in the tail, at every level.
                EXPECT_EQ(tanhOut[i], ClampedRationalTanh(x)) << i;
                EXPECT_EQ(sigmoidOut[i], RationalSigmoid(x)) << i;
                EXPECT_EQ(reluOut[i], x > 0.0f ? x : 0.0f) << i;
                // The first argument goes through tanh and receives the result in place, while the
                // second is only read and goes through the sigmoid.
                EXPECT_EQ(gatedOut[i], RationalSigmoid(bottom[i]) * ClampedRationalTanh(x)) << i;
            }
            for (auto* v : {&tanhOut, &sigmoidOut, &reluOut, &gatedOut}) {
                EXPECT_EQ(v->back(), kSentinel);
            }
        }
    }
}

TEST(VectorKernelsTest, ProcessLevelKernelsMatchTheFormulas) {
    std::vector<float> values = Ramp(11, -3.0f, 0.6f);
    const std::vector<float> source = values;
    ApplyTanh(values.data(), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(values[i], ClampedRationalTanh(source[i]));
    }
    values = source;
    ApplySigmoid(values.data(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i], RationalSigmoid(source[i]));
    }
    // Only 3 of the 11 elements were requested, so the fourth must still hold its source value
    // even where kernels work on 4 or 8 at a time.
    EXPECT_EQ(values[3], source[3]);
}

TEST(VectorKernelsTest, KernelsAreNeverAboveTheProcessor) {
    EXPECT_EQ(&detail::KernelsFor(SimdLevel::Scalar), &detail::ScalarKernels());
    EXPECT_EQ(detail::KernelsFor(SimdLevel::Scalar).width, 1);
    EXPECT_EQ(detail::KernelsFor(SimdLevel::Sse41).width, 4);
    // Asking for Avx2 on a lesser processor gives a narrower table, so the limit follows the level
    // detected here and not the one requested.
    EXPECT_LE(detail::KernelsFor(SimdLevel::Avx2).width, GetSimdLevel() >= SimdLevel::Avx ? 8 : 4);
}

// Raw register values as a processor would return them: highestLeaf is the answer to leaf 0, and
// xcr0 is what xgetbv reports about the register state the system saves.
struct CpuidCase {
    const char* what;
    std::uint32_t highestLeaf;
    std::uint32_t leaf7Ebx;
    std::uint32_t leaf1Ecx;
    std::uint32_t leaf1Edx;
    std::uint64_t xcr0;
    SimdLevel expected;
};

TEST(SimdLevelTest, LevelFollowsTheFeatureBitsAndWhatTheSystemSaves) {
    constexpr std::uint32_t avx2 = 1u << 5, avx = 1u << 28, osxsave = 1u << 27, sse41 = 1u << 19, sse2 = 1u << 26;
    // Bit 2 of XCR0 stands for the upper halves of the 256-bit registers. The value 0x7 has it set
    // and 0x3 does not, so the second one must rule out AVX even when the processor offers it.
    constexpr std::uint64_t ymm = 0x7, xmmOnly = 0x3;
    const CpuidCase cases[] = {
        {"AVX2", 7, avx2, osxsave | avx | sse41, sse2, ymm, SimdLevel::Avx2},
        {"AVX without AVX2", 7, 0, osxsave | avx | sse41, sse2, ymm, SimdLevel::Avx},
        {"AVX2 but the system does not save the 256-bit registers", 7, avx2, osxsave | avx | sse41, sse2, xmmOnly,
         SimdLevel::Sse41},
        {"AVX2 without OSXSAVE", 7, avx2, avx | sse41, sse2, ymm, SimdLevel::Sse41},
        {"SSE4.1", 7, 0, sse41, sse2, ymm, SimdLevel::Sse41},
        {"SSE2 only", 1, 0, 0, sse2, 0, SimdLevel::Sse2},
        {"nothing", 1, 0, 0, 0, 0, SimdLevel::Scalar},
        {"leaf 7 not offered, its bits ignored", 6, avx2, osxsave | avx, sse2, ymm, SimdLevel::Avx},
        {"no leaf 1", 0, 0, osxsave | avx, sse2, ymm, SimdLevel::Scalar},
    };
    for (const auto& c : cases) {
        // Counting the reads lets the test check which leaves were queried as well as the
        // resulting level.
        std::map<std::uint32_t, int> reads;
        int xcr0Reads = 0;
        const auto cpuid = [&](std::uint32_t leaf, std::uint32_t) {
            ++reads[leaf];
            detail::CpuidRegisters r;
            if (leaf == 0) {
                r.eax = c.highestLeaf;
            } else if (leaf == 7) {
                r.ebx = c.leaf7Ebx;
            } else if (leaf == 1) {
                r.ecx = c.leaf1Ecx;
                r.edx = c.leaf1Edx;
            }
            return r;
        };
        const auto xcr0 = [&] {
            ++xcr0Reads;
            return c.xcr0;
        };
        EXPECT_EQ(detail::SimdLevelFromCpuid(cpuid, xcr0), c.expected) << c.what;
        // On real processors a leaf above the highest one can return unrelated data, so it must
        // not be queried at all, even if the result were ignored.
        if (c.highestLeaf < 7) {
            EXPECT_EQ(reads.count(7), 0u) << c.what;
        }
        // With no leaf 1 the OSXSAVE bit in the case means nothing, which is why the last case
        // sets it and still expects no xcr0 read.
        if (c.highestLeaf < 1 || (c.leaf1Ecx & osxsave) == 0) {
            EXPECT_EQ(xcr0Reads, 0) << c.what << ": xgetbv faults without OSXSAVE";
        }
    }
}

TEST(SimdLevelTest, ProcessorLevelIsProbedOnce) {
    const SimdLevel first = GetSimdLevel();
    std::vector<SimdLevel> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes a different element through its reference, so the vector needs no lock
    // and is compared only after the joins.
    for (auto& s : seen) {
        threads.emplace_back([&s] { s = GetSimdLevel(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto s : seen) {
        EXPECT_EQ(s, first);
    }
}

} // namespace
} // namespace guitarfx::activations
