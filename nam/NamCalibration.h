#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// A model's measured RMS levels for a full-scale 1 kHz sine, in dB.
struct NamCalibrationLevels {
    double inputLevelDb = 0.0;
    double outputLevelDb = 0.0;

    bool operator==(const NamCalibrationLevels&) const = default;
};

// One queued measurement; the hash is the model file's and keys the cache.
struct NamCalibrationJob {
    std::string modelHash;
    std::filesystem::path modelPath;
    std::string resourceType; // the binding's library entry, either may be empty
    std::string resourceId;
};

struct NamCalibrationResult {
    std::string modelHash;
    std::filesystem::path modelPath;
    std::string resourceType;
    std::string resourceId;
    bool success = false;
    std::string error;          // on failure
    double inputLevelDb = 0.0;  // on success
    double outputLevelDb = 0.0; // on success
};

// Feeds one second of a full-scale 1 kHz sine through a fresh model of the library layer in blocks
// of blockSize (at least 64) and measures input and output RMS. Nothing, with the reason in error,
// when the model does not load or its output is silent or not finite. Never throws; any thread.
std::optional<NamCalibrationLevels> MeasureNamModelLevels(const std::filesystem::path& modelPath, double sampleRate,
                                                          int blockSize, std::string& error);

// The body of the calibration task: works on its own copies only.
NamCalibrationResult RunNamCalibrationJob(NamCalibrationJob job, double sampleRate, int blockSize);

// A stored node about to be measured: remembers the model's hash, drops old measured levels and
// switches automatic levelling on where the node has no say of its own.
void PrepareNodeForNamCalibration(GraphNode& node, const std::string& modelHash);

// Sets the measured levels on the node, unless it meanwhile got another model (its "modelHash"
// differs). True when the node took them.
bool ApplyNamCalibrationLevels(GraphNode& node, const std::string& modelHash, const NamCalibrationLevels& levels);

} // namespace guitarfx
