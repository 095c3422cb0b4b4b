/*
 * Loads, checks, saves and reads the settings object. Loading ends in EnsureAppSettingsDefaults on
 * every path that returns, so callers get a usable object even after a damaged file. Saving
 * formats the whole text and tests that it can be read back before it touches the disk. The
 * readers go through FindSetting and test a value's type before converting it, so a missing or
 * mistyped key gives a default instead of an exception, and the settings stay unchanged.
 */
#include "storage/AppSettings.h"

#include <iostream>

#include "engine/Numeric.h"
#include "platform/AtomicFileWriter.h"
#include "platform/DocumentFile.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

using State = LoadedJsonDocument::State;

// The dotted key is looked up as one member name, not as a path into nested objects. The pointer
// refers into `settings`, so it must not be used after that value is changed or destroyed.
const nlohmann::json* FindSetting(const nlohmann::json& settings, const char* key) {
    if (!settings.is_object()) {
        return nullptr;
    }
    const auto found = settings.find(key);
    return found == settings.end() ? nullptr : &*found;
}

// Anything but a boolean or a number (or nothing) is true.
bool ReadSwitchDefaultOn(const nlohmann::json& settings, const char* key) {
    const nlohmann::json* value = FindSetting(settings, key);
    // False and the number 0 turn the switch off; a text "false" still reads as on.
    return value == nullptr ? true : ReadSwitchValue(*value).value_or(true);
}

void LogSetAside(const std::optional<fs::path>& aside, const char* what, const fs::path& document) {
    if (aside) {
        std::cerr << "[Plugin] " << what << " settings backed up to " << aside->string() << std::endl;
    } else {
        std::cerr << "[Plugin] ERROR: could not back up settings file " << document.string() << std::endl;
    }
}

} // namespace

void EnsureAppSettingsDefaults(nlohmann::json& settings) {
    // Needed before the key is added: `contains` is false for an array or a text, and the
    // subscript would then throw.
    if (!settings.is_object()) {
        settings = nlohmann::json::object();
    }
    // The page's video-service key is the user's own setting: empty until set, never replaced here.
    if (!settings.contains("jam.youtubeApiKey")) {
        settings["jam.youtubeApiKey"] = "";
    }
}

AppSettingsLoad LoadAppSettingsDocument(const fs::path& path, const DocumentReader& read) {
    AppSettingsLoad result;
    if (path.empty()) {
        std::cerr << "[Plugin] Settings file path is empty" << std::endl;
        EnsureAppSettingsDefaults(result.settings);
        // The state stays Missing here, the same as for a file that does not exist.
        return result;
    }
    LoadedJsonDocument loaded = LoadShapedJsonDocument(path, IsJsonObject, read);
    result.state = loaded.state;
    result.setAside = loaded.setAside;
    // Only Loaded replaces the empty object in `result.settings`; the other states leave it for
    // the defaults to fill.
    switch (loaded.state) {
    case State::Missing:
        std::cout << "[Plugin] No settings file found at " << path.string() << ", using defaults" << std::endl;
        break;
    case State::Loaded:
        result.settings = std::move(loaded.value);
        std::cout << "[Plugin] Loaded app settings from " << path.string() << std::endl;
        break;
    case State::Unparseable:
        std::cerr << "[Plugin] Failed to parse settings: " << loaded.error << std::endl;
        LogSetAside(loaded.setAside, "Corrupt", path);
        break;
    case State::Unreadable:
        std::cerr << "[Plugin] ERROR: could not read settings file " << path.string() << std::endl;
        LogSetAside(loaded.setAside, "Unreadable", path);
        break;
    case State::WrongShape:
        std::cerr << "[Plugin] Failed to parse settings: the document is not a JSON object" << std::endl;
        LogSetAside(loaded.setAside, "Corrupt", path);
        break;
    }
    EnsureAppSettingsDefaults(result.settings);
    return result;
}

bool SaveAppSettingsDocument(const fs::path& path, const nlohmann::json& settings, std::string* refusal) {
    if (path.empty()) {
        return false;
    }
    fs::path temporary = path;
    // Appends to the file name, "app.json" to "app.json.tmp", so the temporary file lies in the
    // document's own folder; `/=` would name a file beneath the document.
    temporary += ".tmp";
    try {
        // Formatted first: a value that cannot be written leaves no file behind.
        const std::string text = FormatJsonDocument(settings);
        // Settings the next start would refuse to read are not saved: the stored ones stay.
        if (std::optional<std::string> refused = FindDocumentRefusal(text)) {
            // Logged before the text is moved into `refusal`, since a moved-from string no longer
            // has to hold it.
            std::cerr << "[Plugin] SaveAppSettings: not written, " << *refused << std::endl;
            if (refusal != nullptr) {
                *refusal = std::move(*refused);
            }
            return false;
        }
        if (path.has_parent_path()) {
            EnsureDirectory(path.parent_path());
        }
        switch (WriteFileThroughTemporary(path, text, temporary)) {
        case FileWriteStatus::Written:
            return true;
        case FileWriteStatus::TemporaryNotOpened:
            std::cerr << "[Plugin] SaveAppSettings: could not open temp file " << temporary.string() << std::endl;
            return false;
        case FileWriteStatus::NotWritten:
            std::cerr << "[Plugin] SaveAppSettings failed: could not write " << temporary.string() << std::endl;
            return false;
        case FileWriteStatus::NotReplaced:
            std::cerr << "[Plugin] SaveAppSettings failed: could not replace " << path.string() << std::endl;
            return false;
        }
    } catch (const std::exception& error) {
        // Whatever a step above throws ends as false here, with `refusal` left as it was.
        std::cerr << "[Plugin] SaveAppSettings failed: " << error.what() << std::endl;
    }
    return false;
}

std::optional<std::string> FindAppSettingsRefusal(const nlohmann::json& settings) {
    try {
        // The same formatting and test that SaveAppSettingsDocument runs, without the file, so
        // both give the same verdict on a value. A formatting exception is returned as a reason
        // here, whereas saving only logs it.
        return FindDocumentRefusal(FormatJsonDocument(settings));
    } catch (const std::exception& error) {
        return std::string("the settings cannot be written: ") + error.what();
    }
}

std::optional<bool> ReadSwitchValue(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        // Reading as double covers integers and fractions alike: 1, -1 and 0.5 are on, 0 and 0.0
        // are off.
        return value.get<double>() != 0.0;
    }
    return std::nullopt;
}

bool ReadSignalDiagnosticsEnabled(const nlohmann::json& settings) {
    return ReadSwitchDefaultOn(settings, "diagnostics.signalLevelsEnabled");
}

InterfaceCalibrationSettings ReadInterfaceCalibrationSettings(const nlohmann::json& settings) {
    InterfaceCalibrationSettings calibration;
    calibration.enabled = ReadSwitchDefaultOn(settings, "audio.interfaceCalibration.enabled");
    // A stored number is taken without a range limit; a text such as "12" leaves the default in
    // place.
    if (const nlohmann::json* reference = FindSetting(settings, "audio.interfaceCalibration.referenceDbu");
        reference != nullptr && reference->is_number()) {
        calibration.referenceDbu = reference->get<double>();
    }
    return calibration;
}

nlohmann::json BuildUiSettings(const nlohmann::json& settings) {
    // Even an empty "uiSettings" object wins, so the older keys are not merged into it.
    if (const nlohmann::json* stored = FindSetting(settings, "uiSettings"); stored != nullptr && stored->is_object()) {
        return *stored;
    }
    nlohmann::json ui = nlohmann::json::object();
    // The older values are copied whatever their type, null included; the page has to cope with
    // them.
    if (const nlohmann::json* zoom = FindSetting(settings, "uiZoom")) {
        ui["zoom"] = *zoom;
    }
    if (const nlohmann::json* bounds = FindSetting(settings, "uiBounds")) {
        ui["bounds"] = *bounds;
    }
    return ui;
}

bool ReadFactoryArchiveLoadingEnabled(const nlohmann::json& settings) {
    const nlohmann::json* value = FindSetting(settings, "factoryPresets.archiveLoadingEnabled");
    // Stricter than the other switches: the number 0 leaves loading on. The type test must come
    // before `get<bool>`, which throws for anything but a boolean.
    return value == nullptr || !value->is_boolean() || value->get<bool>();
}

std::string ReadTheme(const nlohmann::json& settings) {
    const nlohmann::json* theme = FindSetting(settings, "theme");
    return theme != nullptr && theme->is_string() ? theme->get<std::string>() : "dark";
}

double GetClampedSettingNumber(const nlohmann::json& settings, const char* key, const char* legacyKey,
                               double fallback, double lowest, double highest) {
    double value = fallback;
    const nlohmann::json* own = FindSetting(settings, key);
    // Both keys are looked up before either is used, so `legacyKey` must not be null here, unlike
    // in ReadSettingText.
    const nlohmann::json* legacy = FindSetting(settings, legacyKey);
    if (own != nullptr && own->is_number())
        value = own->get<double>();
    else if (legacy != nullptr && legacy->is_number())
        value = legacy->get<double>();
    // The limit also applies to the legacy number and the fallback. With a text under `key`, 7
    // under `legacyKey` and a range of 0 to 6, the 7 is chosen and becomes 6.
    return ClampToRange(value, lowest, highest);
}

std::string ReadSettingText(const nlohmann::json& settings, const char* key, const char* legacyKey) {
    for (const char* name : {key, legacyKey}) {
        // A null name is skipped before the lookup. An empty text under the first key is still a
        // text and is returned, so the legacy key is not asked.
        const nlohmann::json* value = name != nullptr ? FindSetting(settings, name) : nullptr;
        if (value != nullptr && value->is_string())
            return value->get<std::string>();
    }
    return {};
}

} // namespace guitarfx
