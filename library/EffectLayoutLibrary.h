#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx {

// Effect layouts are the page's own arrangements of an effect's controls; the native side stores
// them, indexes them per lookup key (effect type, or effect type "::" blend id) and sends them
// back whole. Paths below are under the user-data root given.

// layouts/indexes/"effect-layouts.json".
std::filesystem::path GetEffectLayoutIndexPath(const std::filesystem::path& userDataRoot);

// The index, repaired: {"associations": {}, "version": 1} when the file is missing or damaged,
// else the stored object with a non-object "associations" emptied and a non-numeric "version" set
// to 1. A damaged file (unreadable, not JSON, not an object) is set aside before anything can be
// saved over it.
nlohmann::json LoadEffectLayoutIndex(const std::filesystem::path& userDataRoot);

// Writes the index through a temporary file. False, with the old file intact, when it failed.
bool SaveEffectLayoutIndex(const std::filesystem::path& userDataRoot, const nlohmann::json& index);

// The folder name of a layout id in layouts/content, one per id. The index records it under
// "layoutFolders" when the layout is saved. An id the index lists without a record (saved before
// records were kept) has its sanitised name. An id the index does not know has the name its save
// will record: MakeDistinctFileName of the id (a UUID passes unchanged), with "-2", "-3" ...
// appended while another id's folder, or the shared "images" folder, has that name.
std::string GetLayoutFolderName(const nlohmann::json& index, const std::string& layoutId);
// layouts/content/ and the layout's folder name.
std::filesystem::path GetLayoutDirectory(const std::filesystem::path& userDataRoot, const nlohmann::json& index,
                                         const std::string& layoutId);
// The same with the index read from the user-data root.
std::filesystem::path GetLayoutDirectory(const std::filesystem::path& userDataRoot, const std::string& layoutId);
// GetLayoutDirectory, then "layout.json".
std::filesystem::path GetLayoutFilePath(const std::filesystem::path& userDataRoot, const nlohmann::json& index,
                                        const std::string& layoutId);
std::filesystem::path GetLayoutFilePath(const std::filesystem::path& userDataRoot, const std::string& layoutId);

std::string MakeLayoutLookupKey(const std::string& effectType, const std::string& blendId);

// The files the library lists and the image messages accept: .png, .jpg, .jpeg and .svg, in any case.
bool IsLayoutImageFile(const std::filesystem::path& file);
// "image/jpeg" for .jpg and .jpeg, "image/svg+xml" for .svg (any case), "image/png" otherwise.
std::string LayoutImageMimeType(const std::filesystem::path& file);
// "data:" + MIME type + ";base64," + the bytes.
std::string MakeLayoutImageDataUrl(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);

// Merges the folder's .png, .jpg, .jpeg and .svg files (any case, sub-folders not entered, by name)
// into library["images"]: the image id is the file stem; an id already there keeps its position and
// takes the later file. A missing folder or an unreadable file adds nothing.
void ListLayoutImages(nlohmann::json& library, const std::filesystem::path& folder);

// The page's save: the id joins the key's layouts (once, at the end) and becomes its default; its
// folder name is recorded.
void AddLayoutToIndex(nlohmann::json& index, const std::string& key, const std::string& layoutId);
// The page's delete: the id leaves the key's layouts; when it was the default, the first remaining
// id takes over (none: empty); a key left without layouts is removed. The folder record goes when
// no key lists the id any more.
void RemoveLayoutFromIndex(nlohmann::json& index, const std::string& key, const std::string& layoutId);
// The folder a delete of the id under the key may remove: the one recorded for exactly this id,
// when the key lists it and no other listed layout (of this or another key) still uses that
// folder once it is gone. Nothing for an id the index does not list there.
std::optional<std::filesystem::path> FindDeletableLayoutDirectory(const std::filesystem::path& userDataRoot,
                                                                  const nlohmann::json& index, const std::string& key,
                                                                  const std::string& layoutId);

// The first regular file, by folder and file name, in the images folder of any user layout whose
// name without extension is the image id. The shared images folder is not searched.
std::optional<std::filesystem::path> FindLayoutImageSource(const std::filesystem::path& userDataRoot,
                                                           const std::string& imageId);

struct BuiltLayoutLibrary {
    // {"byEffectType", "defaults", "images"} as the page receives it in "layoutLibraryLoaded".
    nlohmann::json library;
    // Session-log lines for layouts that failed to load.
    std::vector<std::string> problems;
};

// Reads the index, every listed user layout, the factory layouts (one sub-folder each of
// factoryFolder, by name) and their images, and fills in each key's default: the index's, else the
// first factory layout of the key. Nothing is kept and nothing is written.
BuiltLayoutLibrary BuildEffectLayoutLibrary(const std::filesystem::path& userDataRoot,
                                            const std::filesystem::path& factoryFolder);

} // namespace guitarfx
