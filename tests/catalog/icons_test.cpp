// Catalog icons: the checks, synchronisation against the local product
// service, "/icons/" with the built-in fallback, artwork lookups and the
// artwork of packages.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/fsutil.h"
#include "catalog/icons.h"
#include "catalog/ownership.h"
#include "catalog/remote.h"
#include "harness.h"
#include "support/env.h"
#include "support/zipbuild.h"

using namespace velmora;
using velmora::testing::catalogHarness;
using velmora::testing::envVar;
using velmora::testing::makePNG;

namespace {

// The digest comes back as hex text from a one-shot SHA-256. EVP_Digest sets n to the bytes
// written, 32 here, which exactly fills md. The tests need lower-case hex, because CheckIcon
// upper-cases this result to get a digest that must be refused.
std::string sha(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return velmora::testing::hexOf(std::string(reinterpret_cast<char*>(md), n));
}

// The length is given because the data holds NUL bytes. Built from the bare literal, the string
// would stop at the first one and keep 4 bytes instead of 20.
const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);

// With an empty digest the iconSha key is left out altogether, not set to "". SyncAndServe uses
// that for app 103, whose icon must never be requested.
json entry(int64_t id, const std::string& digest) {
    json o{{"id", id}, {"name", "App " + std::to_string(id)}};
    if (!digest.empty()) o["iconSha"] = digest;
    return o;
}

// Takes a.mu itself and returns a copy, so the caller can compare the set after the lock is gone.
// A null iconsReady reads as an empty set.
std::set<int64_t> ready(app& a) {
    std::lock_guard l(a.mu);
    auto& r = catalogOf(a).iconsReady;
    return r ? *r : std::set<int64_t>{};
}

}  // namespace

TEST(Icons, CheckIcon) {
    struct row {
        const char* what;
        std::string bytes;
        std::string digest;  // "" means the bytes' own digest
        std::string error;
    };
    std::string png = makePNG(16, 16);
    std::string badCRC = png;
    // A PNG has 8 signature bytes, then the header chunk: 4 of length, 4 of type, 13 of data and 4
    // of checksum at offsets 29 to 32. Flipping a bit at offset 30 therefore damages the checksum
    // alone, and the dimensions stay readable.
    badCRC[30] ^= 1;
    std::string upper;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char c : sha(png)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both size limits are met from each side: 16 and 512 pass, 15 and 513 fail. One side out of
    // range is enough (513x40), and the image need not be square (20x300).
    std::vector<row> rows = {
        {"16x16", png, "", ""},
        {"512x512", makePNG(512, 512), "", ""},
        {"20x300", makePNG(20, 300), "", ""},
        {"15x15", makePNG(15, 15), "", "icon size 15x15"},
        {"513x40", makePNG(513, 40), "", "icon size 513x40"},
        {"other digest", png, sha("other"), "icon does not match the catalog"},
        {"upper-case digest", png, upper, "icon does not match the catalog"},
        {"JPEG", jpeg, "", "icon is not a PNG: png: invalid format: not a PNG file"},
        {"truncated", png.substr(0, 20), "", "icon is not a PNG: unexpected EOF"},
        {"damaged header", badCRC, "", "icon is not a PNG: png: invalid format: invalid checksum"},
        {"empty", "", "", "icon is not a PNG: unexpected EOF"},
    };
    for (auto& r : rows) {
        // Rows without a digest get the one of their own bytes, so a size or format error can't be
        // hidden by a digest mismatch. Only the two digest rows reach that message.
        std::string digest = r.digest.empty() ? sha(r.bytes) : r.digest;
        error e = checkIcon(r.bytes, digest);
        EXPECT_EQ(e ? e.message() : "", r.error) << r.what;
    }
    // The sides differ so that swapped width and height would show.
    auto size = pngSize(makePNG(33, 17));
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.value, (std::pair<uint32_t, uint32_t>{33, 17}));
}

TEST(Icons, SyncAndServe) {
    catalogHarness h;
    // Only one name has a built-in image, and its body is plain text, so a response shows at once
    // whether it came from here or from the service.
    catalogOf(h.a).builtinIcon = [](const std::string& name) -> std::optional<std::string_view> {
        if (name == "417281773.png") return std::string_view("BUILTIN");
        return std::nullopt;
    };
    addIconRoutes(h.r);

    std::string p101 = makePNG(64, 64, 1), p417 = makePNG(32, 32, 2);
    h.srv.serve("/icon/101", p101);
    // The catalog lists the true digest of these JPEG bytes, so app 102 can only be refused for
    // its format.
    h.srv.serve("/icon/102", jpeg);
    h.srv.serve("/icon/103", makePNG(16, 16));
    h.srv.serve("/icon/417281773", p417);
    // Each entry is a case of its own: 101 is good, 102 has a matching digest but the wrong
    // format, 103 has no digest, 104 has a digest but no image at the service, and 417281773 is
    // good and also built in. Its position, index 4, is used again below.
    json payload{{"at", 1},
                 {"apps", json::array({entry(101, sha(p101)), entry(102, sha(jpeg)), entry(103, ""),
                                       entry(104, sha("never served")), entry(417281773, sha(p417))})}};
    ASSERT_FALSE(useRemoteCatalog(h.a, h.catalogBody(payload)));

    // Before the first synchronisation only built-in icons are served.
    auto builtin = h.get("/icons/417281773.png");
    EXPECT_EQ(builtin.status, 200);
    EXPECT_EQ(builtin.body, "BUILTIN");
    // App 101 is in the catalog already, but it has neither a synchronised file nor a built-in
    // image.
    EXPECT_EQ(h.get("/icons/101.png").status, 404);

    syncIcons(h.a);
    // The failures of 102 and 104 don't keep the other icons from becoming ready.
    EXPECT_EQ(ready(h.a), (std::set<int64_t>{101, 417281773}));
    EXPECT_EQ(h.srv.hits("/icon/103"), 0);  // no digest, never fetched
    EXPECT_FALSE(std::filesystem::exists(iconPath(h.a, 102)));  // refused, nothing written
    struct stat st{};
    ASSERT_EQ(::stat(iconPath(h.a, 101).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
    // read the icons or enter their folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((h.a.dataDir + "/icons").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Once synchronised, the downloaded image takes precedence over the built-in one of the same
    // name.
    auto served = h.get("/icons/417281773.png");
    EXPECT_EQ(served.body, p417);
    EXPECT_EQ(served.header("Content-Type"), "image/png");
    EXPECT_EQ(served.header("Cache-Control"), "no-cache");
    EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(builtin.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("/icons/101").body, p101);  // the extension is optional
    // Besides the refused icon, these are names that give no positive app id: letters, zero, a
    // negative number and nothing at all.
    for (const char* target : {"/icons/102.png", "/icons/abc.png", "/icons/0.png", "/icons/-101.png", "/icons/"})
        EXPECT_EQ(h.get(target).status, 404) << target;
    {
        // The state is read under a.mu. The block ends the lock before the later calls to ready,
        // which takes it itself.
        std::lock_guard l(h.a.mu);
        json list = catalogState(h.a)["list"];
        for (auto& app : list) {
            if (app["id"] == 101 || app["id"] == 417281773) {
                EXPECT_EQ(app["icon"], "/icons/" + std::to_string(app["id"].get<int64_t>()) + ".png");
            }
            if (app["id"] == 102) {
                EXPECT_FALSE(app.contains("icon"));
            }
        }
    }

    // A file on disk with the right digest is not fetched again.
    syncIcons(h.a);
    // Two synchronisations have run by now, so a count of 1 means the second used the file on
    // disk.
    EXPECT_EQ(h.srv.hits("/icon/101"), 1);

    // A new digest: the old file no longer counts; until the new icon arrives
    // the built-in image (or nothing) is served.
    std::string p417b = makePNG(48, 48, 3);
    payload["at"] = 2;
    payload["apps"][4]["iconSha"] = sha(p417b);
    ASSERT_FALSE(useRemoteCatalog(h.a, h.catalogBody(payload)));
    // The service answers with p417, whose digest is not sha(p417b), so the app drops out of the
    // ready set. App 101 kept its digest and stays in.
    syncIcons(h.a);  // the service still has the old image
    EXPECT_EQ(ready(h.a), (std::set<int64_t>{101}));
    EXPECT_EQ(h.get("/icons/417281773.png").body, "BUILTIN");
    h.srv.serve("/icon/417281773", p417b);
    syncIcons(h.a);
    EXPECT_EQ(ready(h.a), (std::set<int64_t>{101, 417281773}));
    EXPECT_EQ(h.get("/icons/417281773.png").body, p417b);
}

namespace {

// A stand-in for Apple's lookup service that records its queries.
struct lookupServer {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    // Guards queries while the server's own threads append to it.
    std::mutex mu;
    std::vector<std::string> queries;
    std::function<std::string(const httplib::Request&)> answer;
    // Sent with each reply. A test can change it between calls to make the service fail, while the
    // body from answer stays the same.
    int status = 200;
    explicit lookupServer(std::function<std::string(const httplib::Request&)> fn) : answer(std::move(fn)) {
        srv.Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard l(mu);
                // Keeps the raw query text, so tests can compare parameter order and id lists
                // exactly. Without a '?', find gives npos, npos + 1 wraps to 0 and the whole
                // target is kept.
                queries.push_back(req.target.substr(req.target.find('?') + 1));
            }
            res.status = status;
            res.set_content(answer(req), "application/json");
        });
        // Binding happens before the thread starts, so the port the system picked is known when
        // base() is first used.
        port = srv.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop, hence the separate thread. The constructor then
        // waits for the server to run, so the first request can't come too early.
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~lookupServer() {
        // stop must come before join, since the thread only ends when listening does. Destroying a
        // thread that was not joined would terminate the program.
        srv.stop();
        th.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Only the ID is set, so each Icon is empty and counts as missing.
std::vector<ownedApp> apps(std::initializer_list<int64_t> ids) {
    std::vector<ownedApp> out;
    for (auto id : ids) {
        ownedApp o;
        o.ID = id;
        out.push_back(o);
    }
    return out;
}

}  // namespace

TEST(Icons, LookupRounds) {
    lookupServer look([](const httplib::Request& req) {
        // The two rounds are told apart by the country parameter, which only the second one
        // carries.
        bool ru = req.has_param("country");
        json results = json::array();
        if (!ru) {
            // App 1 appears twice and the later address wins. App 2 has only a plain http address
            // here, which doesn't count, so it must be asked for again in the second round.
            results.push_back({{"trackId", 1}, {"artworkUrl100", "https://is1.mzstatic.com/one.jpg"}});
            results.push_back({{"trackId", 2}, {"artworkUrl100", "http://is1.mzstatic.com/plain.jpg"}});
            results.push_back({{"trackId", 1}, {"artworkUrl100", "https://is1.mzstatic.com/one-later.jpg"}});
        } else {
            results.push_back({{"trackId", 2}, {"artworkUrl100", "https://is2.mzstatic.com/two-ru.jpg"}});
            // App 5 was not asked for and must not disturb the result.
            results.push_back({{"trackId", 5}, {"artworkUrl100", "https://is2.mzstatic.com/five.jpg"}});
        }
        return json{{"resultCount", results.size()}, {"results", results}}.dump();
    });
    // The base ends in a slash, yet the requests must still arrive at exactly "/lookup".
    envVar url("VELMORA_LOOKUP_URL", look.base() + "/");

    auto list = apps({1, 2, 3, 4});
    list[3].Icon = "https://kept.example/icon.png";
    attachIcons(context::background(), list);
    EXPECT_EQ(list[0].Icon, "https://is1.mzstatic.com/one-later.jpg");
    EXPECT_EQ(list[1].Icon, "https://is2.mzstatic.com/two-ru.jpg");
    EXPECT_EQ(list[2].Icon, "");
    EXPECT_EQ(list[3].Icon, "https://kept.example/icon.png");
    // App 4 is never asked about because it has an icon. After the first round only 2 and 3 lack
    // one; 3 is in neither answer and stays empty.
    EXPECT_EQ(look.queries, (std::vector<std::string>{"entity=software&id=1,2,3", "entity=software&country=ru&id=2,3"}));

    // Nothing missing: no request at all.
    auto full = apps({7});
    full[0].Icon = "https://x.mzstatic.com/7.jpg";
    attachIcons(context::background(), full);
    EXPECT_EQ(look.queries.size(), 2u);

    // A failed request ends the whole operation; entries keep what they have.
    look.status = 500;
    auto failed = apps({1, 2});
    attachIcons(context::background(), failed);
    EXPECT_EQ(failed[0].Icon, "");
    EXPECT_EQ(look.queries.size(), 3u);

    // The caller's context bounds it too.
    look.status = 200;
    auto [ctx, cancel] = withCancel(context::background());
    // Cancelled before the call, so no request may reach the server and the count stays at 3.
    cancel();
    auto canceled = apps({1});
    attachIcons(ctx, canceled);
    EXPECT_EQ(canceled[0].Icon, "");
    EXPECT_EQ(look.queries.size(), 3u);
}

TEST(Icons, ParseArtwork) {
    EXPECT_TRUE(parseArtwork(R"({"results": [{"trackId": 3, "artworkUrl100": "http://ab"}]})").empty());
    EXPECT_TRUE(parseArtwork(R"({"results": [{"trackId": 3, "artworkUrl100": "HTTPS://ab"}]})").empty());
    EXPECT_EQ(parseArtwork(R"({"results": [{"trackId": 3, "artworkUrl100": "https://ab"}]})").at(3), "https://ab");
    EXPECT_TRUE(parseArtwork(R"({"results": [{"trackId": "3", "artworkUrl100": "https://ab"}]})").empty());
    EXPECT_TRUE(parseArtwork("not json").empty());
}

TEST(Icons, PackageArtwork) {
    catalogHarness h;
    addIconRoutes(h.r);
    using velmora::testing::ipaItems;
    using velmora::testing::writeZip;
    std::string png = makePNG(20, 20);
    auto items = ipaItems({});
    // The nested entry comes before the root one, so a search by file name alone would return the
    // wrong data.
    items.push_back({"Payload/App.app/iTunesArtwork", "not at the root"});
    items.push_back({"iTunesArtwork", png});
    writeZip(h.a.libDir + "/Bank_1_abcdef01.ipa", items);
    writeZip(h.a.outDir + "/Own.IPA", items);
    writeZip(h.a.outDir + "/Plain.ipa", ipaItems({}));
    // The last item is the root artwork. The archives written above keep the PNG; only those
    // written from here on hold the JPEG.
    items.back().data = jpeg;
    writeZip(h.a.outDir + "/Photo.ipa", items);
    writeZip(h.a.outDir + "/Archive.zip", items);

    auto art = artworkFromIPA(h.a.libDir + "/Bank_1_abcdef01.ipa");
    ASSERT_TRUE(art.ok()) << art.err.message();
    EXPECT_EQ(art.value, png);
    EXPECT_EQ(artworkFromIPA(h.a.outDir + "/Plain.ipa").err.message(), "not found");
    EXPECT_FALSE(artworkFromIPA(h.a.outDir + "/none.ipa").ok());
    // An artwork over 8 MiB is passed over for a later one of the same name.
    velmora::testing::writeStoredZip(h.a.outDir + "/Big.ipa", {{"iTunesArtwork", std::string((8 << 20) + 1, 'a'), false},
                                                               {"iTunesArtwork", png, false}});
    // The first entry holds (8 << 20) + 1 = 8388609 bytes, one more than the limit, so the search
    // has to go on to the second.
    EXPECT_EQ(artworkFromIPA(h.a.outDir + "/Big.ipa").value, png);

    // A link in the library to an archive outside it, and a named pipe: packages
    // are opened without following links and only as regular files.
    std::filesystem::create_symlink(h.a.outDir + "/Archive.zip", h.a.libDir + "/Link.ipa");
    // An ordinary open of a pipe for reading blocks until someone writes, so this request would
    // hang if the file type were ignored.
    ASSERT_EQ(::mkfifo((h.a.libDir + "/Pipe.ipa").c_str(), 0600), 0);

    // The name goes into the URL as it is, so callers must escape it themselves, as with %2F
    // below.
    auto icon = [&](const std::string& name, const std::string& t) {
        return h.get("/file-icon?t=" + t + "&name=" + name);
    };
    auto got = icon("Bank_1_abcdef01.ipa", h.token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, png);
    EXPECT_EQ(got.header("Content-Type"), "image/png");
    EXPECT_EQ(got.header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    // Only the last path element counts.
    EXPECT_EQ(icon("..%2F..%2Fsomewhere%2FBank_1_abcdef01.ipa", h.token).body, png);
    // The type follows the artwork's data; the entry has the same name in both archives.
    EXPECT_EQ(icon("Photo.ipa", h.token).header("Content-Type"), "image/jpeg");
    EXPECT_EQ(icon("Own.IPA", h.token).body, png);  // the output folder, any letter case
    // Every refusal has the same status and body, so a bad token can't be told from a missing
    // package. Archive.zip does hold artwork and fails by its extension, while Plain.ipa is a
    // proper package without any.
    for (auto [name, t] : std::vector<std::pair<std::string, std::string>>{{"Bank_1_abcdef01.ipa", ""},
                                                                            {"Bank_1_abcdef01.ipa", "x"},
                                                                            {"Plain.ipa", h.token},
                                                                            {"Archive.zip", h.token},
                                                                            {"Link.ipa", h.token},
                                                                            {"Pipe.ipa", h.token},
                                                                            {"Missing.ipa", h.token},
                                                                            {"", h.token}}) {
        auto r = icon(name, t);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, "404 page not found\n") << name;
    }
}
