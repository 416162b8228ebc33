// The release check: signed records, the version rule, the status and the
// route that opens the website.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/version.h"
#include "core/router.h"
#include "support/env.h"
#include "support/scratch.h"
#include "update/update.h"

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An Ed25519 key pair of the test's own.
struct signer {
    // Null until EVP_PKEY_keygen allocates the key into it. The struct then owns it and frees it
    // in the destructor, so pass a signer by reference.
    EVP_PKEY* key = nullptr;
    signer() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
    }
    ~signer() { EVP_PKEY_free(key); }
    // The raw 32 bytes of the public key, the form that verifyRelease and cfg.key are given here.
    std::string publicKey() const {
        std::string k(32, '\0');
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(k.data()), &n);
        return k;
    }
    std::string sign(const std::string& data) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument stays null and the data goes
        // through the one-shot EVP_DigestSign.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        std::string sig(64, '\0');
        size_t n = 64;
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(md);
        return sig;
    }
};

std::string b64(const std::string& s) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. For "ab" that is 4 * (4 / 3) + 1 = 5; the call returns 4, and the resize drops the
    // NUL to leave "YWI=".
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Takes the signature separately so a test can pair a payload with a signature made for another
// one. Signatures cover the raw payload bytes, not their Base64 text.
std::string envelope(const std::string& payload, const std::string& sig) {
    return json{{"payload", b64(payload)}, {"sig", b64(sig)}}.dump();
}

std::string record(const std::string& version, const std::string& digest) {
    return json{{"at", 1767225600}, {"version", version}, {"windows_sha256", digest}}.dump();
}

const std::string digestA = std::string(64, 'a');

struct updateFixture {
    velmora::testing::scratchDir dir;
    app a;
    router r;
    updateConfig cfg;
    updateFixture() {
        a.dataDir = dir.path().string();
        r.token = "tok";
    }
    // Kept out of the constructor so that a test can fill cfg first.
    void start() { registerUpdate(a, r, cfg); }
    json call(const std::string& route) {
        response res;
        // The X-Token header has to match the r.token set in the constructor.
        r.serve(a, request::make("POST", route, "{}", {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        EXPECT_EQ(res.status, 200) << res.body;
        return json::parse(res.body);
    }
    // A null result means the state has no update section, so nothing is announced.
    json section() {
        json doc = buildState(a);
        return doc.contains("update") ? doc["update"] : json();
    }
    release rel(const std::string& v, const std::string& d = digestA) { return release{1, v, d}; }
};

// Calls f at least twice, even when it is true at once, so f must be repeatable. The last call
// also counts a condition that came true just as the time ran out.
bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto until = clock::now() + limit;
    while (!f() && clock::now() < until) std::this_thread::sleep_for(10ms);
    return f();
}

}  // namespace

TEST(Release, SignedRecordsAcceptedOrRefused) {
    signer s, other;
    std::string good = record("1.7.0", digestA);
    auto ok = verifyRelease(s.publicKey(), envelope(good, s.sign(good)));
    ASSERT_TRUE(ok.ok()) << ok.err.message();
    EXPECT_EQ(ok.value.Version, "1.7.0");
    EXPECT_EQ(ok.value.WindowsSHA256, digestA);
    EXPECT_EQ(ok.value.At, 1767225600);

    // A well-formed record that is only ever sent with the signature of the good one.
    std::string tampered = record("9.9.9", digestA);
    json noSig = {{"payload", b64(good)}};
    // Each row breaks one thing, and says is a piece of the expected error message. "YWI" is "ab"
    // without its "=", sent with a valid signature over "ab", so only the padding is wrong. The
    // last two rows are signed correctly too, so their refusal comes from reading the record.
    struct refused {
        const char* name;
        std::string key, body, says;
    } cases[] = {
        {"another key", other.publicKey(), envelope(good, s.sign(good)), "bad signature"},
        {"payload changed after signing", s.publicKey(), envelope(tampered, s.sign(good)), "bad signature"},
        {"key of 31 bytes", s.publicKey().substr(1), envelope(good, s.sign(good)), "bad signature"},
        {"no key", "", envelope(good, s.sign(good)), "bad signature"},
        {"signature cut short", s.publicKey(), envelope(good, s.sign(good).substr(0, 63)), "bad signature"},
        {"signature not Base64", s.publicKey(), json{{"payload", b64(good)}, {"sig", "!!!!"}}.dump(), "base64"},
        {"payload unpadded", s.publicKey(), json{{"payload", "YWI"}, {"sig", b64(s.sign("ab"))}}.dump(), "base64"},
        {"no signature", s.publicKey(), noSig.dump(), "sig"},
        {"not JSON", s.publicKey(), "<html>", "envelope"},
        {"signed, but not a record", s.publicKey(), envelope("[1,2]", s.sign("[1,2]")), "release record"},
        {"signed, version not text", s.publicKey(), envelope(R"({"version":7})", s.sign(R"({"version":7})")),
         "release record"},
    };
    for (const auto& c : cases) {
        auto r = verifyRelease(c.key, c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.err.message().find(c.says), std::string::npos) << c.name << ": " << r.err.message();
    }
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9. Text that is not three plain numbers,
// on either side, gives false rather than an error; a leading zero is accepted.
TEST(Release, VersionComparison) {
    struct row {
        const char *a, *b;
        bool newer;
    } rows[] = {
        {"1.6.26", "1.6.25", true},  {"1.7.0", "1.6.25", true},     {"2.0.0", "1.99.99", true},
        {"1.10.0", "1.9.9", true},   {"1.6.25", "1.6.25", false},   {"1.6.24", "1.6.25", false},
        {"1.6", "1.6.25", false},    {"1.6.26.1", "1.6.25", false}, {"1.6.26-beta", "1.6.25", false},
        {"v1.7.0", "1.6.25", false}, {"1.7.-1", "1.6.25", false},   {"1..7", "1.6.25", false},
        {"", "1.6.25", false},       {"1.7.0", "garbage", false},   {"01.7.0", "1.6.25", true},
    };
    for (const auto& r : rows) EXPECT_EQ(newerVersion(r.a, r.b), r.newer) << r.a << " vs " << r.b;
}

// Passes only while 1.6.25 is not newer than the running version and 1.6.26 is, so these numbers
// have to move along with the program's version.
TEST(Update, WhichRecordsAreTakenAndTheStateSection) {
    updateFixture f;
    f.start();
    useRelease(f.a, f.rel("1.6.25"));
    useRelease(f.a, f.rel("1.6.0"));
    EXPECT_FALSE(updateStatus(f.a));
    EXPECT_TRUE(f.section().is_null());

    // Newer: announced. The signature vouches for the record; a digest is not needed.
    useRelease(f.a, f.rel("1.6.26", ""));
    EXPECT_EQ(f.section(), (json{{"version", "1.6.26"}}));

    // Each later record is judged against the running version, not the kept one.
    useRelease(f.a, f.rel("1.7.0"));
    useRelease(f.a, f.rel("1.6.27"));
    EXPECT_EQ(updateStatus(f.a)->Version, "1.6.27");
}

TEST(Update, SiteRouteOpensTheWebsite) {
    velmora::testing::scratchDir bin;
    fs::create_directories(bin / "bin");
    std::ofstream(bin / "bin/xdg-open") << "#!/bin/sh\necho \"$1\" > '" << (bin / "opened").string() << "'\n";
    fs::permissions(bin / "bin/xdg-open", fs::perms::owner_all);
    // The stub's folder goes first to win the lookup; the old PATH stays behind it for everything
    // else.
    velmora::testing::envVar path("PATH", (bin / "bin").string() + ":" + getenvStr("PATH"));
    updateFixture f;
    f.cfg.site = "https://velmora.example";
    f.start();
    EXPECT_EQ(f.call("/api/update/site"), (json{{"ok", true}, {"link", "https://velmora.example"}}));
    // The route may answer before the launched script has run, hence the wait.
    ASSERT_TRUE(waitFor([&] { return fs::exists(bin / "opened"); }, 5s));
    EXPECT_EQ(readFile((bin / "opened").string()).value, "https://velmora.example\n");
}

TEST(Update, LoopChecksAtOnceThenRetriesAfterFailuresAndEndsOnQuit) {
    signer s;
    std::atomic<int> calls{0};
    updateFixture f;
    f.cfg.key = s.publicKey();
    // Short after a failure and long after a success, so the number of calls tells which wait the
    // loop chose.
    f.cfg.retry = 50ms;
    f.cfg.recheck = 1h;
    std::string good = record("1.7.0", digestA), bad = record("9.0.0", digestA);
    f.cfg.get = [&](const context&, const std::string& p) -> result<std::string> {
        EXPECT_EQ(p, "/update");
        // Atomic because the loop's thread counts while the test's thread reads.
        int n = ++calls;
        if (n == 1) return newError("HTTP 503");
        // If this record were taken, the status would show 9.0.0 instead of 1.7.0.
        if (n == 2) return envelope(bad, s.sign(good));  // signature does not fit
        return envelope(good, s.sign(good));
    };
    f.start();
    auto loop = std::async(std::launch::async, [&] { updateLoop(f.a); });
    // The future from std::async blocks in its destructor until the loop returns. Declared after
    // it, this guard is destroyed first and raises quit, so a failed ASSERT ends the test instead
    // of hanging it.
    struct quitAtEnd {
        app& a;
        ~quitAtEnd() { a.raiseQuit(); }
    } quit{f.a};
    ASSERT_TRUE(waitFor([&] { return updateStatus(f.a).has_value(); }, 5s));
    EXPECT_EQ(updateStatus(f.a)->Version, "1.7.0");
    // Room for about four more retries of 50 ms; a loop still on the short wait would push the
    // count past 3.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 3);  // then the long wait, which the quit signal cuts short
    f.a.raiseQuit();
    EXPECT_EQ(loop.wait_for(2s), std::future_status::ready);
}
