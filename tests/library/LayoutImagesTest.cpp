/*
 * Covers the two ways an image gets into a layout's image folder: copying a file chosen on disk,
 * and saving Base64 data sent under a name from the page. The first tests fix the folder and the
 * copy's name, which the copy tests then use to predict the stored path. The name test settles
 * which page names are accepted before the save tests rely on it. Failure cases count folder
 * entries as well as checking the status, since a refused or broken write must leave neither a new
 * folder nor a partial file.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/EffectLayoutLibrary.h"
#include "library/LayoutImages.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

// A fixed time makes the copy names predictable; its digits appear unchanged in the expected
// names.
constexpr std::uint64_t kTicks = 17650000000000000ull;

std::string Base64(const std::string& bytes) { return EncodeBase64({bytes.begin(), bytes.end()}); }
// Builds the expected URL apart from the code under test, so a wrong MIME type or changed bytes
// both show as a mismatch.
std::string DataUrl(const std::string& mime, const std::string& bytes) { return "data:" + mime + ";base64," + Base64(bytes); }

// Counts direct children only, so a folder with its whole tree counts as one. A missing folder
// counts as 0, because opening a directory iterator on it would throw.
std::size_t EntryCount(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder, error) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator()) : 0;
}

// Going up two levels from the result drops "images" and the layout's part, which must land
// exactly on the content folder. That holds only if the id adds a single path component. An
// absolute id is worth its own case, as joining a path with an absolute one discards everything
// before it.
TEST(LayoutImagesTest, ImagesGoToTheLayoutsOwnFolderOrTheSharedOne) {
    const fs::path root = "/data";
    EXPECT_EQ(GetLayoutImageFolder(root, ""), fs::path("/data/layouts/content/images"));
    EXPECT_EQ(GetLayoutImageFolder(root, "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"),
              fs::path("/data/layouts/content/0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6/images"));
    // A layout id from the page never leads out of the content folder.
    for (const char* id : {"../../etc", "..", "/abs/path", "a\\..\\..\\b"})
        EXPECT_EQ(GetLayoutImageFolder(root, id).parent_path().parent_path(), fs::path("/data/layouts/content")) << id;
}

// The time goes in front of the last extension only, so "my knob.v2.svg" keeps ".v2" in its stem.
// Letter case stays as chosen, and a name without an extension just gets the time at its end.
TEST(LayoutImagesTest, CopiesAreNamedAfterTheFileAndTheTime) {
    const std::pair<const char*, const char*> cases[] = {
        {"/pics/knob.png", "knob_17650000000000000.png"},
        {"/pics/Knob.JPG", "Knob_17650000000000000.JPG"},
        {"/pics/my knob.v2.svg", "my knob.v2_17650000000000000.svg"},
        {"/pics/Panel.Jpeg", "Panel_17650000000000000.Jpeg"},
        {"noext", "noext_17650000000000000"},
    };
    for (const auto& [chosen, name] : cases)
        EXPECT_EQ(MakeLayoutImageCopyName(chosen, kTicks), name) << chosen;

    // 100-nanosecond intervals since 1970, taken from the system clock.
    using Ticks = std::chrono::duration<std::uint64_t, std::ratio<1, 10'000'000>>;
    const auto ticksNow = [] {
        return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The clock is read before and after the call, so the value is checked against a range instead
    // of an exact time that would differ from run to run.
    const std::uint64_t before = ticksNow();
    const std::uint64_t ticks = CurrentLayoutImageTicks();
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, ticksNow());
}

TEST(LayoutImagesTest, ACopyLandsInTheFolderAndComesBackAsADataUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"knob.png", "image/png"}, {"Knob.JPG", "image/jpeg"}, {"panel.jpeg", "image/jpeg"},
        {"logo.SVG", "image/svg+xml"}, {"Frame.PNG", "image/png"},
    };
    TempFolder temp;
    // Nothing creates this folder beforehand; the first copy has to make it with its parents.
    const fs::path folder = temp / "layouts" / "content" / "L1" / "images";
    for (const auto& [name, mime] : cases) {
        const fs::path chosen = temp / "pics" / name;
        WriteFileText(chosen, std::string("bytes of ") + name);
        const LayoutImageCopy copy = CopyLayoutImage(chosen, folder, kTicks);
        // Stops the test here on failure, since the checks below read the path and data that a
        // successful copy fills in.
        ASSERT_EQ(copy.status, LayoutImageCopy::Status::Copied) << name;
        EXPECT_EQ(copy.file, folder / MakeLayoutImageCopyName(chosen, kTicks));
        EXPECT_EQ(ReadFileText(copy.file), std::string("bytes of ") + name);
        EXPECT_EQ(copy.dataUrl, DataUrl(mime, std::string("bytes of ") + name)) << name;
        EXPECT_EQ(ReadFileText(chosen), std::string("bytes of ") + name) << "the original stays";
    }
    // All five copies carry the same time and differ by stem or extension, so a smaller count
    // would mean that one copy overwrote another.
    EXPECT_EQ(EntryCount(folder), std::size(cases));
}

TEST(LayoutImagesTest, UnsupportedUnreadableAndUnwritableChoicesLeaveNothingBehind) {
    TempFolder temp;
    const fs::path folder = temp / "images";
    // These files do exist, so the first three are turned down for their extension and not for
    // being absent. "gone.png" is deliberately not written, and an empty file is expected to count
    // as not read, just like a missing one.
    WriteFileText(temp / "pics" / "anim.gif", "GIF89a");
    WriteFileText(temp / "pics" / "notes.txt", "text");
    WriteFileText(temp / "pics" / "noext", "bytes");
    WriteFileText(temp / "pics" / "empty.png", "");
    const std::pair<const char*, LayoutImageCopy::Status> cases[] = {
        {"anim.gif", LayoutImageCopy::Status::Unsupported},
        {"notes.txt", LayoutImageCopy::Status::Unsupported},
        {"noext", LayoutImageCopy::Status::Unsupported},
        {"empty.png", LayoutImageCopy::Status::NotRead},
        {"gone.png", LayoutImageCopy::Status::NotRead},
    };
    for (const auto& [name, status] : cases) {
        EXPECT_EQ(CopyLayoutImage(temp / "pics" / name, folder, kTicks).status, status) << name;
        // The folder itself must be absent, which requires the type check and the reading to come
        // before any folder is created.
        EXPECT_FALSE(fs::exists(folder)) << name;
    }

    // A file where the folder belongs.
    WriteFileText(temp / "blocked", "in the way");
    // The same 4096-byte image serves both failures below: first the folder cannot be created
    // under a regular file, then the data does not fit the limit of 64 bytes.
    WriteFileText(temp / "pics" / "knob.png", std::string(4096, 'k'));
    EXPECT_EQ(CopyLayoutImage(temp / "pics" / "knob.png", temp / "blocked" / "images", kTicks).status,
              LayoutImageCopy::Status::NotWritten);

    // A full disk: no half copy stays.
    fs::create_directories(folder);
    {
        FileSizeLimit diskFull(64);
        EXPECT_EQ(CopyLayoutImage(temp / "pics" / "knob.png", folder, kTicks).status, LayoutImageCopy::Status::NotWritten);
    }
    EXPECT_EQ(EntryCount(folder), 0u);
}

// Both slashes separate parts on each platform, and the checks apply to what follows the last one.
// A zero byte in a dropped part therefore does no harm: the 18-byte case gives "x.png", while
// "evil\0.png" keeps its zero byte and is refused. Windows device names are refused in either case
// and with an extension. The length limit is 255 bytes: 251 + 4 passes, 252 + 4 does not.
TEST(LayoutImagesTest, PageFileNamesKeepOnlyTheirLastPartAndUnsafeOnesAreRefused) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"knob.png", "knob.png"},
        {"My Knob (2).png", "My Knob (2).png"},
        {"images/knob.png", "knob.png"},
        {"../../../knob.png", "knob.png"},
        {"..\\..\\evil.png", "evil.png"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\knob.svg", "knob.svg"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"a\\..", std::nullopt},
        {"folder/", std::nullopt},
        {std::string("knob.png\0/../x.png", 18), "x.png"},
        {std::string("evil\0.png", 9), std::nullopt},
        {"line\nbreak.png", std::nullopt},
        {"CON.png", std::nullopt},
        {"lpt1.svg", std::nullopt},
        {std::string(251, 'k') + ".png", std::string(251, 'k') + ".png"},
        {std::string(252, 'k') + ".png", std::nullopt},
    };
    for (const auto& [fileName, expected] : cases)
        EXPECT_EQ(SafeLayoutImageFileName(fileName), expected) << fileName;
}

TEST(LayoutImagesTest, PageImagesAreWrittenInsideTheFolderOnly) {
    TempFolder temp;
    const fs::path folder = temp / "content" / "L1" / "images";
    const std::pair<const char*, const char*> written[] = {
        {"knob.png", "knob.png"},
        {"../../../../knob2.PNG", "knob2.PNG"},
        {"..\\..\\logo.svg", "logo.svg"},
        {"/tmp/panel.JPG", "panel.JPG"},
    };
    for (const auto& [fileName, stored] : written) {
        // The requested name doubles as the image data, so reading the stored file back also
        // proves which request wrote it.
        const LayoutImageSave save = SaveLayoutImageData(folder, fileName, Base64(fileName));
        EXPECT_EQ(save.status, LayoutImageSave::Status::Saved) << fileName;
        EXPECT_EQ(save.file, folder / stored);
        EXPECT_EQ(ReadFileText(folder / stored), fileName);
    }
    EXPECT_EQ(EntryCount(folder), std::size(written));
    EXPECT_EQ(EntryCount(temp / "content"), 1u) << "nothing beside the layout's folder";
    EXPECT_EQ(EntryCount(temp.Path()), 1u) << "nothing above it";

    // A later image of the same name replaces the earlier one.
    EXPECT_EQ(SaveLayoutImageData(folder, "knob.png", Base64("second")).status, LayoutImageSave::Status::Saved);
    EXPECT_EQ(ReadFileText(folder / "knob.png"), "second");

    // Neither this folder nor its parent exists. The last check of the test relies on that: a
    // refusal, for the name or for the data, has to come before folders are created.
    const fs::path untouched = temp / "untouched" / "images";
    // "layout.json" and "passwd" are usable as file names but have no supported image extension,
    // which gives the same status as a name that cannot be used.
    const std::pair<const char*, LayoutImageSave::Status> refused[] = {
        {"..", LayoutImageSave::Status::BadName},
        {"a/..", LayoutImageSave::Status::BadName},
        {"../../etc/passwd", LayoutImageSave::Status::BadName},
        {"layout.json", LayoutImageSave::Status::BadName},
        {"anim.gif", LayoutImageSave::Status::BadName},
    };
    for (const auto& [fileName, status] : refused)
        EXPECT_EQ(SaveLayoutImageData(untouched, fileName, Base64("x")).status, status) << fileName;
    // The name is a good one here, so the status can only come from the data.
    for (const char* data : {"", "====", "not*base64"})
        EXPECT_EQ(SaveLayoutImageData(untouched, "knob.png", data).status, LayoutImageSave::Status::InvalidData) << data;
    EXPECT_FALSE(fs::exists(untouched.parent_path()));
}

TEST(LayoutImagesTest, AFailedWriteKeepsTheImageStoredBefore) {
    TempFolder temp;
    const fs::path folder = temp / "images";
    // Needed as the starting point: without a stored image the checks below would have nothing to
    // keep.
    ASSERT_EQ(SaveLayoutImageData(folder, "knob.png", Base64("old image")).status, LayoutImageSave::Status::Saved);
    {
        FileSizeLimit diskFull(64);
        const LayoutImageSave save = SaveLayoutImageData(folder, "knob.png", Base64(std::string(4096, 'n')));
        EXPECT_EQ(save.status, LayoutImageSave::Status::NotWritten);
        // The target path is reported on failure too, so a caller can name the file that was not
        // written.
        EXPECT_EQ(save.file, folder / "knob.png");
    }
    EXPECT_EQ(ReadFileText(folder / "knob.png"), "old image");
    EXPECT_EQ(EntryCount(folder), 1u) << "no temporary file stays";

    WriteFileText(temp / "blocked", "in the way");
    EXPECT_EQ(SaveLayoutImageData(temp / "blocked" / "images", "knob.png", Base64("x")).status,
              LayoutImageSave::Status::NotWritten);
}

} // namespace
} // namespace guitarfx::testing
