#include "storage/PresetArchive.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <zip.h>

#include "engine/PresetJson.h"
#include "platform/JsonNesting.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ASCII letters only, whatever the locale: entry names are matched as libzip's case-blind lookup
// matches them.
std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The smallest ZIP file is its end-of-central-directory record.
constexpr std::size_t MinimumZipSize = 22;

// One archive opened read-only over the caller's bytes, closed on every path.
class ZipReader {
public:
    static std::unique_ptr<ZipReader> Open(const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < MinimumZipSize) {
            return nullptr;
        }
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source == nullptr) {
            zip_error_fini(&error);
            return nullptr;
        }
        zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (archive == nullptr) {
            zip_source_free(source);
            return nullptr;
        }
        auto reader = std::unique_ptr<ZipReader>(new ZipReader(archive));
        reader->IndexEntryNames();
        return reader;
    }

    ~ZipReader() { zip_discard(archive); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The first entry whose name equals `name` with ASCII letter case ignored, as
    // zip_name_locate(ZIP_FL_NOCASE) finds it, but from the index rather than a scan of every entry.
    std::optional<zip_uint64_t> Locate(const std::string& name) const {
        const auto found = entriesByName.find(LowerAscii(name));
        if (found == entriesByName.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // The entry's uncompressed bytes, read to the end: the CRC-32 is checked only there, and a
    // mismatch shows as a failed read or close. Nothing for unsupported, encrypted or damaged
    // entries, and for one that unpacks to more than `budget` bytes (TooLarge then).
    enum class ExtractStatus { Extracted, Failed, TooLarge };
    ExtractStatus Extract(zip_uint64_t index, std::uint64_t budget, std::vector<std::uint8_t>& content) const {
        content.clear();
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        if (file == nullptr) {
            return ExtractStatus::Failed;
        }
        std::uint8_t chunk[65536];
        ExtractStatus status = ExtractStatus::Extracted;
        for (;;) {
            const zip_int64_t count = zip_fread(file, chunk, sizeof chunk);
            if (count < 0) {
                status = ExtractStatus::Failed;
                break;
            }
            if (count == 0) {
                break;
            }
            if (content.size() + static_cast<std::size_t>(count) > budget) {
                status = ExtractStatus::TooLarge;
                break;
            }
            content.insert(content.end(), chunk, chunk + count);
        }
        if (zip_fclose(file) != 0 && status == ExtractStatus::Extracted) {
            status = ExtractStatus::Failed;
        }
        if (status != ExtractStatus::Extracted) {
            content.clear();
        }
        return status;
    }

private:
    explicit ZipReader(zip_t* archive) : archive(archive) {}

    // Built once: an archive of tens of thousands of entries is otherwise scanned whole for each
    // resource it names.
    void IndexEntryNames() {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        entriesByName.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
            if (name != nullptr) {
                // The first of two names that differ only in case wins.
                entriesByName.emplace(LowerAscii(name), static_cast<zip_uint64_t>(i));
            }
        }
    }

    zip_t* archive;
    std::unordered_map<std::string, zip_uint64_t> entriesByName;
};

// Extracts entries against one budget for the whole archive, each entry once however many
// resources name it.
class ArchiveUnpacking {
public:
    ArchiveUnpacking(const ZipReader& zip, std::uint64_t archiveBytes)
        : zip(zip),
          remaining(std::min(kMaxArchiveUnpackedBytes,
                             std::max(kArchiveExpansionFloor, kMaxArchiveExpansion * archiveBytes))) {}

    // The entry's bytes; nothing when it cannot be extracted or the budget ran out (TooLarge()).
    std::shared_ptr<const std::vector<std::uint8_t>> Extract(zip_uint64_t index) {
        if (const auto found = extracted.find(index); found != extracted.end()) {
            return found->second;
        }
        auto content = std::make_shared<std::vector<std::uint8_t>>();
        switch (zip.Extract(index, remaining, *content)) {
        case ZipReader::ExtractStatus::Extracted:
            remaining -= content->size();
            extracted.emplace(index, content);
            return content;
        case ZipReader::ExtractStatus::TooLarge:
            tooLarge = true;
            return nullptr;
        case ZipReader::ExtractStatus::Failed:
            return nullptr;
        }
        return nullptr;
    }

    // Parses an entry as JSON. A parser error goes into `error`; an entry that cannot be extracted
    // leaves `error` as it was.
    std::optional<json> ExtractText(zip_uint64_t index, std::string& error) {
        const auto bytes = Extract(index);
        if (!bytes) {
            return std::nullopt;
        }
        try {
            return ParseBoundedJson(bytes->begin(), bytes->end());
        } catch (const json::exception& e) {
            error = e.what();
            return std::nullopt;
        }
    }

    bool TooLarge() const { return tooLarge; }

private:
    const ZipReader& zip;
    std::uint64_t remaining;
    bool tooLarge = false;
    std::map<zip_uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>> extracted;
};

// A member that is not a text counts as absent.
std::string TextMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-objects are skipped and count as success; an object that is no preset document fails.
bool ParseArchivePreset(const json& element, std::vector<Preset>& presets) {
    if (!element.is_object()) {
        return true;
    }
    std::string text;
    try {
        text = element.dump();
    } catch (const json::exception&) {
        return false;
    }
    auto preset = DeserializePreset(text);
    if (!preset) {
        return false;
    }
    presets.push_back(std::move(*preset));
    return true;
}

const json* ArrayMember(const json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_array() ? &*it : nullptr;
}

std::optional<PresetArchiveContents> ReadOpenedArchive(const fs::path& archivePath, const ZipReader& zip,
                                                       std::uint64_t archiveBytes, std::string& error) {
    ArchiveUnpacking unpacking(zip, archiveBytes);
    const auto single = zip.Locate("preset.json");
    const auto multi = zip.Locate("presets.json");
    if (!single && !multi) {
        error = "Archive is missing preset.json or presets.json";
        return std::nullopt;
    }
    const bool singleMode = single.has_value();
    std::string parseError;
    const auto document = unpacking.ExtractText(singleMode ? *single : *multi, parseError);
    if (!document || !document->is_object()) {
        error = unpacking.TooLarge() ? kArchiveUnpacksTooLarge : parseError.empty() ? "Archive JSON is invalid" : parseError;
        return std::nullopt;
    }

    PresetArchiveContents contents;
    if (const json* resources = ArrayMember(*document, "resources")) {
        for (const json& item : *resources) {
            if (!item.is_object()) {
                continue;
            }
            ArchiveResource resource;
            resource.id = TextMember(item, "id");
            resource.type = TextMember(item, "type");
            resource.fileName = TextMember(item, "fileName");
            if (resource.id.empty() || resource.type.empty() || resource.fileName.empty()) {
                continue;
            }
            const auto name = item.find("name");
            resource.name = name != item.end() && name->is_string() ? name->get<std::string>() : resource.id;
            resource.category = TextMember(item, "category");
            resource.hash = TextMember(item, "hash");
            const std::string entry = "resources/" + resource.fileName;
            if (!IsSafeArchiveResourceName(resource.fileName)) {
                error = "Archive resource name is not allowed: " + entry;
                return std::nullopt;
            }
            const auto index = zip.Locate(entry);
            resource.bytes = index ? unpacking.Extract(*index) : nullptr;
            if (!resource.bytes) {
                error = unpacking.TooLarge() ? kArchiveUnpacksTooLarge : "Archive resource missing: " + entry;
                return std::nullopt;
            }
            contents.resources.push_back(std::move(resource));
        }
    }
    if (const json* blends = ArrayMember(*document, "blends")) {
        for (const json& blend : *blends) {
            if (blend.is_object()) {
                contents.blends.push_back(blend);
            }
        }
    }
    if (const json* folders = ArrayMember(*document, "presetFolders")) {
        contents.presetFolders = *folders;
    }
    if (const json* references = ArrayMember(*document, "toneSharingResources")) {
        contents.toneSharingResourceCount = references->size();
    }

    const std::string parseFailure = "Failed to parse preset JSON from archive " + archivePath.filename().string();
    if (singleMode) {
        const auto preset = document->find("preset");
        if (preset == document->end() || !preset->is_object()) {
            error = "Archive has no preset data";
            return std::nullopt;
        }
        if (!ParseArchivePreset(*preset, contents.presets)) {
            error = parseFailure;
            return std::nullopt;
        }
    } else {
        const json* presets = ArrayMember(*document, "presets");
        if (presets == nullptr || presets->empty()) {
            error = "Archive has no presets data";
            return std::nullopt;
        }
        for (const json& element : *presets) {
            if (!ParseArchivePreset(element, contents.presets)) {
                error = parseFailure;
                return std::nullopt;
            }
        }
    }
    return contents;
}

} // namespace

bool IsPresetArchiveFile(const fs::path& file) {
    const std::string extension = LowerAscii(file.extension().string());
    return extension == ".preset" || extension == ".presets";
}

bool IsSafeArchiveResourceName(const std::string& fileName) {
    if (fileName.empty() || fileName.front() == '/' || fileName.find('\\') != std::string::npos ||
        fileName.find(':') != std::string::npos || fileName.find('\0') != std::string::npos) {
        return false;
    }
    std::string_view rest = fileName;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

std::optional<PresetArchiveContents> ReadPresetArchive(const fs::path& archivePath,
                                                       const std::vector<std::uint8_t>& bytes, std::string& error) {
    error.clear();
    try {
        const auto zip = ZipReader::Open(bytes);
        if (!zip) {
            error = "Invalid zip archive";
            return std::nullopt;
        }
        return ReadOpenedArchive(archivePath, *zip, bytes.size(), error);
    } catch (const std::exception& e) {
        // Only allocation can throw here; the read still fails inside its result.
        error = e.what();
        return std::nullopt;
    }
}

} // namespace guitarfx
