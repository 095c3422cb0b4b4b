/*
 * Holds the library records in one ordered map and answers lookups with copies, so a result is
 * unaffected by later changes to the index. Storing, finding and removing all build their key
 * through MakeKey and therefore agree on it. ResolvePath consults the virtual FindEntryPath before
 * the binding's own path, so a derived class can change the lookup and keep the fallback.
 */
#include "engine/ResourceLibraryIndex.h"

#include <algorithm>
#include <utility>

namespace guitarfx {

bool IsUsableResourceType(const std::string& type) {
    if (type.empty() || type.size() > 32 || type == "totalCount") {
        return false;
    }
    // Plain range comparisons do not depend on the locale and work for negative char values, so
    // the bytes of a non-ASCII letter fail the test.
    return std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string ResourceLibraryIndex::MakeKey(const std::string& type, const std::string& id) {
    return type + ":" + id;
}

void ResourceLibraryIndex::Upsert(ResourceLibraryEntry entry) {
    // Built before the entry is moved from, since it reads the entry's type and id.
    std::string key = MakeKey(entry.type, entry.id);
    entries.insert_or_assign(std::move(key), std::move(entry));
}

void ResourceLibraryIndex::Update(const std::string& type, const std::string& id, const ResourceLibraryEntry& entry) {
    const auto found = entries.find(MakeKey(type, id));
    if (found != entries.end()) {
        // The record stays under the key that was looked up; the type and id inside `entry` do not
        // move it.
        found->second = entry;
    }
}

void ResourceLibraryIndex::Remove(const std::string& type, const std::string& id) {
    entries.erase(MakeKey(type, id));
}

void ResourceLibraryIndex::Clear() {
    entries.clear();
}

std::optional<ResourceLibraryEntry> ResourceLibraryIndex::Find(const std::string& type, const std::string& id) const {
    const auto found = entries.find(MakeKey(type, id));
    if (found == entries.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ResourceLibraryIndex::Contains(const std::string& type, const std::string& id) const {
    return entries.contains(MakeKey(type, id));
}

std::vector<ResourceLibraryEntry> ResourceLibraryIndex::GetAll() const {
    std::vector<ResourceLibraryEntry> all;
    all.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        all.push_back(entry);
    }
    return all;
}

std::vector<ResourceLibraryEntry> ResourceLibraryIndex::ListByType(const std::string& type) const {
    std::vector<ResourceLibraryEntry> listed;
    for (const auto& [key, entry] : entries) {
        // Compares the record's own type, since a key prefix would be ambiguous: "a:" also begins
        // the keys of a type "a:b".
        if (entry.type == type) {
            listed.push_back(entry);
        }
    }
    return listed;
}

std::vector<ResourceLibraryEntry> ResourceLibraryIndex::ListByTypeAndCategory(const std::string& type,
                                                                              const std::string& category) const {
    std::vector<ResourceLibraryEntry> listed;
    for (const auto& [key, entry] : entries) {
        if (entry.type == type && entry.category == category) {
            listed.push_back(entry);
        }
    }
    return listed;
}

std::optional<std::filesystem::path> ResourceLibraryIndex::ResolvePath(const ResourceBinding& binding) const {
    if (!binding.resourceType.empty() && !binding.resourceId.empty()) {
        // A found entry ends the search even when its stored path is empty, because the condition
        // tests whether the optional holds a value, not what the path contains.
        if (auto entryPath = FindEntryPath(binding.resourceType, binding.resourceId)) {
            return entryPath;
        }
    }
    if (!binding.filePath.empty() && std::filesystem::exists(binding.filePath)) {
        return binding.filePath;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ResourceLibraryIndex::FindEntryPath(const std::string& resourceType,
                                                                         const std::string& resourceId) const {
    const auto found = entries.find(MakeKey(resourceType, resourceId));
    if (found == entries.end()) {
        return std::nullopt;
    }
    return found->second.filePath;
}

} // namespace guitarfx
