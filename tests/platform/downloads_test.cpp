// The Downloads folder read from user-dirs.dirs without a shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "support/env.h"
#include "support/scratch.h"

using namespace velmora;
using velmora::testing::envVar;
using velmora::testing::scratchDir;

namespace {

void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A literal with its NUL bytes kept.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

}  // namespace

TEST(DownloadsDir, UserDirsVariants) {
    scratchDir s;
    const std::string home = (s / "home").string();
    envVar h("HOME", home);
    envVar x("XDG_CONFIG_HOME", home + "/.config");
    const std::string marker = (s / "evaluated").string();
    const std::string fallback = home + "/Downloads";
    struct tc {
        const char* name;
        std::optional<std::string> file;  // nullopt: no user-dirs.dirs at all
        std::string want;
    };
    std::vector<tc> cases = {
        {"no file", std::nullopt, fallback},
        {"as xdg-user-dirs-update writes it on a Russian desktop",
         "# This file is written by xdg-user-dirs-update\n"
         "# If you want to change or add directories, just edit the line you're\n"
         "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Музыка\"\n",
         home + "/Загрузки"},
        {"absolute, final slash", "XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl"},
        {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", home + "/Dl"},
        {"single quotes", "XDG_DOWNLOAD_DIR='/srv/Dl 2'\n", "/srv/Dl 2"},
        {"single quotes keep $HOME literal", "XDG_DOWNLOAD_DIR='$HOME/Dl'\n", fallback},
        {"braces, blanks around =, CRLF", "  XDG_DOWNLOAD_DIR = \"${HOME}/Win\"\r\n", home + "/Win"},
        {"escaped quote and space", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home + "/My \"Files\""},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"no final line break", "XDG_DOWNLOAD_DIR=\"$HOME/Last\"", home + "/Last"},
        {"last valid assignment wins",
         "XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\nXDG_DOWNLOAD_DIR=\"relative\"\n",
         home + "/Second"},
        {"relative path", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", fallback},
        {"another variable", "XDG_DOWNLOAD_DIR=\"$XDG_DATA_HOME/dl\"\n", fallback},
        {"longer variable name", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/dl\"\n", fallback},
        {"command substitution", "XDG_DOWNLOAD_DIR=\"$(touch " + marker + ")\"\nXDG_DOWNLOAD_DIR=`touch " + marker + "`\n",
         fallback},
        {"unterminated quote", "XDG_DOWNLOAD_DIR=\"$HOME/Open\n", fallback},
        {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/No\"\n", fallback},
        {"other key with the same start", "XDG_DOWNLOAD_DIRS=\"$HOME/No\"\n", fallback},
        {"empty value", "XDG_DOWNLOAD_DIR=\n", fallback},
        {"binary garbage", bytes("\x89PNG\r\n\x1a\n\0\0XDG_DOWNLOAD_DIR=\xff\xfe"), fallback},
        {"NUL inside the value", bytes("XDG_DOWNLOAD_DIR=\"/srv/a\0b\"\n"), fallback},
    };
    const auto file = std::filesystem::path(home) / ".config" / "user-dirs.dirs";
    for (auto& c : cases) {
        std::filesystem::remove(file);
        if (c.file) writeText(file, *c.file);
        EXPECT_EQ(platform::downloadsDir(), c.want) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell evaluated the file";
}

TEST(DownloadsDir, FollowsXdgConfigHome) {
    scratchDir s;
    envVar h("HOME", (s / "home").string());
    envVar x("XDG_CONFIG_HOME", (s / "cfg").string());
    writeText(s / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Ignored\"\n");
    writeText(s / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
    EXPECT_EQ(platform::downloadsDir(), (s / "home" / "Загрузки").string());
}
