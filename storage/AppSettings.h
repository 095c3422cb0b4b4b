#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/JsonDocument.h"

namespace guitarfx {

// The application settings: one JSON object of dotted keys stored as "app.json" (GetAppSettingsPath).
// Unknown keys are kept and saved unchanged. Only the message thread touches it.

struct AppSettingsLoad {
    // Always an object, with the defaults of EnsureAppSettingsDefaults filled in.
    nlohmann::json settings = nlohmann::json::object();
    LoadedJsonDocument::State state = LoadedJsonDocument::State::Missing;
    // Where a damaged or unreadable file was copied (or moved) before anything can save over it.
    std::optional<std::filesystem::path> setAside;
};

// Loads the document and logs what happened on the console. A missing file gives the defaults and
// writes nothing; a damaged or unreadable one, and one that parses to something other than an
// object, is set aside as "app.json.corrupt" and gives the defaults. An existence query failing
// for another reason than absence throws std::filesystem::filesystem_error.
AppSettingsLoad LoadAppSettingsDocument(const std::filesystem::path& path, const DocumentReader& read = ReadDocumentText);

// Makes the value an object (dropping anything else) and adds the keys that have a stored default.
void EnsureAppSettingsDefaults(nlohmann::json& settings);

// Writes the settings through "app.json.tmp" beside the document, which then replaces it. False
// (logged, document untouched) when the value cannot be written, e.g. a text that is not UTF-8,
// or when the next start could not read it back (FindDocumentRefusal).
// `refusal`, when given, gets why settings the next start could not read were not written; it is
// left alone for the other failures.
bool SaveAppSettingsDocument(const std::filesystem::path& path, const nlohmann::json& settings,
                             std::string* refusal = nullptr);

// Why the settings could not be saved because the next start could not read them back
// (FindDocumentRefusal), or why they cannot be written at all; nothing when they can be saved.
std::optional<std::string> FindAppSettingsRefusal(const nlohmann::json& settings);

// Readers: a key of another type than the reader takes counts as absent, and so does every key when
// the settings are not an object.

// A switch setting's value: a boolean, or a number meaning on unless 0; nothing for other kinds.
std::optional<bool> ReadSwitchValue(const nlohmann::json& value);

// "diagnostics.signalLevelsEnabled": a boolean, or a number meaning on unless 0; on when absent.
bool ReadSignalDiagnosticsEnabled(const nlohmann::json& settings);

struct InterfaceCalibrationSettings {
    bool enabled = true;
    double referenceDbu = 12.0;
};
// "audio.interfaceCalibration.enabled" (read like the diagnostics switch) and
// "audio.interfaceCalibration.referenceDbu" (a number, else 12 dBu).
InterfaceCalibrationSettings ReadInterfaceCalibrationSettings(const nlohmann::json& settings);

// The page's UI settings: a copy of "uiSettings" when it is an object, else the older "uiZoom" and
// "uiBounds" as "zoom" and "bounds"; an empty object when none is there.
nlohmann::json BuildUiSettings(const nlohmann::json& settings);

// "factoryPresets.archiveLoadingEnabled": only boolean false turns factory archives off.
bool ReadFactoryArchiveLoadingEnabled(const nlohmann::json& settings);

// "theme" when it is a text, else "dark".
std::string ReadTheme(const nlohmann::json& settings);

} // namespace guitarfx

namespace guitarfx {

// A number setting limited to lowest..highest: the key's number, else the legacy key's, else the
// fallback; a value of another type counts as absent.
double GetClampedSettingNumber(const nlohmann::json& settings, const char* key, const char* legacyKey,
                               double fallback, double lowest, double highest);

// The key's text, else the legacy key's text (when legacyKey is not null); empty when neither is.
std::string ReadSettingText(const nlohmann::json& settings, const char* key, const char* legacyKey = nullptr);

} // namespace guitarfx
