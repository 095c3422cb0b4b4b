#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// The application's one resource library, as far as the signal engine sees it: a way to turn a
// node's resource binding into a file. Owned outside the engine; graphs keep a non-owning pointer
// and never keep it alive. The library keeps its entries here; the engine reads none of them.
class ResourceLibraryIndex {
public:
    virtual ~ResourceLibraryIndex() = default;

    // The library entry's file when the binding names an entry by type and id (the file is not
    // checked); otherwise the binding's own file path when that file exists; otherwise empty.
    // A failing existence test raises std::filesystem::filesystem_error. Message thread only.
    virtual std::optional<std::filesystem::path> ResolvePath(const ResourceBinding& binding) const;

protected:
    // The file path of the entry with this type and id, when the library holds one.
    virtual std::optional<std::filesystem::path> FindEntryPath(const std::string& resourceType,
                                                               const std::string& resourceId) const;
};

} // namespace guitarfx
