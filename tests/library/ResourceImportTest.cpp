/*
 * Runs local saves, remote imports and record updates against temporary folders and compares the
 * resulting record, file and index. The functions under test hand back an outcome holding a
 * record, sometimes a staged file, or an error text. Storing is the caller's job: the record is
 * upserted into the index and the staged file is committed, which Library does for the tests that
 * use it. Other tests call the functions directly, to look at an outcome before it is stored.
 * Because each import consults the index for existing ids and held file names, the order of saves
 * within a test matters.
 */
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "library/ResourceData.h"
#include "library/ResourceImport.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

// Builds the byte argument from the text's iterator range, so the length comes from the string and
// not from a terminator.
std::string Base64(const std::string& text) { return EncodeBase64({text.begin(), text.end()}); }

// A user-data root with its content folder and an index the tests store into as the controller
// does: the record first, then its file moved in.
struct Library {
    // Must stay declared before content, whose initialiser reads its path; members are initialised
    // in declaration order. Being first, it is also destroyed last, after the index.
    testing::TempFolder temp;
    fs::path content = GetResourceContentFolder(temp.Path());
    ResourceLibraryIndex index;

    // Passes no preview folder, so tests about preview files call ImportLocalResource themselves
    // with that extra argument.
    ResourceImportOutcome SaveLocal(const json& request) { return Store(ImportLocalResource(index, request, content)); }
    ResourceImportOutcome ImportRemote(const json& request) {
        return Store(ImportRemoteResource(index, request, content));
    }
    // Takes the outcome by value because committing acts on the staged file it holds. The same
    // outcome is returned, so a test can read the entry or the error after storing. A refused
    // outcome without an entry leaves the index as it was.
    ResourceImportOutcome Store(ResourceImportOutcome outcome) {
        if (outcome.entry)
            index.Upsert(*outcome.entry);
        // No file is present when the record points at a file where it already lies; then storing
        // the record is the whole job.
        if (outcome.file) {
            EXPECT_TRUE(outcome.file->Commit());
        }
        return outcome;
    }
};

// Spaces turn into underscores and brackets vanish, so "Clean Amp (2).nam" gives
// "Clean_Amp_2.nam". The extension is decided after that step: "../../etc/passwd" is first reduced
// to "etcpasswd", which has no dot left and so gets ".nam". "hall.long" keeps its own ending even
// for an ir, and an empty name becomes "resource".
TEST(ResourceImportTest, FileNamesAreSafeAndGetAnExtensionOnlyWithoutAnyDot) {
    const struct {
        const char* requested;
        const char* type;
        const char* expected;
    } cases[] = {
        {"Clean Amp (2).nam", "nam", "Clean_Amp_2.nam"},
        {"hall", "ir", "hall.wav"},
        {"hall", "nam", "hall.nam"},
        {"hall", "", "hall.nam"},
        {"hall.long", "ir", "hall.long"},
        {"", "ir", "resource.wav"},
        {"../../etc/passwd", "nam", "etcpasswd.nam"},
        {"local:amp", "nam", "localamp.nam"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeResourceFileName(c.requested, c.type), c.expected) << c.requested;
}

// Each part of the subfolder is made into a name by itself. In "../x" the first part has nothing
// usable left and becomes "resource", giving resource/x, while the empty part in "a\\b//c" is
// dropped and the backslash counts as a separator.
TEST(ResourceImportTest, ProviderAndSubfolderStayInsideTheContentFolder) {
    const fs::path content = "/data/resources/content";
    EXPECT_EQ(GetProviderFolder(content, "remote", ""), content / "remote");
    EXPECT_EQ(GetProviderFolder(content, "remote", "../x"), content / "remote" / "resource" / "x");
    EXPECT_EQ(GetProviderFolder(content, "tone hub", "a\\b//c"), content / "tone_hub" / "a" / "b" / "c");
    // The leading slash has to go before the parts are joined: appending an absolute path to a
    // std::filesystem path replaces the left side, which would lose the content folder.
    EXPECT_EQ(GetProviderFolder(content, "..", "/abs"), content / "resource" / "abs");
    for (const char* subfolder : {"../x", "../../..", "/etc", "..\\..\\x"}) {
        // Normalising as text resolves any ".." that survived, so the check sees where the path
        // really leads; none of these folders has to exist.
        const fs::path folder = GetProviderFolder(content, "../evil", subfolder).lexically_normal();
        EXPECT_TRUE(IsPathWithinFolder(folder, content / "evil")) << subfolder << " gave " << folder;
    }
}

TEST(ResourceImportTest, LocalIdsAreSearchedInOrderAndNewOnesCountUp) {
    ResourceLibraryIndex index;
    // The stored path holds a "/./" that the lookups below leave out, so the match by path must
    // compare normalised paths rather than raw text.
    index.Upsert({.type = "nam", .id = "by-path", .filePath = "/m/./a.nam", .hash = "1111"});
    index.Upsert({.type = "nam", .id = "by-hash", .filePath = "/m/b.nam", .hash = "abcdef0123456789"});
    index.Upsert({.type = "ir", .id = "other-type", .filePath = "/m/c.nam", .hash = "cccc"});

    // The first case matches one record by path and another by hash, and the requested id still
    // beats both. In the second the hash 9999 belongs to no record, so only the path can find it.
    // The hash "cccc" is shorter than 12 characters and goes into the new id whole.
    const struct {
        const char* name;
        const char* requestedId;
        const char* file;
        const char* hash;
        const char* expected;
    } cases[] = {
        {"the requested id wins", "mine", "/m/a.nam", "abcdef0123456789", "mine"},
        {"the same file, whatever its content", "", "/m/a.nam", "9999", "by-path"},
        {"the same hash, another file", "", "/m/z.nam", "abcdef0123456789", "by-hash"},
        {"a record of another type never matches", "", "/m/c.nam", "cccc", "local:c:cccc"},
        {"new id with the first 12 hash characters", "", "/x/Clean Amp.nam", "0123456789abcdef", "local:Clean_Amp:0123456789ab"},
        {"new id without a hash", "", "/x/amp.nam", "", "local:amp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseLocalResourceId(index, "nam", c.requestedId, c.file, c.hash), c.expected) << c.name;

    // Without a hash the id is just the name, so repeats collide. Counting starts at 2: with
    // "local:amp" taken the next is "local:amp-2", and once that is stored too, "local:amp-3".
    index.Upsert({.type = "nam", .id = "local:amp"});
    EXPECT_EQ(MakeLocalResourceId(index, "nam", "/x/amp.nam", ""), "local:amp-2");
    index.Upsert({.type = "nam", .id = "local:amp-2"});
    EXPECT_EQ(MakeLocalResourceId(index, "nam", "/x/amp.nam", ""), "local:amp-3");
    EXPECT_EQ(MakeLocalResourceId(index, "ir", "/x/amp.nam", ""), "local:amp") << "ids are unique per type";
}

TEST(ResourceImportTest, LocalBytesWithoutNamesAreWrittenAsResourceInTheLocalFolder) {
    Library library;
    // Neither a file name nor an id is given, so file, id and display name are all built from the
    // fallback "resource", with ".nam" from the type.
    const auto outcome = library.SaveLocal({{"resourceType", "nam"}, {"data", Base64("model bytes")}});
    ASSERT_TRUE(outcome.entry) << outcome.error;
    const fs::path file = library.content / "local" / "resource.nam";
    EXPECT_EQ(ReadFileText(file), "model bytes");
    const ResourceLibraryEntry& entry = *outcome.entry;
    // Hashing the file on disk, which SaveLocal has already committed, ties the hash in the record
    // to the bytes actually written.
    const std::string hash = ComputeFileHash(file);
    EXPECT_EQ(entry.id, "local:resource:" + hash.substr(0, 12));
    EXPECT_EQ(entry.filePath, file);
    EXPECT_EQ(entry.hash, hash);
    EXPECT_EQ(entry.name, "resource");
    EXPECT_EQ(entry.category, "Local");
    // Compares the whole map, so an extra key the import added by itself would fail the test too.
    EXPECT_EQ(entry.metadata, (std::map<std::string, std::string>{{"provider", "local"}, {"sourceFileName", "resource.nam"}}));
}

TEST(ResourceImportTest, LocalFileNameIsMadeSafeAndNamesTheId) {
    Library library;
    const auto outcome =
        library.SaveLocal({{"resourceType", "nam"}, {"fileName", "Clean Amp (2).nam"}, {"data", Base64("amp")}});
    ASSERT_TRUE(outcome.entry) << outcome.error;
    const fs::path file = outcome.entry->filePath;
    EXPECT_EQ(file.parent_path(), library.content / "local");
    const std::string stem = file.stem().string();
    // Sanitising changed this name, so a suffix follows the "-" to keep it apart from other names
    // that reduce to "Clean_Amp_2". Only the prefix is fixed here; the id and name checks below
    // take the full stem from the path.
    EXPECT_TRUE(stem.starts_with("Clean_Amp_2-")) << file;
    EXPECT_EQ(file.extension(), ".nam");
    EXPECT_EQ(ReadFileText(file), "amp");
    EXPECT_EQ(outcome.entry->id, "local:" + stem + ":" + ComputeFileHash(file).substr(0, 12));
    EXPECT_EQ(outcome.entry->name, stem);

    // The counterpart: sanitising leaves this name as it is, so no suffix is added and the file
    // keeps exactly the name the request gave.
    const auto plain = library.SaveLocal({{"resourceType", "nam"}, {"fileName", "clean-amp.nam"}, {"data", Base64("c")}});
    ASSERT_TRUE(plain.entry) << plain.error;
    EXPECT_EQ(plain.entry->filePath, library.content / "local" / "clean-amp.nam") << "a safe lower-case name stays";
}

// Local bytes saved without an id take over the record of their file; names that sanitise alike
// must therefore never name one file, or the second save would replace the first resource.
TEST(ResourceImportTest, LocalNamesThatSanitiseAlikeKeepTheirOwnRecordsAndFiles) {
    Library library;
    // The names collide in different ways. "My IR.wav" and "My_IR.wav" sanitise to the same text,
    // and "my_ir.wav" differs from that only in case, which is one file on a case-insensitive file
    // system. "wav" has no dot, so as an ir it would get an extension and become "wav.wav",
    // another name in the list.
    const struct {
        const char* fileName;
        const char* type;
    } cases[] = {
        {"ギター.wav", "ir"}, {"ベース.wav", "ir"}, {".wav", "ir"},      {"wav", "ir"},      {"wav.wav", "ir"},
        {"My IR.wav", "ir"},  {"My_IR.wav", "ir"},  {"my_ir.wav", "ir"}, {"ギター", "nam"}, {"ベース", "nam"},
    };
    // The file name alone is enough as a key because no two cases share one, even across the two
    // types.
    std::map<std::string, std::string> idsByName;
    for (const auto& c : cases) {
        const auto outcome = library.SaveLocal(
            {{"resourceType", c.type}, {"fileName", c.fileName}, {"data", Base64(std::string("bytes of ") + c.fileName)}});
        ASSERT_TRUE(outcome.entry) << c.fileName << ": " << outcome.error;
        EXPECT_EQ(outcome.entry->filePath.parent_path(), library.content / "local") << c.fileName;
        idsByName[c.fileName] = outcome.entry->id;
    }
    // One record per case proves that no save was matched to the record of an earlier one.
    EXPECT_EQ(library.index.Size(), std::size(cases));
    // Read back in a second pass, after every save is done; checking inside the first loop would
    // miss a later save overwriting an earlier file.
    for (const auto& c : cases) {
        const auto entry = library.index.Find(c.type, idsByName.at(c.fileName));
        ASSERT_TRUE(entry) << c.fileName;
        EXPECT_EQ(ReadFileText(entry->filePath), std::string("bytes of ") + c.fileName) << c.fileName;
    }

    // The suffix has to depend on the name and not on the content or on a counter: new bytes under
    // the same name must lead to the same file, and through its path to the same record.
    const auto again = library.SaveLocal({{"resourceType", "ir"}, {"fileName", "ギター.wav"}, {"data", Base64("v2")}});
    ASSERT_TRUE(again.entry);
    EXPECT_EQ(again.entry->id, idsByName.at("ギター.wav")) << "the same name is the same record";
    EXPECT_EQ(ReadFileText(again.entry->filePath), "v2");
    EXPECT_EQ(ReadFileText(library.index.Find("ir", idsByName.at("ベース.wav"))->filePath), "bytes of ベース.wav");
    EXPECT_EQ(library.index.Size(), std::size(cases));
}

TEST(ResourceImportTest, SavingTheSameFileNameAgainUpdatesTheSameRecord) {
    Library library;
    // Metadata values are stored as text, so the number 0.5 becomes "0.5". A null value is left
    // out, and the provider sent by the request is overruled.
    const auto first = library.SaveLocal({{"resourceType", "nam"},
                                          {"fileName", "amp.nam"},
                                          {"data", Base64("v1")},
                                          {"name", "Amp"},
                                          {"category", "Amps"},
                                          {"description", "first"},
                                          {"metadata", {{"gain", 0.5}, {"provider", "web"}, {"x", nullptr}}}});
    ASSERT_TRUE(first.entry);
    EXPECT_EQ(first.entry->metadata.at("provider"), "local") << "the local import always says local";
    EXPECT_EQ(first.entry->metadata.at("gain"), "0.5");
    EXPECT_FALSE(first.entry->metadata.contains("x"));

    // No id is sent and the content differs, so the record is found by its file path. Name,
    // description and metadata are absent from this request and keep their stored values, while
    // the category is replaced.
    const auto second =
        library.SaveLocal({{"resourceType", "nam"}, {"fileName", "amp.nam"}, {"data", Base64("v2")}, {"category", "New"}});
    ASSERT_TRUE(second.entry);
    EXPECT_EQ(second.entry->id, first.entry->id) << "the same file is the same record";
    EXPECT_EQ(second.entry->filePath, first.entry->filePath);
    EXPECT_EQ(ReadFileText(second.entry->filePath), "v2");
    EXPECT_EQ(second.entry->name, "Amp");
    EXPECT_EQ(second.entry->category, "New");
    EXPECT_EQ(second.entry->description, "first");
    EXPECT_EQ(second.entry->metadata.at("gain"), "0.5") << "stored metadata the request does not name stays";
    EXPECT_EQ(library.index.Size(), 1u);
}

TEST(ResourceImportTest, LocalFileOnDiskIsRecordedWhereItLies) {
    Library library;
    const fs::path file = library.temp / "My Tones" / "Lead Amp.nam";
    WriteFileText(file, "lead");
    // Both a path and data are sent, and the path wins: the data is not written anywhere.
    const auto outcome = library.SaveLocal({{"resourceType", "nam"}, {"filePath", file.string()}, {"data", Base64("ignored")}});
    ASSERT_TRUE(outcome.entry) << outcome.error;
    EXPECT_EQ(outcome.entry->filePath, file);
    // The display name comes from the file's own stem with its space intact. No sanitising applies
    // to a file that stays where it is.
    EXPECT_EQ(outcome.entry->name, "Lead Amp");
    EXPECT_EQ(outcome.entry->metadata.at("sourceFileName"), "Lead Amp.nam");
    EXPECT_FALSE(fs::exists(library.content / "local")) << "nothing is copied";

    // Saved again after the file changed: still the same record, by its path.
    WriteFileText(file, "lead, edited");
    const auto again = library.SaveLocal({{"resourceType", "nam"}, {"filePath", file.string()}});
    ASSERT_TRUE(again.entry);
    EXPECT_EQ(again.entry->id, outcome.entry->id);
    EXPECT_EQ(again.entry->hash, ComputeFileHash(file));

    // Another file with the same content takes over the record of that content.
    const fs::path copy = library.temp / "copy.nam";
    // Relies on the save just above having stored the hash of the edited text; with the hash of
    // "lead" still in the record, this file would match nothing and get a new id.
    WriteFileText(copy, "lead, edited");
    const auto byHash = library.SaveLocal({{"resourceType", "nam"}, {"filePath", copy.string()}});
    ASSERT_TRUE(byHash.entry);
    EXPECT_EQ(byHash.entry->id, outcome.entry->id);
    // The record follows the newest file, so its path now names the copy and no longer the first
    // file.
    EXPECT_EQ(byHash.entry->filePath, copy);
}

TEST(ResourceImportTest, LocalSaveFailuresStoreNothing) {
    Library library;
    // Writing a file inside it makes "folder" a directory, for the case where a path exists but is
    // not a file. That is refused with the same text as a path that does not exist.
    WriteFileText(library.temp / "folder" / "inside", "x");
    const struct {
        json request;
        const char* error;
    } cases[] = {
        {{{"data", Base64("x")}}, "Missing resource type"},
        {{{"resourceType", "nam"}}, "Missing local file path or file data"},
        {{{"resourceType", "nam"}, {"filePath", (library.temp / "missing.nam").string()}}, "Selected file does not exist"},
        {{{"resourceType", "nam"}, {"filePath", (library.temp / "folder").string()}}, "Selected file does not exist"},
        {{{"resourceType", "nam"}, {"data", "not base64!"}}, "Invalid file data"},
    };
    for (const auto& c : cases) {
        const auto outcome = library.SaveLocal(c.request);
        EXPECT_FALSE(outcome.entry);
        EXPECT_EQ(outcome.error, c.error) << c.request.dump();
    }
    // Store upserts whenever an entry is present, so an empty index also shows that no refusal
    // carried one.
    EXPECT_EQ(library.index.Size(), 0u);

    // The local folder cannot be made: a file stands where it should be.
    WriteFileText(library.content / "local", "in the way");
    // The request itself is valid and its data decodes; only the write can fail, which is why this
    // error differs from those in the table.
    const auto unwritable = library.SaveLocal({{"resourceType", "nam"}, {"data", Base64("x")}});
    EXPECT_EQ(unwritable.error, "Failed to write local resource file");
    EXPECT_EQ(library.index.Size(), 0u);
}

TEST(ResourceImportTest, RemoteImportWritesUnderItsProviderFolder) {
    Library library;
    // With no file name the resource id supplies it, and the type ir adds ".wav". With no provider
    // the folder is "remote".
    const auto hall = library.ImportRemote({{"resourceType", "ir"}, {"resourceId", "hall"}, {"data", Base64("RIFF")}});
    ASSERT_TRUE(hall.entry) << hall.error;
    EXPECT_EQ(hall.entry->filePath, library.content / "remote" / "hall.wav");
    EXPECT_EQ(hall.entry->name, "hall");
    // Remote imports copy the hash from the request, and none was sent. Local saves instead
    // compute it from the file.
    EXPECT_EQ(hall.entry->hash, "") << "the page's hash, not the file's";

    const auto longName = library.ImportRemote(
        {{"resourceType", "ir"}, {"resourceId", "hall2"}, {"fileName", "hall.long"}, {"data", Base64("RIFF")}});
    ASSERT_TRUE(longName.entry);
    EXPECT_EQ(longName.entry->filePath, library.content / "remote" / "hall.long");

    // Each of the three parts is reduced separately: the provider to "tone_hub", the subfolder to
    // "resource/x" and the file name to "amp.nam". The ".." steps in the last two therefore cannot
    // cancel a folder in front of them.
    const auto climbing = library.ImportRemote({{"resourceType", "nam"},
                                                {"resourceId", "x"},
                                                {"provider", "tone hub"},
                                                {"subfolder", "../x"},
                                                {"fileName", "../../amp.nam"},
                                                {"data", Base64("amp")}});
    ASSERT_TRUE(climbing.entry);
    EXPECT_EQ(climbing.entry->filePath, library.content / "tone_hub" / "resource" / "x" / "amp.nam");
    EXPECT_EQ(ReadFileText(climbing.entry->filePath), "amp");
}

TEST(ResourceImportTest, RemoteImportReplacesTheRecordWhole) {
    Library library;
    // The seeded tag and the "old" metadata key are not in the request below. A local save would
    // keep stored values it does not name; a remote import must drop them.
    library.index.Upsert({.type = "nam", .id = "a", .name = "old", .tags = {"kept?"}, .metadata = {{"old", "1"}}});
    const auto outcome = library.ImportRemote({{"resourceType", "nam"},
                                               {"resourceId", "a"},
                                               {"name", "New"},
                                               {"category", "Amps"},
                                               {"hash", "feed"},
                                               {"metadata", {{"provider", "hub"}, {"on", true}}},
                                               {"data", Base64("a")}});
    ASSERT_TRUE(outcome.entry);
    const ResourceLibraryEntry stored = *library.index.Find("nam", "a");
    EXPECT_EQ(stored.name, "New");
    EXPECT_EQ(stored.category, "Amps");
    EXPECT_EQ(stored.hash, "feed");
    EXPECT_TRUE(stored.tags.empty());
    // The boolean is stored as the text "true", and the provider from the request is kept, unlike
    // in a local save.
    EXPECT_EQ(stored.metadata, (std::map<std::string, std::string>{{"on", "true"}, {"provider", "hub"}}));
}

TEST(ResourceImportTest, TwoResourcesWithOneFileNameNeverShareAFile) {
    Library library;
    // The three imports share a provider and a file name but not an id. The third is also of
    // another type, since a file name is held across types: all of them land in one folder.
    const auto first = library.ImportRemote(
        {{"resourceType", "nam"}, {"resourceId", "pack/a"}, {"fileName", "model.nam"}, {"data", Base64("first")}});
    const auto second = library.ImportRemote(
        {{"resourceType", "nam"}, {"resourceId", "pack/b"}, {"fileName", "model.nam"}, {"data", Base64("second")}});
    const auto third = library.ImportRemote(
        {{"resourceType", "ir"}, {"resourceId", "pack/c"}, {"fileName", "model.nam"}, {"data", Base64("third")}});
    ASSERT_TRUE(first.entry && second.entry && third.entry);
    const fs::path folder = library.content / "remote";
    // A held name steps to a name no text is given ("model-2.nam" would be the name of that text).
    EXPECT_EQ(first.entry->filePath, folder / "model.nam");
    const fs::path secondFile = second.entry->filePath;
    EXPECT_EQ(secondFile.parent_path(), folder);
    EXPECT_TRUE(secondFile.filename().string().starts_with("model-")) << secondFile;
    EXPECT_EQ(secondFile.extension(), ".nam");
    // The name stepped to must have the shape that marks a hashed name, so that a request asking
    // for such a name can be recognised and moved elsewhere, as the lookalike import below shows.
    EXPECT_TRUE(HasNameHashShape(secondFile.filename().string())) << secondFile;
    EXPECT_NE(third.entry->filePath, secondFile);
    EXPECT_NE(third.entry->filePath, first.entry->filePath);
    EXPECT_EQ(ReadFileText(folder / "model.nam"), "first") << "the earlier record keeps its content";
    EXPECT_EQ(ReadFileText(secondFile), "second");
    EXPECT_EQ(ReadFileText(third.entry->filePath), "third");

    // The same record imported again replaces its own file.
    const auto again = library.ImportRemote(
        {{"resourceType", "nam"}, {"resourceId", "pack/b"}, {"fileName", "model.nam"}, {"data", Base64("second v2")}});
    // A file held by the record being imported does not count as taken. Otherwise each repeated
    // import would move to yet another name and leave the previous file behind.
    EXPECT_EQ(again.entry->filePath, secondFile);
    EXPECT_EQ(ReadFileText(secondFile), "second v2");

    // A save named like the file a record stepped to is another name: it keeps its own file.
    const auto lookalike = library.ImportRemote({{"resourceType", "nam"},
                                                 {"resourceId", "pack/d"},
                                                 {"fileName", secondFile.filename().string()},
                                                 {"data", Base64("lookalike")}});
    ASSERT_TRUE(lookalike.entry);
    EXPECT_NE(lookalike.entry->filePath, secondFile);
    EXPECT_EQ(ReadFileText(secondFile), "second v2");

    // A local save under its own id does not take another record's file either.
    const auto local = library.SaveLocal(
        {{"resourceType", "nam"}, {"resourceId", "mine"}, {"fileName", "amp.nam"}, {"data", Base64("mine")}});
    // Put straight into the index and onto the disk, so that "cab.wav" is held by a record of the
    // other type before the save below asks for it.
    library.index.Upsert({.type = "ir", .id = "theirs", .filePath = library.content / "local" / "cab.wav"});
    WriteFileText(library.content / "local" / "cab.wav", "theirs");
    // Sends no id. The holder of the path is an ir, so a nam save cannot take over its record and
    // must find another file name in the same folder.
    const auto cab = library.SaveLocal({{"resourceType", "nam"}, {"fileName", "cab.wav"}, {"data", Base64("mine")}});
    ASSERT_TRUE(local.entry && cab.entry);
    EXPECT_NE(cab.entry->filePath, library.content / "local" / "cab.wav");
    EXPECT_EQ(cab.entry->filePath.parent_path(), library.content / "local");
    EXPECT_EQ(ReadFileText(library.content / "local" / "cab.wav"), "theirs");
    EXPECT_EQ(ReadFileText(cab.entry->filePath), "mine");
}

TEST(ResourceImportTest, RemoteImportFailuresStoreNothing) {
    Library library;
    // Type, id and data are all required, and leaving out any one of them gives the same error.
    // Data that is present but does not decode has an error of its own.
    const struct {
        json request;
        const char* error;
    } cases[] = {
        {{{"resourceId", "a"}, {"data", Base64("x")}}, "Missing resource metadata"},
        {{{"resourceType", "nam"}, {"data", Base64("x")}}, "Missing resource metadata"},
        {{{"resourceType", "nam"}, {"resourceId", "a"}}, "Missing resource metadata"},
        {{{"resourceType", "nam"}, {"resourceId", "a"}, {"data", "%%%"}}, "Invalid base64 payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library.ImportRemote(c.request).error, c.error) << c.request.dump();

    // Without a file name the import aims at "a.nam", taken from the id and type. A folder of that
    // name stands there, so the write fails and the import returns the error itself.
    WriteFileText(library.content / "remote" / "a.nam" / "blocking", "a folder where the file should go");
    EXPECT_EQ(library.ImportRemote({{"resourceType", "nam"}, {"resourceId", "a"}, {"data", Base64("x")}}).error,
              "Failed to write file");
    EXPECT_EQ(library.index.Size(), 0u);
}

TEST(ResourceImportTest, UpdateChangesOnlyWhatTheRequestNames) {
    testing::TempFolder temp;
    const fs::path newFile = temp / "other" / "Lead.nam";
    WriteFileText(newFile, "lead");
    const ResourceLibraryEntry stored{.type = "nam",
                                      .id = "a",
                                      .name = "Amp",
                                      .category = "Amps",
                                      .description = "d",
                                      .filePath = temp / "amp.nam",
                                      .hash = "1",
                                      .tags = {"t"},
                                      .metadata = {{"provider", "hub"}, {"sourceFileName", "amp.nam"}}};

    // Being const and empty, it shows that an update works on the entry passed in and leaves
    // storing the result to the caller.
    const ResourceLibraryIndex index;
    const auto update = [&](const ResourceLibraryEntry& entry, const json& request) {
        ResourceImportOutcome outcome = ApplyLibraryResourceUpdate(index, entry, request);
        EXPECT_EQ(outcome.error, "");
        EXPECT_FALSE(outcome.file.has_value()) << "a file where it lies is not copied";
        // Falling back to an empty entry turns an unexpected refusal into failed comparisons below
        // instead of reading an optional that holds nothing.
        return outcome.entry.value_or(ResourceLibraryEntry{});
    };

    // An empty path counts as not named, so the record keeps its file while the name changes.
    const ResourceLibraryEntry renamed = update(stored, {{"name", "Lead"}, {"filePath", ""}});
    EXPECT_EQ(renamed.name, "Lead");
    EXPECT_EQ(renamed.filePath, stored.filePath);
    EXPECT_EQ(renamed.metadata, stored.metadata);

    // Metadata in a request replaces the stored map rather than merging into it, so
    // "sourceFileName" goes. The provider is the exception and is carried over.
    const ResourceLibraryEntry cleared = update(stored, {{"metadata", json::object()}});
    EXPECT_EQ(cleared.metadata, (std::map<std::string, std::string>{{"provider", "hub"}}));
    ResourceLibraryEntry withoutProvider = stored;
    withoutProvider.metadata.clear();
    // With no provider stored or sent, "local" is filled in, so the key is present after a
    // metadata update either way.
    withoutProvider = update(withoutProvider, {{"metadata", {{"k", 2}}}});
    EXPECT_EQ(withoutProvider.metadata, (std::map<std::string, std::string>{{"k", "2"}, {"provider", "local"}}));

    // Clearing the metadata and changing the file in one request still gives a "sourceFileName",
    // taken from the new file. The hash is recomputed as well, while the tags are left alone.
    const ResourceLibraryEntry moved = update(stored, {{"filePath", newFile.string()}, {"metadata", json::object()}});
    EXPECT_EQ(moved.filePath, newFile);
    EXPECT_EQ(moved.hash, ComputeFileHash(newFile));
    EXPECT_EQ(moved.metadata.at("sourceFileName"), "Lead.nam");
    EXPECT_EQ(moved.tags, stored.tags);

    // The name change in this request is valid, but the bad path refuses the update as a whole, so
    // no half-changed entry comes back.
    const ResourceImportOutcome refused =
        ApplyLibraryResourceUpdate(index, stored, {{"name", "x"}, {"filePath", (temp / "missing.nam").string()}});
    EXPECT_EQ(refused.error, "Selected file does not exist");
    EXPECT_FALSE(refused.entry.has_value()) << "a refused update changes nothing";
}

// A preview's file goes away with the preview: an update that points the record at it gets a copy
// in content/local, written only when the caller commits it.
TEST(ResourceImportTest, UpdateToAPreviewFileRecordsACopyOfItsOwn) {
    testing::TempFolder temp;
    const fs::path previews = temp / "temp";
    const fs::path preview = previews / "preview_1.wav";
    WriteFileText(preview, "preview bytes");
    const ResourceLibraryEntry stored{.type = "ir", .id = "cab", .name = "Cab", .filePath = temp / "cab.wav"};
    const ResourceLibraryIndex index;

    // The two extra folders let the update recognise a path under the preview folder and tell it
    // where the copy goes. The update test above passes neither and gets no copy.
    ResourceImportOutcome outcome = ApplyLibraryResourceUpdate(index, stored, {{"filePath", preview.string()}},
                                                               temp / "content", previews);
    ASSERT_TRUE(outcome.entry.has_value()) << outcome.error;
    ASSERT_TRUE(outcome.file.has_value());
    const fs::path copy = outcome.entry->filePath;
    EXPECT_EQ(copy.parent_path(), temp / "content" / "local");
    // The record names the copy as its source file, since the preview's own name will soon point
    // at nothing.
    EXPECT_EQ(outcome.entry->metadata.at("sourceFileName"), PathToUtf8(copy.filename()));
    EXPECT_FALSE(fs::exists(copy)) << "staged only";
    // The commit has to come before the preview is removed and the copy read; until then nothing
    // exists under the copy's name.
    ASSERT_TRUE(outcome.file->Commit());
    // With the preview gone, the read below can only succeed from a copy that stands on its own.
    fs::remove(preview);
    EXPECT_EQ(ReadFileText(copy), "preview bytes");
    EXPECT_EQ(outcome.entry->hash, ComputeTextHash("preview bytes"));
}

// What plays as a preview can be kept: a preview file up to the bound of a preview's bytes is
// copied whole. A larger or empty one is refused with that reason, and nothing is staged.
TEST(ResourceImportTest, APreviewFileIsKeptUpToTheBoundElseRefusedWithTheTrueReason) {
    testing::TempFolder temp;
    const fs::path previews = temp / "temp";
    const fs::path content = temp / "content";
    // Makes a preview file of any size without building its content in memory: an empty file is
    // created first, because resize_file needs one that exists, and is then stretched.
    const auto file = [&](const char* name, std::uintmax_t size) {
        const fs::path path = previews / name;
        WriteFileText(path, "");
        fs::resize_file(path, size); // sparse: nothing is written for the zeros
        return path;
    };
    // One byte past the bound is the smallest size that must be refused; the exact bound is tried
    // at the end of the test and must be kept.
    const fs::path over = file("preview_over.wav", kMaxResourceDataBytes + 1);
    const fs::path empty = file("preview_empty.wav", 0);
    const ResourceLibraryIndex index;
    const ResourceLibraryEntry stored{.type = "ir", .id = "cab", .name = "Cab", .filePath = temp / "cab.wav"};
    // A new import and an update of a record can both be pointed at a preview, so each size is
    // tried through both and must give the same reason.
    const std::function<ResourceImportOutcome(const fs::path&)> callers[] = {
        [&](const fs::path& path) {
            return ImportLocalResource(index, {{"resourceType", "ir"}, {"filePath", path.string()}}, content, previews);
        },
        [&](const fs::path& path) {
            return ApplyLibraryResourceUpdate(index, stored, {{"filePath", path.string()}}, content, previews);
        },
    };
    for (const auto& call : callers) {
        for (const auto& [path, reason] : {std::pair{over, "Selected file is larger than 64 MB"},
                                           std::pair{empty, "Selected file is empty"}}) {
            const ResourceImportOutcome refused = call(path);
            EXPECT_EQ(refused.error, reason) << path;
            EXPECT_FALSE(refused.entry.has_value());
            EXPECT_FALSE(refused.file.has_value());
        }
    }
    // The exists check comes first because is_empty throws on a path that does not exist. Either
    // no local folder was made or it was left empty, without a leftover staged file.
    EXPECT_TRUE(!fs::exists(content / "local") || fs::is_empty(content / "local")) << "nothing staged";

    const fs::path atBound = file("preview_at.wav", kMaxResourceDataBytes);
    ResourceImportOutcome kept = callers[0](atBound);
    ASSERT_TRUE(kept.entry.has_value()) << kept.error;
    ASSERT_TRUE(kept.file.has_value());
    // Committed here because the import was called directly, without Library::Store; the size of
    // the final file can be read only afterwards.
    ASSERT_TRUE(kept.file->Commit());
    EXPECT_EQ(kept.entry->filePath.parent_path(), content / "local");
    EXPECT_EQ(fs::file_size(kept.entry->filePath), kMaxResourceDataBytes);
}

// A preview's file names start again from the same hash in every run: the library's copy of one
// never lands on a file that is there already, whether a record names it or not, and never on the
// name a page's save of a text would be given.
TEST(ResourceImportTest, APreviewsCopyTakesANameNoFileThereHas) {
    Library library;
    const fs::path previews = library.temp / "temp";
    const fs::path preview = previews / "preview_1.wav";
    // Writes to the same preview path each time, as a later run would, then imports and commits
    // through Store so that the next call sees the record and file of this one.
    const auto keep = [&](const std::string& bytes) {
        WriteFileText(preview, bytes);
        return library.Store(ImportLocalResource(library.index, {{"resourceType", "ir"}, {"filePath", PathToUtf8(preview)}},
                                                 library.content, previews));
    };
    // Held only by the disk and not by the index, so looking through the records alone would not
    // notice that the name is taken.
    WriteFileText(library.content / "local" / "preview_1.wav", "a file no record names");
    const auto first = keep("first run");
    // The first record points at its copy and not at the preview, and the bytes differ, so neither
    // path nor hash matches and a second record is made.
    const auto second = keep("second run");
    ASSERT_TRUE(first.entry && second.entry) << first.error << second.error;
    EXPECT_NE(first.entry->id, second.entry->id);
    EXPECT_NE(first.entry->filePath, second.entry->filePath);
    EXPECT_EQ(library.index.Size(), 2u);
    EXPECT_EQ(ReadFileText(first.entry->filePath), "first run");
    EXPECT_EQ(ReadFileText(second.entry->filePath), "second run");
    EXPECT_EQ(ReadFileText(library.content / "local" / "preview_1.wav"), "a file no record names");

    // A page's save of the copy's own file name is another text: a file and a record of its own.
    const std::string copyName = first.entry->filePath.filename().string();
    // Had the request been given this name as it stands, its path would match the first record and
    // the save would overwrite the kept preview.
    const auto named = library.SaveLocal({{"resourceType", "ir"}, {"fileName", copyName}, {"data", Base64("page")}});
    ASSERT_TRUE(named.entry);
    EXPECT_NE(named.entry->filePath, first.entry->filePath);
    EXPECT_EQ(ReadFileText(first.entry->filePath), "first run");

    // A record pointed at a preview gets a copy of its own too.
    WriteFileText(preview, "third run");
    // Starts from the first record, so the stored result replaces that record. The second record's
    // file must come through unchanged, although both copies began as the same preview name.
    const auto update = library.Store(ApplyLibraryResourceUpdate(library.index, *first.entry,
                                                                 {{"filePath", PathToUtf8(preview)}}, library.content, previews));
    ASSERT_TRUE(update.entry) << update.error;
    EXPECT_EQ(ReadFileText(update.entry->filePath), "third run");
    EXPECT_EQ(ReadFileText(second.entry->filePath), "second run");
}

} // namespace
} // namespace guitarfx
