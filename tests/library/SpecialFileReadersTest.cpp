// Every reader of a file that a preset, a message, an index or a dialog names meets a device, a
// FIFO, a socket, a folder or a link to a device: each answers with its failure at once instead of
// reading forever or waiting for a writer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "effects/convolution/IrWavFile.h"
#include "engine/PresetFile.h"
#include "library/LayoutImages.h"
#include "nam/NamModelLoader.h"
#include "platform/RegularFile.h"
#include "platform/nam/ModelLibrary.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"
#include "tests/support/SpecialFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

TEST(SpecialFileReaders, EachRefusesDevicesFifosSocketsFoldersAndLinksWithinASecond) {
    TempFolder temp;
    // Each reader: true when it answered with its failure.
    const std::pair<const char*, std::function<bool(const fs::path&)>> readers[] = {
        {"RegularFile", [](const fs::path& path) { return !RegularFile(path).IsOpen(); }},
        {"ReadDocumentText", [](const fs::path& path) { return !ReadDocumentText(path).has_value(); }},
        {"LoadJsonDocument",
         [](const fs::path& path) { return LoadJsonDocument(path).state != LoadedJsonDocument::State::Loaded; }},
        {"ComputeFileHash", [](const fs::path& path) { return ComputeFileHash(path).empty(); }},
        {"ReadBinaryFile", [](const fs::path& path) { return ReadBinaryFile(path).empty(); }},
        {"ReadBinaryFileUpTo",
         [](const fs::path& path) {
             return ReadBinaryFileUpTo(path, 1 << 20).status == BinaryFileRead::Status::NotOpened;
         }},
        {"LoadPresetFile", [](const fs::path& path) { return !LoadPresetFile(path).has_value(); }},
        {"ReadIrWavFile",
         [](const fs::path& path) {
             IrWavData data;
             return !ReadIrWavFile(path, data);
         }},
        {"LoadOptimizedNamModel", [](const fs::path& path) { return nam::LoadOptimizedNamModel(path) == nullptr; }},
        {"namcore::LoadModel", [](const fs::path& path) { return platform::namcore::LoadModel(path) == nullptr; }},
        {"CopyLayoutImage",
         [&temp](const fs::path& path) {
             return CopyLayoutImage(path, temp / "copies", 1).status != LayoutImageCopy::Status::Copied;
         }},
    };
    for (const SpecialFile& file : MakeSpecialFiles(temp.Path(), "special", ".png")) {
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(std::string(name) + " on " + file.kind);
            bool failed = false;
            ASSERT_TRUE(ReturnsWithin<bool>(std::chrono::seconds(1), [&read, path = file.path] { return read(path); },
                                            failed));
            EXPECT_TRUE(failed);
        }
    }
    EXPECT_FALSE(fs::exists(temp / "copies" / "special-link_1.png"));
}

} // namespace
} // namespace guitarfx::testing
