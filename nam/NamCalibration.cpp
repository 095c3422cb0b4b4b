/*
 * Measures how loud a model's output is for a known sine and stores the result on a graph node.
 * PrepareNodeForNamCalibration tags the node with the model's hash, RunNamCalibrationJob measures
 * on its own data, and ApplyNamCalibrationLevels writes the levels back if the hash still fits.
 * The hash links the steps, as the node may change in between.
 */
#include "nam/NamCalibration.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <vector>

#include "platform/nam/ModelLibrary.h"

namespace guitarfx {

namespace {

constexpr double kToneFrequency = 1000.0;
constexpr double kSilentRms = 1e-6;
// Equals 20 * log10(1e-6), the level at the silence threshold, so the scale has no gap there.
constexpr double kSilentInputDb = -120.0;

std::optional<NamCalibrationLevels> Measure(const std::filesystem::path& modelPath, double sampleRate, int blockSize,
                                            std::string& error) {
    // Comes before LoadModel so that the standard factories are registered when the file is read.
    platform::namcore::RegisterStandardFactories();
    auto model = platform::namcore::LoadModel(modelPath);
    if (!model) {
        error = "Failed to load NAM model";
        return std::nullopt;
    }
    const int block = std::max(blockSize, 64);
    model->Reset(sampleRate, block);

    // The rate is truncated on purpose: one second of whole samples. Rates below 2 give one sample.
    constexpr double kLongestSecond = 1e9; // keeps an absurd host rate from overflowing the count
    const long long total = sampleRate >= 2.0 ? static_cast<long long>(std::min(sampleRate, kLongestSecond)) : 1;
    std::vector<double> input(static_cast<std::size_t>(block));
    std::vector<double> output(static_cast<std::size_t>(block));
    const double twoPi = 2.0 * std::numbers::pi;
    const double step = twoPi * kToneFrequency / sampleRate;
    double phase = 0.0;
    double inputSum = 0.0;
    double outputSum = 0.0;
    for (long long done = 0; done < total;) {
        // The last chunk may be shorter: 44100 samples in blocks of 512 make 86 full blocks and
        // one of 68.
        const int chunk = static_cast<int>(std::min<long long>(total - done, block));
        for (int i = 0; i < chunk; ++i) {
            const double x = std::sin(phase);
            input[static_cast<std::size_t>(i)] = x;
            inputSum += x * x;
            // The phase carries on across chunks, so the model hears one unbroken tone. Wrapping
            // it keeps the argument of sin small and precise.
            phase += step;
            if (phase >= twoPi) {
                phase -= twoPi;
            }
        }
        model->Process(input.data(), output.data(), chunk);
        for (int i = 0; i < chunk; ++i) {
            const double y = output[static_cast<std::size_t>(i)];
            outputSum += y * y;
        }
        done += chunk;
    }
    if (total <= 0) {
        error = "Calibration produced no samples";
        return std::nullopt;
    }
    const double rmsIn = std::sqrt(inputSum / static_cast<double>(total));
    const double rmsOut = std::sqrt(outputSum / static_cast<double>(total));
    // The negated comparison also rejects a level that is not a number. A silent output must stop
    // here, since log10(0) is minus infinity.
    if (!std::isfinite(rmsIn) || !std::isfinite(rmsOut) || !(rmsOut > kSilentRms)) {
        error = "Calibration produced invalid RMS";
        return std::nullopt;
    }
    // A full sine has an RMS of about 0.707, or -3.01 dB. A run of one sample sees only sin(0) = 0
    // and gets the floor for its input.
    return NamCalibrationLevels{rmsIn > kSilentRms ? 20.0 * std::log10(rmsIn) : kSilentInputDb,
                                20.0 * std::log10(rmsOut)};
}

} // namespace

std::optional<NamCalibrationLevels> MeasureNamModelLevels(const std::filesystem::path& modelPath, double sampleRate,
                                                          int blockSize, std::string& error) {
    try {
        return Measure(modelPath, sampleRate, blockSize, error);
    } catch (const std::exception& exception) {
        error = exception.what();
    } catch (...) {
        error = "Unknown calibration error";
    }
    return std::nullopt;
}

NamCalibrationResult RunNamCalibrationJob(NamCalibrationJob job, double sampleRate, int blockSize) {
    // The identity fields are filled before measuring, so a failed result still tells which model
    // it belongs to. The path is read from result afterwards because job has been moved from.
    NamCalibrationResult result{.modelHash = std::move(job.modelHash),
                                .modelPath = std::move(job.modelPath),
                                .resourceType = std::move(job.resourceType),
                                .resourceId = std::move(job.resourceId)};
    if (const auto levels = MeasureNamModelLevels(result.modelPath, sampleRate, blockSize, result.error)) {
        result.success = true;
        result.inputLevelDb = levels->inputLevelDb;
        result.outputLevelDb = levels->outputLevelDb;
    }
    return result;
}

void PrepareNodeForNamCalibration(GraphNode& node, const std::string& modelHash) {
    node.config["modelHash"] = modelHash;
    node.params.erase("calibrationInputLevel");
    node.params.erase("calibrationOutputLevel");
    // try_emplace leaves an existing entry alone, so a node with levelling set to 0 stays off.
    node.params.try_emplace("autoLevelInput", 1.0);
    node.params.try_emplace("autoLevelOutput", 1.0);
}

// A node without a stored hash accepts the levels. On a mismatch it returns before writing
// anything.
bool ApplyNamCalibrationLevels(GraphNode& node, const std::string& modelHash, const NamCalibrationLevels& levels) {
    const auto stored = node.config.find("modelHash");
    if (stored != node.config.end() && stored->second != modelHash) {
        return false;
    }
    node.params["calibrationInputLevel"] = levels.inputLevelDb;
    node.params["calibrationOutputLevel"] = levels.outputLevelDb;
    node.params.try_emplace("autoLevelInput", 1.0);
    node.params.try_emplace("autoLevelOutput", 1.0);
    return true;
}

} // namespace guitarfx
