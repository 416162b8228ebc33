/*
 * Runs ipatool::fetch against a test release server and checks both its result and what is left on
 * disk. The fixture points the API setting at the server and PATH at a folder without ipatool. A
 * test then publishes a release record and an archive, calls fetch, and looks into data/tools. The
 * record and archive must be in place before fetch is called. A successful fetch leaves the
 * executable alone in the folder, and a refused or cancelled one leaves the folder as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "account/ipatool.h"
#include "base/context.h"
#include "platform/platform.h"
#include "support/release_server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The error_code overload keeps a missing folder from throwing, so "never created" and "empty"
// both give an empty list. Directory order is unspecified, hence the sort before comparing.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A release server named by the test-only environment settings.
struct fetchFixture : ::testing::Test {
    testing::scratchDir s;
    testing::releaseServer srv;
    // Read while the fixture is built, before SetUp replaces PATH. The null check matters because
    // a std::string must not be built from a null pointer.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Members are initialised in declaration order: data needs s, tools needs data, and tool needs
    // data, so keep them in this sequence.
    fs::path data = s / "data";
    fs::path tools = data / "tools";
    ipatool tool{data.string(), ""};
    // Tests may replace rel, but only before publishing, because publish reads it at the time of
    // the call.
    testing::toolRelease rel = testing::makeToolRelease("2.3.1", testing::fakeIpatoolScript("2.3.1"));

    // The tool already exists when the address is set here, so fetch has to read the setting when
    // it is called. Nothing here creates the "empty" folder, which keeps an ipatool installed on
    // the machine from being found.
    void SetUp() override {
        ::setenv("VELMORA_TEST_GITHUB_API", srv.base().c_str(), 1);
        ::setenv("PATH", (s / "empty").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_TEST_GITHUB_API");
        ::setenv("PATH", oldPath.c_str(), 1);
    }
    std::string archiveURL() const { return srv.base() + "/dl/" + rel.archiveName; }
    // The digest goes into the record as given. The checksum file itself is not served here, so a
    // test that relies on it has to serve it separately.
    void publish(const std::string& digest, bool checksumAsset) {
        srv.setRecord(testing::releaseRecord(srv.base(), rel, digest, checksumAsset));
        srv.serve("/dl/" + rel.archiveName, rel.archive);
    }
};

TEST_F(fetchFixture, InstallsWithTheRecordDigest) {
    // GitHub's form, written in upper case.
    std::string digest = "SHA256:" + testing::sha256Hex(rel.archive);
    // Upper-cases the hex digits too, so the install succeeds only if case is ignored in both
    // prefix and digest. The unsigned char cast is needed because toupper is undefined for
    // negative values.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish(digest, false);

    std::vector<std::pair<int64_t, int64_t>> seen;
    auto tag = tool.fetch(context::background(), [&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
    ASSERT_TRUE(tag.ok()) << tag.err.message();
    EXPECT_EQ(tag.value, "v2.3.1");

    EXPECT_EQ(slurp(tools / "ipatool"), testing::fakeIpatoolScript("2.3.1"));
    // perms::all also covers the set-user-ID, set-group-ID and sticky bits, so equality with 0755
    // shows that none of them is set.
    EXPECT_EQ(fs::status(tools / "ipatool").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(listing(tools), std::vector<std::string>{"ipatool"});  // no archive or .new left behind
    // Checked before ready() is called, so it is fetch itself that must have switched the tool to
    // the new file.
    EXPECT_EQ(tool.path(), (tools / "ipatool").string());
    EXPECT_TRUE(tool.ready());
    EXPECT_TRUE(tool.managed());
    EXPECT_EQ(firstVersion(tool.version()), "2.3.1");
    ASSERT_FALSE(seen.empty());
    const int64_t size = static_cast<int64_t>(rel.archive.size());
    // Progress counts the bytes of the compressed archive, not of the unpacked executable, and the
    // last report must be complete.
    EXPECT_EQ(seen.back(), std::make_pair(size, size));
}

TEST_F(fetchFixture, DigestFromChecksumFileBehindRedirects) {
    // With an empty digest in the record, the checksum file is the only source left.
    publish("", true);
    // Downloads on GitHub answer with a redirect to the storage host.
    srv.serve("/store/sum", testing::sha256Hex(rel.archive) + "  " + rel.archiveName + "\n");
    // This target is a full address while the archive's below is only a path, so both forms of
    // redirect have to be followed.
    srv.redirect("/dl/" + rel.archiveName + ".sha256sum", srv.base() + "/store/sum");
    srv.serve("/store/archive", rel.archive);
    srv.redirect("/dl/" + rel.archiveName, "/store/archive");

    auto tag = tool.fetch(context::background());
    ASSERT_TRUE(tag.ok()) << tag.err.message();
    EXPECT_EQ(slurp(tools / "ipatool"), testing::fakeIpatoolScript("2.3.1"));
    EXPECT_EQ(srv.hits("/store/sum"), 1);
}

// Every refusal leaves the installed copy as it was and no temporary files.
TEST_F(fetchFixture, RefusalsKeepThePreviousCopy) {
    using server = testing::releaseServer;
    const std::string hash = testing::sha256Hex(rel.archive);
    const std::string sum = "/dl/" + rel.archiveName + ".sha256sum";
    // Does the same as publish, but for the server of the current row instead of the fixture's.
    auto put = [&](server& sv, const std::string& digest, bool checksumAsset) {
        sv.setRecord(testing::releaseRecord(sv.base(), rel, digest, checksumAsset));
        sv.serve("/dl/" + rel.archiveName, rel.archive);
    };
    // One refusal: arrange prepares the server, and want builds the expected message, taking the
    // server because some messages contain its address. A null want leaves the wording unchecked.
    // archiveFetched tells whether the refusal comes after the archive was requested or before.
    struct row {
        std::string name;
        std::function<void(server&)> arrange;
        std::function<std::string(server&)> want;
        bool archiveFetched;
    };
    auto text = [](std::string t) { return [t](server&) { return t; }; };
    // The message shows the first 12 digits of the digest computed from the downloaded archive,
    // not of the expected one, so both mismatch rows share it.
    const std::string mismatch = "контрольная сумма не совпала (" + hash.substr(0, 12) + "…)";
    const std::string noDigest = "не удалось получить контрольную сумму релиза";
    std::vector<row> rows = {
        {"wrong digest in the record", [&](server& sv) { put(sv, "sha256:" + std::string(64, '0'), true); },
         text(mismatch), true},
        {"wrong digest in the checksum file",
         [&](server& sv) {
             put(sv, "", true);
             sv.serve(sum, std::string(64, 'f') + "\n");
         },
         text(mismatch), true},
        {"no digest anywhere", [&](server& sv) { put(sv, "", false); }, text(noDigest), false},
        {"checksum file missing", [&](server& sv) { put(sv, "", true); }, text(noDigest), false},
        {"short digest, unusable checksum file",
         [&](server& sv) {
             // Neither source is usable: "abc" is too short for a digest in the record and in the
             // file alike, so fetch stops before the download.
             put(sv, "sha256:abc", true);
             sv.serve(sum, "abc  x\n");
         },
         text(noDigest), false},
        {"no build for this platform",
         [&](server& sv) {
             // Only the archive name changes. The digest stays valid, so the platform ending is
             // the sole reason for the refusal.
             auto other = rel;
             other.archiveName = "ipatool-2.3.1-plan9-mips.tar.gz";
             sv.setRecord(testing::releaseRecord(sv.base(), other, "sha256:" + hash, true));
         },
         text(std::string("в релизе v2.3.1 нет сборки для ") + platform::name() + "/" + buildArch()), false},
        {"archive missing", [&](server& sv) { sv.setRecord(testing::releaseRecord(sv.base(), rel, "sha256:" + hash, false)); },
         [&](server& sv) { return "HTTP 404: " + sv.base() + "/dl/" + rel.archiveName; }, true},
        {"archive without ipatool",
         [&](server& sv) {
             // The record carries the digest of this very archive, so the checksum passes and the
             // refusal has to come from unpacking.
             auto empty = rel;
             empty.archive = testing::makeTarGz({{"bin/", ""}, {"README.md", "x"}, {"bin/other", "y"}});
             sv.setRecord(testing::releaseRecord(sv.base(), empty, "sha256:" + testing::sha256Hex(empty.archive), false));
             sv.serve("/dl/" + rel.archiveName, empty.archive);
         },
         text("в архиве не найден исполняемый файл ipatool"), true},
        {"not a gzip archive",
         [&](server& sv) {
             // The digest matches the junk as well, which takes fetch past the checksum and into
             // the gzip reader.
             std::string junk = "not an archive";
             sv.setRecord(testing::releaseRecord(sv.base(), rel, "sha256:" + testing::sha256Hex(junk), false));
             sv.serve("/dl/" + rel.archiveName, junk);
         },
         nullptr, true},
        {"release record refused", [&](server& sv) { sv.setLatest("rate limited", 403); },
         [&](server& sv) { return "HTTP 403: " + sv.base() + sv.latestPath(); }, false},
        {"release record unreadable", [&](server& sv) { sv.setLatest("<html>"); }, nullptr, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh server per row keeps the responses and hit counts of one row out of the next.
        // Its address differs, so the setting is written again.
        server sv;
        ::setenv("VELMORA_TEST_GITHUB_API", sv.base().c_str(), 1);
        fs::create_directories(tools);
        // The temporary stream closes at the end of this statement, so "old" is on disk before
        // fetch runs.
        std::ofstream(tools / "ipatool") << "old";
        r.arrange(sv);
        auto tag = tool.fetch(context::background());
        ASSERT_FALSE(tag.ok());
        if (r.want) {
            EXPECT_EQ(tag.err.message(), r.want(sv));
        }
        EXPECT_EQ(slurp(tools / "ipatool"), "old");
        EXPECT_EQ(listing(tools), std::vector<std::string>{"ipatool"});
        EXPECT_EQ(sv.hits("/dl/" + rel.archiveName) > 0, r.archiveFetched);
    }
}

TEST_F(fetchFixture, ExecutableOverTheCapIsRefused) {
    // The executable is 4096 bytes, one more than the first cap and exactly the second, which pins
    // the limit as inclusive.
    rel = testing::makeToolRelease("2.3.1", std::string(4096, 'x'));
    publish("sha256:" + testing::sha256Hex(rel.archive), false);
    tool.maxExecutableBytes = 4095;
    auto tag = tool.fetch(context::background());
    ASSERT_FALSE(tag.ok());
    EXPECT_NE(tag.err.message().find("больше"), std::string::npos) << tag.err.message();
    EXPECT_EQ(listing(tools), std::vector<std::string>{});
    EXPECT_FALSE(tool.ready());

    tool.maxExecutableBytes = 4096;  // exactly at the cap is fine
    ASSERT_TRUE(tool.fetch(context::background()).ok());
    EXPECT_EQ(fs::file_size(tools / "ipatool"), 4096u);
}

TEST_F(fetchFixture, CancelledDownloadLeavesNothing) {
    // Large enough for several 256 KiB chunks, served slowly.
    std::string big;
    // Each round adds 64 hex digits, so 16384 rounds make 1 MiB. Hashed text compresses only to
    // about half, whereas a repeated letter would shrink to almost nothing and arrive in one
    // chunk.
    for (int i = 0; big.size() < (1 << 20); i++) big += testing::sha256Hex(std::to_string(i));
    rel = testing::makeToolRelease("2.3.1", big);
    srv.setRecord(testing::releaseRecord(srv.base(), rel, "sha256:" + testing::sha256Hex(rel.archive), false));
    srv.serve("/dl/" + rel.archiveName, rel.archive, 50);

    auto [ctx, cancel] = withCancel(context::background());
    bool cancelled = false;
    // cancel is copied into c because C++17 lambdas cannot capture a structured binding. The flag
    // limits the call to the first progress report, when the download is under way.
    auto tag = tool.fetch(ctx, [&, c = cancel](int64_t, int64_t) {
        if (!cancelled) {
            cancelled = true;
            c();
        }
    });
    ASSERT_FALSE(tag.ok());
    // The error must carry the cancellation itself, so that callers can tell it from a failed
    // download.
    EXPECT_TRUE(is(tag.err, contextCanceled)) << tag.err.message();
    EXPECT_EQ(listing(tools), std::vector<std::string>{});
}

TEST_F(fetchFixture, LatestVersionFromTheTag) {
    // The leading "v" of the tag is dropped. A tag without a version and a body that is not JSON
    // are both errors, not empty versions.
    srv.setLatest(R"({"tag_name":"v2.1.4","assets":[]})");
    auto v = latestIpatool(context::background());
    ASSERT_TRUE(v.ok()) << v.err.message();
    EXPECT_EQ(v.value, "2.1.4");

    srv.setLatest(R"({"tag_name":"nightly","assets":[]})");
    v = latestIpatool(context::background());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.err.message(), "unexpected release tag \"nightly\"");

    srv.setLatest("<html>");
    EXPECT_FALSE(latestIpatool(context::background()).ok());
}

}  // namespace
}  // namespace velmora
