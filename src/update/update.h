#pragma once
// The release check and the self-update: the product service's signed release
// record, the "update" section of the state and its two routes, and the
// machinery that puts a new executable in place of the running one.
//
// The release record names only the Windows build ("windows_sha256", and the
// website's "/download/Velmora.exe"), so here no release is installable in
// place: "auto" stays false, the page sends the user to the website, and
// "/api/update/start" refuses. `inPlace` switches the machinery on for a
// platform whose build the record names (and for its tests).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/app.h"

namespace velmora {

class router;

// The release record inside the signed envelope.
struct release {
    int64_t At = 0;
    std::string Version;
    std::string WindowsSHA256;
};

// The update status of the page: nothing known while Version is empty.
struct updateState {
    std::string Version;
    bool Auto = false;
    std::string Stage;  // "", "download", "restart"
    int Pct = 0;
    std::string Error;
};

struct updateConfig {
    // GET of a path on the product service: the body, or an error. Unset: no
    // product service is configured and nothing is checked.
    std::function<result<std::string>(const context&, const std::string& path)> get;
    std::string key;          // the product service's Ed25519 public key (32 bytes)
    std::string site;         // the product's website
    std::string downloadURL;  // the new executable (the website's "/download/Velmora.exe")
    bool inPlace = false;     // the record names a build for this platform
    // The running executable with symbolic links resolved; "" when unknown.
    std::function<std::string()> exePath;
    clock::duration recheck = std::chrono::hours(6), retry = std::chrono::minutes(30);
};

// The user's messages of the update.
extern const error errNoUpdate;    // "Обновление не найдено"
extern const error errUpdateBusy;  // "Дождитесь окончания скачивания и установки"
extern const error errNotInPlace;  // this platform's build is not in the record
extern const error errUpdateDownload;  // both download attempts failed
extern const error errUpdateCheck;     // too large, or the digest does not match
extern const error errUpdateNoAccess;  // the program's folder cannot be written

// The signed envelope {"payload", "sig"}: the payload's bytes when sig is the
// Ed25519 signature of them under key (32 bytes); "bad signature" otherwise.
result<std::string> verifySigned(std::string_view key, std::string_view body);
// The release record in a signed reply body.
result<release> verifyRelease(std::string_view key, std::string_view body);

// Takes a verified record when it is newer than this program, its digest is 32
// bytes of hex and no update is under way.
void useRelease(app& a, const release& r);
// A copy of the status once a newer release is known.
std::optional<updateState> updateStatus(app& a);
// Starts the in-place update (see the file comment).
error startUpdate(app& a);
// Downloads, checks and swaps in the new executable (the replacement task).
error replaceExe(app& a, const std::string& digest);

// A byte counter in the download stream that reports whole percentages.
struct countWriter {
    int64_t written = 0, total = 0;
    std::function<void(int)> progress;
    void add(size_t n);
};

// At most this many bytes of a new executable.
constexpr int64_t maxExeBytes = int64_t{128} << 20;

// Fetches url into dest and checks its SHA-256: a first attempt through the
// chosen proxy, a second one directly; 20 minutes for both.
error fetchVerified(const std::string& url, const std::string& dest, const std::string& digest,
                    const std::function<void(int)>& progress, int64_t limit = maxExeBytes);
// One attempt; direct ignores every proxy.
error fetchOnce(const context& ctx, const std::string& url, const std::string& dest, const std::string& digest,
                const std::function<void(int)>& progress, bool direct, int64_t limit = maxExeBytes);
// Puts newFile in place of exe, keeping the old one as exe + ".old".
error swapExe(const std::string& exe, const std::string& newFile);

// Checks the product service now and then for the life of the process.
void updateLoop(app& a);

// The routes "/api/update/site" and "/api/update/start", the "update" section
// of the state and the update's messages.
void registerUpdate(app& a, router& r, updateConfig cfg);
void startUpdateLoop(app& a);

}  // namespace velmora
