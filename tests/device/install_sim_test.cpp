// The installer against the simulated iPhone: what is staged where, in which
// chunks, which stages are reported, and how every kind of failure comes back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "device/afc.h"
#include "device/errors.h"
#include "device/installer.h"
#include "support/scratch.h"
#include "support/simdevice.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

using testing::scratchDir;
using testing::simDevice;
using steps = std::vector<std::pair<std::string, int>>;

// What one install gave back: the error, if there was one, and each stage callback in the order it
// came. An empty progress list means the run ended before it reported a stage, which the failure
// tests rely on.
struct installRun {
    error err;
    steps progress;
};

// Runs the installer on a package file and records its callbacks. A file that cannot be opened
// comes back through the same err field with no progress, so a test checks one result for either
// kind of failure. Leaving out waits uses the installer's defaults; in the timeout tests the first
// value bounds the whole wait and the second a single reply.
installRun install(const std::string& path, installWaits waits = {}) {
    installRun r;
    auto f = fileReaderAt::open(path);
    if (!f.ok()) {
        r.err = f.err;
        return r;
    }
    auto size = f.value->size();
    r.err = installIPA(
        *f.value, size.value, [&](const std::string& stage, int pct) { r.progress.emplace_back(stage, pct); },
        context::background(), waits);
    return r;
}

// A package of exactly `size` bytes (the rest is a padding entry).
std::string packageOfSize(const std::string& path, const testing::ipaSpec& s, uint64_t size) {
    // The package is written twice: first with zero padding to learn what the entries and zip
    // records take, then with the difference as padding. The size asked for must not be below that
    // base, because the unsigned subtraction would wrap to a huge number.
    auto items = testing::ipaItems(s);
    testing::writeSparseZip(path, items, 0);
    uint64_t base = std::filesystem::file_size(path);
    testing::writeSparseZip(path, items, size - base);
    return path;
}

// Undoes the base64 in which the simulator's JSON carries binary plist data, so it can be compared
// byte for byte. The argument must be an object with a "$data" string; at() throws otherwise.
std::string decodeData(const json& j) {
    // {"$data": base64}
    std::string b64 = j.at("$data").get<std::string>();
    std::string out;
    // bits starts at -8 so that the first byte comes out only after two characters. For "TW" the
    // values are 19 and 22: val becomes 19 * 64 + 22 = 1238, bits reaches 4, and 1238 >> 4 = 77 is
    // 'M'. The low four bits stay for the next byte.
    int val = 0, bits = -8;
    for (unsigned char c : b64) {
        const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = std::strchr(tbl, c);
        // Padding '=' and line breaks are not in the table and are skipped. The test for zero is
        // needed because strchr also finds the table's terminating NUL, which would count as a
        // 65th digit.
        if (!p || !c) continue;
        val = (val << 6) + int(p - tbl);
        bits += 6;
        if (bits >= 0) {
            out.push_back(char((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

class installerSim : public ::testing::Test {
protected:
    // One simulated phone serves the whole suite, so its settings and event log outlive a single
    // test. SetUp and mark keep the tests apart.
    static void SetUpTestSuite() { sim = std::make_unique<simDevice>(); }
    static void TearDownTestSuite() { sim.reset(); }
    void SetUp() override {
        // Puts back the settings that tests here change, since a fault left by an earlier test
        // would otherwise hit the next one. For "devices", null brings the default phone back,
        // while an empty array means that no phone is connected.
        sim->set(json{{"afc_faults", json::array()},
                      {"install_error", nullptr},
                      {"install_drop_after", nullptr},
                      {"install_delay_ms", 0},
                      {"devices", nullptr},
                      {"service_errors", json::object()}});
        // The log is not cleared between tests, so its present length marks where this test's
        // events begin.
        mark = sim->events().size();
    }
    // Events of this test only.
    std::vector<json> events(const std::string& kind, const std::string& what = "") {
        std::vector<json> mine;
        size_t i = 0;
        for (auto& e : sim->events()) {
            // Counts every event, matching or not, because mark is a position in the whole log and
            // not in the filtered list.
            if (i++ < mark) continue;
            if (e.value("kind", "") == kind && (what.empty() || e.value("what", "") == what)) mine.push_back(e);
        }
        return mine;
    }
    static std::unique_ptr<simDevice> sim;
    size_t mark = 0;
    scratchDir dir;
};
std::unique_ptr<simDevice> installerSim::sim;

TEST_F(installerSim, StreamsInChunksAndReportsEveryStage) {
    testing::ipaSpec s;
    s.bundleID = "ru.example.Bank";
    // The explicit length of 12 keeps the NUL and the byte after it; without it the string would
    // end at "sinf-bytes" and the test would not show that binary data survives.
    s.sinf = std::string("sinf-bytes\0\x01", 12);
    s.metadata = testing::storeMetadata("buyer@example.com");
    // 1048577 is two chunks of 524288 and one byte more, so the last write is as short as it can
    // be.
    std::string path = packageOfSize((dir / "bank.ipa").string(), s, 1048577);

    auto r = install(path);
    ASSERT_FALSE(r.err) << r.err.message();

    std::vector<int64_t> chunks;
    for (auto& e : events("afc", "write")) chunks.push_back(e.at("size"));
    EXPECT_EQ(chunks, (std::vector<int64_t>{524288, 524288, 1}));
    auto opens = events("afc", "open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["path"], "PublicStaging/ru.example.Bank.ipa");

    // Upload percentages are rounded down after each chunk: 524288 of 1048577 bytes gives 49,
    // 1048576 gives 99, and only the last byte gives 100. The -1 for "connect" stands where there
    // is no percentage to report.
    steps want = {{"connect", -1}, {"upload", 0}, {"upload", 49}, {"upload", 99}, {"upload", 100}, {"install", 0}};
    // The 20 appears twice on purpose: a repeated percentage from the phone is passed on, not
    // merged.
    for (int pct : {5, 15, 20, 20, 30, 40, 50, 60, 70, 80, 90}) want.emplace_back("install", pct);
    want.emplace_back("done", 100);
    EXPECT_EQ(r.progress, want);

    // The phone got the store files, and the staged copy is gone afterwards.
    auto pkg = events("install", "package");
    ASSERT_EQ(pkg.size(), 1u);
    json opts = pkg[0]["client_options"];
    EXPECT_EQ(decodeData(opts["ApplicationSINF"]), *s.sinf);
    // The expected bytes are made by encoding the same metadata again, so this checks the phone
    // got that plist encoding, not just equal fields.
    EXPECT_EQ(decodeData(opts["iTunesMetadata"]), plist::encodePlist(plist::value(*s.metadata)).value);
    EXPECT_FALSE(std::filesystem::exists(sim->afcRoot() + "/PublicStaging/ru.example.Bank.ipa"));
    EXPECT_EQ(events("install", "installed").size(), 1u);
}

TEST_F(installerSim, StagedNameAndEmptyClientOptions) {
    struct {
        std::string bundle, staged;
    } cases[] = {
        {"ru.example.App-2_x", "PublicStaging/ru.example.App-2_x.ipa"},
        {"ru.my app", "PublicStaging/ru.my_app.ipa"},
        {"ru.банк", "PublicStaging/ru.____.ipa"},
    };
    for (auto& c : cases) {
        // Moves the start forward for each case, so the counts of one below cover a single
        // install.
        mark = sim->events().size();
        testing::ipaSpec s;
        s.bundleID = c.bundle;
        std::string path = testing::writeIPA((dir / "p.ipa").string(), s);
        auto r = install(path);
        ASSERT_FALSE(r.err) << c.bundle << ": " << r.err.message();
        auto opens = events("afc", "open");
        ASSERT_EQ(opens.size(), 1u) << c.bundle;
        EXPECT_EQ(opens[0]["path"], c.staged);
        // No store files: the options are sent, and empty.
        auto cmd = events("instproxy", "Install");
        ASSERT_EQ(cmd.size(), 1u);
        ASSERT_TRUE(cmd[0].contains("ClientOptions")) << cmd[0].dump();
        EXPECT_EQ(cmd[0]["ClientOptions"], json::object());
        EXPECT_EQ(cmd[0]["PackagePath"], c.staged);
    }
}

// Replacement goes by character, not by byte: "😀" takes four bytes in UTF-8 but gives one
// underscore. Dots stay and slashes do not, so "ru/../x" becomes one file name and cannot climb
// out of the staging folder. An empty name falls back to "app".
TEST(SafeName, Characters) {
    struct {
        std::string in, out;
    } cases[] = {
        {"ru.example.App", "ru.example.App"}, {"a b", "a_b"},       {"ru/../x", "ru_.._x"},
        {"Å", "_"},                           {"日本", "__"},          {"", "app"},
        {"😀x", "_x"},                         {"a\x01", "a_"},
    };
    for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

TEST_F(installerSim, FileServiceFailures) {
    struct {
        json faults;
        std::string want;  // "" = the install succeeds
    } cases[] = {
        // A folder that exists and a staged file that does not are statuses: ignored.
        {json::array({{{"op", "mkdir"}, {"status", 16}}, {{"op", "remove"}, {"nth", 1}, {"status", 8}}}), ""},
        {json::array({{{"op", "mkdir"}, {"drop", true}}}), "загрузка на iPhone: mkdir: "},
        {json::array({{{"op", "remove"}, {"bad_magic", true}}}), "загрузка на iPhone: remove: afc: bad magic"},
        {json::array({{{"op", "open"}, {"status", 10}}}), "загрузка на iPhone: afc open error 10"},
        {json::array({{{"op", "open"}, {"reply_op", 3}}}), "загрузка на iPhone: afc: unexpected open reply 0x3"},
        {json::array({{{"op", "write"}, {"nth", 2}, {"status", 7}}}), "загрузка на iPhone: afc error 7"},
        {json::array({{{"op", "write"}, {"bad_magic", true}}}), "загрузка на iPhone: afc: bad magic"},
        {json::array({{{"op", "write"}, {"reply_op", 42}}}), "загрузка на iPhone: afc: unexpected op 0x2a"},
        {json::array({{{"op", "close"}, {"bad_length", 39}}}), "загрузка на iPhone: afc: bad length 39"},
        {json::array({{{"op", "close"}, {"bad_length", (64 << 20) + 1}}}),
         "загрузка на iPhone: afc: bad length 67108865"},
    };
    testing::ipaSpec s;
    // 600000 bytes need two writes, 524288 and 75712, so the fault set on the second write has one
    // to hit.
    std::string path = packageOfSize((dir / "f.ipa").string(), s, 600000);
    for (auto& c : cases) {
        sim->set(json{{"afc_faults", c.faults}});
        auto r = install(path);
        if (c.want.empty()) {
            EXPECT_FALSE(r.err) << c.faults.dump() << ": " << r.err.message();
            continue;
        }
        ASSERT_TRUE(r.err) << c.faults.dump();
        EXPECT_TRUE(r.err.message().starts_with(c.want)) << r.err.message();
        // Told by type: the installer's upload failure over the file service's own error.
        EXPECT_NE(as<uploadError>(r.err), nullptr) << r.err.message();
        EXPECT_TRUE(as<afcError>(r.err) || as<afcLinkError>(r.err)) << r.err.message();
        // Stops the test here if nothing was reported, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(r.progress.empty());
        EXPECT_NE(r.progress.back().first, "install") << c.faults.dump();
    }
}

// A package whose second 512 KiB cannot be read; its zip directory at the end can.
struct holeReader : readerAt {
    // Held by reference, so the wrapped reader must outlive this one.
    const readerAt& inner;
    explicit holeReader(const readerAt& r) : inner(r) {}
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
        // Fails a read that overlaps bytes 524288 to 1048575, even partly. A full first chunk ends
        // exactly at 524288 and passes, and reads from 1048576 on pass too, which lets the package
        // be parsed before the upload meets the hole.
        if (off < 2 * 524288 && off + n > 524288) return newError("read ipa: disk gone");
        return inner.readAt(buf, n, off);
    }
};

TEST_F(installerSim, SourceReadErrorStopsTheUploadAtOnce) {
    testing::ipaSpec s;
    std::string path = packageOfSize((dir / "r.ipa").string(), s, 3 * 524288);
    auto f = fileReaderAt::open(path);
    ASSERT_TRUE(f.ok());
    holeReader src(*f.value);
    steps progress;
    error err = installIPA(
        src, 3 * 524288, [&](const std::string& stage, int pct) { progress.emplace_back(stage, pct); },
        context::background(), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "загрузка на iPhone: read ipa: disk gone");
    EXPECT_NE(as<uploadError>(err), nullptr);
    EXPECT_EQ(as<afcLinkError>(err), nullptr);  // the phone's link was fine
    // The first chunk went out and was confirmed; the remote file is left open.
    EXPECT_EQ(events("afc", "write").size(), 1u);
    EXPECT_TRUE(events("afc", "close").empty());
    ASSERT_FALSE(progress.empty());
    // One confirmed chunk of three is 33 percent, and no later stage follows the failed read.
    EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"upload", 33}));
}

TEST_F(installerSim, InstallationServiceFailures) {
    testing::ipaSpec s;
    std::string path = testing::writeIPA((dir / "i.ipa").string(), s);

    sim->set(json{{"install_error",
                   {{"Error", "DeviceOSVersionTooLow"}, {"ErrorDescription", "needs iOS 18"}, {"after_percent", 40}}}});
    auto r = install(path);
    auto ie = as<installError>(r.err);
    ASSERT_NE(ie, nullptr) << r.err.message();
    EXPECT_EQ(ie->Code, "DeviceOSVersionTooLow");
    // A refusal by the phone keeps its own code and description, without the "установка: " prefix
    // that broken links and timeouts get below.
    EXPECT_EQ(r.err.message(), "DeviceOSVersionTooLow: needs iOS 18");
    EXPECT_EQ(r.progress.back(), (std::pair<std::string, int>("install", 40)));
    // A failed install takes its staged package away again.
    EXPECT_FALSE(std::filesystem::exists(sim->afcRoot() + "/PublicStaging/ru.example.App.ipa"));

    sim->set(json{{"install_error", nullptr}, {"install_drop_after", 2}});
    r = install(path);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.message().starts_with("установка: ")) << r.err.message();
    EXPECT_EQ(as<installError>(r.err), nullptr);
    EXPECT_NE(as<installLinkError>(r.err), nullptr);

    // One reply too slow, and the whole wait too long.
    sim->set(json{{"install_drop_after", nullptr}, {"install_delay_ms", 700}});
    // Each reply takes 700 ms against a limit of 300 ms, while the 30 second total is far off, so
    // the single-reply limit ends this run.
    r = install(path, {std::chrono::seconds(30), std::chrono::milliseconds(300)});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.message().starts_with("установка: ")) << r.err.message();
    EXPECT_NE(r.err.message(), "установка: истекло время ожидания");

    sim->set(json{{"install_delay_ms", 200}});
    // Here each reply comes well within its 5 seconds, but replies 200 ms apart use up the 500 ms
    // total after a few. That case has its own fixed message, which the slow reply above must not
    // produce.
    r = install(path, {std::chrono::milliseconds(500), std::chrono::seconds(5)});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "установка: истекло время ожидания");
    EXPECT_NE(as<installLinkError>(r.err), nullptr);
}

TEST_F(installerSim, FailuresBeforeTheCopy) {
    std::string good = testing::writeIPA((dir / "g.ipa").string(), testing::ipaSpec{});
    std::string bad = (dir / "bad.ipa").string();
    std::ofstream(bad) << "not a package";

    auto r = install(bad);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.message().starts_with("не похоже на IPA: "));
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(events("usbmux").empty());  // the phone was never asked

    sim->set(json{{"devices", json::array()}});
    r = install(good);
    EXPECT_TRUE(is(r.err, errNoDevice)) << r.err.message();
    EXPECT_TRUE(r.progress.empty());

    sim->set(json{{"devices", nullptr}, {"service_errors", {{"com.apple.mobile.installation_proxy", "InvalidService"}}}});
    r = install(good);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("InvalidService"), std::string::npos) << r.err.message();
    // The installation service is refused after "connect" and before any file service event, so a
    // phone that cannot install is found out before the package is copied.
    EXPECT_EQ(r.progress, (steps{{"connect", -1}}));
    EXPECT_TRUE(events("afc").empty());
}

}  // namespace
}  // namespace velmora
