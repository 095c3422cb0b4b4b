/*
 * Checks how open and save dialogs are set up and how their answers come back to the caller. Two
 * free functions choose the file patterns, and the adapter puts those patterns into a dialog
 * request together with the title, flags and start file. The probe adapter records the requests in
 * a list, so a test plays the user by calling complete() with a chosen file and then looks at what
 * the callback received. An empty juce::File stands for a cancelled dialog.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "source/FileDialogFilters.h"
#include "tests/source/ShellFixture.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ProbeAdapter;
using testing::ShellTest;

// The open filter depends on the type alone and may hold several patterns separated by semicolons.
TEST(FileDialogFiltersTest, OpenFilters) {
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::NamModel), "*.nam");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::ImpulseResponse), "*.wav;*.aiff;*.aif;*.flac");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::Json), "*.json");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::Image), "*.png;*.jpg;*.jpeg;*.svg");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::Audio), "*.wav;*.mp3;*.flac;*.ogg");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::PresetArchive), "*.tollhaven.preset;*.tollhaven.presets;*.zip");
    EXPECT_EQ(GetOpenDialogFilter(BrowseFileType::Any), "*.*");
    // A number that matches no enumerator is still a valid argument here and falls back to the
    // pattern for any file.
    EXPECT_EQ(GetOpenDialogFilter(static_cast<BrowseFileType>(42)), "*.*");
}

TEST(FileDialogFiltersTest, SaveFilters) {
    struct Case {
        BrowseFileType type;
        const char* name;
        const char* filter;
    };
    // For PresetArchive the ending of the suggested name picks the pattern, whatever its case:
    // "Blend.NAMZ" gives "*.namz". An unknown ending or an empty name falls back to
    // "*.tollhaven.preset". Json ignores the name, so "anything.bin" still gives "*.json", and the
    // other types listed get "*.*" even when the name has a known ending.
    const Case cases[] = {
        {BrowseFileType::PresetArchive, "preset.tollhaven.preset", "*.tollhaven.preset"},
        {BrowseFileType::PresetArchive, "library.tollhaven-library.zip", "*.zip"},
        {BrowseFileType::PresetArchive, "layout.tlvnlayout.zip", "*.zip"},
        {BrowseFileType::PresetArchive, "blend.namz", "*.namz"},
        {BrowseFileType::PresetArchive, "Blend.NAMZ", "*.namz"},
        {BrowseFileType::PresetArchive, "Set.Tollhaven.PRESETS", "*.tollhaven.presets"},
        {BrowseFileType::PresetArchive, "My Tone.ZIP", "*.zip"},
        {BrowseFileType::PresetArchive, "notes.txt", "*.tollhaven.preset"},
        {BrowseFileType::PresetArchive, "", "*.tollhaven.preset"},
        {BrowseFileType::Json, "anything.bin", "*.json"},
        {BrowseFileType::NamModel, "model.nam", "*.*"},
        {BrowseFileType::Image, "x.png", "*.*"},
        {BrowseFileType::Any, "preset.tollhaven.preset", "*.*"},
        {static_cast<BrowseFileType>(-1), "a.zip", "*.*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSaveDialogFilter(c.type, c.name), c.filter) << c.name;
    }
}

class FileDialogsTest : public ShellTest {};

TEST_F(FileDialogsTest, OpenDialogSucceedsOnlyForAnExistingFile) {
    std::ofstream(temp / "amp.nam") << "{}";
    // A folder with a matching extension shows that existing is not enough: the choice must be a
    // regular file to succeed.
    fs::create_directories(temp / "folder.nam");

    struct Case {
        juce::File chosen;
        bool success;
    };
    const Case cases[] = {
        {juce::File((temp / "amp.nam").string()), true},
        {juce::File((temp / "folder.nam").string()), false},
        {juce::File((temp / "missing.nam").string()), false},
        {juce::File(), false}, // cancelled
    };
    for (const auto& c : cases) {
        // A fresh adapter for each case keeps the request list at one entry, so dialogs[0] belongs
        // to the current choice.
        ProbeAdapter adapter;
        // Stays empty until the callback runs, which tells "never answered" apart from "answered
        // with a failure".
        std::optional<BrowseFileResult> result;
        adapter.BrowseFileAsync(BrowseFileType::NamModel, "Select NAM Model",
                                [&](const BrowseFileResult& r) { result = r; });
        ASSERT_EQ(adapter.dialogs.size(), 1u);
        const auto& request = adapter.dialogs[0].request;
        EXPECT_EQ(request.title, "Select NAM Model");
        EXPECT_EQ(request.filter, "*.nam");
        EXPECT_EQ(request.initialFile, juce::File());
        EXPECT_EQ(request.flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);

        // Nothing is delivered before this call, so the callback's result comes from the chosen
        // file and not from opening the dialog.
        adapter.dialogs[0].complete(c.chosen);
        ASSERT_TRUE(result) << c.chosen.getFullPathName();
        EXPECT_EQ(result->success, c.success) << c.chosen.getFullPathName();
        // A failed result carries an empty path, so the rejected folder or missing file does not
        // reach the caller as a usable name.
        EXPECT_EQ(result->path, c.success ? fs::path(c.chosen.getFullPathName().toStdString()) : fs::path());
    }
}

TEST_F(FileDialogsTest, SaveDialogWarnsBeforeOverwritingAndAcceptsANewFile) {
    ProbeAdapter adapter;
    std::optional<BrowseFileResult> result;
    adapter.SaveFileAsync(BrowseFileType::PresetArchive, "Save Blend Archive", "blend.namz",
                          [&](const BrowseFileResult& r) { result = r; });
    ASSERT_EQ(adapter.dialogs.size(), 1u);
    const auto& request = adapter.dialogs[0].request;
    EXPECT_EQ(request.title, "Save Blend Archive");
    EXPECT_EQ(request.filter, "*.namz");
    EXPECT_EQ(request.initialFile.getFileName(), "blend.namz");
    // The flags are tested bit by bit, so further flags may be added without breaking the test,
    // unlike the exact comparison made for the open dialog.
    EXPECT_NE(request.flags & juce::FileBrowserComponent::saveMode, 0);
    EXPECT_NE(request.flags & juce::FileBrowserComponent::canSelectFiles, 0);
    EXPECT_NE(request.flags & juce::FileBrowserComponent::warnAboutOverwriting, 0);

    // Neither the folder nor the file exists yet. Saving accepts the path as it is, where an open
    // dialog would report failure.
    const fs::path target = temp / "new folder" / "my blend.namz";
    adapter.dialogs[0].complete(juce::File(target.string()));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->path, target);
}

TEST_F(FileDialogsTest, CancelledSaveDialogFails) {
    ProbeAdapter adapter;
    std::optional<BrowseFileResult> result;
    adapter.SaveFileAsync(BrowseFileType::Json, "Export", "layout.json", [&](const BrowseFileResult& r) { result = r; });
    // Using at(0) throws if no dialog was recorded, so a missing request fails the test instead of
    // reading past the end of the list.
    adapter.dialogs.at(0).complete(juce::File());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(result->path.empty());
}

TEST_F(FileDialogsTest, ANewDialogReplacesTheOpenOne) {
    // The file has to exist: the browse dialog would accept it, so its silence later can only come
    // from having been replaced.
    std::ofstream(temp / "room.wav") << "RIFF";
    const juce::File chosen((temp / "room.wav").string());

    ProbeAdapter adapter;
    int firstCalls = 0;
    int secondCalls = 0;
    adapter.BrowseFileAsync(BrowseFileType::ImpulseResponse, "Select IR File", [&](const BrowseFileResult&) { ++firstCalls; });
    adapter.SaveFileAsync(BrowseFileType::PresetArchive, "Save Preset Archive", "preset.tollhaven.preset",
                          [&](const BrowseFileResult& r) {
                              ++secondCalls;
                              EXPECT_TRUE(r.success);
                          });
    // Both requests stay recorded, which lets the test answer the replaced dialog after the new
    // one has opened.
    ASSERT_EQ(adapter.dialogs.size(), 2u);

    adapter.dialogs[0].complete(chosen); // a late answer of the replaced dialog
    EXPECT_EQ(firstCalls, 0);

    adapter.dialogs[1].complete(chosen);
    adapter.dialogs[1].complete(chosen); // a dialog completes once
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);
}

TEST_F(FileDialogsTest, EmptyCallbackIsAllowed) {
    ProbeAdapter adapter;
    // The caller may pass no callback at all; completing the dialog must then finish without
    // trying to call one.
    adapter.BrowseFileAsync(BrowseFileType::Any, "Pick", {});
    adapter.dialogs.at(0).complete(juce::File());
}

} // namespace
} // namespace guitarfx
