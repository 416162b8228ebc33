// Export, import and dropped files: the naming rules as tables, and the file
// operations on scratch folders (through the routes and their jobs where the
// reply matters).
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <random>
#include <set>
#include <thread>

#include "base/strings.h"
#include "core/router.h"
#include "library/archive_jobs.h"
#include "library/archive_names.h"
#include "library/drop.h"
#include "library/export.h"
#include "library/import.h"
#include "library/zip_io.h"
#include "library/library.h"
#include "library/package_crc.h"
#include "library/stored_zip.h"
#include "support/scratch.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;

// Fills a tm from calendar numbers: tm_year counts from 1900 and tm_mon from 0, so at(2025, 3, 7,
// 14, 5) holds 125 and 2. Seconds and the remaining fields stay zero, which is enough for names
// that go down to the minute.
std::tm at(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return t;
}

// Each row pins one rule of fileSafe. A run of forbidden characters becomes one space, so the
// seven between a and b in the third row give "a b". The limit is 32 code points before the
// ellipsis: 31 x, a space and yyyy are cut after the space, which is then trimmed, leaving 31 x. A
// name with nothing left in it gets the fallback word, so the result is never empty in these rows.
TEST(ArchiveNames, FileSafe) {
    struct {
        std::string in, want;
    } cases[] = {
        {"Сбербанк Онлайн", "Сбербанк Онлайн"},
        {"A/B:C", "A B C"},
        {"a<>\"\\|?*b", "a b"},
        {"  tab\tand\nnew  line ", "tab and new line"},
        {"a\x7f" "b\xc2\x85" "c", "a b c"},  // DEL and a C1 control
        {"Caf\xe9", "Café"},                 // Latin-1 bytes keep their meaning
        {"", "приложение"},
        {" :/ ", "приложение"},
        {std::string(40, 'x'), std::string(32, 'x') + "…"},
        // Code points, not bytes; white space at the cut is trimmed before the ellipsis.
        {std::string(31, 'x') + " yyyy", std::string(31, 'x') + "…"},
        {"Ж" + std::string(31, 'x') + "zz", "Ж" + std::string(31, 'x') + "…"},
    };
    for (auto& c : cases) EXPECT_EQ(fileSafe(c.in), c.want) << c.in;
}

// The list limit is counted on names already shortened by fileSafe. In the third check the names
// of 40 and 90 letters become 33 code points each, so with the separators and the last name the
// list is 33 + 2 + 33 + 2 + 1 = 71 long and all three are shown.
TEST(ArchiveNames, ArchiveName) {
    EXPECT_EQ(archiveName({"A", "B", "C"}, at(2025, 3, 7, 14, 5)), "Velmora - A, B, C - 2025-03-07 14-05");
    // Forty names of 20 characters: those that fit in 120, then the count of the rest.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; i++) forty.push_back(fmt::format("Приложение номер {:03d}", i));
    ASSERT_EQ(codePoints(forty[0]), 20u);
    // Five names take 5 * 20 + 4 * 2 = 108 code points and a sixth would make 130, past 120. The
    // list therefore stops after number 004 and the other 35 are only counted.
    EXPECT_EQ(archiveName(forty, at(2024, 12, 31, 9, 0)),
              "Velmora - Приложение номер 000, Приложение номер 001, Приложение номер 002, Приложение номер 003, "
              "Приложение номер 004 и ещё 35 - 2024-12-31 09-00");
    // The first name always; the first name that does not fit ends the list.
    EXPECT_EQ(archiveName({std::string(40, 'a'), std::string(90, 'b'), "c"}, at(2025, 1, 2, 3, 4)),
              "Velmora - " + std::string(32, 'a') + "…, " + std::string(32, 'b') + "…, c - 2025-01-02 03-04");
    EXPECT_EQ(archiveName({"a/b"}, at(2025, 1, 2, 3, 4)), "Velmora - a b - 2025-01-02 03-04");
}

// droppedStem is stricter than fileSafe: punctuation other than dot, underscore and hyphen is
// removed, not replaced by a space, and bytes that are not UTF-8 are dropped. A result that is
// empty, "." or ".." becomes "file", because the last two name folders; three dots are an ordinary
// name and stay. The length limit is 80.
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

// The steps build on each other: each one occupies the name the step before was given, so the
// expected number rises by one each time.
TEST(ArchiveNames, FreePath) {
    scratchDir d;
    std::string dir = d.path().string();
    auto touch = [&](const std::string& n) { std::ofstream(dir + "/" + n) << "x"; };
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A.zip");
    touch("Velmora - A.zip");
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (2).zip");
    touch("Velmora - A (2).zip.part");  // a write in progress, or one a crash left behind
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (3).zip");
    // A folder occupies a name just as a file does, so the number moves on to 4.
    fs::create_directories(dir + "/Velmora - A (3).zip");
    EXPECT_EQ(freePath(dir, "Velmora - A", ".zip"), dir + "/Velmora - A (4).zip");
    // All 999 taken: a name from the clock.
    touch("B.ipa");
    // Together with the plain B.ipa this takes the numbers 2 to 999, the whole range freePath
    // tries before it turns to the clock.
    for (int i = 2; i <= 999; i++) touch("B (" + std::to_string(i) + ").ipa");
    std::string last = freePath(dir, "B", ".ipa");
    // The fallback name is matched by shape only, since its value changes with each run: two
    // digits below 60, a dot and nine more digits.
    EXPECT_TRUE(std::regex_match(last, std::regex(dir + "/B [0-5][0-9]\\.[0-9]{9}\\.ipa"))) << last;
}

// One entry as libzip reports it. The crc is the value the archive claims, while data holds the
// bytes read back, so a test can check one against the other with crcOf.
struct zipEntry {
    std::string name;
    uint64_t size;
    uint16_t method;
    time_t mtime;
    std::string data;
    uint32_t crc;
};
// Reads a whole archive into memory through libzip, an independent reader, so the program's own
// writer is not checked against itself. ZIP_CHECKCONS asks for the stricter consistency checks at
// opening. If opening fails, the test is marked failed and the list is empty, so callers assert
// the number of entries before they index it.
std::vector<zipEntry> readZip(const std::string& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(za, nullptr) << path << " code " << code;
    std::vector<zipEntry> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer gets the full uncompressed size at once, which lets the single zip_fread
        // below fill it; a shorter read fails the comparison.
        zipEntry e{st.name, st.size, st.comp_method, st.mtime, std::string(st.size, '\0'), st.crc};
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    // Closes the handle without writing anything back to the file.
    zip_discard(za);
    return out;
}

// Binary mode keeps the bytes as they are, and a default-made iterator marks the end of the
// stream. A file that cannot be opened reads as an empty string, so a comparison with expected
// bytes fails instead of throwing.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The folder's names, but for the record of checksums kept beside packages.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    // With an error code a missing folder lists as empty instead of throwing. Checks for an empty
    // set therefore also hold where the folder was never made.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename() != crcRecordName) out.insert(e.path().filename().string());
    return out;
}

// One program's folders: home/Downloads/Velmora as the output folder, data/library.
struct home {
    // Declared first so that it is destroyed last: the app and the router, whose paths lie in this
    // folder, go before it.
    scratchDir dir;
    app a;
    router r;
    std::string downloads, out, lib;

    // Sets paths only and makes no folders itself; a test that writes into out or lib directly
    // creates it first. Downloads is the parent of out, and that is where exports are expected.
    home() {
        downloads = (dir / "Downloads").string();
        out = downloads + "/Velmora";
        lib = (dir / "data" / "library").string();
        a.outDir = out;
        a.libDir = lib;
        // Must be the same value that raw sends in its X-Token header.
        r.token = "tok";
        // Comes after the two folders are set, because registration also clears stale temporaries
        // out of them.
        registerLibrary(a, r);
    }
    ~home() {
        // The jobs' threads use the app until they end (a cancelled job is marked before).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline keeps a job that never ends from hanging the whole test run here.
        while (runningArchiveJobs() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Hands the request straight to the router with no socket in between and returns the response
    // whatever its status. Tests that expect a refusal by status, such as 405 for GET, use this
    // and not call.
    response raw(const std::string& method, const std::string& target, const std::string& body) {
        response res;
        r.serve(a, request::make(method, target, body, {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        return res;
    }
    // Posts and requires status 200. A refusal by the library's routes also arrives as 200, with
    // ok false and an error text, so callers still have to look at ok. Any other status fails the
    // test and gives a null document.
    json call(const std::string& target, const std::string& body = "{}") {
        auto res = raw("POST", target, body);
        EXPECT_EQ(res.status, 200) << target << ": " << res.body;
        return res.status == 200 ? json::parse(res.body) : json();
    }

    // The job of a reply, once it has ended.
    json jobWhenDone(int64_t id) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                // The lock covers only the search and the conversion to JSON, so the caller gets a
                // snapshot that the job's thread can no longer change. The block ends before the
                // sleep below; sleeping with the mutex held would keep the job from recording its
                // progress.
                std::lock_guard l(a.mu);
                for (auto& j : a.jobs)
                    if (j->ID == id && j->Done) return jobJSON(*j);
            }
            // Tested after the search, so the jobs are looked through at least once even on a slow
            // machine.
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "job " << id << " did not end";
                return json();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Calls a route that starts a job and waits for the job's end.
    json runJob(const std::string& target, const std::string& body = "{}") {
        json r = call(target, body);
        EXPECT_EQ(r["ok"], true) << r.dump();
        // A refused reply carries job 0, and waiting for that number would only run into the 30
        // second limit.
        if (r["ok"] != true) return json();
        return jobWhenDone(r["job"].get<int64_t>());
    }

    // Writes a small valid package and returns its path. The bundle and title make packages
    // differ, and the fixed modification time makes the times stored in an archive predictable.
    std::string package(const std::string& folder, const std::string& file, const std::string& title,
                        const std::string& bundle, int64_t mtime = 1700000000) {
        fs::create_directories(folder);
        testing::ipaSpec s;
        s.bundleID = bundle;
        s.name = title;
        s.exe = "Exe";
        std::string p = testing::writeIPA(folder + "/" + file, s);
        // The first value is the access time and the second the modification time; both are set to
        // mtime.
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
        return p;
    }
};

// The round trip: three packages leave one library as an archive and enter another, empty one with
// the same names and bytes. The times differ on purpose, and the last, 1700000201, is odd, so the
// two-second steps of DOS times cannot hold it exactly.
TEST(Archive, ExportsStoredEntriesAndImportsThemOnAnotherComputer) {
    home one;
    std::string a = one.package(one.lib, "A_1_aaaaaaaa.ipa", "A", "ru.a", 1700000000);
    std::string b = one.package(one.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b", 1700000100);
    std::string c = one.package(one.lib, "C_3_cccccccc.ipa", "C", "ru.c", 1700000201);
    // This one lies in the output folder, not the library, so the count of 3 below also shows that
    // the export leaves it out.
    one.package(one.out, "own.ipa", "Own", "ru.own");

    json j = one.runJob("/api/library-export", "{}");
    ASSERT_EQ(j["stage"], "done") << j.dump();
    EXPECT_EQ(j["result"]["count"], 3);
    // Progress in bytes and packages: all of them at the end.
    EXPECT_EQ(j["packages"], 3);
    EXPECT_EQ(j["packagesTotal"], 3);
    // Progress counts the bytes of the packages alone; the archive's headers and directory are not
    // part of it.
    EXPECT_EQ(j["bytes"], fs::file_size(a) + fs::file_size(b) + fs::file_size(c));
    std::string file = j["result"]["file"];
    // In Downloads itself, not in the folder imports read from; named after the apps.
    EXPECT_EQ(fs::path(file).parent_path().string(), one.downloads);
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                                 std::regex("Velmora - A, B, C - \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d\\.zip")))
        << file;
    auto entries = readZip(file);
    ASSERT_EQ(entries.size(), 3u);
    // Maps entry names back to the source files, so the checks do not depend on the order of
    // entries in the archive.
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
    json r2 = one.runJob("/api/library-export", R"({"paths": []})");
    std::string second = r2["result"]["file"];
    if (fs::path(second).stem().string().starts_with(fs::path(file).stem().string())) {
        // Cutting four characters removes ".zip", and the number goes between the stem and the
        // extension.
        EXPECT_EQ(second, file.substr(0, file.size() - 4) + " (2).zip");  // unless the minute turned
    }
    for (auto& n : namesIn(one.downloads)) EXPECT_FALSE(n.ends_with(".part")) << n;

    // The other computer: the archive is put into its output folder.
    home two;
    fs::create_directories(two.out);
    fs::copy_file(file, two.out + "/" + fs::path(file).filename().string());
    json imp = two.runJob("/api/library-import");
    ASSERT_EQ(imp["stage"], "done") << imp.dump();
    EXPECT_EQ(imp["packages"], 3);
    // The names are the titles read from the packages, not the file names, and they are given only
    // for packages that were added. When nothing is added, as in the second import below, names is
    // null and not an empty list.
    EXPECT_EQ(imp["result"], (json{{"added", 3}, {"known", 0}, {"damaged", 0}, {"names", {"A", "B", "C"}}}));
    EXPECT_EQ(namesIn(two.lib), (std::set<std::string>{"A_1_aaaaaaaa.ipa", "B_2_bbbbbbbb.ipa", "C_3_cccccccc.ipa"}));
    EXPECT_EQ(slurp(two.lib + "/B_2_bbbbbbbb.ipa"), slurp(b));
    // Again: all known, nothing stored, the archive stays where it was.
    imp = two.runJob("/api/library-import");
    EXPECT_EQ(imp["result"], (json{{"added", 0}, {"known", 3}, {"damaged", 0}, {"names", nullptr}}));
    EXPECT_EQ(namesIn(two.lib).size(), 3u);
    EXPECT_EQ(namesIn(two.out).size(), 1u);
}

// The CRC-32 that zip entries carry, from zlib with its starting value 0. It serves as the
// independent answer that recorded and archived checksums are compared with.
uint32_t crcOf(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The record lets an export reuse a checksum without reading the package twice, so a line that
// wrongly counts as valid would put a false CRC into the archive. The test exports once to create
// the record, spoils it, and exports again: each entry's CRC must still match its bytes.
TEST(Archive, ChecksumsComeFromTheRecordOnlyWhileThePackageIsUnchanged) {
    home h;
    std::string a = h.package(h.lib, "A_1_aaaaaaaa.ipa", "A", "ru.a");
    std::string b = h.package(h.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b");
    // Exports the whole library, since an empty selection stands for all of it, and returns the
    // entries by name. The archive is deleted after reading, so the next round starts from the
    // same folder.
    auto exported = [&] {
        auto got = exportLibrary(h.a, {}, context::background());
        EXPECT_TRUE(got.ok()) << got.err.message();
        std::map<std::string, zipEntry> byName;
        for (auto& e : readZip(got.value.path)) byName[e.name] = e;
        fs::remove(got.value.path);
        return byName;
    };
    auto first = exported();
    ASSERT_EQ(first.size(), 2u);
    for (auto& [name, e] : first) EXPECT_EQ(e.crc, crcOf(e.data)) << name;
    // The record is readable and writable by its owner and by nobody else.
    EXPECT_EQ(fs::status(h.lib + "/" + crcRecordName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A changed in place with the same size: its line no longer holds. A line that
    // claims B has another checksum, with B's size and time but not its inode, holds neither.
    std::string bytes = slurp(a);
    // Flipping one bit of the last byte changes the checksum but not the size, so size alone could
    // not reveal the change.
    bytes.back() ^= 1;
    std::ofstream(a, std::ios::binary | std::ios::trunc) << bytes;
    std::string record = slurp(h.lib + "/" + crcRecordName);
    struct stat sb{};
    ::stat(b.c_str(), &sb);
    // The fields are name, size, inode, seconds and nanoseconds of the modification time, and
    // checksum, parted by tabs. All but the inode and the checksum are true for B, so only the
    // inode comparison can reject this line.
    record += fmt::format("B_2_bbbbbbbb.ipa\t{}\t{}\t{}\t{}\tdeadbeef\n", sb.st_size, sb.st_ino + 1,
                          sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    // A line with too few fields must be passed over without spoiling the lines around it.
    record += "garbage\tline\n";
    std::ofstream(h.lib + "/" + crcRecordName, std::ios::binary | std::ios::trunc) << record;
    auto second = exported();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second["A_1_aaaaaaaa.ipa"].data, bytes);
    for (auto& [name, e] : second) EXPECT_EQ(e.crc, crcOf(e.data)) << name;

    // An imported package is recorded with the checksum its entry carried.
    home two;
    fs::create_directories(two.out);
    // writeArchive takes the package paths directly and returns an error, so false means that it
    // worked.
    ASSERT_FALSE(writeArchive(two.out + "/x.zip", {b}, context::background()));
    json imp = two.runJob("/api/library-import");
    ASSERT_EQ(imp["result"]["added"], 1) << imp.dump();
    std::string line = slurp(two.lib + "/" + crcRecordName);
    EXPECT_TRUE(line.starts_with("B_2_bbbbbbbb.ipa\t")) << line;
    // The checksum is the last field of a line, written as eight lower-case hex digits with
    // leading zeros kept.
    EXPECT_TRUE(line.ends_with(fmt::format("\t{:08x}\n", crcOf(slurp(b))))) << line;
}

// Sizes and offsets past 4 GiB and more than 65,535 entries take zip64 records; a
// sparse file holds the layout without its data, and libzip reads it back.
TEST(StoredZip, Zip64RecordsAreReadBack) {
    // The first half builds the file piece by piece with the same two functions an archive is made
    // of, storedLocalHeader and storedDirectory, so the layout can be tested without 4 GiB of
    // data.
    scratchDir t;
    std::string path = (t / "big.zip").string();
    // Each entry covers its own case: the first fits in 32 bits throughout, the second has a size
    // past 4 GiB, and the third is small but starts past 4 GiB, so only its offset needs zip64.
    // The checksums are arbitrary, because the data is never read back.
    std::vector<storedEntry> entries{{"small.ipa", -1, "", 10, 0x11111111, 1700000000},
                                     {"big.ipa", -1, "", (4ull << 30) + 7, 0x22222222, 1700000000},
                                     {"after.ipa", -1, "", 3, 0x33333333, 1700000000}};
    std::vector<uint64_t> offsets;
    std::string layout;
    {
        // The guard closes the descriptor at the end of this block, before libzip opens the file.
        fdGuard f{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ASSERT_GE(f.fd, 0);
        uint64_t at = 0;
        for (auto& e : entries) {
            // The directory needs the offset of each local header, so it is noted before at moves
            // past the entry.
            offsets.push_back(at);
            std::string h = storedLocalHeader(e);
            ASSERT_EQ(::pwrite(f.fd, h.data(), h.size(), static_cast<off_t>(at)), static_cast<ssize_t>(h.size()));
            at += h.size() + e.size;  // the data stays a hole
        }
        // After the loop at is the end of the last entry, which is where the directory begins, and
        // storedDirectory is told so.
        std::string dir = storedDirectory(entries, offsets, at);
        ASSERT_EQ(::pwrite(f.fd, dir.data(), dir.size(), static_cast<off_t>(at)), static_cast<ssize_t>(dir.size()));
    }
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr) << "libzip error " << code;
    ASSERT_EQ(zip_get_num_entries(za, 0), 3);
    for (zip_uint64_t i = 0; i < 3; i++) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
        EXPECT_EQ(st.name, entries[i].name);
        EXPECT_EQ(st.size, entries[i].size);
        // A stored entry has the same size in both fields, and here both must come back in full
        // from the zip64 values.
        EXPECT_EQ(st.comp_size, entries[i].size);
        EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
        EXPECT_EQ(st.crc, entries[i].crc);
    }
    zip_discard(za);

    // Names readers take: UTF-8 with no control characters.
    EXPECT_EQ(zipEntryName("a\x01" "b\x1f\x7f\xe9.ipa"), "a_b_\x7f\xc3\xa9.ipa");

    // The count alone: 65,536 empty entries.
    std::vector<storedEntry> many(65536);
    // A classic end record counts entries in 16 bits, up to 65,535, so 65,536 is the first count
    // it cannot hold.
    std::vector<uint64_t> at(many.size());
    std::string all;
    for (size_t i = 0; i < many.size(); i++) {
        many[i].name = std::to_string(i) + ".ipa";
        // Zero is the correct CRC-32 of an entry without data.
        many[i].crc = 0;
        at[i] = all.size();
        all += storedLocalHeader(many[i]);
    }
    all += storedDirectory(many, at, all.size());
    std::string manyPath = (t / "many.zip").string();
    std::ofstream(manyPath, std::ios::binary) << all;
    za = zip_open(manyPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr) << "libzip error " << code;
    EXPECT_EQ(zip_get_num_entries(za, 0), 65536);
    // The last index is one below the count; reading its name shows that the directory was
    // followed to its end.
    EXPECT_STREQ(zip_get_name(za, 65535, 0), "65535.ipa");
    zip_discard(za);
}

// A selection can narrow the export but never widen it beyond the library, and one that leaves
// nothing is refused before a job exists.
TEST(Archive, ExportsTheSelectionOnlyAndRefusesAnEmptyOne) {
    home h;
    std::string a = h.package(h.lib, "A_1_aaaaaaaa.ipa", "Альфа", "ru.a");
    h.package(h.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b");
    std::string own = h.package(h.out, "own.ipa", "Own", "ru.own");
    // Of the five paths only the first counts. The others are a package of the output folder, a
    // second spelling of the first path, a file that is not there and a file outside the library.
    // The second spelling must not add the package twice.
    json r = h.runJob("/api/library-export",
                      json{{"paths", {a, own, h.lib + "/../library/A_1_aaaaaaaa.ipa", h.lib + "/gone.ipa", "/etc/passwd"}}}.dump());
    EXPECT_EQ(r["result"]["count"], 1) << r.dump();
    auto entries = readZip(r["result"]["file"]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "A_1_aaaaaaaa.ipa");
    // The archive is named by the title inside the package and not by its file name.
    EXPECT_NE(std::string(r["result"]["file"]).find("Velmora - Альфа - "), std::string::npos);

    // An unusable selection must not fall back to the whole library, which here does hold two
    // packages.
    for (auto body : {json{{"paths", {own}}}.dump(), json{{"paths", {"/nowhere/x.ipa"}}}.dump()}) {
        json none = h.call("/api/library-export", body);
        EXPECT_EQ(none, (json{{"ok", false}, {"job", 0}, {"error", "Нет скачанных приложений для выгрузки."}}));
    }
    home empty;
    // A body that is not JSON still gets an ordinary reply; with an empty library that is the same
    // refusal.
    EXPECT_EQ(empty.call("/api/library-export", "not json")["error"], "Нет скачанных приложений для выгрузки.");
}

// Covers the two ways an export can end without an archive: cancelled before it starts, and with
// no package left to write. In both, the folder must hold neither an archive nor a temporary file.
TEST(Archive, AFailedExportLeavesNoArchive) {
    home h;
    std::string a = h.package(h.lib, "A_1_aaaaaaaa.ipa", "A", "ru.a");
    auto [ctx, cancel] = withCancel(context::background());
    // Cancelled before the call, so the export has to notice it from the context alone.
    cancel();
    auto got = exportLibrary(h.a, {}, ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.err, contextCanceled)) << got.err.message();
    EXPECT_EQ(namesIn(h.downloads), (std::set<std::string>{}));
    // A package deleted after it was chosen is left out; with none left there is no archive.
    std::string gone = h.package(h.lib, "B_2_bbbbbbbb.ipa", "B", "ru.b");
    fs::remove(gone);
    auto one = exportPackages(h.a, {a, gone}, context::background());
    ASSERT_TRUE(one.ok()) << one.err.message();
    // The count is of packages written, not of packages asked for: two were given and one was
    // still there.
    EXPECT_EQ(one.value.count, 1);
    auto entries = readZip(one.value.path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "A_1_aaaaaaaa.ipa");
    fs::remove(one.value.path);
    auto none = exportPackages(h.a, {gone}, context::background());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err.message(), msgNothingToExport);
    EXPECT_EQ(namesIn(h.downloads), (std::set<std::string>{}));
}

// One archive holds each kind of entry the import tells apart, beside files it must leave alone.
// The totals only add up if each entry falls into the right group.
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
    // Builds a package in a scratch folder of its own and returns the bytes, so the packages can
    // be nested as entries in the archive below.
    auto zipOf = [](const std::vector<testing::zipItem>& entries) {
        scratchDir t;
        std::string p = (t / "p.zip").string();
        testing::writeZip(p, entries);
        return slurp(p);
    };
    std::string app1 = zipOf(items("ru.one", "Один")), app2 = zipOf(items("ru.two", "Два"));
    // A different package already has the name "One.ipa" in the library.
    fs::create_directories(h.lib);
    // Stored under the name the first entry will ask for but with other contents, which forces
    // that entry to take a numbered name.
    std::ofstream(h.lib + "/One.ipa", std::ios::binary) << app2;
    // In order: the first entry finds its name taken and becomes One-2.ipa; the dot name and the
    // broken one are damaged; the folder and the text file are not counted at all; Two.IPA is
    // added even though One.ipa has the same bytes, because known needs the same name as well; the
    // last has both the name and the bytes of One.ipa and is known. That makes 2 added, 1 known
    // and 2 damaged.
    testing::writeStoredZip(h.out + "/from-other.zip", {
                                                           {"sub/dir/One.ipa", app1, false},
                                                           {"__MACOSX/sub/._One.ipa", "apple double", false},
                                                           {"broken.ipa", "not a package", false},
                                                           {"folder.ipa/", "", false},
                                                           {"readme.txt", "hello", false},
                                                           {"win\\Two.IPA", app2, false},
                                                           {"again/One.ipa", app2, false},
                                                       });
    // A file that only has the extension of an archive is passed over: it is no error and adds
    // nothing to the damaged count.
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
    // Searching backwards from position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(e0.message().rfind("В папке нет архивов Velmora", 0), 0u);
    fs::create_directories(none.out);
    // The folder now exists and has a .zip in it, but none that is an archive, and the answer is
    // the same.
    std::ofstream(none.out + "/x.zip") << "junk";
    json reply = none.call("/api/library-import");
    EXPECT_EQ(reply, (json{{"ok", false}, {"job", 0}, {"error", msgNoArchives}}));
    {
        // The refusal must come before a job is recorded, and the list is read under its mutex.
        std::lock_guard l(none.a.mu);
        EXPECT_TRUE(none.a.jobs.empty());
    }
}

// Checks the two limits of an import: 1000 packages from an archive, and maxImportedPackage bytes
// for one package. What goes over a limit counts as damaged, while the rest is still imported.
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
    // The bodies are identical but the names are not, so each entry counts as a new package. The
    // names run from P0000 to P1000, and the last is the one over the limit.
    for (int i = 0; i < 1001; i++) many.push_back({fmt::format("P{:04d}.ipa", i), body, false});
    testing::writeStoredZip(h.out + "/many.zip", many);
    // A package entry above 8 GiB (a hole in the file, never read).
    testing::writeSparseZip(h.out + "/huge.zip", {}, maxImportedPackage + 1, "Huge.ipa");
    auto [r, err] = importFolder(h.a, context::background());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.added, 1000);
    // One for the entry past the thousandth and one for the oversized package.
    EXPECT_EQ(r.damaged, 2);
    EXPECT_FALSE(fs::exists(h.lib + "/P1000.ipa"));
    for (auto& n : namesIn(h.lib)) EXPECT_FALSE(n.ends_with(".part")) << n;
}

// Plays the part of a request body that arrives in pieces. It stops as soon as the sink refuses a
// piece, and complete false stands for a connection that broke after the last one. The parts are
// captured by value, so the source does not depend on the caller's list.
bodySource chunks(std::vector<std::string> parts, bool complete = true) {
    return [parts, complete](const std::function<bool(const char*, size_t)>& sink) {
        for (auto& p : parts)
            if (!sink(p.data(), p.size())) return false;
        return complete;
    };
}

// First calls receiveDropped directly with bodies a browser might send, then goes through the
// route to check the reply and the job, and last drops whole archives.
TEST(Archive, DroppedFiles) {
    home h;
    auto ctx = context::background();
    scratchDir t;
    std::string pkg = (t / "p.ipa").string();
    h.package(t.path().string(), "p.ipa", "Банк", "ru.bank");
    std::string ipa = slurp(pkg);

    // The rows run in order in one home, and the second relies on App.ipa from the first to be
    // given its number. Only the last part of a path is used, whether it is split by slashes or
    // backslashes, and the extension is stored in lower case. A refused row has no name and an
    // error text.
    struct {
        std::string name;
        std::vector<std::string> body;
        bool complete;
        std::string wantName, wantErr;
    } cases[] = {
        {"C:\\Users\\me\\App.IPA", {ipa.substr(0, 100), ipa.substr(100)}, true, "App.ipa", ""},
        {"App.ipa", {ipa}, true, "App (2).ipa", ""},
        {"../../etc/Мой: клиент.ipa", {ipa}, true, "Мой клиент.ipa", ""},
        {"tab\there\n.ipa", {ipa}, true, "tabhere.ipa", ""},
        {"doc.pdf", {"%PDF"}, true, "", msgDropType},
        {"noext", {"x"}, true, "", msgDropType},
        {"empty.ipa", {}, true, "", msgDropEmpty},
        {"big.ipa", {ipa, ipa}, true, "", msgDropTooLarge},
        {"cut.ipa", {ipa.substr(0, 10)}, false, "", msgDropCut},
        {"script.ipa", {"#!/bin/sh\nrm -rf ~\n"}, true, "", msgNotPackage},  // looked at as import does
        {"junk.zip", {"PK not really"}, true, "", msgNotOurArchive},
    };
    for (auto& c : cases) {
        // The limit is ten bytes above one package: a single copy passes, while the row that sends
        // it twice goes over.
        droppedFile d = receiveDropped(h.a, c.name, chunks(c.body, c.complete), ctx, ipa.size() + 10);
        EXPECT_EQ(d.name, c.wantName) << c.name;
        EXPECT_EQ(d.err ? d.err.message() : "", c.wantErr) << c.name;
    }
    // The exact set also shows that no refused or broken drop left a file behind.
    EXPECT_EQ(namesIn(h.out), (std::set<std::string>{"App.ipa", "App (2).ipa", "Мой клиент.ipa", "tabhere.ipa"}));
    EXPECT_EQ(slurp(h.out + "/App.ipa"), ipa);
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ::stat((h.out + "/App.ipa").c_str(), &st);
    // The stored file has the permissions any newly created file would have, for example 0644
    // under a mask of 022.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    // Through the route: only POST, the name from the query, a job per drop.
    EXPECT_EQ(h.raw("GET", "/api/drop?name=a.ipa", "").status, 405);
    EXPECT_EQ(h.raw("GET", "/api/drop?name=a.ipa", "").body, "method\n");
    json r = h.call("/api/drop?name=" + std::string("Own%20app.ipa"), ipa);
    EXPECT_EQ(r["ok"], true);
    // The name in the query is percent-decoded before it is made fit for a file.
    EXPECT_EQ(r["name"], "Own app.ipa");
    json j = h.jobWhenDone(r["job"]);
    EXPECT_EQ(j["kind"], "drop");
    EXPECT_EQ(j["stage"], "done");
    EXPECT_EQ(j["result"], (json{{"name", "Own app.ipa"}}));
    r = h.call("/api/drop?name=x.pdf", "x");
    // The wrong type is known from the name alone, so no job is started and the number is 0.
    EXPECT_EQ(r, (json{{"ok", false}, {"name", ""}, {"job", 0}, {"error", msgDropType}}));
    r = h.call("/api/drop?name=x.ipa", "not a package");
    EXPECT_EQ(r["error"], msgNotPackage);
    // Here the body had to be looked at first, so a job exists and ends with the same error the
    // reply gave.
    EXPECT_EQ(h.jobWhenDone(r["job"])["error"], msgNotPackage);

    // An archive is imported by the drop's job, and only that archive: one
    // already in the folder is left for "add from folder".
    std::string other = (t / "other.zip").string();
    h.package(t.path().string(), "o.ipa", "Другое", "ru.other");
    // Holds a package found nowhere else, so the library would show it if the drop imported more
    // than its own archive.
    testing::writeStoredZip(h.out + "/waiting.zip", {{"Other_2_bbbbbbbb.ipa", slurp((t / "o.ipa").string()), false}});
    std::string zip = (t / "lib.zip").string();
    testing::writeStoredZip(zip, {{"Bank_1_aaaaaaaa.ipa", ipa, false}});
    r = h.call("/api/drop?name=" + std::string("Velmora%20-%20Банк.zip"), slurp(zip));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["name"], "Velmora - Банк.zip");
    j = h.jobWhenDone(r["job"]);
    EXPECT_EQ(j["result"], (json{{"added", 1}, {"known", 0}, {"damaged", 0}, {"names", {"Банк"}}}));
    EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{"Bank_1_aaaaaaaa.ipa"}));
    r = h.call("/api/drop?name=again.zip", slurp(zip));
    // Dropping the same archive under another name adds nothing, since it is the package inside
    // that is compared.
    EXPECT_EQ(h.jobWhenDone(r["job"])["result"], (json{{"added", 0}, {"known", 1}, {"damaged", 0}, {"names", nullptr}}));
    for (auto& n : namesIn(h.out)) EXPECT_FALSE(n.ends_with(".part")) << n;
}

/* ---------- archives that claim more than they hold ---------- */

// Raw deflate of n zero bytes, made a megabyte at a time.
std::string deflatedZeros(uint64_t n) {
    // The window bits of -15 ask for raw deflate without zlib's header and trailer, which is the
    // form a zip entry of method 8 holds.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string in(1 << 20, '\0'), out;
    std::vector<unsigned char> buf(1 << 16);
    for (uint64_t left = n;;) {
        uInt take = static_cast<uInt>(std::min<uint64_t>(left, in.size()));
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = take;
        // Only the last piece may finish the stream. With n equal to 0 the first piece is already
        // the last, and the result is a valid empty stream.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer means zlib may hold more, so the same input step is repeated until
        // there is room left over.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// Raw deflate of data in one call.
std::string deflated(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible result for this input, so one call with Z_FINISH
    // must reach the end of the stream. The unused rest is cut off below.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Adds the low 16 bits with the low byte first, as zip fields are stored: 0x0800 becomes the bytes
// 00 08.
void put16(std::string& s, uint32_t v) { s += std::string{char(v & 0xff), char(v >> 8 & 0xff)}; }
// The low half goes first, so the signature 0x04034b50 ends up in the file as 50 4b 03 04, which
// starts with the letters PK.
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// An archive written by hand: one local header and stream per entry of
// streams, and central entries that may name any stream with any sizes.
struct craftedEntry {
    std::string name;
    size_t stream;      // index into the streams
    uint16_t method;    // 0 stored, 8 deflated
    uint32_t declared;  // uncompressed size the directory claims
    uint32_t crc;
};
void writeCrafted(const std::string& path, const std::vector<std::string>& streams,
                  const std::vector<craftedEntry>& entries) {
    // The file is put together in memory in the order a zip has: local headers with their streams,
    // the directory, and the end record. Offsets are simply the length of the string so far. Only
    // the claimed sizes, checksums and shared offsets can be false; the structure itself stays
    // readable.
    std::string f;
    std::vector<uint32_t> at;
    for (size_t i = 0; i < streams.size(); i++) {
        // The local header repeats the claims of the first entry that uses the stream. Each stream
        // therefore needs at least one entry, or the search would return the end and must not be
        // dereferenced.
        const craftedEntry& e = *std::find_if(entries.begin(), entries.end(), [&](auto& x) { return x.stream == i; });
        at.push_back(static_cast<uint32_t>(f.size()));
        put32(f, 0x04034b50);
        // Version 2.0, the flag for UTF-8 names, the method, then the time and date. The date 0x21
        // is day 1 and month 1 of year 0, which is 1 January 1980, the earliest a zip can hold.
        put16(f, 20), put16(f, 0x0800), put16(f, e.method), put16(f, 0), put16(f, 0x21);
        // The compressed size is always the true length of the stream; the uncompressed size is
        // whatever the entry declares.
        put32(f, e.crc), put32(f, static_cast<uint32_t>(streams[i].size())), put32(f, e.declared);
        put16(f, static_cast<uint32_t>(e.name.size())), put16(f, 0);
        f += e.name + streams[i];
    }
    uint32_t cd = static_cast<uint32_t>(f.size());
    for (auto& e : entries) {
        put32(f, 0x02014b50);
        put16(f, 20), put16(f, 20), put16(f, 0x0800), put16(f, e.method), put16(f, 0), put16(f, 0x21);
        put32(f, e.crc), put32(f, static_cast<uint32_t>(streams[e.stream].size())), put32(f, e.declared);
        put16(f, static_cast<uint32_t>(e.name.size())), put16(f, 0), put16(f, 0), put16(f, 0), put16(f, 0);
        // Entries that name the same stream get the same offset here, which is how several of them
        // come to overlap.
        put32(f, 0), put32(f, at[e.stream]);
        f += e.name;
    }
    uint32_t cdSize = static_cast<uint32_t>(f.size()) - cd;
    put32(f, 0x06054b50);
    // The number of entries is written twice, for this disk and for the whole archive, as there is
    // only one disk.
    put16(f, 0), put16(f, 0), put16(f, static_cast<uint32_t>(entries.size())), put16(f, static_cast<uint32_t>(entries.size()));
    put32(f, cdSize), put32(f, cd), put16(f, 0);
    std::ofstream(path, std::ios::binary) << f;
}

// An import must refuse entries whose claims cannot be true of the file without filling the disk
// first. For each case the test checks the damaged count, the bytes written on the way, and that
// the library stays empty.
TEST(ArchiveImport, StopsAtWhatTheArchiveCanHold) {
    constexpr uint32_t inflated = 64u << 20;
    std::string bomb = deflatedZeros(inflated);  // ~64 KiB that inflate to 64 MiB
    std::string zeros = std::string(inflated, '\0');
    // The right checksum for the inflated data, so that these entries cannot be turned down merely
    // for a wrong CRC.
    uint32_t zerosCRC = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), inflated));
    std::string stored(256 << 10, 'x');
    uint32_t storedCRC = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
    // A maxWritten of 0 means the entry must be refused from its sizes and offsets before anything
    // is written. Four stored entries, for example, claim 4 * 256 KiB in a file of little more
    // than 256 KiB. Only the first case may write, because its claim of 1,000 bytes is believable
    // until the stream goes past it, and then no more than that.
    struct {
        std::string what;
        std::vector<std::string> streams;
        std::vector<craftedEntry> entries;
        uint64_t maxWritten;
    } cases[] = {
        {"an entry that declares 1,000 bytes and inflates to 64 MiB",
         {bomb}, {{"Small.ipa", 0, 8, 1000, 0}}, 1000},
        {"four stored entries share one stream",
         {stored}, {{"A.ipa", 0, 0, 256 << 10, storedCRC}, {"B.ipa", 0, 0, 256 << 10, storedCRC},
                    {"C.ipa", 0, 0, 256 << 10, storedCRC}, {"D.ipa", 0, 0, 256 << 10, storedCRC}}, 0},
        {"four deflated entries share one stream",
         {bomb}, {{"A.ipa", 0, 8, inflated, zerosCRC}, {"B.ipa", 0, 8, inflated, zerosCRC},
                  {"C.ipa", 0, 8, inflated, zerosCRC}, {"D.ipa", 0, 8, inflated, zerosCRC}}, 0},
        {"an honest 64 MiB entry in a 64 KiB archive",
         {bomb}, {{"Honest.ipa", 0, 8, inflated, zerosCRC}}, 0},
        {"a stored entry whose sizes differ",
         {stored}, {{"Two.ipa", 0, 0, 100 << 20, storedCRC}}, 0},
    };
    for (auto& c : cases) {
        home h;
        fs::create_directories(h.out);
        writeCrafted(h.out + "/bomb.zip", c.streams, c.entries);
        uint64_t written = 0;
        // The callback keeps the last figure reported; it stays 0 if no progress is ever reported.
        auto [r, err] = importFolder(h.a, context::background(), [&](const copyProgress& p) { written = p.bytes; });
        ASSERT_FALSE(err) << c.what << ": " << err.message();
        // Bad entries are counted one by one and do not make the import itself fail.
        EXPECT_EQ(r.damaged, static_cast<int>(c.entries.size())) << c.what;
        EXPECT_EQ(r.added, 0) << c.what;
        EXPECT_LE(written, c.maxWritten) << c.what;
        EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{})) << c.what;
    }
}

TEST(ArchiveImport, AnEntryIsTakenOnlyWhenItsChecksumHolds) {
    // A package with one byte of its filler changed still opens as a package:
    // only the archive's CRC-32 tells it from the one the archive was made of,
    // stored (checked by us) or deflated (checked by libzip).
    scratchDir t;
    testing::ipaSpec s;
    s.exe = "Exe";
    s.bundleID = "ru.crc";
    auto items = testing::ipaItems(s);
    // Bytes that do not compress: a deflated archive of them is as large as the package.
    std::string filler(3 << 20, '\0');
    // A fixed seed gives the same filler, and so the same package, on each run.
    std::mt19937 rng(7);
    for (auto& ch : filler) ch = static_cast<char>(rng());
    items.push_back({"Payload/App.app/filler", filler, false});
    std::string p = (t / "p.ipa").string();
    testing::writeZip(p, items);
    std::string good = slurp(p), bent = good;
    // The filler is put into the package uncompressed, so its first 4096 bytes can be found there
    // as they are. The assertion guards that assumption.
    size_t at = bent.find(filler.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    // An offset of 2048 is well inside the filler, so the structure of the package around it stays
    // intact.
    bent[at + 2048] ^= 1;
    struct {
        std::string what;
        uint16_t method;
        uint32_t crc;
        bool taken;
    } cases[] = {
        {"stored, checksum of the changed bytes", 0, crcOf(bent), true},
        {"stored, checksum of the original", 0, crcOf(good), false},
        {"deflated, checksum of the changed bytes", 8, crcOf(bent), true},
        {"deflated, checksum of the original", 8, crcOf(good), false},
    };
    for (auto& c : cases) {
        home h;
        fs::create_directories(h.out);
        // Both methods carry the changed bytes; between the rows of a method only the claimed
        // checksum differs, so it alone decides the outcome.
        std::string stream = c.method == 0 ? bent : deflated(bent);
        writeCrafted(h.out + "/a.zip", {stream}, {{"Crc.ipa", 0, c.method, static_cast<uint32_t>(bent.size()), c.crc}});
        auto [r, err] = importFolder(h.a, context::background());
        ASSERT_FALSE(err) << c.what << ": " << err.message();
        EXPECT_EQ(r.added, c.taken ? 1 : 0) << c.what;
        EXPECT_EQ(r.damaged, c.taken ? 0 : 1) << c.what;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of package data.
        if (c.taken) EXPECT_TRUE(slurp(h.lib + "/Crc.ipa") == bent) << c.what;
        else EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{})) << c.what;
    }
}

TEST(ArchiveImport, ConcurrentImportsKeepEveryPackage) {
    // Two archives that each hold a different package named One.ipa, and a
    // drop of a third, all at once: every package arrives, none is damaged.
    scratchDir t;
    home h;
    fs::create_directories(h.out);
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; i++) {
        testing::ipaSpec s;
        s.exe = "Exe";
        s.bundleID = "ru.app" + std::to_string(i);
        auto items = testing::ipaItems(s);
        // A filler of a different letter for each package makes the three bodies differ in content
        // as well as in bundle.
        items.push_back({"Payload/App.app/filler", std::string(8 << 20, static_cast<char>('a' + i)), false});
        std::string p = (t / ("p" + std::to_string(i) + ".ipa")).string();
        testing::writeZip(p, items);
        bodies.push_back(slurp(p));
    }
    testing::writeStoredZip(h.out + "/one.zip", {{"One.ipa", bodies[0], false}});
    testing::writeStoredZip(h.out + "/two.zip", {{"One.ipa", bodies[1], false}});
    // Kept outside the output folder, so this archive comes in through the drop alone.
    std::string third = (t / "three.zip").string();
    testing::writeStoredZip(third, {{"One.ipa", bodies[2], false}});
    importResult r1, r2;
    json dropped;
    // Each thread writes only its own result, and the results are read after all three have been
    // joined, so they need no lock. The error half of the pair is left out; a failed import would
    // show in the sums below.
    std::thread a([&] { r1 = importArchives(h.a, {h.out + "/one.zip"}, context::background()).first; });
    std::thread b([&] { r2 = importArchives(h.a, {h.out + "/two.zip"}, context::background()).first; });
    std::thread c([&] { dropped = h.jobWhenDone(h.call("/api/drop?name=three.zip", slurp(third))["job"]); });
    a.join(), b.join(), c.join();
    EXPECT_EQ(r1.added + r2.added + dropped["result"]["added"].get<int>(), 3);
    EXPECT_EQ(r1.damaged + r2.damaged + dropped["result"]["damaged"].get<int>(), 0);
    // Which package gets which number depends on timing, so the names and the contents are
    // compared as two separate sets.
    EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{"One.ipa", "One-2.ipa", "One-3.ipa"}));
    std::set<std::string> contents;
    for (auto& n : namesIn(h.lib)) contents.insert(slurp(h.lib + "/" + n));
    EXPECT_EQ(contents, (std::set<std::string>(bodies.begin(), bodies.end())));
}

// An entry keeps only the last part of its path, and unlike a dropped file it keeps the case of
// its extension. A run of control characters becomes one space, so the three after Bell leave a
// single one. An empty result means the entry is not taken as a package.
TEST(ArchiveImport, NamesKeepTheirMeaningAndHoldNoControls) {
    struct {
        std::string entry, want;
    } cases[] = {
        {"dir/sub/App.ipa", "App.ipa"},
        {"win\\dir\\App.IPA", "App.IPA"},
        {"Tab\there\n.ipa", "Tab here .ipa"},
        {"Bell\x07\x7f\xc2\x9b.ipa", "Bell .ipa"},
        {"Caf\xe9.ipa", "Café.ipa"},
        {"._App.ipa", ""},
        {".ipa", ""},
        {"readme.txt", ""},
    };
    for (auto& c : cases) EXPECT_EQ(importedName(c.entry), c.want) << c.entry;

    // A name on disk in Latin-1 bytes travels as UTF-8 with the flag set.
    home one;
    one.package(one.lib, "Caf\xe9.ipa", "Café", "ru.cafe");
    json j = one.runJob("/api/library-export");
    std::string file = j["result"]["file"];
    int code = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(za, nullptr);
    // ZIP_FL_ENC_RAW returns the name as it is stored in the archive, with no conversion by
    // libzip.
    EXPECT_STREQ(zip_get_name(za, 0, ZIP_FL_ENC_RAW), "Café.ipa");
    EXPECT_STREQ(zip_get_name(za, 0, ZIP_FL_ENC_STRICT), "Café.ipa");  // only a flagged name reads so
    zip_discard(za);
    home two;
    fs::create_directories(two.out);
    fs::copy_file(file, two.out + "/a.zip");
    two.runJob("/api/library-import");
    // The file name is now UTF-8 on disk, although it began as a Latin-1 byte in the first
    // library.
    EXPECT_EQ(namesIn(two.lib), (std::set<std::string>{"Café.ipa"}));
}

// The leftovers are laid out before registerLibrary is called, since the cleaning happens inside
// it. What goes is a regular file ending in .part that also has a package or archive name or the
// program's own prefix.
TEST(ArchiveJobs, StaleTemporariesGoAtStart) {
    scratchDir d;
    std::string out = (d / "out").string(), lib = (d / "lib").string();
    fs::create_directories(out);
    fs::create_directories(lib + "/kept.ipa.part");  // a folder is not ours
    for (auto& n : {"Name.ipa.part", "Velmora - A.zip.part", ".velmora-0123abcd.part", "notes.part", "Name.ipa"})
        std::ofstream(out + "/" + n) << "x";
    std::ofstream(lib + "/.velmora-ffff.part") << "x";
    // A link with the name of a temporary stays, and so does the file it points to.
    fs::create_symlink(out + "/Name.ipa", lib + "/link.ipa.part");
    app a;
    a.outDir = out;
    a.libDir = lib;
    router r;
    registerLibrary(a, r);
    EXPECT_EQ(namesIn(out), (std::set<std::string>{"notes.part", "Name.ipa"}));
    EXPECT_EQ(namesIn(lib), (std::set<std::string>{"kept.ipa.part", "link.ipa.part"}));
}

// Both directions go through the same steps: start the job, wait until bytes move, cancel, and
// check that the temporary file disappears and no result takes its place.
TEST(ArchiveJobs, CancelledWorkLeavesNothing) {
    home h;
    // Large enough to be cancelled half-way: a sparse package costs no disk.
    fs::create_directories(h.lib);
    testing::writeSparseZip(h.lib + "/Big.ipa", testing::ipaItems(testing::ipaSpec{}), 512ull << 20);
    // The watched folder is the one the work writes its temporary file into: Downloads for an
    // export, the library for an import. A failed assertion in here leaves only this lambda, not
    // the test.
    auto cancelHalfWay = [&](const std::string& route, const std::string& watched) {
        json r = h.call(route);
        ASSERT_EQ(r["ok"], true) << r.dump();
        int64_t id = r["job"];
        // Wait for bytes to move, then cancel as the page does.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (bool moving = false; !moving && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Taken after the sleep and released at the end of each round, so the job's thread can
            // get at the record between two looks.
            std::lock_guard l(h.a.mu);
            for (auto& j : h.a.jobs) moving |= j->ID == id && j->Bytes > 0;
        }
        // cancelByID returns an error, so false means that the job was found and cancelled.
        EXPECT_FALSE(h.a.cancelByID(id));
        // A cancelled job counts as ended before its work has really stopped, which is why the
        // files need a wait of their own below.
        json j = h.jobWhenDone(id);
        EXPECT_EQ(j["canceled"], true) << route;
        // The work notices within a chunk and removes its temporary file.
        until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto temporaries = [&] {
            int n = 0;
            // Adds one for each name the start-up cleaning would also recognise as a temporary.
            for (auto& x : namesIn(watched)) n += isStaleTemporary(x);
            return n;
        };
        while (temporaries() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(temporaries(), 0) << route;
    };
    cancelHalfWay("/api/library-export", h.downloads);
    for (auto& n : namesIn(h.downloads)) EXPECT_FALSE(n.ends_with(".zip")) << n;

    // An archive of that package, imported and cancelled.
    std::error_code ec;
    // Empties Downloads, and with it the output folder inside, so that the import finds only the
    // archive made next.
    for (auto& n : namesIn(h.downloads)) fs::remove_all(h.downloads + "/" + n, ec);
    fs::create_directories(h.out);
    ASSERT_FALSE(writeArchive(h.out + "/big.zip", {h.lib + "/Big.ipa"}, context::background()));
    // Moved out of the library after archiving; left there, it would be known to the import, and
    // the last check could not expect an empty library.
    fs::rename(h.lib + "/Big.ipa", h.downloads + "/Big.ipa");
    cancelHalfWay("/api/library-import", h.lib);
    EXPECT_EQ(namesIn(h.lib), (std::set<std::string>{}));
}

}  // namespace
}  // namespace velmora
