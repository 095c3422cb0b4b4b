// The file names made from outside text (MakeDistinctFileName, MakeDistinctFileNameWithExtension and
// the alternative names a folder steps to): any text gives a name that stays inside its folder and
// fits a file system, and no two different texts among the recent inputs are given one name.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "fuzz/targets/FuzzSupport.h"
#include "storage/FileUtilities.h"

using namespace guitarfx;

namespace {

constexpr std::size_t kMaxInputBytes = 4096;
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kRememberedInputs = 512;

void CheckStaysInside(const std::string& name) {
    GUITARFX_FUZZ_CHECK(!name.empty() && name.size() <= kMaxFileNameBytes);
    GUITARFX_FUZZ_CHECK(IsPlainFileName(name));
    GUITARFX_FUZZ_CHECK(SanitizeFileName(name) == name);
    const std::filesystem::path folder("/folder");
    const std::filesystem::path file = (folder / name).lexically_normal();
    GUITARFX_FUZZ_CHECK(file.parent_path() == folder && file.filename() == name);
}

// The names each rule gave the recent inputs, with the text each came from.
struct Made {
    std::map<std::string, std::string> plain;
    std::map<std::string, std::string> withExtension;
    std::map<std::string, std::string> withoutDefault;
    // Each remembered input with the three names it was given, oldest first.
    std::deque<std::pair<std::string, std::array<std::string, 3>>> order;
};

void Forget(std::map<std::string, std::string>& names, const std::string& name, const std::string& text) {
    if (const auto it = names.find(name); it != names.end() && it->second == text) {
        names.erase(it);
    }
}

void Remember(std::map<std::string, std::string>& names, const std::string& name, const std::string& text) {
    const auto [it, inserted] = names.emplace(name, text);
    GUITARFX_FUZZ_CHECK(inserted || it->second == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    static Made made;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string plain = MakeDistinctFileName(text);
    const std::string withExtension = MakeDistinctFileNameWithExtension(text, ".zip");
    const std::string withoutDefault = MakeDistinctFileNameWithExtension(text, "");
    for (const std::string* name : {&plain, &withExtension, &withoutDefault}) {
        CheckStaysInside(*name);
        GUITARFX_FUZZ_CHECK(*name == text || HasNameHashShape(*name));
    }
    // The same text always gives the same name: a second save replaces its own file.
    GUITARFX_FUZZ_CHECK(MakeDistinctFileNameWithExtension(text, ".zip") == withExtension);

    Remember(made.plain, plain, text);
    Remember(made.withExtension, withExtension, text);
    Remember(made.withoutDefault, withoutDefault, text);
    // The names a folder steps to when a name is held are no text's own name.
    for (int n = 1; n <= 2; ++n) {
        const std::string alternative = MakeAlternativeFileName(withExtension, n);
        CheckStaysInside(alternative);
        GUITARFX_FUZZ_CHECK(alternative != withExtension && !made.withExtension.contains(alternative));
    }

    made.order.push_back({text, {plain, withExtension, withoutDefault}});
    if (made.order.size() > kRememberedInputs) {
        const auto& [oldest, names] = made.order.front();
        Forget(made.plain, names[0], oldest);
        Forget(made.withExtension, names[1], oldest);
        Forget(made.withoutDefault, names[2], oldest);
        made.order.pop_front();
    }
    return 0;
}
