// The phone's App Store apps: records from Browse entries, the page's list,
// and the Browse and springboard exchanges against the simulated iPhone.
#include <gtest/gtest.h>

#include "device/errors.h"
#include "device/lockdown.h"
#include "device/phone_apps.h"
#include "device/springboard.h"
#include "device/usbmux.h"
#include "support/product_service.h"
#include "support/simdevice.h"

using namespace velmora;
using velmora::testing::simDevice;

namespace {

// The metadata is a property list of its own, encoded and stored as data inside the entry, so the
// parser has to decode twice.
plist::value meta(const plist::dict& d) { return plist::value::data(plist::encodePlist(plist::value(d)).value); }

plist::dict downloadInfo(const std::string& appleID) {
    return plist::dict{{"accountInfo", plist::value(plist::dict{{"AppleID", plist::value(appleID)}})}};
}

std::vector<std::string> names(const std::vector<phoneApp>& list) {
    std::vector<std::string> out;
    for (auto& p : list) out.push_back(p.Name);
    return out;
}

json withMeta(json app, json metadata) {
    app["iTunesMetadata"] = json{{"$plist", metadata}};
    return app;
}

}  // namespace

TEST(PhoneApps, ParseEntry) {
    // Each source of a name or an account holds a different value, so the result shows which one
    // won: the display name goes before the bundle name and the store's name, and the account in
    // downloadInfo before "apple-id".
    plist::dict full{{"CFBundleIdentifier", plist::value("ru.example.Bank")},
                     {"CFBundleDisplayName", plist::value("Банк")},
                     {"CFBundleName", plist::value("Bank")},
                     {"CFBundleShortVersionString", plist::value("7.1")},
                     {"IsDemotedApp", plist::value::boolean(true)},
                     {"iTunesMetadata", meta({{"itemId", plist::value::integer(123)},
                                              {"itemName", plist::value("Store name")},
                                              {"apple-id", plist::value("second@example.com")},
                                              {"com.apple.iTunesStore.downloadInfo",
                                               plist::value(downloadInfo("first@example.com"))}})}};
    phoneApp p = parsePhoneApp(full);
    EXPECT_EQ(p.ID, 123);
    EXPECT_EQ(p.Bundle, "ru.example.Bank");
    EXPECT_EQ(p.Name, "Банк");
    EXPECT_EQ(p.Version, "7.1");
    EXPECT_TRUE(p.Offloaded);
    EXPECT_EQ(p.account, "first@example.com");
    // The purchaser's address is not part of the page's JSON, and neither are Icon and Mine while
    // they are unset.
    EXPECT_EQ(phoneAppJSON(p).dump(),
              R"({"id":123,"bundle":"ru.example.Bank","name":"Банк","version":"7.1","offloaded":true})");

    // Fallbacks: bundle name, then the store's name; purchaser from the top-level keys in order.
    plist::dict named{{"CFBundleIdentifier", plist::value("a")}, {"CFBundleName", plist::value("Bundle name")}};
    EXPECT_EQ(parsePhoneApp(named).Name, "Bundle name");
    // Without metadata the id is 0, the value by which phoneList later leaves a record out.
    EXPECT_EQ(parsePhoneApp(named).ID, 0);
    // One key at a time, with no downloadInfo and no bundle names in the entry, so both the
    // account and the name have to come from the last fallback.
    for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{
             {"apple-id", "x@example.com"}, {"appleId", "x@example.com"}, {"userName", "x@example.com"}}) {
        plist::dict e{{"CFBundleIdentifier", plist::value("a")},
                      {"iTunesMetadata", meta({{"itemId", plist::value::integer(5)},
                                               {"itemName", plist::value("Store")},
                                               {key, plist::value(want)}})}};
        phoneApp q = parsePhoneApp(e);
        EXPECT_EQ(q.account, want) << key;
        EXPECT_EQ(q.Name, "Store") << key;
    }
    // Metadata that is not data holding a dictionary is no metadata.
    plist::dict asText{{"CFBundleIdentifier", plist::value("a")},
                       {"iTunesMetadata", plist::value(plist::encodePlist(plist::value(plist::dict{
                                              {"itemId", plist::value::integer(5)}})).value)}};
    // The text is a valid property list with an itemId, yet it is ignored because it is stored as
    // a string and not as data.
    EXPECT_EQ(parsePhoneApp(asText).ID, 0);
    plist::dict garbage{{"CFBundleIdentifier", plist::value("a")}, {"iTunesMetadata", plist::value::data("<nope")}};
    EXPECT_EQ(parsePhoneApp(garbage).ID, 0);
}

TEST(PhoneApps, ListSortsMarksAndSkips) {
    auto rec = [](int64_t id, std::string name, std::string account) {
        phoneApp p;
        p.ID = id;
        p.Name = std::move(name);
        p.account = std::move(account);
        return p;
    };
    // One record for each outcome: the same address in another case, no store id, another account,
    // no account, and a Cyrillic address that differs from the profile's.
    std::vector<phoneApp> in = {rec(1, "b", "Ivan@Example.com"), rec(0, "Sideloaded", "ivan@example.com"),
                                rec(2, "A", "other@example.com"), rec(3, "a", ""), rec(4, "Ёж", "ИВАН@пример.рф")};
    // Only the record with id 0 is left out and counted, even though its account matches the
    // profile.
    auto [list, skipped] = phoneList(in, "ivan@example.com");
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2].Name, "b");
    EXPECT_EQ(list[3].Name, "Ёж");
    // "A" and "a" are equal when case is ignored, so either may come first. The Cyrillic name goes
    // after the Latin ones.
    EXPECT_TRUE((names(list) == std::vector<std::string>{"A", "a", "b", "Ёж"}) ||
                (names(list) == std::vector<std::string>{"a", "A", "b", "Ёж"}));
    // Mine has three states: an app without a known purchaser has no value, which is different
    // from false.
    std::map<int64_t, std::optional<bool>> mine = {{1, true}, {2, false}, {3, std::nullopt}, {4, false}};
    for (auto& p : list) {
        // The address is needed only to work out Mine and is cleared in the list that is returned.
        EXPECT_TRUE(p.account.empty());
        EXPECT_EQ(p.Mine, mine.at(p.ID)) << p.ID;
    }
    // Unicode case folding: a Cyrillic address matches in any case.
    auto [cyr, none] = phoneList({rec(4, "Ёж", "ИВАН@пример.рф")}, "иван@ПРИМЕР.РФ");
    EXPECT_EQ(cyr[0].Mine, std::optional<bool>(true));
    // Without the profile's e-mail nothing is known.
    auto [unknown, n] = phoneList({rec(1, "b", "ivan@example.com")}, "");
    EXPECT_FALSE(unknown[0].Mine.has_value());
    // An unknown Mine is left out of the JSON and not written as false. The same goes for
    // Offloaded when it is false, while an empty bundle or version is still written.
    EXPECT_EQ(phoneAppJSON(unknown[0]).dump(), R"({"id":1,"bundle":"","name":"b","version":""})");

    EXPECT_EQ(queryEscape("ru.example.App-1_x~"), "ru.example.App-1_x~");
    // A space becomes a plus sign, and other characters are escaped byte by byte: the Cyrillic
    // letter is two bytes in UTF-8, D0 B4, and so gives two escapes.
    EXPECT_EQ(queryEscape("a b&c/д"), "a+b%26c%2F%D0%B4");
}

TEST(PhoneApps, BrowseAndIconsOnThePhone) {
    simDevice::options o;
    // Two of the five apps must not appear: Maps is a system app, and Coming is a placeholder
    // without IsDemotedApp. Offloaded is a placeholder too but is marked as demoted, so it stays.
    o.config = {{"apps", json::array({
                             withMeta({{"CFBundleIdentifier", "ru.example.Bank"}, {"CFBundleDisplayName", "Банк"},
                                       {"CFBundleShortVersionString", "7.1"}},
                                      {{"itemId", 1001}}),
                             {{"CFBundleIdentifier", "com.example.Sideloaded"}, {"CFBundleName", "Side"}},
                             withMeta({{"CFBundleIdentifier", "com.example.Offloaded"}, {"CFBundleName", "Off"},
                                       {"IsDemotedApp", true}, {"IsPlaceholder", true}},
                                      {{"itemId", 1002}}),
                             withMeta({{"CFBundleIdentifier", "com.example.Coming"}, {"IsPlaceholder", true}},
                                      {{"itemId", 1003}}),
                             {{"CFBundleIdentifier", "com.apple.Maps"}, {"ApplicationType", "System"}},
                         })},
                {"icons_missing", {"com.example.Offloaded"}}};
    simDevice sim(o);
    // The simulated iPhone has to be running before this call, which looks for a connected device.
    auto dev = firstDevice();
    ASSERT_TRUE(dev.ok()) << dev.err.message();

    auto apps = listPhoneApps(dev.value);
    ASSERT_TRUE(apps.ok()) << apps.err.message();
    std::vector<std::string> bundles;
    for (auto& p : apps.value) bundles.push_back(p.Bundle);
    // The apps keep the order in which the phone gave them. The sideloaded one is still here,
    // since records without a store id are dropped only by phoneList.
    EXPECT_EQ(bundles, (std::vector<std::string>{"ru.example.Bank", "com.example.Sideloaded", "com.example.Offloaded"}));
    EXPECT_TRUE(apps.value[2].Offloaded);
    auto browse = sim.events("instproxy", "Browse");
    // The whole list has to come from one Browse request, whose options are then checked.
    ASSERT_EQ(browse.size(), 1u);
    auto opts = browse[0]["ClientOptions"];
    EXPECT_EQ(opts["ApplicationType"], "User");
    EXPECT_EQ(opts["ShowPlaceholders"], true);
    EXPECT_EQ(opts["ReturnAttributes"],
              json({"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName", "CFBundleShortVersionString",
                    "iTunesMetadata", "IsPlaceholder", "IsDemotedApp"}));

    // An app without an icon and an app the phone does not have are both just absent from the
    // result; neither makes the call fail.
    auto [icons, err] = phoneIcons(dev.value, {"ru.example.Bank", "com.example.Offloaded", "com.example.Unknown"});
    EXPECT_FALSE(err) << err.message();
    ASSERT_EQ(icons.size(), 1u);
    // The first byte of a PNG file is not a letter, so the name is compared from the second byte
    // on.
    EXPECT_EQ(icons.at("ru.example.Bank").substr(1, 3), "PNG");
    // Each bundle is asked for separately, including the two that bring nothing.
    EXPECT_EQ(sim.events("springboard", "getIconPNGData").size(), 3u);

    // Records with artwork need nothing from the phone; the rest get a local address.
    std::vector<phoneApp> recs = apps.value;
    // The artwork addresses match the records by position. The first record keeps its address, the
    // second gets a local one because the phone has its icon, and the third stays empty because
    // its icon is missing there. Only the second therefore adds an image.
    auto images = fillPhoneIcons(dev.value, recs, {"https://is1.mzstatic.com/a.jpg", "", ""}, "tok");
    EXPECT_EQ(recs[0].Icon, "https://is1.mzstatic.com/a.jpg");
    EXPECT_EQ(recs[1].Icon, "/phone-icon?t=tok&bundle=com.example.Sideloaded");
    EXPECT_EQ(recs[2].Icon, "");
    EXPECT_EQ(images.size(), 1u);

    // A refused service: no images and the error.
    sim.set({{"service_errors", {{"com.apple.springboardservices", "InvalidService"}}}});
    auto [none, refused] = phoneIcons(dev.value, {"ru.example.Bank"});
    EXPECT_TRUE(refused);
    EXPECT_TRUE(none.empty());

    sim.set({{"browse_error", {{"Error", "APIInternalError"}, {"ErrorDescription", "boom"}}}});
    auto failed = listPhoneApps(dev.value);
    ASSERT_FALSE(failed.ok());
    // The message joins the phone's "Error" and "ErrorDescription" with a colon.
    EXPECT_EQ(failed.err.message(), "APIInternalError: boom");
}

TEST(PhoneApps, AnEndlessListIsCutAtItsLimits) {
    simDevice sim;
    // The simulated list never ends by itself, so the calls below can return only because a limit
    // stops them.
    sim.set({{"browse_endless", true}, {"browse_chunk", 100}});
    auto dev = firstDevice();
    ASSERT_TRUE(dev.ok()) << dev.err.message();
    auto ld = openLockdown(dev.value);
    ASSERT_TRUE(ld.ok()) << ld.err.message();
    auto svc = ld.value.connectService(installationService);
    // The lockdown session is needed only to start the service. The service has a connection of
    // its own, which stays usable after this close.
    ld.value.close();
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    browseLimits few;
    // Only the number of entries is lowered; the other limits keep their defaults.
    few.entries = 500;
    auto apps = browsePhoneApps(*svc.value, few);
    svc.value->close();
    ASSERT_FALSE(apps.ok());
    EXPECT_TRUE(is(apps.err, errAppListTooLong)) << apps.err.message();
    // The route's own call has the same limits.
    auto t0 = std::chrono::steady_clock::now();
    auto all = listPhoneApps(dev.value);
    EXPECT_TRUE(is(all.err, errAppListTooLong)) << all.err.message();
    // The default limits are far larger than 500, so the time is checked as well: a list without
    // end must be given up within a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(PhoneApps, IconsOutsideTheirLimitsAreLeftOut) {
    using velmora::testing::base64Std;
    auto data = [&](const std::string& bytes) { return json{{"$data", base64Std(bytes)}}; };
    json apps = json::array();
    // These three have no entry under "icons" and rely on the image the simulated phone gives by
    // itself; the other ids exist only as icons with chosen contents.
    for (const char* id : {"a.ok1", "a.ok2", "a.ok3"}) apps.push_back({{"CFBundleIdentifier", id}});
    simDevice::options o;
    o.config = {{"apps", apps},
                {"icons",
                 {{"a.html", data("<html><script>alert(1)</script>")},
                  {"a.big", data(std::string(5000, 'x'))},
                  {"a.huge", data(std::string(100000, 'x'))}}}};
    simDevice sim(o);
    auto dev = firstDevice();
    ASSERT_TRUE(dev.ok()) << dev.err.message();
    iconLimits lim;
    // The limit lies below both oversized icons, but they end differently: 5000 bytes are read and
    // dropped, while 100000 bytes are too many to read at all.
    lim.perIcon = 4096;
    // Replaces the check on the contents with one that looks at the first four bytes only. The hex
    // escape ends at the P, which is not a hex digit.
    lim.check = [](std::string_view b) {
        return b.substr(0, 4) == "\x89PNG" ? error() : newError("not a PNG");
    };
    // The asked count includes requests whose icon is then dropped, so it shows where the exchange
    // stopped and not just what came back.
    struct row {
        const char* what;
        std::vector<std::string> ask;
        size_t total;
        std::vector<std::string> got;
        size_t asked;
        bool failed;
    };
    // In the "total" row the first two icons fit within 300 bytes and the third goes past it, so
    // three requests give two icons and an error.
    std::vector<row> rows = {
        // Refused by the check and over the size: left out, the rest still comes.
        {"html and big", {"a.ok1", "a.html", "a.big", "a.ok2"}, 1u << 20, {"a.ok1", "a.ok2"}, 4, false},
        // A reply too long for an icon is not read: the exchange ends there.
        {"huge", {"a.ok1", "a.huge", "a.ok2"}, 1u << 20, {"a.ok1"}, 2, true},
        // Past the total nothing more is asked.
        {"total", {"a.ok1", "a.ok2", "a.ok3"}, 300, {"a.ok1", "a.ok2"}, 3, true},
    };
    // The simulated phone's events add up over all rows, so each row is judged by the difference:
    // the count goes from 0 to 4, then to 6, then to 9.
    size_t before = 0;
    for (auto& r : rows) {
        lim.total = r.total;
        auto [icons, err] = phoneIcons(dev.value, r.ask, context::background(), lim);
        std::vector<std::string> got;
        for (auto& [id, png] : icons) got.push_back(id);
        EXPECT_EQ(got, r.got) << r.what;
        // An error does not discard what came before it: the last two rows expect both the icons
        // already received and a failure.
        EXPECT_EQ(bool(err), r.failed) << r.what << ": " << (err ? err.message() : "");
        size_t asked = sim.events("springboard", "getIconPNGData").size();
        EXPECT_EQ(asked - before, r.asked) << r.what;
        before = asked;
    }
}
