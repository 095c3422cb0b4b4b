#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/Preset.h"

namespace guitarfx {

// The preset document as text: indent 2, keys sorted, UTF-8 unescaped. Works on a normalised copy;
// the working graph is not written (reading rebuilds it from the first scene). Throws the JSON
// library's error when a text of the preset is not valid UTF-8.
std::string SerializePreset(const Preset& preset);
// The preset, or nothing when the text is not a preset document. Never throws.
std::optional<Preset> DeserializePreset(const std::string& text);

// Scene and embedded-resource objects. File paths inside are stored relative to the base folder
// when they lie in it (the preset file's folder; the text forms pass none).
nlohmann::json PresetSceneToJson(const PresetScene& scene, const std::optional<std::filesystem::path>& baseFolder);
PresetScene PresetSceneFromJson(const nlohmann::json& j, const std::optional<std::filesystem::path>& baseFolder);
nlohmann::json EmbeddedResourceToJson(const EmbeddedResource& resource,
                                      const std::optional<std::filesystem::path>& baseFolder);
EmbeddedResource EmbeddedResourceFromJson(const nlohmann::json& j,
                                          const std::optional<std::filesystem::path>& baseFolder);

namespace detail {

// What distinguishes the file form of the document from the text form.
struct PresetDocumentForm {
    bool withDesignedPeakInput = true;
    std::optional<std::filesystem::path> baseFolder;
};

nlohmann::json PresetToDocument(const Preset& preset, const PresetDocumentForm& form);
// Throws on anything that is not a preset document (JSON errors, std::invalid_argument).
Preset PresetFromDocument(const nlohmann::json& document, const PresetDocumentForm& form);
std::string DumpPresetDocument(const nlohmann::json& document);

} // namespace detail

} // namespace guitarfx
