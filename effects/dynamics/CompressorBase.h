#pragma once

#include <atomic>
#include <cmath>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/SoftClipper.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// What the VCA and optical compressors share: their settings (each states its own ranges and
// defaults in its table), the attack and release factors, and the output stage that turns a gain
// reduction into make-up, dry/wet mix and optional soft clip.
class CompressorBase : public EffectProcessor {
public:
    using Table = ParameterTable<CompressorBase, std::atomic<float>>;

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;

    void UpdateCoefficients();

protected:
    explicit CompressorBase(const Table& table);

    // The per-block constants of the output stage.
    struct OutputStage {
        float makeupDb;
        float wet;
        float dry;
        bool clipping;
        SoftClipper clipper;

        // One sample pair with `reductionDb` of gain reduction in force.
        void Write(float left, float right, float reductionDb, float* outLeft, float* outRight, int i) const {
            const float gain = std::pow(10.0f, (makeupDb - reductionDb) * 0.05f);
            float yLeft = left * gain * wet + left * dry;
            float yRight = right * gain * wet + right * dry;
            if (clipping) {
                yLeft = clipper.Apply(yLeft);
                yRight = clipper.Apply(yRight);
            }
            if (outLeft != nullptr) {
                outLeft[i] = yLeft;
            }
            if (outRight != nullptr) {
                outRight[i] = yRight;
            }
        }
    };
    OutputStage MakeOutputStage() const;

    // Settings and derived factors: written by the message thread, read once per block. The knee
    // is the VCA compressor's alone; the optical one keeps it at 0 and never reads it.
    std::atomic<float> thresholdDb{0.0f};
    std::atomic<float> ratio{1.0f};
    std::atomic<float> attackMs{0.0f};
    std::atomic<float> releaseMs{0.0f};
    std::atomic<float> kneeDb{0.0f};
    std::atomic<float> makeupDb{0.0f};
    std::atomic<float> mix{0.0f};
    std::atomic<float> softClip{0.0f};
    std::atomic<float> attackCoeff{0.0f};
    std::atomic<float> releaseCoeff{0.0f};

private:
    const Table& parameters;
};

} // namespace guitarfx
