// Where start-up puts the output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/startup.h"
#include "support/env.h"
#include "support/scratch.h"

using namespace velmora;
using velmora::testing::envVar;
using velmora::testing::scratchDir;

TEST(OutDir, VelmoraInsideTheUsersDownloadsUnlessOverridden) {
    scratchDir s;
    // Both variables point into the scratch folder, so the result does not depend on the settings
    // of whoever runs the test.
    envVar h("HOME", (s / "home").string());
    envVar x("XDG_CONFIG_HOME", (s / "home" / ".config").string());
    std::filesystem::create_directories(s / "home" / ".config");
    // The file holds the literal text $HOME, which resolveOutDir must expand itself.
    std::ofstream(s / "home" / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
    {
        // An override set to an empty value counts as no override.
        envVar out("VELMORA_OUT", "");
        EXPECT_EQ(resolveOutDir(), (s / "home" / "Загрузки" / "Velmora").string());
    }
    envVar out("VELMORA_OUT", (s / "elsewhere").string());
    EXPECT_EQ(resolveOutDir(), (s / "elsewhere").string());
}

TEST(Startup, StaleTemporariesOfAKilledRunAreRemoved) {
    namespace fs = std::filesystem;
    scratchDir d;
    fs::path data = d / "data";
    struct file {
        std::string rel;
        bool kept;
    };
    // Leftovers are judged by place as well as suffix: catalog.json.tmp in a profile goes, while
    // x.tmp one folder deeper and notes.tmp in the library stay. A file named just ".tmp" stays
    // too.
    const std::vector<file> files = {
        {"settings.json", true},          {"settings.json.tmp", false},
        {"profiles.json.new", false},     {"profiles/p1/catalog.json.tmp", false},
        {"profiles/p1/.ipatool/x.tmp", true},  // ipatool's own
        {"library/App_1_ab.ipa", true},   {"library/notes.tmp", true},  // the user's
        {".tmp", true},                   {"instance.url", true},
    };
    for (auto& f : files) {
        fs::create_directories((data / f.rel).parent_path());
        std::ofstream(data / f.rel) << "x";
    }
    // A folder with the suffix must survive, since only files are leftovers.
    fs::create_directories(data / "folder.tmp");
    // The library is passed separately although it lies inside the data folder here.
    removeStaleTemporaries(data.string(), (data / "library").string());
    for (auto& f : files) EXPECT_EQ(fs::exists(data / f.rel), f.kept) << f.rel;
    EXPECT_TRUE(fs::is_directory(data / "folder.tmp"));
}
