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
    envVar h("HOME", (s / "home").string());
    envVar x("XDG_CONFIG_HOME", (s / "home" / ".config").string());
    std::filesystem::create_directories(s / "home" / ".config");
    std::ofstream(s / "home" / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
    {
        envVar out("VELMORA_OUT", "");
        EXPECT_EQ(resolveOutDir(), (s / "home" / "Загрузки" / "Velmora").string());
    }
    envVar out("VELMORA_OUT", (s / "elsewhere").string());
    EXPECT_EQ(resolveOutDir(), (s / "elsewhere").string());
}
