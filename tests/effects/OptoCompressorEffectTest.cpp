#include <gtest/gtest.h>

#include <cmath>

#include "effects/dynamics/OptoCompressorEffect.h"
#include "tests/effects/DynamicsTestSignals.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

// Reduction in dB read from a probe tone far below the threshold (unity make-up, full mix).
double ReductionDb(float out, float probe) { return -20.0 * std::log10(out / probe); }

TEST(OptoCompressorEffectTest, ReleaseSlowsAsTheReductionDeepens) {
    // Deep reduction (over 40 dB) releases at a fifth of the set speed; shallow reduction at
    // (1 - 0.02 s) of it. Measured on a -80 dB probe once the 5 ms detector has emptied.
    const double rate = 44100.0;
    const float probe = 1e-4f;
    const double releaseTau = 0.3 * rate; // default 300 ms
    const int settle = static_cast<int>(rate);
    const int first = static_cast<int>(0.1 * rate);
    const int span = static_cast<int>(0.1 * rate);

    OptoCompressorEffect deep;
    deep.Prepare(rate, 512);
    deep.SetParameter("threshold", -60.0);
    deep.SetParameter("ratio", 20.0);
    deep.SetParameter("attack", 5.0);
    const auto in = StereoSignal::Constant(settle, 0.5f, 0.5f).Then(first + span + 1, probe, probe);
    const auto out = RunBlocks(deep, in);
    const double atStart = ReductionDb(out.left[settle + first], probe);
    const double atEnd = ReductionDb(out.left[settle + first + span], probe);
    ASSERT_GT(atEnd, 40.0);
    EXPECT_NEAR(atEnd / atStart, std::exp(-0.2 * span / releaseTau), 1e-3);

    // Shallow: about 5 dB of reduction, the release runs at nearly full speed.
    OptoCompressorEffect shallow;
    shallow.Prepare(rate, 512);
    shallow.SetParameter("threshold", -15.0);
    const auto shallowOut = RunBlocks(shallow, in);
    const double shallowStart = ReductionDb(shallowOut.left[settle + first], probe);
    const double shallowEnd = ReductionDb(shallowOut.left[settle + first + span], probe);
    ASSERT_LT(shallowStart, 6.0);
    // ds/dn = -s (1 - 0.02 s) / tau: s / (1 - 0.02 s) decays as e^(-n / tau).
    auto logistic = [](double s) { return s / (1.0 - 0.02 * s); };
    EXPECT_NEAR(logistic(shallowEnd) / logistic(shallowStart), std::exp(-span / releaseTau), 2e-3);
}

TEST(OptoCompressorEffectTest, AttackTimeSetsHowFastTheReductionBuilds) {
    const double rate = 48000.0;
    OptoCompressorEffect opto;
    opto.Prepare(rate, 512);
    opto.SetParameter("attack", 5.0);
    opto.SetParameter("threshold", -60.0);
    opto.SetParameter("ratio", 1.0);
    opto.SetParameter("makeup", 0.0);
    // Ratio 1: no reduction at all, whatever the detector reads.
    const auto flat = RunBlocks(opto, StereoSignal::Constant(4800, 0.5f, 0.5f));
    EXPECT_EQ(flat.left.back(), 0.5f);

    // Slow attack: the reduction after one attack time is well short of the settled one.
    OptoCompressorEffect slow;
    slow.Prepare(rate, 512);
    slow.SetParameter("attack", 200.0);
    const auto out = RunBlocks(slow, StereoSignal::Constant(static_cast<int>(rate * 3), 0.5f, 0.5f));
    const double settled = ReductionDb(out.left.back(), 0.5f);
    const double afterAttack = ReductionDb(out.left[static_cast<int>(0.2 * rate)], 0.5f);
    // Single-precision smoothing stalls a few thousandths of a dB short of the target.
    EXPECT_NEAR(settled, 9.3196, 1e-2);
    EXPECT_GT(afterAttack, 0.5 * settled);
    EXPECT_LT(afterAttack, 0.7 * settled);
}

} // namespace
} // namespace guitarfx
