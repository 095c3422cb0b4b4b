/*
 * Turns the preset archives found in the factory folder into files and records the application can
 * use. ImportFactoryPresetArchives loads the state, lists the archives and passes each one that
 * can be read to a single ArchiveImporter. Within an archive the order is fixed: resources,
 * blends, presets, then folders, because each step yields an id map that later steps use to
 * rewrite references. The state JSON, the result and the set of taken ids are shared across
 * archives, and the state is saved once at the end. Content hashes decide whether files are
 * rewritten and whether a preset file still belongs to the import.
 */
#include "storage/FactoryArchiveImport.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "platform/DocumentFile.h"
#include "storage/AppPaths.h"
#include "storage/BinaryFile.h"
#include "storage/BlendLibrary.h"
#include "storage/FactoryArchiveFolders.h"
#include "storage/FactoryArchiveState.h"
#include "storage/FileUtilities.h"
#include "storage/PresetArchive.h"
#include "storage/UserPresetFiles.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;
using IdMap = std::unordered_map<std::string, std::string>;

namespace {

// Uses the error-code overload, so a file system error does not throw and cut the import short.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Folds both ways of failing, an empty result and a thrown filesystem_error, into false.
bool MakeFolder(const fs::path& folder) {
    try {
        return EnsureDirectory(folder).has_value();
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// Gives an empty string for a non-object, a missing key and a value that is not text alike, so
// callers read empty as "not recorded". In the non-object case both sides of the comparison are
// end(), which keeps the iterator from being dereferenced.
std::string TextOf(const json& object, const char* key) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stems of the ".json" files (exact case) directly in the folder.
void AddPresetFileStems(const fs::path& folder, std::unordered_set<std::string>& stems) {
    if (folder.empty()) {
        return;
    }
    std::error_code error;
    // The error-code forms keep the scan from throwing. A folder that cannot be opened adds
    // nothing, and an error midway keeps the stems found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".json") {
            stems.insert(it->path().stem().string());
        }
    }
}

// The order is whatever the directory iterator yields, which the standard leaves open. It matters
// when two archives want the same new preset id: the one listed first gets it.
std::vector<fs::path> ListArchives(const fs::path& folder) {
    std::vector<fs::path> archives;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from the loop's error, so an entry whose type cannot be read is passed over
        // without ending the listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && IsPresetArchiveFile(it->path())) {
            archives.push_back(it->path());
        }
    }
    return archives;
}

// One instance serves the whole run, since ids handed out for one archive must count as taken for
// the next. It stores references only, so whatever is passed to the constructor must outlive it.
class ArchiveImporter {
public:
    ArchiveImporter(const FactoryArchiveImportPlaces& places, json& state, json& blendList,
                    FactoryResourceIndex& resourceIndex, const std::function<void(const std::string&)>& log,
                    FactoryArchiveImport& result)
        : places(places), state(state), blendList(blendList), resourceIndex(resourceIndex), log(log), result(result) {
        // Stems from both folders count as taken, so a newly made id does not land on a preset
        // that is already there.
        AddPresetFileStems(places.userPresetsFolder, takenIds);
        AddPresetFileStems(places.factoryPresetsFolder, takenIds);
    }

    // `hash`: ComputeFileHash of the archive as it was read.
    void Import(const fs::path& archive, const std::string& hash, const PresetArchiveContents& contents) {
        const std::string key = GetFactoryArchiveKey(archive);
        const std::string fileName = PathToUtf8(archive.filename());

        json& archives = state["archives"];
        // Works on a copy of the archive's record, which is put back into the state after all
        // steps have run. Without a record under the current key, the legacy key is tried before
        // starting empty.
        json entry = archives[key].is_object() ? archives[key] : AdoptLegacyEntry(archive, key, fileName);
        if (!entry["presetMappings"].is_object()) {
            entry["presetMappings"] = json::object();
        }
        // The ids recorded for this archive by earlier runs. They are collected before
        // ImportPresets adds new ones to the same mappings.
        std::unordered_set<std::string> ownIds;
        for (const json& id : entry["presetMappings"]) {
            if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
                ownIds.insert(id.get<std::string>());
            }
        }
        // An adopted legacy entry has lost its hash, so TextOf gives an empty string and the
        // archive counts as changed. An empty new hash also counts as changed, as it proves
        // nothing about the content.
        const bool changed = hash.empty() || hash != TextOf(entry, "hash");

        // Blends refer to resources, and presets refer to both, so the maps must be built in this
        // order. Swapping the calls would leave references on ids that exist only inside the
        // archive.
        const IdMap resourceIds = ImportResources(key, hash, fileName, contents.resources, changed);
        const IdMap blendIds = ImportBlends(key, contents.blends, resourceIds);
        const IdMap presetIds = ImportPresets(key, contents.presets, resourceIds, blendIds, entry, ownIds, changed);

        MergeFactoryArchiveFolders(places.presetFoldersFile, key, contents.presetFolders, presetIds);

        entry["hash"] = hash;
        entry["fileName"] = fileName;
        archives[key] = std::move(entry);
        if (contents.toneSharingResourceCount > 0) {
            log("Factory preset archive contains tone-sharing resource references that are not auto-imported at "
                "startup: " +
                fileName);
        }
    }

private:
    // An archive recorded under the key earlier versions gave it (one that two archive names could
    // share) keeps the preset ids recorded there. The rest is imported again under its own key: its
    // hash is dropped, so resources go into its own folder and the import's own preset files are
    // rewritten with the new resource ids; the folder tree of the old key is removed.
    json AdoptLegacyEntry(const fs::path& archive, const std::string& key, const std::string& fileName) {
        const std::string legacy = GetLegacyFactoryArchiveKey(archive);
        const json& archives = state["archives"];
        const auto found = archives.find(legacy);
        // Two archives can share a legacy key, so the recorded file name decides whose record it
        // is. If "Metal_Pack" was recorded with "Metal Pack.presets", then "Metal_Pack.presets"
        // gets an empty entry and new ids.
        if (legacy == key || found == archives.end() || !found->is_object() || TextOf(*found, "fileName") != fileName) {
            return json::object();
        }
        // A copy: the old record stays in the state. The next run finds the entry under the new
        // key and does not come here again.
        json entry = *found;
        entry.erase("hash");
        MergeFactoryArchiveFolders(places.presetFoldersFile, legacy, json::array(), {});
        log("Factory preset archive moved to its own key " + key + ": " + fileName);
        return entry;
    }

    // Returns archive id to scoped id for the resources whose files are on disk. One that could
    // not be written is left out, so references to it keep the archive's own id.
    IdMap ImportResources(const std::string& key, const std::string& hash, const std::string& fileName,
                          const std::vector<ArchiveResource>& resources, bool changed) {
        IdMap resourceIds;
        const fs::path folder = places.resourcesFolder / key;
        MakeFolder(folder);
        bool indexChanged = false;
        for (const ArchiveResource& resource : resources) {
            const std::string scopedId = MakeArchiveScopedId(key, resource.id);
            // Names that sanitise alike ("ab/c.wav" and "a/bc.wav", or two of non-ASCII letters) keep
            // a file each; the same name is the same archive entry and so the same bytes.
            const fs::path file = folder / MakeDistinctFileNameWithExtension(
                                               resource.fileName.empty() ? resource.id : resource.fileName, "");
            bool written = false;
            // An unchanged archive still restores a resource file that has been deleted, but
            // leaves existing ones alone.
            if (changed || !Exists(file)) {
                if (!WriteBinaryFile(file, *resource.bytes)) {
                    log("Factory preset archive resource write failed: " + file.string());
                    continue;
                }
                written = true;
            }
            if (!Exists(file)) {
                log("Factory preset archive resource missing after import: " + file.string());
                continue;
            }
            resourceIds[resource.id] = scopedId;

            FactoryResourceEntry libraryEntry;
            libraryEntry.type = resource.type;
            libraryEntry.id = scopedId;
            libraryEntry.name = resource.name.empty() ? resource.id : resource.name;
            libraryEntry.category = resource.category;
            libraryEntry.description = "Bundled factory archive resource";
            libraryEntry.filePath = file;
            libraryEntry.hash = resource.hash;
            libraryEntry.metadata = {{"provider", "factory-archives"},
                                     {"archive", fileName},
                                     {"factoryArchiveKey", key},
                                     {"factoryArchiveHash", hash},
                                     {"originalId", resource.id}};
            // A new or rewritten entry must reach the index file; the file is written once per archive.
            if (written || !resourceIndex.Contains(libraryEntry.type, libraryEntry.id)) {
                indexChanged = true;
            }
            // Runs for unchanged resources too, so the index in memory holds the current entry.
            // Only the save to disk depends on indexChanged.
            resourceIndex.Upsert(libraryEntry);
        }
        if (indexChanged) {
            resourceIndex.Save();
        }
        return resourceIds;
    }

    IdMap ImportBlends(const std::string& key, const std::vector<json>& blends, const IdMap& resourceIds) {
        IdMap blendIds;
        json scoped = json::array();
        // Taken by value, as the ids inside are rewritten while the archive contents stay const.
        for (json blend : blends) {
            const std::string archiveId = TextOf(blend, "id");
            // Blends without an id cannot be referred to and are dropped. A non-empty id also
            // proves that the blend is an object, which the operator[] calls below need.
            if (archiveId.empty()) {
                continue;
            }
            const std::string scopedId = MakeArchiveScopedId(key, archiveId);
            blendIds[archiveId] = scopedId;
            blend["id"] = scopedId;
            // operator[] inserts a null member when "models" is absent. The null branch removes it
            // again, so a blend without models does not gain an empty field. "modelMappings" below
            // is handled the same way.
            if (json& models = blend["models"]; models.is_array()) {
                for (json& model : models) {
                    if (model.is_string()) {
                        // Model ids the map does not know stay as they are.
                        if (const auto it = resourceIds.find(model.get<std::string>()); it != resourceIds.end()) {
                            model = it->second;
                        }
                    }
                }
            } else if (models.is_null()) {
                blend.erase("models");
            }
            if (json& mappings = blend["modelMappings"]; mappings.is_array()) {
                for (json& mapping : mappings) {
                    if (const auto it = resourceIds.find(TextOf(mapping, "id")); it != resourceIds.end()) {
                        mapping["id"] = it->second;
                    }
                }
            } else if (mappings.is_null()) {
                blend.erase("modelMappings");
            }
            scoped.push_back(std::move(blend));
        }
        // The blends are handed over together, after their ids and model references have been
        // rewritten, and their ids are gathered in the result.
        AddFactoryBlends(blendList, result.factoryBlendIds, scoped);
        return blendIds;
    }

    // The preset as the import writes it under this id, and where: nothing when the id names no
    // file of the user presets folder (a recorded id comes from a file on disk: it names a preset
    // file only when it is a plain name).
    struct PresetFileText {
        fs::path file;
        std::string text;
    };
    // Only builds the text and touches no file. HoldsImportedPreset and WritePresetFile both go
    // through here, so what is compared is byte for byte what would be written.
    std::optional<PresetFileText> ImportedPresetFile(const Preset& preset, const std::string& scopedId) const {
        const auto file = places.userPresetsFolder.empty() ? std::nullopt
                                                           : GetPresetFilePath(places.userPresetsFolder, scopedId);
        if (!file) {
            return std::nullopt;
        }
        // The id and category are part of the file text, so they must be set before formatting.
        // Otherwise the hashes would describe a different document.
        Preset copy = preset;
        copy.id = scopedId;
        copy.category = "Factory";
        // A preset that cannot be formatted yields nothing, so one bad preset does not stop the
        // rest of the archive.
        try {
            return PresetFileText{*file, FormatPresetFile(copy, *file)};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // A file this import wrote before: it holds exactly what the import would write there now.
    bool HoldsImportedPreset(const Preset& preset, const std::string& scopedId) const {
        const std::optional<PresetFileText> imported = ImportedPresetFile(preset, scopedId);
        if (!imported) {
            return false;
        }
        const std::vector<std::uint8_t> bytes = ReadBinaryFile(imported->file);
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == imported->text;
    }

    // A recorded id wins without further checks, which keeps a preset's id stable from run to run.
    // Otherwise names are tried from the scoped id on: key "metal-pack" and mapping key "lead"
    // start at "metal-pack__lead".
    std::string ScopedPresetId(const std::string& key, const std::string& mappingKey, const json& mappings,
                               const std::unordered_set<std::string>& ownIds, const Preset& preset) const {
        if (const std::string recorded = TextOf(mappings, mappingKey.c_str()); !recorded.empty()) {
            return recorded;
        }
        // Without a record (a lost or damaged state document) an id whose file this import wrote
        // is the preset's own again, not a user preset to step around.
        const auto taken = [&](const std::string& candidate) {
            if (ownIds.contains(candidate)) {
                return false;
            }
            // Must come before the file comparison. Two archive ids that sanitise alike can have
            // equal content, and the second would then recognise the first one's file as its own
            // and share its id.
            if (result.archivePresets.contains(candidate)) {
                return true;
            }
            // The file is read and compared only when the name is in use, so a free name costs no
            // disk access.
            return takenIds.contains(candidate) && !HoldsImportedPreset(preset, candidate);
        };
        return MakeUnusedName(MakeArchiveScopedId(key, mappingKey), taken);
    }

    // Writes the preset file unless what stands there is the user's: a file the import did not
    // write (its hash is not the one recorded at the import's last write) is kept, also when the
    // archive changed. The recorded hash follows every file the import wrote or recognised.
    void WritePresetFile(const Preset& preset, const std::string& scopedId, json& fileHashes, bool changed) {
        const std::optional<PresetFileText> imported = ImportedPresetFile(preset, scopedId);
        if (!imported) {
            log("Factory preset archive preset write failed: " + (places.userPresetsFolder / (scopedId + ".json")).string());
            return;
        }
        const std::string importedHash = ComputeTextHash(imported->text);
        const std::string recordedHash = TextOf(fileHashes, scopedId.c_str());
        // A missing file passes both checks below and is written even when the archive is
        // unchanged, so a deleted factory preset returns at the next start.
        const bool exists = Exists(imported->file);
        const std::string currentHash = exists ? ComputeFileHash(imported->file) : std::string();
        // The content is already right, so only the hash is recorded. This also restores a hash
        // that was lost with the state.
        if (exists && currentHash == importedHash) {
            fileHashes[scopedId] = importedHash;
            return;
        }
        // Replaces a file only when the archive changed and the file still has the hash of the
        // last import. With A recorded and B to import, a file hashing to A is overwritten and B
        // recorded, while one hashing to C is kept.
        if (exists && (!changed || recordedHash.empty() || currentHash != recordedHash)) {
            // Logged only for a changed archive, so an edited preset does not repeat the line at
            // each start.
            if (changed) {
                log("Factory preset archive kept the user's preset: " + imported->file.string());
            }
            return;
        }
        if (!MakeFolder(imported->file.parent_path()) || !WriteDocumentAtomically(imported->file, imported->text)) {
            log("Factory preset archive preset write failed: " + imported->file.string());
            return;
        }
        // Recorded only after a successful write. After a failure the old hash stays and still
        // matches the old file.
        fileHashes[scopedId] = importedHash;
    }

    IdMap ImportPresets(const std::string& key, const std::vector<Preset>& presets, const IdMap& resourceIds,
                        const IdMap& blendIds, json& entry, const std::unordered_set<std::string>& ownIds,
                        bool changed) {
        IdMap presetIds;
        json& mappings = entry["presetMappings"];
        // Inserting this member leaves the mappings reference valid, because nlohmann::json keeps
        // object members in a std::map by default.
        json& fileHashes = entry["presetFileHashes"];
        if (!fileHashes.is_object()) {
            fileHashes = json::object();
        }
        for (const Preset& archived : presets) {
            Preset preset = archived;
            // References and scenes are settled before the id is chosen, because choosing it may
            // compare the preset's text with a file on disk.
            RemapArchivePresetReferences(preset, resourceIds, blendIds);
            preset.NormalizeScenes();
            // A preset without an id is known by its scoped name. "Lead" in "metal-pack" gets the
            // mapping key "metal-pack__Lead", and its scoped id then starts from
            // "metal-pack__metal-pack__Lead". Renaming such a preset in the archive therefore
            // makes it a new preset.
            const std::string mappingKey =
                !preset.id.empty() ? preset.id : MakeArchiveScopedId(key, preset.name.empty() ? "preset" : preset.name);
            const std::string scopedId = ScopedPresetId(key, mappingKey, mappings, ownIds, preset);

            // Stored at once, so a later preset with the same mapping key in this archive gets the
            // same scoped id.
            mappings[mappingKey] = scopedId;
            presetIds[mappingKey] = scopedId;
            result.presetIdAliases[mappingKey] = scopedId;
            result.factoryArchivePresetIds.insert(scopedId);
            result.loadedFactoryArchivePresetIds.insert(scopedId);
            // Blocks the id for presets still to come, including those of later archives.
            takenIds.insert(scopedId);

            WritePresetFile(preset, scopedId, fileHashes, changed);
            preset.id = scopedId;
            preset.category = "Factory";
            // Holds the archive's version even when the user's file was kept or the write failed,
            // so it can differ from the file on disk.
            result.archivePresets.insert_or_assign(scopedId, std::move(preset));
        }
        return presetIds;
    }

    const FactoryArchiveImportPlaces& places;
    json& state;
    json& blendList;
    FactoryResourceIndex& resourceIndex;
    const std::function<void(const std::string&)>& log;
    FactoryArchiveImport& result;
    // Names a new preset id must avoid: file stems found when the importer was made, plus the ids
    // given out since.
    std::unordered_set<std::string> takenIds;
};

} // namespace

FactoryArchiveImportPlaces GetFactoryArchiveImportPlaces(const fs::path& factoryPresetsFolder,
                                                         const fs::path& userPresetsFolder) {
    // The values follow the member order of the struct. All are paths, so a swapped pair would
    // still compile.
    return {factoryPresetsFolder, userPresetsFolder, GetUserDataRoot() / "resources" / "content" / "factory-archives",
            GetFactoryArchiveStatePath(), GetPresetFoldersPath()};
}

void RemapArchivePresetReferences(Preset& preset, const IdMap& resourceIds, const IdMap& blendIds) {
    // The working graph and each scene graph hold their own references, so the same rewrite runs
    // on all of them. Ids missing from the maps are left alone.
    const auto remap = [&](GraphDefinition& graph) {
        for (GraphNode& node : graph.nodes) {
            if (const auto blend = node.config.find("blendId"); blend != node.config.end()) {
                if (const auto it = blendIds.find(blend->second); it != blendIds.end()) {
                    blend->second = it->second;
                }
            }
            for (ResourceBinding& binding : node.resources) {
                // A binding lacking a type or an id is passed over. The lookup itself goes by id
                // only.
                if (binding.resourceType.empty() || binding.resourceId.empty()) {
                    continue;
                }
                if (const auto it = resourceIds.find(binding.resourceId); it != resourceIds.end()) {
                    binding.resourceId = it->second;
                }
            }
        }
    };
    remap(preset.graph);
    for (PresetScene& scene : preset.scenes) {
        remap(scene.graph);
    }
}

FactoryArchiveImport ImportFactoryPresetArchives(const FactoryArchiveImportPlaces& places, bool archiveLoadingEnabled,
                                                 json& blendList, FactoryResourceIndex& resourceIndex,
                                                 const std::function<void(const std::string&)>& log) {
    FactoryArchiveImport result;
    json state = ReadFactoryArchiveState(places.stateFile);
    const auto recorded = RecordedArchivePresetMappings(state);
    // Done before the setting is checked, so known factory ids can still be told apart when
    // loading is off.
    for (const auto& [mappingKey, scopedId] : recorded) {
        result.factoryArchivePresetIds.insert(scopedId);
    }
    if (!archiveLoadingEnabled) {
        log("Factory preset archive loading disabled by app setting");
        return result;
    }
    // Uses the recorded ids, not the archives present, so the alias of a preset whose archive has
    // been removed still resolves.
    for (const auto& [mappingKey, scopedId] : recorded) {
        result.presetIdAliases[mappingKey] = scopedId;
        result.loadedFactoryArchivePresetIds.insert(scopedId);
    }
    if (!Exists(places.factoryPresetsFolder)) {
        return result;
    }
    MakeFolder(places.resourcesFolder);

    ArchiveImporter importer(places, state, blendList, resourceIndex, log, result);
    for (const fs::path& archive : ListArchives(places.factoryPresetsFolder)) {
        // An archive refused for what it unpacks to is not unpacked again at every start while it
        // stays the same file.
        const std::string key = GetFactoryArchiveKey(archive);
        json& refused = state["refusedArchives"];
        if (!refused.is_object()) {
            refused = json::object();
        }
        // contains() comes first because operator[] would insert a null entry. It also means that
        // only an archive refused earlier is hashed from disk here. The stored hash was made with
        // ComputeTextHash, so both functions must agree on equal bytes.
        if (refused.contains(key) && TextOf(refused[key], "hash") == ComputeFileHash(archive)) {
            log("Factory preset archive skipped (refused before): " + archive.filename().string());
            continue;
        }
        const std::vector<std::uint8_t> bytes = ReadBinaryFile(archive);
        // Nothing is recorded for this case, so the file is tried again at the next start and its
        // earlier record stays.
        if (bytes.empty()) {
            log("Factory preset archive skipped (empty or unreadable): " + archive.string());
            continue;
        }
        // Hashed from the bytes read rather than from the file again: an archive is read once.
        const std::string hash =
            ComputeTextHash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        std::string error;
        const auto contents = ReadPresetArchive(archive, bytes, error);
        if (!contents) {
            log("Factory preset archive skipped (" + archive.filename().string() + "): " + error);
            // Only this reason is remembered. An archive that fails for another reason is read
            // again at each start.
            if (error == kArchiveUnpacksTooLarge) {
                refused[key] = {{"hash", hash}, {"reason", error}};
            }
            continue;
        }
        // The archive was readable this time, so an earlier refusal of another file under this key
        // no longer applies.
        refused.erase(key);
        importer.Import(archive, hash, *contents);
    }
    // Saved once, after the last archive. Should a run end before this, preset files it wrote can
    // still be recognised by their content next time.
    WriteFactoryArchiveState(places.stateFile, state);
    return result;
}

} // namespace guitarfx
