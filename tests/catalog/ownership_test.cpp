// Ownership checks with the ipatool stand-in and an injected clock: the order
// of checks, rechecks, retry waits, per-profile files and the state section.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "account/account_routes.h"
#include "account/fields.h"
#include "account/ipatool.h"
#include "account/messages.h"
#include "account/profile_store.h"
#include "base/fsutil.h"
#include "catalog/ownership.h"
#include "catalog/remote.h"
#include "support/fake_ipatool.h"
#include "support/scratch.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::fakeIpatool;
using velmora::testing::scratchDir;

namespace {

catalogApp capp(int64_t id) {
    catalogApp a;
    a.ID = id;
    a.Name = "App " + std::to_string(id);
    return a;
}

// A catalog of exactly these apps: the built-in ones withdrawn, these added.
std::shared_ptr<const remoteCatalog> only(std::initializer_list<int64_t> ids) {
    auto r = std::make_shared<remoteCatalog>();
    // Built-in apps go in as copies marked Removed, which keeps them out of the counts: with {11,
    // 12, 13} the tests expect exactly 3 left.
    for (auto& b : builtinCatalog()) {
        catalogApp w = b;
        w.Removed = true;
        r->Apps.push_back(w);
    }
    for (auto id : ids) r->Apps.push_back(capp(id));
    return r;
}

// Each test gets its own folder, fake tool, app and clock. Tests move the clock by changing now,
// so waits of minutes or days take no real time.
class ownership : public ::testing::Test {
protected:
    // Declared before fake, which is built from its path; members are initialised in declaration
    // order.
    scratchDir dir;
    fakeIpatool fake{dir.path().string()};
    app a;
    // A whole number of seconds, so secs() loses nothing and can be compared with the saved
    // "checked" values.
    wallClock::time_point now = wallClock::time_point(std::chrono::seconds(1'800'000'000));
    // Holds the previous PATH, or stays empty if SetUp never replaced it.
    std::vector<std::string> savedEnv;

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (auto& e : fake.env()) {
            // Splits at the first '=', since a value may contain more of them.
            auto eq = e.find('=');
            // PATH has to be saved before the setenv below overwrites it.
            if (e.substr(0, eq) == "PATH") savedEnv.push_back(getenv("PATH") ? getenv("PATH") : "");
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        registerAccountMessages();
        a.dataDir = (dir / "data").string();
        std::filesystem::create_directories(a.dataDir);
        // Reads the fixture's now at each call, so later changes to it take effect at once.
        catalogOf(a).now = [this] { return now; };
        fake.scenario({{"owned", json::array()}});
        std::lock_guard l(a.mu);
        accountFields& f = accountOf(a);
        f.tool = std::make_shared<ipatool>(a.dataDir);
        // Links profile activation to the catalog loop. LostSignInWaitsUntilSignedInAgain depends
        // on this to have its wait cleared by a new sign-in.
        f.onActivate = [](app& a) { wakeCatalog(a); };
        catalogOf(a).catalogRemote = only({11, 12, 13});
    }
    void TearDown() override {
        unsetenv("FAKE_IPATOOL_SCENARIO");
        unsetenv("FAKE_IPATOOL_LOG");
        // The environment belongs to the whole process, so a changed PATH would carry over into
        // later tests.
        if (!savedEnv.empty()) setenv("PATH", savedEnv[0].c_str(), 1);
    }

    // A profile signed in through the stand-in, made the active one.
    void signIn(const std::string& id, const std::string& email) {
        // The scenario is read, changed and written back, so keys set earlier, such as "owned",
        // survive the sign-in.
        json sc = json::parse(std::ifstream(fake.scenarioPath));
        sc["email"] = email;
        fake.scenario(sc);
        std::filesystem::create_directories(profileHome(a, id));
        auto got = runnerFor(a, id).login(context::background(), email, "secret", {});
        ASSERT_TRUE(got.ok()) << got.err.message();
        std::lock_guard l(a.mu);
        auto& f = accountOf(a);
        // Signing in again with a known id reuses its profile instead of adding a second one.
        if (!findProfile(a, id)) f.profiles.push_back(profile{id, "", "Test", email});
        activate(a, *findProfile(a, id));
    }
    void scenario(json s) {
        json sc = json::parse(std::ifstream(fake.scenarioPath));
        // Merges at the top level only: a given key replaces its old value whole, and the others
        // stay.
        for (auto& [k, v] : s.items()) sc[k] = v;
        fake.scenario(sc);
    }
    // The app ids list-versions was asked about, in order.
    std::vector<int64_t> asked() {
        std::vector<int64_t> out;
        // The app id is the third argument of the recorded call. Failed calls are listed too, so
        // the length of the result counts attempts, not successes.
        for (auto& c : fake.callsOf("list-versions")) out.push_back(std::stoll(c["argv"][2].get<std::string>()));
        return out;
    }
    entryMap entries(const std::string& id) {
        std::lock_guard l(a.mu);
        return catalogEntries(a, id);
    }
    json state() {
        std::lock_guard l(a.mu);
        return catalogState(a);
    }
    int64_t secs() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }
};

}  // namespace

TEST(NextToCheck, Order) {
    std::vector<catalogApp> list = {capp(1), capp(2), capp(3)};
    const int64_t now = 10'000'000, day = 86400;
    struct row {
        const char* what;
        // The values of an entry are owned, the time of the check in seconds, and unknown.
        entryMap entries;
        int64_t want;  // 0: none
    };
    // The order is: never checked, then not owned for over 7 days (604800 s), then unknown for
    // over 6 hours (21600 s). So 8 days (691200 s) is due and 6 days (518400 s) is not; 7 hours
    // (25200 s) is due and 5 hours (18000 s) is not. An owned entry is never due, whatever its
    // age.
    std::vector<row> rows = {
        {"nothing checked", {}, 1},
        {"first owned", {{1, {true, now, false}}}, 2},
        {"not owned 8 days ago before a stale unknown",
         {{1, {true, now, false}}, {2, {false, now - 8 * day, false}}, {3, {false, now - 7 * 3600, true}}}, 2},
        {"not owned 6 days ago waits; unknown 7 hours ago is due",
         {{1, {true, now, false}}, {2, {false, now - 6 * day, false}}, {3, {false, now - 7 * 3600, true}}}, 3},
        {"unknown 5 hours ago waits",
         {{1, {true, now, false}}, {2, {false, now - 6 * day, false}}, {3, {false, now - 5 * 3600, true}}}, 0},
        {"unchecked after a due unknown is first",
         {{1, {false, now - 7 * 3600, true}}, {2, {true, 0, false}}}, 3},
        {"owned long ago is final", {{1, {true, 0, false}}, {2, {true, 0, false}}, {3, {true, 0, false}}}, 0},
    };
    for (auto& r : rows) {
        auto got = nextToCheck(list, r.entries, now);
        // An empty result becomes 0, which no app in the list has as its id.
        EXPECT_EQ(got ? got->ID : 0, r.want) << r.what;
    }
}

TEST_F(ownership, NothingWithoutSignIn) {
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_TRUE(asked().empty());
    // The catalog has three apps, but without an active profile none counts as waiting.
    EXPECT_EQ(state()["left"], 0);
}

TEST_F(ownership, CatalogFirstThenPhoneThenRechecks) {
    scenario({{"owned", {12}}});
    signIn("aaaa00000001", "ivan@example.com");
    {
        std::lock_guard l(a.mu);
        phoneApp p;
        p.ID = 21;
        p.Name = "Phone app";
        setPhoneChecks(a, {p});
    }
    // The two counters are separate: phone apps are not part of "left".
    EXPECT_EQ(state()["left"], 3);
    EXPECT_EQ(state()["phoneLeft"], 1);
    // Three catalog apps and one phone app make four checks. The fifth call finds nothing due and
    // returns false.
    for (int i = 0; i < 4; i++) EXPECT_TRUE(checkNextCatalog(a)) << i;
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_EQ(asked(), (std::vector<int64_t>{11, 12, 13, 21}));
    json s = state();
    EXPECT_EQ(s["owned"], json({{"11", false}, {"12", true}, {"13", false}, {"21", false}}));
    EXPECT_EQ(s["left"], 0);
    EXPECT_EQ(s["phoneLeft"], 0);

    std::string file = catalogPath(a, "aaaa00000001");
    auto saved = json::parse(readFile(file).value);
    // The whole entry is compared, so "unknown" must be absent from the file for a definite
    // answer.
    EXPECT_EQ(saved["12"], json({{"owned", true}, {"checked", secs()}}));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not owned is asked again after 7 days, owned never.
    now += std::chrono::hours(24 * 6);
    EXPECT_FALSE(checkNextCatalog(a));
    now += std::chrono::hours(24 * 2);
    scenario({{"owned", {12, 13}}});
    // The clock stands still here, so the loop ends once each due app has been checked anew.
    while (checkNextCatalog(a)) {
    }
    // Only 12 is missing from the second pass, because it was found to be owned.
    EXPECT_EQ(asked(), (std::vector<int64_t>{11, 12, 13, 21, 11, 13, 21}));
    EXPECT_EQ(state()["owned"]["13"], true);
}

TEST_F(ownership, RetryWaits) {
    signIn("aaaa00000001", "ivan@example.com");
    // Network failures: nothing stored; failing checks wait minutes, longer in a row.
    scenario({{"failFirst", {{"list-versions", {{"n", 2}, {"error", "Get \"https://p25-buy.itunes.apple.com\": "
                                                                      "dial tcp: lookup p25-buy.itunes.apple.com: no "
                                                                      "such host"}}}}}});
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_TRUE(entries("aaaa00000001").empty());
    // 119 s is one second short of the 2 minutes. The call returns without running the tool, so
    // the count stays at 1; at 121 s the second attempt is made.
    now += 119s;
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_EQ(asked().size(), 1u);
    now += 2s;
    EXPECT_FALSE(checkNextCatalog(a));  // the second failure in a row: 4 minutes
    now += 3min;
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_EQ(asked().size(), 2u);
    // 3 minutes and 61 s make 241 s, just past the 240 s wait after the second failure.
    now += 61s;
    EXPECT_TRUE(checkNextCatalog(a));
    EXPECT_EQ(asked(), (std::vector<int64_t>{11, 11, 11}));

    // After a success the wait starts again at 2 minutes (a storefront failure here).
    std::filesystem::remove(fake.logPath + ".counts");
    // The counts file is removed first, so that "n" applies to the calls from here on and not to
    // those already made.
    scenario({{"failFirst", {{"list-versions", {{"n", 1}, {"error", "failed to resolve the storefront"}}}}}});
    EXPECT_FALSE(checkNextCatalog(a));
    // Had the earlier failures still counted, this would be the third in a row with a wait of 8
    // minutes, and the next check would come too early.
    now += 2min + 1s;
    EXPECT_TRUE(checkNextCatalog(a));

    // Any other failure is stored as unknown and retried after 6 hours, after the
    // rest; the next check still waits.
    std::filesystem::remove(fake.logPath + ".counts");
    scenario({{"failFirst", {{"list-versions", {{"n", 1}, {"error", "something unexpected"}}}}}});
    // True although the tool failed, because an entry was stored. For a network failure the same
    // call returns false and stores nothing.
    EXPECT_TRUE(checkNextCatalog(a));
    EXPECT_TRUE(entries("aaaa00000001").at(13).Unknown);
    EXPECT_FALSE(state()["owned"].contains("13"));
    // App 13 has an entry now, so it no longer counts as left even though its answer is unknown.
    EXPECT_EQ(state()["left"], 0);
    {
        std::lock_guard l(a.mu);
        EXPECT_EQ(catalogOf(a).catalogRetry, now + 2min);
    }
    // Passes both the 2-minute retry wait and the 6 hours after which an unknown entry is due.
    now += std::chrono::hours(6) + 1s;
    EXPECT_TRUE(checkNextCatalog(a));
    EXPECT_FALSE(entries("aaaa00000001").at(13).Unknown);
    EXPECT_EQ(asked(), (std::vector<int64_t>{11, 11, 11, 12, 12, 13, 13}));
}

TEST(OwnershipBackoff, Waits) {
    // The wait doubles from 2 minutes and stops at 30: the fifth failure would give 32. The row
    // for 40 shows that a long run of failures stays at the limit.
    std::pair<int, std::chrono::minutes> rows[] = {{1, 2min}, {2, 4min}, {3, 8min}, {4, 16min}, {5, 30min}, {40, 30min}};
    for (auto [n, want] : rows) EXPECT_EQ(failureWait(n), wallClock::duration(want)) << n;
}

// An ipatool without list-versions (older than 2.2.0) runs no check at all.
TEST_F(ownership, OldIpatoolChecksNothing) {
    scenario({{"version", "ipatool version 2.1.6"}});
    signIn("aaaa00000001", "ivan@example.com");
    EXPECT_FALSE(checkNextCatalog(a));
    now += std::chrono::hours(1);
    EXPECT_FALSE(checkNextCatalog(a));
    EXPECT_TRUE(asked().empty());
    // No entry is written for any app, so all three still count as left.
    EXPECT_EQ(state()["left"], 3);
}

TEST_F(ownership, LostSignInWaitsUntilSignedInAgain) {
    signIn("aaaa00000001", "ivan@example.com");
    scenario({{"expired", true}});
    EXPECT_FALSE(checkNextCatalog(a));
    {
        std::lock_guard l(a.mu);
        // A check that finds the sign-in expired also clears the account in the app's state.
        EXPECT_FALSE(accountOf(a).acct.has_value());
    }
    EXPECT_TRUE(entries("aaaa00000001").empty());
    // Signed in again within the 5 minutes: the wait is cleared and the loop woken.
    scenario({{"expired", false}});
    now += 1min;
    signIn("aaaa00000001", "ivan@example.com");
    // A wait of zero only polls, so the test can't block: it is true if the loop has been woken.
    EXPECT_TRUE(catalogOf(a).catalogKick->wait(0s));
    EXPECT_TRUE(checkNextCatalog(a));

    // Without a new sign-in the wait is 5 minutes.
    scenario({{"expired", true}});
    EXPECT_FALSE(checkNextCatalog(a));
    {
        std::lock_guard l(a.mu);
        // The account is put back directly, without activate, so the wait stays in force. With no
        // account, the next call would return false for that reason and prove nothing about the
        // wait.
        accountOf(a).acct = account{"Test", "ivan@example.com"};
        EXPECT_EQ(catalogOf(a).catalogRetry, now + 5min);
    }
    now += 4min;
    EXPECT_FALSE(checkNextCatalog(a));
    // Three attempts: expired, successful, expired. The call after 4 minutes did not reach the
    // tool.
    EXPECT_EQ(asked().size(), 3u);
}

TEST_F(ownership, ProfilesKeepTheirOwnFiles) {
    const std::string p1 = "aaaa00000001", p2 = "bbbb00000002";
    // The second profile already has a file: 11 is known owned there.
    std::filesystem::create_directories(profileHome(a, p2));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the profile is signed in.
    std::ofstream(catalogPath(a, p2)) << R"({"11":{"owned":true,"checked":5}})";
    scenario({{"owned", {11}}});
    signIn(p1, "one@example.com");
    EXPECT_TRUE(checkNextCatalog(a));  // 11 for p1
    signIn(p2, "two@example.com");
    EXPECT_EQ(state()["owned"], json({{"11", true}}));
    // Apps 12 and 13 are left; 11 is known from the profile's file.
    EXPECT_EQ(state()["left"], 2);
    EXPECT_TRUE(checkNextCatalog(a));  // 12 for p2: 11 is known
    EXPECT_EQ(asked(), (std::vector<int64_t>{11, 12}));
    EXPECT_NE(fake.callsOf("list-versions")[1]["env"].dump().find(p2), std::string::npos);  // p2's home
    auto one = json::parse(readFile(catalogPath(a, p1)).value);
    auto two = json::parse(readFile(catalogPath(a, p2)).value);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains("11"));
    EXPECT_EQ(two.size(), 2u);
    // Writing the result for 12 keeps the older entry as it was, including its time.
    EXPECT_EQ(two["11"]["checked"], 5);
    // Back to the first: its entries, not the second's.
    {
        std::lock_guard l(a.mu);
        activate(a, *findProfile(a, p1));
    }
    EXPECT_EQ(state()["owned"], json({{"11", true}}));
    // The first profile has only 11 on record. The check of 12 was made for the second and must
    // not count here.
    EXPECT_EQ(state()["left"], 2);
}

TEST_F(ownership, PhoneChecks) {
    const std::string p1 = "aaaa00000001";
    std::filesystem::create_directories(profileHome(a, p1));
    // Both ids already have saved entries. 5001 is marked owned and unknown at once, to show that
    // unknown takes precedence.
    std::ofstream(catalogPath(a, p1)) << R"({"5000":{"owned":false,"checked":1},"5001":{"owned":true,"checked":1,"unknown":true}})";
    std::vector<phoneApp> apps;
    auto add = [&](int64_t id, std::optional<bool> mine) {
        phoneApp p;
        p.ID = id;
        p.Name = "P" + std::to_string(id);
        p.Bundle = "b." + std::to_string(id);
        p.Mine = mine;
        apps.push_back(p);
    };
    add(9000, true);  // the account's own: never checked
    // Even ids have no ownership value and odd ones are false. Both kinds need a check, unlike the
    // true of 9000.
    for (int i = 0; i < 100; i++) add(6000 + i, i % 2 ? std::optional<bool>(false) : std::nullopt);
    add(5000, std::nullopt);
    add(5001, false);
    // Held to the end of the test, which is why catalogState is called directly: the fixture's
    // state() would lock a.mu again.
    std::lock_guard l(a.mu);
    accountOf(a).profiles.push_back(profile{p1, "", "", "x@example.com"});
    accountOf(a).activeID = p1;
    setPhoneChecks(a, apps);
    auto& extra = catalogOf(a).phoneExtra;
    // Of the 100 apps without an entry the first 60 are taken, 6000 to 6059. The two with saved
    // entries come on top of that limit, which gives 62.
    ASSERT_EQ(extra.size(), 62u);
    EXPECT_EQ(extra.front().ID, 6000);
    EXPECT_EQ(extra[59].ID, 6059);
    EXPECT_EQ(extra[60].ID, 5000);
    EXPECT_EQ(extra[61].ID, 5001);
    EXPECT_EQ(extra[0].Bundle, "b.6000");
    json s = catalogState(a);
    // Counts only phone apps without an entry, so 5000 and 5001 are not included.
    EXPECT_EQ(s["phoneLeft"], 60);
    EXPECT_EQ(s["owned"], json({{"5000", false}}));  // the unknown entry is left out
    EXPECT_EQ(s["left"], 3);
}
