#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// One resource of the user's library ("nam" models, "ir" impulse responses), a plain value.
struct ResourceLibraryEntry {
    std::string type;
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::filesystem::path filePath; // absolute once loaded; may be empty
    std::string hash;
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;

    bool operator==(const ResourceLibraryEntry&) const = default;
};

// A type a record may be stored under: 1 to 32 ASCII letters, digits, "-" and "_", and not
// "totalCount", which the published library object holds beside one array per type.
bool IsUsableResourceType(const std::string& type);

// The application's one resource library in memory, keyed by type and id joined with a colon and
// kept in byte-wise key order. It also turns a node's resource binding into a file, which is all
// the signal engine asks of it; graphs keep a non-owning pointer and never keep it alive. It has
// no lock: the message thread alone uses it. Its file form lives in storage.
class ResourceLibraryIndex {
public:
    virtual ~ResourceLibraryIndex() = default;

    // type + ":" + id, unescaped: "a" + "b:c" and "a:b" + "c" share a key.
    static std::string MakeKey(const std::string& type, const std::string& id);

    // Inserts, or replaces the whole record stored under the entry's own type and id.
    void Upsert(ResourceLibraryEntry entry);
    // Replaces the record stored under this type and id; nothing when there is none.
    void Update(const std::string& type, const std::string& id, const ResourceLibraryEntry& entry);
    void Remove(const std::string& type, const std::string& id);
    void Clear();

    std::optional<ResourceLibraryEntry> Find(const std::string& type, const std::string& id) const;
    bool Contains(const std::string& type, const std::string& id) const;
    std::size_t Size() const { return entries.size(); }
    // Copies, in key order.
    std::vector<ResourceLibraryEntry> GetAll() const;
    std::vector<ResourceLibraryEntry> ListByType(const std::string& type) const;
    std::vector<ResourceLibraryEntry> ListByTypeAndCategory(const std::string& type, const std::string& category) const;

    // The library entry's file when the binding names an entry by type and id (the file is not
    // checked); otherwise the binding's own file path when that file exists; otherwise empty.
    // A failing existence test raises std::filesystem::filesystem_error. Message thread only.
    virtual std::optional<std::filesystem::path> ResolvePath(const ResourceBinding& binding) const;

protected:
    // The file path of the entry with this type and id, when the library holds one.
    virtual std::optional<std::filesystem::path> FindEntryPath(const std::string& resourceType,
                                                               const std::string& resourceId) const;

private:
    std::map<std::string, ResourceLibraryEntry> entries;
};

} // namespace guitarfx
