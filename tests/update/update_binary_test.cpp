// The release check of the shipped program against a local signed product
// service: only a newer release under the service's key shows the update strip.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/version.h"
#include "support/product_service.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;  // documents compare regardless of key order

namespace {

std::string record(const std::string& version, bool digest = true) {
    json r = {{"at", 1767225600}, {"version", version}};
    if (digest) r["windows_sha256"] = std::string(64, 'a');
    return r.dump();
}

}  // namespace

TEST(UpdateBinary, OnlyANewerSignedReleaseShowsTheStrip) {
    testSigner signer, stranger;
    struct row {
        const char* what;
        std::string body;
        std::string shown;  // the strip's version; "" for no strip
    };
    const std::vector<row> rows = {
        {"newer", signer.envelope(record("99.0.0")), "99.0.0"},
        {"newer, without a digest", signer.envelope(record("99.0.0", false)), "99.0.0"},
        {"equal", signer.envelope(record(velmora::appVersion)), ""},
        {"older", signer.envelope(record("0.0.1")), ""},
        {"signed by another key", stranger.envelope(record("99.0.0")), ""},
        {"not a signed envelope", record("99.0.0"), ""},
        {"signed, but not a release record", signer.envelope("[\"99.0.0\"]"), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scratchDir dir;
        productServer srv;
        srv.serve("/update", r.body);
        velmoraProcess v(dir.path().string(), {"VELMORA_SERVICE_URLS=" + srv.base(), "VELMORA_SERVICE_PIN=" + srv.pin(),
                                               "VELMORA_SERVICE_KEY=" + signer.publicHex()});
        // The check runs at start; give the program a moment to use the record it got.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (srv.hits("/update") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        ASSERT_GT(srv.hits("/update"), 0) << "the program never asked for the release record";
        json s;
        until = std::chrono::steady_clock::now() + (r.shown.empty() ? 1500ms : 10s);
        do {
            s = v.state();
            if (s.contains("update")) break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        if (r.shown.empty()) {
            EXPECT_FALSE(s.contains("update")) << s["update"].dump();
        } else {
            ASSERT_TRUE(s.contains("update"));
            EXPECT_EQ(s["update"], (json{{"version", r.shown}}));
        }
    }
}
