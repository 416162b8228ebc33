// A full catalog round through the real binary against the local product
// service: fetch, verify, cache, icons ready; then the cached catalog in force
// with the service unreachable, and no service at all.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/paths.h"
#include "support/product_service.h"
#include "support/test_proxy.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using velmora::json;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return hexOf(std::string(reinterpret_cast<char*>(md), n));
}

json state(velmoraProcess& v) { return json::parse(v.api("/api/state").body); }

json waitState(velmoraProcess& v, const std::function<bool(const json&)>& pred, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    json s;
    while (std::chrono::steady_clock::now() < end) {
        s = state(v);
        if (pred(s)) return s;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "state never matched: " << s["catalog"].dump();
    return s;
}

const json* findApp(const json& s, int64_t id) {
    for (auto& a : s["catalog"]["list"])
        if (a["id"] == id) return &a;
    return nullptr;
}

bool iconReady(const json& s, int64_t id) {
    const json* a = findApp(s, id);
    return a && a->value("icon", "") == "/icons/" + std::to_string(id) + ".png";
}

}  // namespace

TEST(CatalogBinary, FullRoundThenOfflineThenNoService) {
    scratchDir dir;
    productServer srv, impostor;
    testSigner signer;
    std::string newIcon = makePNG(64, 64, 4), avitoIcon = makePNG(128, 128, 5);
    json payload{{"at", 1700000000},
                 {"apps", json::array({
                              json{{"id", 900001}, {"name", "  Новое приложение "}, {"category", "gov"},
                                   {"icon", "https://is1-ssl.mzstatic.com/image/new.png"}, {"iconSha", sha(newIcon)}},
                              json{{"id", 417281773}, {"name", "Авито"}, {"iconSha", sha(avitoIcon)}},
                              json{{"id", 6499320220}, {"removed", true}},
                          })}};
    std::string body = signer.envelope(payload.dump());
    srv.serve("/catalog", body);
    srv.serve("/icon/900001", newIcon);
    srv.serve("/icon/417281773", avitoIcon);
    impostor.serve("/catalog", "{}");
    std::string deadLookup = "VELMORA_LOOKUP_URL=http://127.0.0.1:" + std::to_string(deadPort());
    std::string key = "VELMORA_SERVICE_KEY=" + signer.publicHex();
    std::string cache = dir.path().string() + "/data/catalog-remote.json";

    {
        // The first address presents another key; the second is the service.
        velmoraProcess v(dir.path().string(), {"VELMORA_SERVICE_URLS=" + impostor.base() + "," + srv.base(),
                                               "VELMORA_SERVICE_PIN=" + srv.pin(), key, deadLookup});
        json s = waitState(v, [](const json& s) { return iconReady(s, 900001) && iconReady(s, 417281773); });
        const json* added = findApp(s, 900001);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ((*added)["name"], "Новое приложение");
        EXPECT_EQ((*added)["category"], "gov");
        EXPECT_EQ(findApp(s, 6499320220), nullptr);
        EXPECT_EQ(s["catalog"]["list"].size(), 20u);  // 20 built in, one withdrawn, one added
        EXPECT_EQ(s["catalog"]["list"].back()["id"], 900001);

        EXPECT_EQ(slurp(cache), body);
        struct stat st{};
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(impostor.hits("/catalog"), 0);

        auto icon = v.raw("GET", "/icons/900001.png");
        EXPECT_EQ(icon.status, 200);
        EXPECT_EQ(icon.body, newIcon);
        EXPECT_EQ(v.raw("GET", "/icons/417281773.png").body, avitoIcon);
        // A built-in icon of an app without a downloaded one.
        auto builtin = v.raw("GET", "/icons/6446776885.png");
        EXPECT_EQ(builtin.status, 200);
        EXPECT_EQ(builtin.headers["content-type"], "image/png");
        EXPECT_EQ(builtin.body, slurp(std::string(VELMORA_SOURCE_DIR) + "/src/web/icons/6446776885.png"));
        EXPECT_EQ(v.raw("GET", "/icons/1435905858.png").status, 404);

        std::string log = slurp(dir.path().string() + "/data/velmora.log");
        std::cout << "---- velmora.log, full catalog round ----\n" << log << "---- state: catalog.list (ids, icons) ----\n";
        for (auto& a : s["catalog"]["list"])
            std::cout << a["id"] << " " << a["name"].get<std::string>() << " " << a.value("icon", "-") << "\n";
        EXPECT_NE(log.find("accepted the remote catalog of 1700000000 (3 entries)"), std::string::npos);
        EXPECT_NE(log.find("icons: 2 of 2 ready"), std::string::npos);
        EXPECT_NE(log.find("product service " + impostor.base() + ": "), std::string::npos);
    }
    {
        // The service unreachable: the saved catalog and icons are in force from the start.
        velmoraProcess v(dir.path().string(), {"VELMORA_SERVICE_URLS=https://127.0.0.1:" + std::to_string(deadPort()),
                                               "VELMORA_SERVICE_PIN=" + srv.pin(), key, deadLookup});
        json s = waitState(v, [](const json& s) { return iconReady(s, 900001) && iconReady(s, 417281773); });
        EXPECT_EQ(srv.hits("/icon/900001"), 1);  // not fetched again
        std::string log;
        for (int i = 0; i < 100 && log.find("catalog: Get \"") == std::string::npos; i++) {
            std::this_thread::sleep_for(100ms);
            log = slurp(dir.path().string() + "/data/velmora.log");
        }
        EXPECT_NE(log.find("catalog: Get \""), std::string::npos) << log;
    }
    {
        // No service configured: the built-in table, and one line in the log.
        velmoraProcess v(dir.path().string(), {deadLookup});
        json s = state(v);
        EXPECT_EQ(s["catalog"]["list"].size(), 20u);
        EXPECT_NE(findApp(s, 6499320220), nullptr);
        EXPECT_EQ(findApp(s, 900001), nullptr);
        std::string log;
        for (int i = 0; i < 100 && log.find("no product service configured") == std::string::npos; i++) {
            std::this_thread::sleep_for(100ms);
            log = slurp(dir.path().string() + "/data/velmora.log");
        }
        EXPECT_NE(log.find("catalog: no product service configured"), std::string::npos);
        EXPECT_EQ(srv.hits("/catalog"), 1);
    }
}
