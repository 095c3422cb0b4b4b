#include "library/LayoutImages.h"

#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "engine/PathText.h"
#include "library/EffectLayoutLibrary.h"
#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// Creates the folder and writes the file through a temporary one; false on any failure.
bool WriteImageFile(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    try {
        if (!EnsureDirectory(file.parent_path()))
            return false;
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

fs::path GetLayoutImageFolder(const fs::path& userDataRoot, const std::string& layoutId) {
    if (layoutId.empty())
        return userDataRoot / "layouts" / "content" / "images";
    return GetLayoutDirectory(userDataRoot, layoutId) / "images";
}

std::uint64_t CurrentLayoutImageTicks() {
    using Ticks = std::chrono::duration<std::uint64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string MakeLayoutImageCopyName(const fs::path& chosenFile, std::uint64_t ticks) {
    return PathToUtf8(chosenFile.stem()) + "_" + std::to_string(ticks) + PathToUtf8(chosenFile.extension());
}

LayoutImageCopy CopyLayoutImage(const fs::path& chosenFile, const fs::path& imageFolder, std::uint64_t ticks) {
    LayoutImageCopy copy;
    copy.file = imageFolder / PathFromUtf8(MakeLayoutImageCopyName(chosenFile, ticks));
    // A file the library would never list is refused now rather than lost on the next reload.
    if (!IsLayoutImageFile(chosenFile)) {
        copy.status = LayoutImageCopy::Status::Unsupported;
        return copy;
    }
    const BinaryFileRead read = ReadBinaryFileUpTo(chosenFile, kMaxLayoutImageBytes);
    if (read.status != BinaryFileRead::Status::Read) {
        copy.status = LayoutImageCopy::Status::NotRead;
        return copy;
    }
    if (!WriteImageFile(copy.file, read.bytes)) {
        copy.status = LayoutImageCopy::Status::NotWritten;
        return copy;
    }
    copy.status = LayoutImageCopy::Status::Copied;
    copy.dataUrl = MakeLayoutImageDataUrl(copy.file, read.bytes);
    return copy;
}

std::optional<std::string> SafeLayoutImageFileName(const std::string& fileName) {
    const std::size_t separator = fileName.find_last_of("/\\");
    std::string name = separator == std::string::npos ? fileName : fileName.substr(separator + 1);
    // Kept as it stands, so a name no file system takes (over 255 bytes) is refused, not cut.
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || IsReservedDeviceName(name))
        return std::nullopt;
    // A control character (a NUL above all) would cut or bend the name on its way to the system.
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    }
    return name;
}

LayoutImageSave SaveLayoutImageData(const fs::path& imageFolder, const std::string& fileName,
                                    const std::string& base64) {
    LayoutImageSave save;
    const std::optional<std::string> name = SafeLayoutImageFileName(fileName);
    if (!name || !IsLayoutImageFile(PathFromUtf8(*name))) {
        save.status = LayoutImageSave::Status::BadName;
        return save;
    }
    save.file = imageFolder / PathFromUtf8(*name);
    const std::vector<std::uint8_t> bytes = DecodeBase64(base64);
    if (bytes.empty()) {
        save.status = LayoutImageSave::Status::InvalidData;
        return save;
    }
    save.status = WriteImageFile(save.file, bytes) ? LayoutImageSave::Status::Saved : LayoutImageSave::Status::NotWritten;
    return save;
}

} // namespace guitarfx
