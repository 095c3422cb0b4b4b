#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/CompositeEffectDefinition.h"

namespace guitarfx {

// The composite definitions the system knows, each registered as the effect type
// "composite:" + id for as long as it is in the library.
//
// Message thread only, while the owner holds the audio thread off. The audio thread never reads
// the library or the registry: every factory and every processor keeps its own copy of its
// definition, so replacing or removing one touches nothing a running graph uses.
class CompositeEffectLibrary {
public:
    CompositeEffectLibrary() = default;
    // Takes this library's types out of the registry.
    ~CompositeEffectLibrary();
    CompositeEffectLibrary(const CompositeEffectLibrary&) = delete;
    CompositeEffectLibrary& operator=(const CompositeEffectLibrary&) = delete;

    // Ignores an unusable definition; an id already present is replaced in place.
    void AddOrUpdateDefinition(const CompositeEffectDefinition& definition);
    void RemoveDefinition(const std::string& id);
    // Valid until the library next changes.
    const CompositeEffectDefinition* FindDefinition(const std::string& id) const;
    const std::vector<CompositeEffectDefinition>& GetDefinitions() const { return definitions; }

    // Whether the graph runs the composite with this id: as one of its nodes, or inside a
    // composite of this library that one of its nodes runs.
    bool IsUsedBy(const std::string& id, const GraphDefinition& graph) const;

    // Its "factory" folder, then its "user" folder, when the root exists.
    void LoadFromRoot(const std::filesystem::path& root);
    // Every "*.json" file directly in the folder; a file that cannot be read or holds an unusable
    // definition is skipped. File-system failures of the folder itself are thrown.
    void LoadDirectory(const std::filesystem::path& folder);
    // Writes id + ".json" into the folder (created when missing) and replaces any old file whole.
    // False, never an exception, on any failure, for an unusable definition and for an id that
    // is not one plain file name.
    bool SaveDefinitionFile(const CompositeEffectDefinition& definition, const std::filesystem::path& folder) const;
    // Removes the id's file when there is one (file-system failures are thrown), then the
    // definition; true otherwise.
    bool DeleteDefinition(const std::string& id, const std::filesystem::path& folder);
    void RegisterAllDefinitions();

    // An id that names one file inside its folder (IsPlainFileName).
    static bool IsPlainFileId(const std::string& id);

private:
    void RegisterDefinition(const CompositeEffectDefinition& definition);
    void UnregisterDefinition(const CompositeEffectDefinition& definition);

    std::vector<CompositeEffectDefinition> definitions;
};

} // namespace guitarfx
