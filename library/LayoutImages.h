#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace guitarfx {

// Images of effect layouts: picked by the user in a dialog, or sent by the page with a layout it
// imported. Either way they land in one images folder and are later listed by the layout library.

// The images folder of the layout (its id made safe as a folder name), or the shared
// layouts/content/images for an empty id.
std::filesystem::path GetLayoutImageFolder(const std::filesystem::path& userDataRoot, const std::string& layoutId);

// Now, as 100-nanosecond intervals since 1970-01-01 00:00 UTC.
std::uint64_t CurrentLayoutImageTicks();

// The name a picked image is copied under: its stem, "_", the ticks in decimal and its extension
// ("knob.png" -> "knob_17650000000000000.png"), so a second pick of the same file adds a copy.
std::string MakeLayoutImageCopyName(const std::filesystem::path& chosenFile, std::uint64_t ticks);

// Images travel to the page as data URLs: a larger pick is refused.
inline constexpr std::uintmax_t kMaxLayoutImageBytes = std::uintmax_t{32} << 20;

struct LayoutImageCopy {
    enum class Status {
        Copied,
        Unsupported, // not a file type the library lists; nothing copied
        NotRead,     // the chosen file is not a regular file, cannot be read, is empty or larger than
                     // kMaxLayoutImageBytes; nothing copied
        NotWritten,  // the folder or the copy cannot be written; nothing left behind
    };
    Status status = Status::NotRead;
    std::filesystem::path file; // the copy's path (where it would have gone when it failed)
    std::string dataUrl;        // the copy as a data URL when copied
};

// Copies the chosen file into the images folder (created as needed) under MakeLayoutImageCopyName,
// through a temporary file, so a failed copy leaves neither a half file nor a replaced one.
LayoutImageCopy CopyLayoutImage(const std::filesystem::path& chosenFile, const std::filesystem::path& imageFolder,
                                std::uint64_t ticks);

// The file name an image sent by the page is stored under: the last part of the name, "/" and "\"
// both separating. Nothing when that is no safe name of one file: empty, "." or "..", holding a
// control character, a reserved device name, or longer than the 255 bytes a file name may have.
std::optional<std::string> SafeLayoutImageFileName(const std::string& fileName);

struct LayoutImageSave {
    enum class Status {
        Saved,
        BadName,     // no safe file name (SafeLayoutImageFileName) or not an image type the library lists
        InvalidData, // the base64 text decodes to nothing
        NotWritten,  // the folder or the file cannot be written; an earlier file of that name is kept
    };
    Status status = Status::BadName;
    std::filesystem::path file; // the target when a name was found
};

// Decodes the page's base64 image and writes it into the images folder (created as needed) through a
// temporary file. Nothing is created for a bad name or bad data.
LayoutImageSave SaveLayoutImageData(const std::filesystem::path& imageFolder, const std::string& fileName,
                                    const std::string& base64);

} // namespace guitarfx
