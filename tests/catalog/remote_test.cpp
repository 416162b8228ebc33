// Accepting, refusing and saving the remote catalog fetched from the local
// product service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fsutil.h"
#include "catalog/remote.h"
#include "harness.h"

using namespace velmora;
using velmora::testing::catalogHarness;
using velmora::testing::testSigner;

namespace {

// "at" is the stamp that decides whether a fetched catalog may replace the one in force. Item 777
// is the single app, and its name tells the versions apart.
json remoteWith(int64_t at, const std::string& name) {
    return json{{"at", at}, {"apps", json::array({json{{"id", 777}, {"name", name}}})}};
}

// Takes a.mu itself, so call it without holding the lock. An empty result means the app is not in
// the catalog in force.
std::string inForceName(catalogHarness& h, int64_t id) {
    std::lock_guard l(h.a.mu);
    for (auto& c : catalogInForce(h.a))
        if (c.ID == id) return c.Name;
    return "";
}

}  // namespace

TEST(RemoteCatalog, FetchAcceptSaveAndOrder) {
    catalogHarness h;
    const std::string cache = h.a.dataDir + "/catalog-remote.json";
    std::string first = h.catalogBody(remoteWith(10, "First"));
    h.srv.serve("/catalog", first);
    ASSERT_FALSE(fetchCatalog(h.a));
    // The saved file is the signed envelope byte for byte, not just the catalog inside it.
    EXPECT_EQ(readFile(cache).value, first);
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(inForceName(h, 777), "First");

    // The same stamp replaces it and rewrites the file.
    std::string same = h.catalogBody(remoteWith(10, "Same stamp"));
    h.srv.serve("/catalog", same);
    ASSERT_FALSE(fetchCatalog(h.a));
    EXPECT_EQ(inForceName(h, 777), "Same stamp");
    EXPECT_EQ(readFile(cache).value, same);

    // Refusals change nothing, in memory or on disk.
    testSigner stranger;
    struct row {
        const char* what;
        std::string body;
        std::string error;
    };
    // Stamp 10 is in force. 9 is refused for its age, while the stranger's 11 would be new enough,
    // so only its signature can stop it. An empty error field accepts whatever message comes.
    std::vector<row> rows = {
        {"older", h.catalogBody(remoteWith(9, "Older")), "older than the saved one"},
        {"other signer", stranger.envelope(remoteWith(11, "Forged").dump()), "bad signature"},
        {"not an envelope", "[]", ""},
        {"broken JSON", "{\"payload\":", ""},
    };
    for (auto& r : rows) {
        h.srv.serve("/catalog", r.body);
        error e = fetchCatalog(h.a);
        ASSERT_TRUE(e) << r.what;
        if (!r.error.empty()) {
            EXPECT_EQ(e.message(), r.error) << r.what;
        }
        EXPECT_EQ(inForceName(h, 777), "Same stamp") << r.what;
        EXPECT_EQ(readFile(cache).value, same) << r.what;
    }
    // The same rule without the download: 3 is below 10, and the caller can recognise the error by
    // its identity.
    EXPECT_TRUE(is(useRemoteCatalog(h.a, h.catalogBody(remoteWith(3, "Old"))), errOlderCatalog));

    // A newer one moves forward.
    h.srv.serve("/catalog", h.catalogBody(remoteWith(12, "Newer")));
    ASSERT_FALSE(fetchCatalog(h.a));
    EXPECT_EQ(inForceName(h, 777), "Newer");

    // A status error of the service is returned as it is.
    h.srv.serve("/catalog", "gone", 404);
    // The message is made from the status; the body "gone" does not appear in it.
    EXPECT_EQ(fetchCatalog(h.a).message(), "HTTP 404");
}

TEST(RemoteCatalog, WithoutAService) {
    catalogHarness h;
    // With no service set, the reason stored in noService becomes the error of the fetch.
    catalogOf(h.a).service.reset();
    catalogOf(h.a).noService = "no product service configured";
    EXPECT_EQ(fetchCatalog(h.a).message(), "no product service configured");
    std::lock_guard l(h.a.mu);
    // With nothing fetched, the catalog in force is as long as the built-in one.
    EXPECT_EQ(catalogInForce(h.a).size(), builtinCatalog().size());
}
