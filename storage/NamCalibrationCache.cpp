/*
 * Keeps measured levels in one JSON file, keyed by model hash. Every call loads the file afresh
 * through LoadCacheDocument, and storing or removing an entry changes the loaded document and
 * saves it whole, so nothing is held in memory between calls. The calls take no lock, so two
 * overlapping writers could each save without the other's entry. A filesystem_error ends as a
 * plain miss, false or no change.
 */
#include "storage/NamCalibrationCache.h"

#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parsed document when it is an object; nothing otherwise (a damaged file is set aside).
std::optional<json> LoadCacheDocument(const fs::path& cacheFile) {
    LoadedJsonDocument document = LoadShapedJsonDocument(cacheFile, IsJsonObject);
    if (document.state != LoadedJsonDocument::State::Loaded) {
        return std::nullopt;
    }
    return std::move(document.value);
}

double LevelMember(const json& entry, const char* key) {
    const auto found = entry.find(key);
    // The type test comes before get, which throws for a value such as a string. A NaN level is
    // dumped as null, so it reads back as 0.0.
    return found != entry.end() && found->is_number() ? found->get<double>() : 0.0;
}

} // namespace

fs::path GetNamCalibrationCachePath(const fs::path& userDataRoot) {
    return userDataRoot / "calibration" / "models" / "index.json";
}

std::optional<NamCalibrationLevels> LookupNamCalibrationCache(const fs::path& cacheFile, const std::string& hash) {
    if (hash.empty()) {
        return std::nullopt;
    }
    try {
        const auto document = LoadCacheDocument(cacheFile);
        if (!document) {
            return std::nullopt;
        }
        const auto models = document->find("models");
        if (models == document->end() || !models->is_object()) {
            return std::nullopt;
        }
        // The entry is found by its key alone; the "hash" member inside it is not compared.
        const auto entry = models->find(hash);
        if (entry == models->end() || !entry->is_object()) {
            return std::nullopt;
        }
        return NamCalibrationLevels{LevelMember(*entry, "inputLevelDb"), LevelMember(*entry, "outputLevelDb")};
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

bool StoreNamCalibrationCache(const fs::path& cacheFile, const std::string& hash, const NamCalibrationLevels& levels) {
    if (hash.empty()) {
        return false;
    }
    try {
        // A missing file and a damaged one both start from an empty object here.
        json document = LoadCacheDocument(cacheFile).value_or(json::object());
        // operator[] adds a null member when "models" is absent, so this one test covers both a
        // missing member and one of the wrong type.
        if (!document["models"].is_object()) {
            document["models"] = json::object();
        }
        document["models"][hash] = {
            {"hash", hash}, {"inputLevelDb", levels.inputLevelDb}, {"outputLevelDb", levels.outputLevelDb}};
        return SaveJsonDocument(cacheFile, document);
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

void RemoveNamCalibrationCacheEntry(const fs::path& cacheFile, const std::string& hash) {
    if (hash.empty()) {
        return;
    }
    try {
        auto document = LoadCacheDocument(cacheFile);
        if (!document) {
            return;
        }
        const auto models = document->find("models");
        // The order matters: erase throws on a value that is not an object. It returns 0 when the
        // hash is absent, which avoids rewriting an unchanged file.
        if (models == document->end() || !models->is_object() || models->erase(hash) == 0) {
            return;
        }
        SaveJsonDocument(cacheFile, *document);
    } catch (const fs::filesystem_error&) {
    }
}

} // namespace guitarfx
