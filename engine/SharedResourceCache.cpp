/*
 * Keeps a weak reference per key in one process-wide map, so a value stays shareable for as long
 * as some caller holds it. Get looks a key up with Find, makes the value unlocked on a miss and
 * then calls Remember, so two threads that miss together may both make it, and the later one stays
 * in the map.
 */
#include "engine/SharedResourceCache.h"

#include <system_error>

#include "engine/PathText.h"

namespace guitarfx {

SharedResourceCache& SharedResourceCache::Instance() {
    static SharedResourceCache cache;
    return cache;
}

std::shared_ptr<const void> SharedResourceCache::Find(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto found = entries.find(key);
    // An entry whose last holder has gone locks to null, so it reads as a miss just like an absent
    // key.
    return found != entries.end() ? found->second.lock() : nullptr;
}

void SharedResourceCache::Remember(const std::string& key, std::shared_ptr<const void> value) {
    std::lock_guard lock(mutex);
    // Entries nobody holds any more go here, so the map never outgrows what is in use.
    for (auto entry = entries.begin(); entry != entries.end();) {
        entry = entry->second.expired() ? entries.erase(entry) : std::next(entry);
    }
    entries[key] = value;
}

std::size_t SharedResourceCache::LiveEntryCount() {
    std::lock_guard lock(mutex);
    std::size_t live = 0;
    for (const auto& [key, value] : entries) {
        live += value.expired() ? 0 : 1;
    }
    return live;
}

std::string FileIdentity(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error || !std::filesystem::is_regular_file(absolute, error)) {
        return {};
    }
    const std::uintmax_t size = std::filesystem::file_size(absolute, error);
    if (error) {
        return {};
    }
    // A file rewritten with another size or time gets a new identity.
    const auto modified = std::filesystem::last_write_time(absolute, error);
    if (error) {
        return {};
    }
    // No path holds a NUL, so the parts cannot run into each other.
    const std::string separator(1, '\0');
    return PathToUtf8(absolute.lexically_normal()) + separator + std::to_string(size) + separator +
           std::to_string(modified.time_since_epoch().count());
}

} // namespace guitarfx
