/*
 * Turns metronome click settings into kits of sample paths, and a chosen kit into audio at the
 * device rate. ParseMetronomeClickKits resolves paths and drops entries without a sample file,
 * FindMetronomeClickKit picks one from that list, and MakeMetronomeClickSamples decodes and
 * resamples its two files. Failures on the way are logged to standard error and end as an empty
 * channel list or a null result, so the caller decides what to play instead. The result is shared
 * as const, so its holders can only read it.
 */
#include "practice/MetronomeClickKits.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "effects/dsp/WavData.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a path that cannot be queried count as no file instead of
// throwing.
bool IsExistingFile(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

// A missing member and one of another type both read as empty text, so a malformed entry is
// treated like an incomplete one.
std::string TextMember(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void LogSampleFailure(const char* kind, const char* what, const fs::path& path) {
    std::cerr << "[Plugin] Metronome " << kind << " sample " << what << ": " << path.string() << std::endl;
}

} // namespace

nlohmann::json BuiltInMetronomeClickConfig() {
    return nlohmann::json::array({{{"id", "drum"},
                                   {"label", "Drum"},
                                   {"lowPath", "metronome/kit1/low.wav"},
                                   {"highPath", "metronome/kit1/high.wav"}}});
}

// Uses the same id, label and relative paths as BuiltInMetronomeClickConfig; a change to one has
// to be made in the other too.
MetronomeClickKit BuiltInMetronomeClickKit(const MetronomeSampleFolders& folders) {
    return {"drum", "Drum", ResolveMetronomeSamplePath("metronome/kit1/low.wav", folders),
            ResolveMetronomeSamplePath("metronome/kit1/high.wav", folders)};
}

fs::path ResolveMetronomeSamplePath(const std::string& text, const MetronomeSampleFolders& folders) {
    if (text.empty())
        return {};
    const fs::path path(text);
    if (path.is_absolute())
        return path;
    // A relative path from the settings or the page stays inside the folders it is looked up in.
    for (const fs::path& part : path)
        if (part == "..")
            return {};
    // The push order is the search order: both places under the resource root come before those
    // under the application folder, and "ui" comes first within each.
    std::vector<fs::path> candidates;
    for (const fs::path& base : {folders.resourceRoot, folders.applicationFolder}) {
        if (base.empty())
            continue;
        candidates.push_back(base / "ui" / path);
        candidates.push_back(base / path);
    }
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::exists(candidate, error))
            return candidate;
    }
    // With no match the relative path is handed on, so that a later load can name it in its "not
    // found" message.
    return path;
}

std::vector<MetronomeClickKit> ParseMetronomeClickKits(const nlohmann::json& clickConfig,
                                                       const MetronomeSampleFolders& folders) {
    std::vector<MetronomeClickKit> kits;
    if (!clickConfig.is_array())
        return kits;
    for (const nlohmann::json& entry : clickConfig) {
        if (!entry.is_object())
            continue;
        MetronomeClickKit kit;
        kit.id = TextMember(entry, "id");
        if (kit.id.empty())
            continue;
        // The label is for display and may be missing, so the id stands in; the id itself is
        // required because kits are looked up by it.
        kit.label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : kit.id;
        kit.lowPath = ResolveMetronomeSamplePath(TextMember(entry, "lowPath"), folders);
        kit.highPath = ResolveMetronomeSamplePath(TextMember(entry, "highPath"), folders);
        // One existing file is enough: a kit with only a low or only a high sample is kept, and
        // its other list stays empty after loading.
        if (IsExistingFile(kit.lowPath) || IsExistingFile(kit.highPath))
            kits.push_back(std::move(kit));
    }
    return kits;
}

void LoadMetronomeClickSample(double sampleRate, const fs::path& path, std::vector<std::vector<float>>& channels,
                              const char* kind) {
    // No path means the kit has no such sample, which is not a failure and is not logged.
    if (path.empty())
        return;
    std::error_code error;
    if (!fs::exists(path, error)) {
        LogSampleFailure(kind, "not found", path);
        return;
    }
    const std::vector<std::uint8_t> bytes = ReadBinaryFile(path);
    if (bytes.empty()) {
        LogSampleFailure(kind, "empty", path);
        return;
    }
    const std::optional<WavData> wav = DecodeWavData(bytes);
    if (!wav) {
        LogSampleFailure(kind, "unsupported WAV", path);
        return;
    }
    std::vector<std::vector<float>> resampled = ResampleWavData(*wav, sampleRate);
    if (resampled.empty() || resampled.front().empty()) {
        LogSampleFailure(kind, "empty after resample", path);
        return;
    }
    // Channels are cut to the shortest one to keep the equal-length rule of MetronomeClickSamples:
    // lengths 960 and 958 both become 958.
    std::size_t shortest = resampled.front().size();
    for (const auto& channel : resampled)
        shortest = std::min(shortest, channel.size());
    if (shortest == 0)
        return;
    for (auto& channel : resampled)
        channel.resize(shortest);
    // The output is assigned only here, after the last check, so the early returns leave it as the
    // caller passed it.
    channels = std::move(resampled);
}

std::shared_ptr<const MetronomeClickSamples> MakeMetronomeClickSamples(const MetronomeClickKit& kit,
                                                                       double sampleRate) {
    // Written as a negated comparison so that a rate that is not a number is refused along with
    // zero and negative ones.
    if (!(sampleRate > 0.0))
        return nullptr;
    auto samples = std::make_shared<MetronomeClickSamples>();
    LoadMetronomeClickSample(sampleRate, kit.lowPath, samples->low, "low");
    LoadMetronomeClickSample(sampleRate, kit.highPath, samples->high, "high");
    if (samples->low.empty() && samples->high.empty())
        return nullptr;
    return samples;
}

// Returns a copy, so the result stays valid when the list is replaced. With duplicate ids the
// first kit wins.
std::optional<MetronomeClickKit> FindMetronomeClickKit(const std::vector<MetronomeClickKit>& kits,
                                                       const std::string& id) {
    for (const MetronomeClickKit& kit : kits)
        if (kit.id == id)
            return kit;
    if (kits.empty())
        return std::nullopt;
    return kits.front();
}

} // namespace guitarfx
