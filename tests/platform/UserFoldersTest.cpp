#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/UserFolders.h"

namespace guitarfx {
namespace {

// Sets or clears an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { previous ? ::setenv(name, previous->c_str(), 1) : ::unsetenv(name); }

private:
    const char* name;
    std::optional<std::string> previous;
};

TEST(UserFoldersTest, ConfigFolderFromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/xdg/config", "/home/player", "/xdg/config"},
        {nullptr, "/home/player", "/home/player/.config"},
        {"", "/home/player", "/home/player/.config"},
        {"relative/config", "/home/player", "/home/player/.config"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(GetPerUserAppDataFolder(), std::filesystem::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(UserFoldersTest, WithoutHomeVariableTheAccountsHomeIsUsed) {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    const auto folder = GetPerUserAppDataFolder();
    if (!folder.empty()) {
        EXPECT_TRUE(folder.is_absolute());
        EXPECT_EQ(folder.filename(), ".config");
    }
}

} // namespace
} // namespace guitarfx
