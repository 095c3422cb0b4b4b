#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace guitarfx {

// Levels a model reports; unset when the model does not know them. input, output and loudness are
// signal levels in dB. inputDbu and outputDbu are the analogue levels that full scale stood for at
// the capture's input and output (the model library's "input_level_dbu" and "output_level_dbu"):
// calibration points of the capture's interface, not levels of the signal.
struct NamModelLevels {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> loudness;
    std::optional<double> inputDbu;
    std::optional<double> outputDbu;
};

// A node's input or output gain: dB limited to ±24 (not a number: -24), as a linear factor, and
// the value read back from it.
double NodeGainFromDb(double db);
double NodeGainToDb(double gain);
// The gain that moves a level to -18 dB, the correction limited to ±24 dB.
double LevelCompensationGain(double levelDb);
// The input gain a model's own levels ask for, or nothing when they ask for none. A signal level is
// brought to -18 dB (in dBu, converted with the interface reference when interface calibration is
// on). A capture's full-scale point in dBu is matched to the interface's (reference - point),
// which needs interface calibration on.
std::optional<double> ModelInputCompensation(const NamModelLevels& levels, bool interfaceCalibrationEnabled,
                                             double interfaceReferenceDbu);
// The output gain that brings a model's output level, else its loudness, to -18 dB; nothing when it
// knows neither. A full-scale point in dBu says nothing about how loud the model plays.
std::optional<double> ModelOutputCompensation(const NamModelLevels& levels);

// Configuration texts: "1", "true", "True" and "TRUE" are true, anything else false.
bool ParseConfigFlag(const std::string& text);
// A number read like std::stod (leading blanks, sign, exponent; trailing text ignored); nothing
// when the text does not read or is out of range.
std::optional<double> ParseConfigNumber(const std::string& text);
// The path as narrow text in double quotes, each quote and backslash escaped with a backslash.
std::string QuotedPath(const std::filesystem::path& path);
// A model's expected rate differs from the running one (unknown rates never do).
bool SampleRateDiffers(double expectedRate, double runningRate);
// A rate for messages: whole hertz, truncated.
std::string WholeHertz(double rate);
// The single-model nodes' rate check: writes "[tag] Sample rate mismatch: ..." once per mismatch,
// and only once the node is prepared (a model loaded before Prepare still warns at Prepare).
// Returns the new value of the node's "warned" flag; a matching rate clears it.
bool WarnOnceOnSampleRateMismatch(const char* tag, double expectedRate, double runningRate, bool prepared,
                                  bool warned);

// The input and output gains of a single-model neural node with the level compensation that brings
// the model's known levels (or measured calibration levels) to -18 dB. Message thread only; the
// node hands the totals to the audio thread.
class NamLevelSettings {
public:
    // True when the key is one of the level parameters ("inputGain", "outputGain", the automatic
    // level switches and the calibration levels).
    bool SetParameter(const std::string& key, double value);
    // The value read back for a level parameter; nothing for other keys.
    std::optional<double> GetParameter(const std::string& key) const;
    // True when the key is a level setting ("autoLevelInput", "autoLevelOutput",
    // "interfaceCalibrationEnabled", "interfaceCalibrationReferenceDbu").
    bool SetConfig(const std::string& key, const std::string& value);
    void SetModelLevels(const NamModelLevels& levels);

    const NamModelLevels& ModelLevels() const { return modelLevels; }
    double InputCompensation() const { return inputCompensation; }
    double OutputCompensation() const { return outputCompensation; }
    double TotalInputGain() const { return inputGain * inputCompensation; }
    double TotalOutputGain() const { return outputGain * outputCompensation; }

private:
    void RecomputeCompensation();

    double inputGain = 1.0;
    double outputGain = 1.0;
    double inputCompensation = 1.0;
    double outputCompensation = 1.0;
    bool autoLevelInput = true;
    bool autoLevelOutput = true;
    NamModelLevels modelLevels;
    std::optional<double> calibrationInputLevel;
    std::optional<double> calibrationOutputLevel;
    bool interfaceCalibrationEnabled = true;
    double interfaceCalibrationReferenceDbu = 12.0;
};

} // namespace guitarfx
