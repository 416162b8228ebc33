// The library listing, its metadata cache, the accepted-path rule and the
// three library routes, driven through the route table without a socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/router.h"
#include "library/ipameta.h"
#include "library/library.h"
#include "support/scratch.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;

struct libraryFixture : ::testing::Test {
    scratchDir dir;
    app a;
    router r;
    std::string out, lib;

    libraryFixture() {
        out = (dir / "out").string();
        lib = (dir / "data" / "library").string();
        a.outDir = out;
        a.libDir = lib;
        r.token = "tok";
        registerLibrary(a, r);
    }

    json call(const std::string& route, const std::string& body, int wantStatus = 200) {
        response res;
        r.serve(a, request::make("POST", route, body, {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        EXPECT_EQ(res.status, wantStatus) << route << " " << body << ": " << res.body;
        if (res.status != 200) return res.body;
        return json::parse(res.body);
    }

    std::string package(const std::string& folder, const std::string& name, const testing::ipaSpec& s,
                        int64_t mtime) {
        fs::create_directories(folder);
        std::string p = folder + "/" + name;
        testing::writeIPA(p, s);
        setTime(p, mtime);
        return p;
    }
    static void setTime(const std::string& p, int64_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
};

testing::ipaSpec spec(const std::string& id, const std::string& name, const std::string& buyer = "") {
    testing::ipaSpec s;
    s.bundleID = id;
    s.name = name;
    s.exe = "Exe";
    if (!buyer.empty()) s.metadata = testing::storeMetadata(buyer);
    return s;
}

TEST_F(libraryFixture, ListsBothFoldersNewestFirst) {
    EXPECT_TRUE(listFiles(a).empty());  // neither folder exists
    EXPECT_TRUE(buildState(a)["files"].is_null());

    package(out, "Own.IPA", spec("ru.own", "Own"), 1700000300);
    package(lib, "Bank_1_abcd1234.ipa", spec("ru.bank", "Банк", "ivan.petrov@example.com"), 1700000200);
    package(lib, "Old_2_abcd1234.ipa", spec("ru.old", "Old"), 1700000100);
    package(out, "newest.ipa", spec("ru.new", "New"), 1700000400);
    fs::create_directories(out + "/folder.ipa");
    fs::create_directories(lib + "/incoming");
    std::ofstream(out + "/notes.txt") << "x";
    std::ofstream(lib + "/x.ipa.part") << "partial";
    std::ofstream(out + "/broken.ipa") << "not a zip";
    setTime(out + "/broken.ipa", 1700000000);

    auto files = listFiles(a);
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"newest.ipa", "Own.IPA", "Bank_1_abcd1234.ipa", "Old_2_abcd1234.ipa",
                                               "broken.ipa"}));

    json doc = buildState(a);
    ASSERT_TRUE(doc["files"].is_array());
    json bank = doc["files"][2];
    EXPECT_EQ(bank["path"], lib + "/Bank_1_abcd1234.ipa");
    EXPECT_EQ(bank["title"], "Банк");
    EXPECT_EQ(bank["bundle"], "ru.bank");
    EXPECT_EQ(bank["version"], "1.2.3");
    EXPECT_EQ(bank["modified"], 1700000200);
    EXPECT_EQ(bank["size"], fs::file_size(lib + "/Bank_1_abcd1234.ipa"));
    EXPECT_EQ(bank["inLibrary"], true);
    ASSERT_TRUE(bank.contains("appleId"));
    EXPECT_NE(bank["appleId"], "ivan.petrov@example.com");
    EXPECT_EQ(bank["appleId"].get<std::string>().find("@example.com") != std::string::npos, true);
    // Own files are not in the library; unreadable packages list without metadata.
    EXPECT_FALSE(doc["files"][1].contains("inLibrary"));
    EXPECT_FALSE(doc["files"][1].contains("appleId"));
    json broken = doc["files"][4];
    for (auto k : {"title", "bundle", "version", "appleId"}) EXPECT_FALSE(broken.contains(k)) << k;
}

TEST_F(libraryFixture, OnlyRegularFilesAreListedOrOpened) {
    std::string real = package(out, "real.ipa", spec("ru.real", "Real"), 1700000000);
    std::string fifo = out + "/pipe.ipa";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(real, out + "/link.ipa");
    fs::create_symlink(out + "/missing.ipa", out + "/dangling.ipa");

    auto files = listFiles(a);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "real.ipa");

    // Opening a package never waits for a writer at the other end of a pipe,
    // and never follows a link.
    auto opened = std::async(std::launch::async, [&] { return readIPAMeta(fifo); });
    if (opened.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a named pipe blocked";
        int w = ::open(fifo.c_str(), O_WRONLY);  // lets the stuck reader go
        ::close(w);
    }
    EXPECT_FALSE(opened.get().ok());
    EXPECT_FALSE(readIPAMeta(out + "/link.ipa").ok());
    EXPECT_TRUE(readIPAMeta(real).ok());
}

TEST_F(libraryFixture, NamesThatAreNotUTF8CanBeNamedBack) {
    std::string latin1 = package(out, "caf\xe9.ipa", spec("ru.cafe", "Cafe"), 1700000100);
    std::string marked = package(lib, "%%x.ipa", spec("ru.x", "X"), 1700000000);
    // What the page gets: the name shown with a replacement character, the path
    // in a form the routes read back.
    json doc = json::parse(encodeJSON(buildState(a)));
    ASSERT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["files"][0]["name"], "caf\uFFFD.ipa");
    EXPECT_EQ(doc["files"][0]["path"], out + "/%%caf%E9.ipa");
    EXPECT_EQ(doc["files"][0]["title"], "Cafe");
    EXPECT_EQ(doc["files"][1]["path"], lib + "/%%%25%25x.ipa");
    EXPECT_EQ(managedFile(a, doc["files"][0]["path"]).first, latin1);
    EXPECT_EQ(managedFile(a, doc["files"][1]["path"]).first, marked);
    EXPECT_FALSE(managedFile(a, out + "/%%caf%E.ipa").second);
    EXPECT_FALSE(managedFile(a, out + "/%%..%2F..%2Fx.ipa").second);

    for (auto& f : doc["files"]) {
        EXPECT_EQ(call("/api/delete-file", json{{"path", f["path"]}}.dump()), (json{{"ok", true}, {"error", ""}}));
    }
    EXPECT_FALSE(fs::exists(latin1));
    EXPECT_FALSE(fs::exists(marked));
}

TEST_F(libraryFixture, MetadataIsReadAgainOnlyWhenSizeOrSecondChanges) {
    std::string p = package(lib, "A_1_abcd1234.ipa", spec("ru.first", "First"), 1700000000);
    ASSERT_EQ(listFiles(a).at(0).Title, "First");

    // Same size and second: the cache answers, even though the bytes changed.
    auto size = fs::file_size(p);
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << std::string(size, 'z');
    }
    setTime(p, 1700000000);
    EXPECT_EQ(listFiles(a).at(0).Title, "First");

    // Only the second changes: read again (and now unreadable, so empty).
    setTime(p, 1700000001);
    EXPECT_EQ(listFiles(a).at(0).Title, "");

    // A different package of another size on the same path and second.
    auto s = spec("ru.second.longer.identifier", "Second", "buyer@mail.ru");
    s.version = "9.9";
    testing::writeIPA(p, s);
    setTime(p, 1700000001);
    auto f = listFiles(a).at(0);
    EXPECT_EQ(f.Title, "Second");
    EXPECT_EQ(f.Bundle, "ru.second.longer.identifier");
    EXPECT_EQ(f.Version, "9.9");
    EXPECT_FALSE(f.AppleID.empty());
}

// The route sends the listing from its last encoding while the folders are
// unchanged: its text must be the document's own encoding, before and after
// packages come, change and go.
TEST_F(libraryFixture, StateRouteTextFollowsTheFolders) {
    addCoreRoutes(r, "tok");
    auto routeText = [&] {
        response res;
        r.serve(a, request::make("POST", "/api/state", "", {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
        return res.body;
    };
    auto titles = [](const std::string& text) {
        std::vector<std::string> out;
        json files = json::parse(text)["files"];
        if (files.is_array())
            for (auto& f : files) out.push_back(f.value("title", ""));
        return out;
    };
    // The same bytes as encoding the document whole, and the same document
    // ("disk" aside: other programs change the free space meanwhile).
    auto sameAsDocument = [&](const std::string& text) {
        json sent = json::parse(text);
        EXPECT_EQ(encodeJSON(sent), text);
        json doc = buildState(a);
        sent.erase("disk");
        doc.erase("disk");
        EXPECT_EQ(sent, doc);
    };
    using names = std::vector<std::string>;
    sameAsDocument(routeText());
    // Characters the encoder escapes, in a title and in a file name.
    std::string p = package(out, "a<&>\xe2\x80\xa8.ipa", spec("ru.a", "A <b> & \xe2\x80\xa8"), 1700000100);
    std::string first = routeText();
    sameAsDocument(first);
    EXPECT_EQ(titles(first), (names{"A <b> & \xe2\x80\xa8"}));
    sameAsDocument(routeText());  // from the kept encoding this time

    package(lib, "B_1_abcd1234.ipa", spec("ru.b", "B"), 1700000200);
    EXPECT_EQ(titles(routeText()), (names{"B", "A <b> & \xe2\x80\xa8"}));
    auto s = spec("ru.a", "A again");
    s.version = "10.0.0.1";  // another size
    testing::writeIPA(p, s);
    setTime(p, 1700000100);
    EXPECT_EQ(titles(routeText()), (names{"B", "A again"}));
    setTime(p, 1700000300);  // only the time
    sameAsDocument(routeText());
    EXPECT_EQ(titles(routeText()), (names{"A again", "B"}));
    fs::remove(p);
    EXPECT_EQ(titles(routeText()), (names{"B"}));
    fs::remove(lib + "/B_1_abcd1234.ipa");
    EXPECT_TRUE(json::parse(routeText())["files"].is_null());
}

TEST_F(libraryFixture, ManagedFileRule) {
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    struct {
        std::string path;
        bool ok;
        std::string abs;  // "" when not checked
    } cases[] = {
        {out + "/a.ipa", true, out + "/a.ipa"},
        {lib + "/b.IPA", true, lib + "/b.IPA"},
        {out + "/sub/../a.ipa", true, out + "/a.ipa"},
        {out + "//a.ipa", true, out + "/a.ipa"},
        {lib + "/./c.ipa", true, lib + "/c.ipa"},
        {out + "/sub/a.ipa", false, ""},
        {lib + "/incoming/a.ipa", false, ""},
        {out + "/a.zip", false, ""},
        {out + "/a.ipa.part", false, ""},
        {out + "/../a.ipa", false, ""},
        {(dir / "a.ipa").string(), false, ""},
        {"/etc/passwd", false, ""},
        {"", false, ""},
        {"a.ipa", false, std::string(cwd) + "/a.ipa"},
    };
    for (auto& c : cases) {
        auto [abs, ok] = managedFile(a, c.path);
        EXPECT_EQ(ok, c.ok) << c.path;
        if (!c.abs.empty()) {
            EXPECT_EQ(abs, c.abs) << c.path;
        }
    }
    // A relative path counts when the working folder is one of ours.
    fs::create_directories(out);
    fs::current_path(out);
    auto [abs, ok] = managedFile(a, "rel.ipa");
    fs::current_path(cwd);
    EXPECT_TRUE(ok);
    EXPECT_EQ(abs, out + "/rel.ipa");
}

TEST_F(libraryFixture, DeleteFile) {
    std::string upper = package(out, "Mine.IPA", spec("ru.mine", "Mine"), 1700000000);
    std::string inLib = package(lib, "L_1_abcd1234.ipa", spec("ru.l", "L"), 1700000000);
    std::string nested = package(out + "/sub", "n.ipa", spec("ru.n", "N"), 1700000000);
    std::string outside = package((dir / "elsewhere").string(), "o.ipa", spec("ru.o", "O"), 1700000000);
    std::ofstream(out + "/a.zip") << "zip";
    fs::create_directories(out + "/dir.ipa");

    for (std::string p : {nested, outside, out + "/a.zip", out + "/dir.ipa", out + "/dir.ipa/"}) {
        json r = call("/api/delete-file", json{{"path", p}}.dump());
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "Можно удалять только файлы из папки загрузок"}})) << p;
    }
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(out + "/a.zip"));
    EXPECT_TRUE(fs::is_directory(out + "/dir.ipa"));

    for (std::string p : {upper, inLib}) {
        json r = call("/api/delete-file", json{{"path", p}}.dump());
        EXPECT_EQ(r, (json{{"ok", true}, {"error", ""}})) << p;
        EXPECT_FALSE(fs::exists(p));
    }
    json gone = call("/api/delete-file", json{{"path", upper}}.dump());
    EXPECT_EQ(gone["ok"], false);
    EXPECT_NE(gone["error"], "");

    call("/api/delete-file", "{\"path\": 5}", 400);
    call("/api/delete-file", "not json", 400);

    // A NUL byte would end the name for the system before ".ipa": refused first.
    std::ofstream(out + "/notes.txt") << "keep";
    call("/api/delete-file", json{{"path", out + "/notes.txt" + std::string("\0.ipa", 5)}}.dump(), 400);
    call("/api/delete-file", R"({"path": "notes.txt\u0000.ipa"})", 400);
    EXPECT_TRUE(fs::exists(out + "/notes.txt"));
}

TEST_F(libraryFixture, ClearLibraryWaitsForDownloadsAndInstalls) {
    package(lib, "A_1_abcd1234.ipa", spec("ru.a", "A"), 1700000000);
    package(lib, "B_2_abcd1234.IPA", spec("ru.b", "B"), 1700000001);
    package(lib + "/import", "kept.ipa", spec("ru.k", "K"), 1700000000);
    package(out, "own.ipa", spec("ru.own", "Own"), 1700000000);
    std::ofstream(lib + "/profiles.json") << "{}";

    auto dl = a.addJob("download", "A");
    auto refused = json{{"ok", false}, {"removed", 0}, {"error", "Дождитесь окончания скачивания и установки"}};
    EXPECT_EQ(call("/api/clear-library", "{}"), refused);
    a.update(dl, [](job& j) { j.Done = true; });
    {
        std::lock_guard l(a.mu);
        a.installing = true;
    }
    EXPECT_EQ(call("/api/clear-library", "{}"), refused);
    EXPECT_EQ(listFiles(a).size(), 3u);
    {
        std::lock_guard l(a.mu);
        a.installing = false;
    }

    EXPECT_EQ(call("/api/clear-library", "{}"), (json{{"ok", true}, {"removed", 2}, {"error", ""}}));
    auto left = listFiles(a);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Name, "own.ipa");
    EXPECT_TRUE(fs::exists(lib + "/import/kept.ipa"));
    EXPECT_TRUE(fs::exists(lib + "/profiles.json"));
}

TEST_F(libraryFixture, OpenFolderCreatesItAndShowsIt) {
    // A stand-in for the desktop opener records what it was asked to show.
    std::string bin = (dir / "bin").string();
    fs::create_directories(bin);
    std::string record = (dir / "opened.txt").string();
    for (const char* tool : {"xdg-open", "open"}) {
        std::ofstream(bin + "/" + tool) << "#!/bin/sh\necho \"$1\" > '" << record << "'\n";
        fs::permissions(bin + "/" + tool, fs::perms::owner_all);
    }
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    json r = call("/api/open-folder", "");
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(r, (json{{"ok", true}}));
    ASSERT_TRUE(fs::is_directory(out));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0755));
    std::string got;
    for (int i = 0; i < 100 && got.empty(); i++) {
        std::ifstream f(record);
        std::getline(f, got);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, out);
}

}  // namespace
}  // namespace velmora
