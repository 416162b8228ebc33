// Export, import and dropped files: the naming rules as tables, and the file
// operations on scratch folders (through the routes where the reply matters).
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/strings.h"
#include "core/router.h"
#include "library/archive.h"
#include "library/library.h"
#include "support/scratch.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;

std::tm at(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return t;
}

TEST(ArchiveNames, FileSafe) {
    struct {
        std::string in, want;
    } cases[] = {
        {"Сбербанк Онлайн", "Сбербанк Онлайн"},
        {"A/B:C", "A B C"},
        {"a<>\"\\|?*b", "a b"},
        {"  tab\tand\nnew  line ", "tab and new line"},
        {"", "приложение"},
        {" :/ ", "приложение"},
        {std::string(40, 'x'), std::string(32, 'x') + "…"},
        // Code points, not bytes; white space at the cut is trimmed before the ellipsis.
        {std::string(31, 'x') + " yyyy", std::string(31, 'x') + "…"},
        {"Ж" + std::string(31, 'x') + "zz", "Ж" + std::string(31, 'x') + "…"},
    };
    for (auto& c : cases) EXPECT_EQ(fileSafe(c.in), c.want) << c.in;
}

TEST(ArchiveNames, ArchiveName) {
    EXPECT_EQ(archiveName({"A", "B", "C"}, at(2025, 3, 7, 14, 5)), "Velmora - A, B, C - 2025-03-07 14-05");
    // Forty names of 20 characters: those that fit in 120, then the count of the rest.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; i++) forty.push_back(fmt::format("Приложение номер {:03d}", i));
    ASSERT_EQ(codePoints(forty[0]), 20u);
    EXPECT_EQ(archiveName(forty, at(2024, 12, 31, 9, 0)),
              "Velmora - Приложение номер 000, Приложение номер 001, Приложение номер 002, Приложение номер 003, "
              "Приложение номер 004 и ещё 35 - 2024-12-31 09-00");
    // The first name always; the first name that does not fit ends the list.
    EXPECT_EQ(archiveName({std::string(40, 'a'), std::string(90, 'b'), "c"}, at(2025, 1, 2, 3, 4)),
              "Velmora - " + std::string(32, 'a') + "…, " + std::string(32, 'b') + "…, c - 2025-01-02 03-04");
    EXPECT_EQ(archiveName({"a/b"}, at(2025, 1, 2, 3, 4)), "Velmora - a b - 2025-01-02 03-04");
}

TEST(ArchiveNames, DroppedStem) {
    struct {
        std::string in, want;
    } cases[] = {
        {"App", "App"},
        {"Мой клиент (копия)!", "Мой клиент копия"},
        {"a.b_c-d e", "a.b_c-d e"},
        {"  ", "file"},
        {"!!!", "file"},
        {".", "file"},
        {"..", "file"},
        {"...", "..."},
        {"\xff\xfeok", "ok"},
        // Decomposed letters (as macOS names arrive) are kept, composed.
        {"и\xcc\x86", "й"},
        {std::string(100, 'q'), std::string(80, 'q')},
    };
    for (auto& c : cases) EXPECT_EQ(droppedStem(c.in), c.want) << c.in;
}

TEST(ArchiveNames, FreePath) {
    scratchDir d;
    std::string dir = d.path().string();
    auto touch = [&](const std::string& n) { std::ofstream(dir + "/" + n) << "x"; };
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A.zip");
    touch("Velmora - A.zip");
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (2).zip");
    touch("Velmora - A (2).zip.part");  // a write in progress, or one a crash left behind
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (3).zip");
    fs::create_directories(dir + "/Velmora - A (3).zip");
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (4).zip");
    // All 999 taken: a name from the clock.
    touch("B.ipa");
    for (int i = 2; i <= 999; i++) touch("B (" + std::to_string(i) + ").ipa");
    std::string last = freePath(dir, "B", ".ipa");
    EXPECT_TRUE(std::regex_match(last, std::regex(dir + "/B [0-5][0-9]\\.[0-9]{9}\\.ipa"))) << last;
}

struct zipEntry {
    std::string name;
    uint64_t size;
    uint16_t method;
    time_t mtime;
    std::string data;
};
std::vector<zipEntry> readZip(const std::string& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(za, nullptr) << path << " code " << code;
    std::vector<zipEntry> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        zipEntry e{st.name, st.size, st.comp_method, st.mtime, std::string(st.size, '\0')};
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// One program's folders: home/Downloads/Velmora as the output folder, data/library.
struct home {
    scratchDir dir;
    app a;
    router r;
    std::string downloads, out, lib;

    home() {
        downloads = (dir / "Downloads").string();
        out = downloads + "/Velmora";
        lib = (dir / "data" / "library").string();
        a.outDir = out;
        a.libDir = lib;
        r.token = "tok";
        registerLibrary(a, r);
    }

    response raw(const std::string& method, const std::string& target, const std::string& body) {
        response res;
        r.serve(a, request::make(method, target, body, {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        return res;
    }
    json call(const std::string& target, const std::string& body = "{}") {
        auto res = raw("POST", target, body);
        EXPECT_EQ(res.status, 200) << target << ": " << res.body;
        return res.status == 200 ? json::parse(res.body) : json();
    }

    std::string package(const std::string& folder, const std::string& file, const std::string& title,
                        const std::string& bundle, int64_t mtime = 1700000000) {
        fs::create_directories(folder);
        testing::ipaSpec s;
        s.bundleID = bundle;
        s.name = title;
        s.exe = "Exe";
        std::string p = testing::writeIPA(folder + "/" + file, s);
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
        return p;
    }
};

TEST(Archive, ExportsStoredEntriesAndImportsThemOnAnotherComputer) {
    home one;
    std::string a = one.package(one.lib, "A_1_aaaaaaaa.ipa", "A", "ru.a", 1700000000);
    std::string b = one.package(one.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b", 1700000100);
    std::string c = one.package(one.lib, "C_3_cccccccc.ipa", "C", "ru.c", 1700000201);
    one.package(one.out, "own.ipa", "Own", "ru.own");

    json r = one.call("/api/library-export", "{}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["count"], 3);
    EXPECT_EQ(r["error"], "");
    std::string file = r["file"];
    // In Downloads itself, not in the folder imports read from; named after the apps.
    EXPECT_EQ(fs::path(file).parent_path().string(), one.downloads);
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                                 std::regex("Velmora - A, B, C - \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d\\.zip")))
        << file;
    auto entries = readZip(file);
    ASSERT_EQ(entries.size(), 3u);
    std::map<std::string, std::string> byName{{"A_1_aaaaaaaa.ipa", a}, {"B_2_bbbbbbbb.ipa", b}, {"C_3_cccccccc.ipa", c}};
    for (auto& e : entries) {
        ASSERT_TRUE(byName.count(e.name)) << e.name;
        EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
        EXPECT_EQ(e.data, slurp(byName[e.name])) << e.name;
        struct stat st{};
        ::stat(byName[e.name].c_str(), &st);
        EXPECT_LE(std::abs(e.mtime - st.st_mtime), 2) << e.name;  // DOS times have two-second steps
    }
    // The same minute again: a second archive beside the first, no temporary file left.
    json r2 = one.call("/api/library-export", R"({"paths": []})");
    ASSERT_EQ(r2["ok"], true);
    std::string second = r2["file"];
    if (fs::path(second).stem().string().starts_with(fs::path(file).stem().string())) {
        EXPECT_EQ(second, file.substr(0, file.size() - 4) + " (2).zip");  // unless the minute turned
    }
    for (auto& n : namesIn(one.downloads)) EXPECT_FALSE(n.ends_with(".part")) << n;

    // The other computer: the archive is put into its output folder.
    home two;
    fs::create_directories(two.out);
    fs::copy_file(file, two.out + "/" + fs::path(file).filename().string());
    json imp = two.call("/api/library-import");
    ASSERT_EQ(imp["ok"], true) << imp.dump();
    EXPECT_EQ(imp["result"], (json{{"added", 3}, {"known", 0}, {"damaged", 0}, {"names", {"A", "B", "C"}}}));
    EXPECT_EQ(namesIn(two.lib), (std::set<std::string>{"A_1_aaaaaaaa.ipa", "B_2_bbbbbbbb.ipa", "C_3_cccccccc.ipa"}));
    EXPECT_EQ(slurp(two.lib + "/B_2_bbbbbbbb.ipa"), slurp(b));
    // Again: all known, nothing stored, the archive stays where it was.
    imp = two.call("/api/library-import");
    EXPECT_EQ(imp["result"], (json{{"added", 0}, {"known", 3}, {"damaged", 0}, {"names", nullptr}}));
    EXPECT_EQ(namesIn(two.lib).size(), 3u);
    EXPECT_EQ(namesIn(two.out).size(), 1u);
}

TEST(Archive, ExportsTheSelectionOnlyAndRefusesAnEmptyOne) {
    home h;
    std::string a = h.package(h.lib, "A_1_aaaaaaaa.ipa", "Альфа", "ru.a");
    h.package(h.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b");
    std::string own = h.package(h.out, "own.ipa", "Own", "ru.own");
    json r = h.call("/api/library-export",
                    json{{"paths", {a, own, h.lib + "/../library/A_1_aaaaaaaa.ipa", h.lib + "/gone.ipa", "/etc/passwd"}}}.dump());
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["count"], 1);
    auto entries = readZip(r["file"]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "A_1_aaaaaaaa.ipa");
    EXPECT_NE(std::string(r["file"]).find("Velmora - Альфа - "), std::string::npos);

    for (auto body : {json{{"paths", {own}}}.dump(), json{{"paths", {"/nowhere/x.ipa"}}}.dump()}) {
        json none = h.call("/api/library-export", body);
        EXPECT_EQ(none, (json{{"ok", false}, {"file", ""}, {"count", 0}, {"error", "Нет скачанных приложений для выгрузки."}}));
    }
    home empty;
    EXPECT_EQ(empty.call("/api/library-export", "not json")["error"], "Нет скачанных приложений для выгрузки.");
}

TEST(Archive, AFailedExportLeavesNoArchive) {
    home h;
    std::string a = h.package(h.lib, "A_1_aaaaaaaa.ipa", "A", "ru.a");
    auto [ctx, cancel] = withCancel(context::background());
    cancel();
    auto got = exportLibrary(h.a, {}, ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.err, contextCanceled)) << got.err.message();
    EXPECT_EQ(namesIn(h.downloads), (std::set<std::string>{}));
    // The same with a package that disappeared after it was chosen.
    std::string gone = h.package(h.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b");
    fs::remove(gone);
    error e = writeArchive(h.downloads + "/x.zip.part", {a, gone}, context::background());
    EXPECT_TRUE(e);
    (void)a;
}

TEST(Archive, ImportCountsDamagedEntriesAndKeepsOtherPackagesApart) {
    home h;
    fs::create_directories(h.out);
    auto items = [](const std::string& bundle, const std::string& title) {
        testing::ipaSpec s;
        s.bundleID = bundle;
        s.name = title;
        s.exe = "Exe";
        return testing::ipaItems(s);
    };
    auto zipOf = [](const std::vector<testing::zipItem>& entries) {
        scratchDir t;
        std::string p = (t / "p.zip").string();
        testing::writeZip(p, entries);
        return slurp(p);
    };
    std::string app1 = zipOf(items("ru.one", "Один")), app2 = zipOf(items("ru.two", "Два"));
    // A different package already has the name "One.ipa" in the library.
    fs::create_directories(h.lib);
    std::ofstream(h.lib + "/One.ipa", std::ios::binary) << app2;
    testing::writeStoredZip(h.out + "/from-other.zip", {
                                                           {"sub/dir/One.ipa", app1, false},
                                                           {"__MACOSX/sub/._One.ipa", "apple double", false},
                                                           {"broken.ipa", "not a package", false},
                                                           {"folder.ipa/", "", false},
                                                           {"readme.txt", "hello", false},
                                                           {"win\\Two.IPA", app2, false},
                                                           {"again/One.ipa", app2, false},
                                                       });
    std::ofstream(h.out + "/notes.zip") << "not a zip";
    std::ofstream(h.out + "/loose.ipa") << app1;

    auto [r, err] = importFolder(h.a, context::background());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.added, 2);
    EXPECT_EQ(r.known, 1);    // again/One.ipa is the package the library has under that name
    EXPECT_EQ(r.damaged, 2);  // the dot name and the one that is no package
    EXPECT_EQ(r.names, (std::vector<std::string>{"Один", "Два"}));
    EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{"One.ipa", "One-2.ipa", "Two.IPA"}));
    EXPECT_EQ(slurp(h.lib + "/One-2.ipa"), app1);
    // Loose packages of the output folder stay the user's own.
    EXPECT_TRUE(fs::exists(h.out + "/loose.ipa"));

    home none;
    auto [r0, e0] = importFolder(none.a, context::background());
    ASSERT_TRUE(e0);
    EXPECT_EQ(e0.message().rfind("В папке нет архивов Velmora", 0), 0u);
    fs::create_directories(none.out);
    std::ofstream(none.out + "/x.zip") << "junk";
    json reply = none.call("/api/library-import");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["result"], (json{{"added", 0}, {"known", 0}, {"damaged", 0}, {"names", nullptr}}));
    EXPECT_EQ(reply["error"], msgNoArchives);
}

TEST(Archive, ImportLimits) {
    home h;
    fs::create_directories(h.out);
    testing::ipaSpec s;
    s.exe = "Exe";
    auto items = testing::ipaItems(s);
    scratchDir t;
    std::string pkg = (t / "p.ipa").string();
    testing::writeZip(pkg, items);
    std::string body = slurp(pkg);
    // 1001 package entries: the last one is not taken.
    std::vector<testing::zipItem> many;
    for (int i = 0; i < 1001; i++) many.push_back({fmt::format("P{:04d}.ipa", i), body, false});
    testing::writeStoredZip(h.out + "/many.zip", many);
    // A package entry above 8 GiB (a hole in the file, never read).
    testing::writeSparseZip(h.out + "/huge.zip", {}, maxImportedPackage + 1, "Huge.ipa");
    auto [r, err] = importFolder(h.a, context::background());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.added, 1000);
    EXPECT_EQ(r.damaged, 2);
    EXPECT_FALSE(fs::exists(h.lib + "/P1000.ipa"));
    for (auto& n : namesIn(h.lib)) EXPECT_FALSE(n.ends_with(".part")) << n;
}

bodySource chunks(std::vector<std::string> parts, bool complete = true) {
    return [parts, complete](const std::function<bool(const char*, size_t)>& sink) {
        for (auto& p : parts)
            if (!sink(p.data(), p.size())) return false;
        return complete;
    };
}

TEST(Archive, DroppedFiles) {
    home h;
    auto ctx = context::background();
    scratchDir t;
    std::string pkg = (t / "p.ipa").string();
    h.package(t.path().string(), "p.ipa", "Банк", "ru.bank");
    std::string ipa = slurp(pkg);

    struct {
        std::string name;
        std::vector<std::string> body;
        bool complete;
        std::string wantName, wantErr;
    } cases[] = {
        {"C:\\Users\\me\\App.IPA", {ipa.substr(0, 100), ipa.substr(100)}, true, "App.ipa", ""},
        {"App.ipa", {ipa}, true, "App (2).ipa", ""},
        {"../../etc/Мой: клиент.ipa", {ipa}, true, "Мой клиент.ipa", ""},
        {"doc.pdf", {"%PDF"}, true, "", msgDropType},
        {"noext", {"x"}, true, "", msgDropType},
        {"empty.ipa", {}, true, "", msgDropEmpty},
        {"big.ipa", {ipa, ipa}, true, "", msgDropTooLarge},
        {"cut.ipa", {ipa.substr(0, 10)}, false, "", "передача файла прервалась"},
        {"junk.zip", {"PK not really"}, true, "", msgNotOurArchive},
    };
    for (auto& c : cases) {
        droppedFile d = saveDropped(h.a, c.name, chunks(c.body, c.complete), ctx, ipa.size() + 10);
        EXPECT_EQ(d.name, c.wantName) << c.name;
        EXPECT_EQ(d.err ? d.err.message() : "", c.wantErr) << c.name;
        EXPECT_FALSE(d.result) << c.name;
    }
    EXPECT_EQ(namesIn(h.out), (std::set<std::string>{"App.ipa", "App (2).ipa", "Мой клиент.ipa"}));
    EXPECT_EQ(slurp(h.out + "/App.ipa"), ipa);
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ::stat((h.out + "/App.ipa").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    // An archive of the program is imported at once, with every archive of the folder.
    std::string zip = (t / "lib.zip").string();
    testing::writeStoredZip(zip, {{"Bank_1_aaaaaaaa.ipa", ipa, false}});
    droppedFile d = saveDropped(h.a, "Velmora - Банк.zip", chunks({slurp(zip)}), ctx);
    EXPECT_EQ(d.name, "Velmora - Банк.zip");
    EXPECT_FALSE(d.err);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->added, 1);
    EXPECT_EQ(d.result->names, (std::vector<std::string>{"Банк"}));

    // Through the route: only POST, the name from the query, the reply's fields.
    EXPECT_EQ(h.raw("GET", "/api/drop?name=a.ipa", "").status, 405);
    EXPECT_EQ(h.raw("GET", "/api/drop?name=a.ipa", "").body, "method\n");
    json r = h.call("/api/drop?name=" + std::string("Own%20app.ipa"), ipa);
    EXPECT_EQ(r, (json{{"ok", true}, {"name", "Own app.ipa"}, {"error", ""}}));
    r = h.call("/api/drop?name=x.pdf", "x");
    EXPECT_EQ(r, (json{{"ok", false}, {"name", ""}, {"error", msgDropType}}));
    r = h.call("/api/drop?name=again.zip", slurp(zip));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["name"], "again.zip");
    // Every archive of the folder is read again: the earlier one and this one.
    EXPECT_EQ(r["result"], (json{{"added", 0}, {"known", 2}, {"damaged", 0}, {"names", nullptr}}));
    for (auto& n : namesIn(h.out)) EXPECT_FALSE(n.ends_with(".part")) << n;
}

}  // namespace
}  // namespace velmora
