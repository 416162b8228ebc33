/*
 * Checks how ipatool finds its executable, using small fake scripts in a scratch folder and a PATH
 * swapped for the length of a test. The search goes through the program's own folder, data/tools,
 * the bin folder beside the program, and then PATH. locate() reports what the search finds now,
 * while ready() settles on a file that path(), managed() and version() then refer to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "account/ipatool.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// Writes a script that really runs, since version() executes it. The mode is set after writing, so
// the umask has no influence on it.
void touch(const fs::path& p, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho 'ipatool version 2.3.1'\n";
    fs::permissions(p, mode);
}

// PATH for one test, restored afterwards.
struct pathEnv {
    std::string old;
    // old is filled in the initialiser list, before the body overwrites PATH.
    explicit pathEnv(const std::string& p) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", p.c_str(), 1);
    }
    // Nested guards are destroyed in reverse order, so an inner one puts back the value set by the
    // outer one.
    ~pathEnv() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(IpatoolLocate, CandidateOrder) {
    testing::scratchDir s;
    const fs::path appDir = s / "app", data = s / "data", onPath = s / "path";
    pathEnv env(onPath.string());
    // The program file itself is never created; only the folder in its path matters.
    ipatool tool(data.string(), (appDir / "velmora").string());

    EXPECT_EQ(tool.locate(), "");
    EXPECT_FALSE(tool.ready());
    EXPECT_EQ(tool.path(), "");

    // Copies are added from the last place searched to the first, so each new file must displace
    // the one found before.
    touch(onPath / "ipatool");
    EXPECT_EQ(tool.locate(), (onPath / "ipatool").string());
    touch(appDir / "bin" / "ipatool");
    EXPECT_EQ(tool.locate(), (appDir / "bin" / "ipatool").string());
    touch(data / "tools" / "ipatool");
    EXPECT_EQ(tool.locate(), (data / "tools" / "ipatool").string());
    touch(appDir / "ipatool");
    EXPECT_EQ(tool.locate(), (appDir / "ipatool").string());

    // ready() keeps its choice while the file is there and looks again once it is gone.
    ASSERT_TRUE(tool.ready());
    EXPECT_EQ(tool.path(), (appDir / "ipatool").string());
    EXPECT_FALSE(tool.managed());
    fs::remove(appDir / "ipatool");
    ASSERT_TRUE(tool.ready());
    EXPECT_EQ(tool.path(), (data / "tools" / "ipatool").string());
    EXPECT_TRUE(tool.managed());
    // version() returns the raw output, line break included.
    EXPECT_EQ(tool.version(), "ipatool version 2.3.1\n");
}

TEST(IpatoolLocate, ReleaseFilesInAFolder) {
    testing::scratchDir s;
    const fs::path appDir = s / "app";
    pathEnv env((s / "nothing").string());
    ipatool tool((s / "data").string(), (appDir / "velmora").string());

    // touch makes these two executable, so it is their names that rule them out. The folder below
    // is ruled out by its type.
    touch(appDir / "ipatool-2.1.4-macos-amd64.tar.gz");
    touch(appDir / "ipatool-2.1.4-macos-amd64.tar.gz.sha256sum");
    fs::create_directories(appDir / "ipatool-aaa-folder");
    EXPECT_EQ(tool.locate(), "");

    touch(appDir / "ipatool-2.1.4-macos-amd64");
    touch(appDir / "ipatool-3.0.0-macos-amd64");
    // The first name wins, so 2.1.4 is taken although 3.0.0 is there. The platform in the name is
    // not compared: macos names count here and a linux name does in the next test.
    EXPECT_EQ(tool.locate(), (appDir / "ipatool-2.1.4-macos-amd64").string());  // lexical order

    // On PATH only an executable file counts.
    fs::remove_all(appDir);
    touch(s / "bin" / "ipatool", fs::perms(0644));
    pathEnv env2((s / "bin").string());
    EXPECT_EQ(tool.locate(), "");
}

TEST(IpatoolLocate, OnlyExecutableRegularFilesAndAbsoluteSearchFolders) {
    testing::scratchDir s;
    const fs::path appDir = s / "app";
    ipatool tool((s / "data").string(), (appDir / "velmora").string());
    pathEnv env((s / "nothing").string());

    // Beside the program: a text file, a file without the execute bit, a folder.
    touch(appDir / "ipatool-README.txt", fs::perms(0644));
    touch(appDir / "ipatool", fs::perms(0644));
    // Folders normally carry the execute bit, so a check of the mode alone would accept this one.
    fs::create_directories(appDir / "bin" / "ipatool");
    EXPECT_EQ(tool.locate(), "");
    EXPECT_FALSE(tool.ready());
    touch(appDir / "ipatool-2.3.1-linux-amd64");
    EXPECT_EQ(tool.locate(), (appDir / "ipatool-2.3.1-linux-amd64").string());
    ASSERT_TRUE(tool.ready());
    // The one in use loses its execute bit: looked for again.
    fs::permissions(appDir / "ipatool-2.3.1-linux-amd64", fs::perms(0644));
    // ready() checks the mode of its chosen file again, not just that it exists.
    EXPECT_FALSE(tool.ready());
    fs::remove_all(appDir);

    // Empty and relative PATH entries never mean the working folder.
    touch(s / "cwd" / "ipatool");
    // With a copy in the working folder and another in rel, any relative reading of PATH would
    // find a file.
    touch(s / "cwd" / "rel" / "ipatool");
    // The working folder belongs to the whole process, so it is saved here and put back below for
    // the tests that follow.
    fs::path old = fs::current_path();
    fs::current_path(s / "cwd");
    std::string found;
    for (std::string p : {std::string(":"), std::string("rel"), std::string("::") + (s / "nothing").string(),
                          std::string("./rel:")}) {
        pathEnv e(p);
        // Results are joined, so a hit for any of the four PATH values leaves found non-empty.
        found += tool.locate();
    }
    {
        // A relative entry is skipped without ending the search: the absolute entry after it still
        // counts.
        pathEnv e("rel:" + (s / "cwd" / "rel").string());
        EXPECT_EQ(tool.locate(), (s / "cwd" / "rel" / "ipatool").string());
    }
    fs::current_path(old);
    EXPECT_EQ(found, "");
}

TEST(IpatoolLocate, UnknownOwnPathSkipsItsFolders) {
    testing::scratchDir s;
    pathEnv env((s / "nothing").string());
    // With an empty program path there is no folder beside it to search, but data/tools is still
    // used.
    ipatool tool((s / "data").string(), "");
    touch(s / "data" / "tools" / "ipatool");
    EXPECT_EQ(tool.locate(), (s / "data" / "tools" / "ipatool").string());
}

}  // namespace
}  // namespace velmora
