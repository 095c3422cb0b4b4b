/*
 * Turns user settings and model levels into the input and output gains of the neural nodes, and
 * holds the parsing and sample rate helpers they share. NamLevelSettings keeps the inputs of the
 * calculation, and its setters call RecomputeCompensation after a change that affects it. The free
 * compensation functions hold the rules themselves, so a node that blends several models can apply
 * them to mixed levels.
 */
#include "nam/NamLevelSettings.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "engine/Numeric.h"

namespace guitarfx {

namespace {

constexpr double kTargetLevelDb = -18.0;
constexpr double kGainLimitDb = 24.0;

} // namespace

double NodeGainFromDb(double db) { return DbToGain(ClampToRange(db, -kGainLimitDb, kGainLimitDb)); }

// Gains made by NodeGainFromDb stay above zero thanks to the -24 dB limit, which keeps the
// logarithm finite.
double NodeGainToDb(double gain) { return 20.0 * std::log10(gain); }

// Brings a level to the target: -30 dB gets a boost of 12 dB. A level of -50 would need 32 dB and
// is held at 24.
double LevelCompensationGain(double levelDb) { return NodeGainFromDb(kTargetLevelDb - levelDb); }

// The model's input level comes first, then its inputDbu, which counts only with interface
// calibration on. Empty means there is nothing to compensate from, and the callers use a gain of
// 1.
std::optional<double> ModelInputCompensation(const NamModelLevels& levels, bool interfaceCalibrationEnabled,
                                             double interfaceReferenceDbu) {
    if (levels.input) {
        // A model's own input level is in dBu: the interface reference turns it into dBFS.
        return LevelCompensationGain(interfaceCalibrationEnabled ? *levels.input - interfaceReferenceDbu
                                                                 : *levels.input);
    }
    if (levels.inputDbu && interfaceCalibrationEnabled) {
        // No target level here, just the difference of the two references: 12 against a model at
        // 18 gives -6 dB.
        return NodeGainFromDb(interfaceReferenceDbu - *levels.inputDbu);
    }
    return std::nullopt;
}

// Loudness stands in only when the model has no output level.
std::optional<double> ModelOutputCompensation(const NamModelLevels& levels) {
    if (levels.output) {
        return LevelCompensationGain(*levels.output);
    }
    if (levels.loudness) {
        return LevelCompensationGain(*levels.loudness);
    }
    return std::nullopt;
}

// Only these spellings switch a flag on; other text, "yes" included, reads as off.
bool ParseConfigFlag(const std::string& text) {
    return text == "1" || text == "true" || text == "True" || text == "TRUE";
}

// stod reads a leading number and ignores what follows, so "12 dBu" gives 12. Text with no number,
// or one out of range, gives an empty result instead of an exception.
std::optional<double> ParseConfigNumber(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

std::string QuotedPath(const std::filesystem::path& path) {
    std::string quoted = "\"";
    for (const char c : path.string()) {
        // Escapes quotes and backslashes, so the end of the path stays clear in a log line.
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// An expected rate of 0 or less counts as unknown and does not differ. The 1 Hz tolerance lets
// 44100.5 pass for 44100.
bool SampleRateDiffers(double expectedRate, double runningRate) {
    return expectedRate > 0.0 && std::fabs(expectedRate - runningRate) > 1.0;
}

std::string WholeHertz(double rate) { return std::to_string(static_cast<long long>(std::trunc(rate))); }

// Returns the new value of the caller's warned flag. Matching rates clear it, so a later mismatch
// is reported again. Before preparation the flag passes through unchanged and nothing is printed.
bool WarnOnceOnSampleRateMismatch(const char* tag, double expectedRate, double runningRate, bool prepared,
                                  bool warned) {
    if (!SampleRateDiffers(expectedRate, runningRate)) {
        return false;
    }
    if (prepared && !warned) {
        std::cerr << "[" << tag << "] Sample rate mismatch: model expects " << WholeHertz(expectedRate)
                  << " Hz, plugin running at " << WholeHertz(runningRate) << " Hz - output quality may be degraded"
                  << std::endl;
        return true;
    }
    return warned;
}

// Returns false for a key it does not know, so the caller can handle that key itself. The two
// gains are separate from the compensation and need no recomputing.
bool NamLevelSettings::SetParameter(const std::string& key, double value) {
    if (key == "inputGain") {
        inputGain = NodeGainFromDb(value);
    } else if (key == "outputGain") {
        outputGain = NodeGainFromDb(value);
    } else if (key == "autoLevelInput") {
        autoLevelInput = value > 0.5;
        RecomputeCompensation();
    } else if (key == "autoLevelOutput") {
        autoLevelOutput = value > 0.5;
        RecomputeCompensation();
    } else if (key == "calibrationInputLevel") {
        calibrationInputLevel = value;
        RecomputeCompensation();
    } else if (key == "calibrationOutputLevel") {
        calibrationOutputLevel = value;
        RecomputeCompensation();
    } else {
        return false;
    }
    return true;
}

std::optional<double> NamLevelSettings::GetParameter(const std::string& key) const {
    if (key == "inputGain") {
        return NodeGainToDb(inputGain);
    }
    if (key == "outputGain") {
        return NodeGainToDb(outputGain);
    }
    if (key == "autoLevelInput" || key == "autoLevelOutput" || key == "calibrationInputLevel" ||
        key == "calibrationOutputLevel") {
        return 0.0; // write-only settings
    }
    return std::nullopt;
}

bool NamLevelSettings::SetConfig(const std::string& key, const std::string& value) {
    if (key == "autoLevelInput") {
        autoLevelInput = ParseConfigFlag(value);
    } else if (key == "autoLevelOutput") {
        autoLevelOutput = ParseConfigFlag(value);
    } else if (key == "interfaceCalibrationEnabled") {
        interfaceCalibrationEnabled = ParseConfigFlag(value);
    } else if (key == "interfaceCalibrationReferenceDbu") {
        const auto number = ParseConfigNumber(value);
        if (!number) {
            // The key is known, so the result is true, but the unreadable value leaves the old
            // reference in place.
            return true;
        }
        interfaceCalibrationReferenceDbu = *number;
    } else {
        return false;
    }
    RecomputeCompensation();
    return true;
}

void NamLevelSettings::SetModelLevels(const NamModelLevels& levels) {
    modelLevels = levels;
    RecomputeCompensation();
}

// Starts from a gain of 1, so switching a side off removes its compensation. A measured
// calibration level takes precedence over the model's own levels. Everything is rebuilt from the
// stored values, so the order in which settings and model levels arrive does not matter.
void NamLevelSettings::RecomputeCompensation() {
    inputCompensation = 1.0;
    outputCompensation = 1.0;
    if (autoLevelInput) {
        inputCompensation = calibrationInputLevel
                                ? LevelCompensationGain(*calibrationInputLevel)
                                : ModelInputCompensation(modelLevels, interfaceCalibrationEnabled,
                                                         interfaceCalibrationReferenceDbu)
                                      .value_or(1.0);
    }
    if (autoLevelOutput) {
        outputCompensation = calibrationOutputLevel ? LevelCompensationGain(*calibrationOutputLevel)
                                                    : ModelOutputCompensation(modelLevels).value_or(1.0);
    }
}

} // namespace guitarfx
