#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace guitarfx {

// Loaded resources (impulse responses decoded and fitted to a rate, parsed model files) shared by
// every graph that uses the same file the same way, so that rebuilding a graph around an unchanged
// file, or switching back to a preset, neither reads nor prepares it again. The cache holds its
// entries weakly: memory goes when the last graph using an entry lets it go.
//
// A key begins with the kind of value (one type per kind) and names the file by FileIdentity.
// Any thread that builds graphs; never the audio thread.
class SharedResourceCache {
public:
    static SharedResourceCache& Instance();

    // The live value under the key, else what `make` returns, remembered when it is not null.
    // `make` runs without the cache's lock and may throw; nothing is remembered then. An empty key
    // (FileResourceKey for a file without an identity) shares nothing: the value is only made.
    template <typename T, typename Make>
    std::shared_ptr<const T> Get(const std::string& key, Make&& make) {
        if (key.empty()) {
            return make();
        }
        if (std::shared_ptr<const void> found = Find(key)) {
            return std::static_pointer_cast<const T>(found);
        }
        std::shared_ptr<const T> made = make();
        if (made != nullptr) {
            Remember(key, made);
        }
        return made;
    }

    // Entries some user still holds.
    std::size_t LiveEntryCount();

private:
    std::shared_ptr<const void> Find(const std::string& key);
    void Remember(const std::string& key, std::shared_ptr<const void> value);

    std::mutex mutex;
    std::map<std::string, std::weak_ptr<const void>> entries;
};

// Names a file's content as it stands: its absolute path, size and modification time. Empty when
// the file cannot be examined; an empty identity keeps a resource out of the cache.
std::string FileIdentity(const std::filesystem::path& path);

// The key of a value of `kind` made from the file with this identity and the given settings
// (numbers the value depends on, such as a rate); empty, so nothing is shared, without an identity.
template <typename... Settings>
std::string FileResourceKey(const std::string& kind, const std::string& identity, const Settings&... settings) {
    if (identity.empty()) {
        return {};
    }
    std::string key = kind + "|" + identity;
    ((key += "|" + std::to_string(settings)), ...);
    return key;
}

} // namespace guitarfx
