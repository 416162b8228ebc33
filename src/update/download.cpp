// The in-place replacement: download the new executable, check it, swap it in.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "net/proxy.h"
#include "update/update.h"

namespace velmora {

void countWriter::add(size_t n) {
    written += static_cast<int64_t>(n);
    if (total > 0 && progress) progress(static_cast<int>(written * 100 / total));
}

namespace {

std::once_flag curlInit;

struct transfer {
    CURL* curl = nullptr;
    const context* ctx = nullptr;
    std::string dest;
    int fd = -1;
    bool opened = false, noAccess = false, capped = false;
    error writeErr;
    int64_t copied = 0, limit = 0;
    EVP_MD_CTX* md = nullptr;
    countWriter counter;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<transfer*>(ud);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return len;  // the status decides after the transfer
    if (!t.opened) {
        t.opened = true;
        t.fd = ::open(t.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (t.fd < 0) {
            logf("update: open {}: {}", t.dest, errnoText(errno));
            t.noAccess = true;
            return 0;
        }
        curl_off_t declared = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        t.counter.total = declared > 0 ? declared : 0;
    }
    // One byte past the limit is enough to know the file is too large.
    size_t take = len;
    if (t.copied + static_cast<int64_t>(take) > t.limit + 1) {
        take = static_cast<size_t>(t.limit + 1 - t.copied);
        t.capped = true;
    }
    if (error e = writeAll(t.fd, std::string_view(p, take))) {
        t.writeErr = e;
        return 0;
    }
    EVP_DigestUpdate(t.md, p, take);
    t.copied += static_cast<int64_t>(take);
    t.counter.add(take);
    return t.capped ? 0 : len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<transfer*>(ud)->ctx->done() ? 1 : 0;
}

}  // namespace

const error errUpdateDownload =
    newError("Не удалось скачать обновление. Проверьте интернет или скачайте программу с сайта");
const error errUpdateCheck = newError("Файл обновления не прошёл проверку. Скачайте программу с сайта");
const error errUpdateNoAccess = newError("Нет доступа к папке программы. Скачайте новую версию с сайта");

error fetchOnce(const context& ctx, const std::string& url, const std::string& dest, const std::string& digest,
                const std::function<void(int)>& progress, bool direct, int64_t limit) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string proxy;
    if (!direct) {
        auto p = proxyFor(url);
        if (!p.ok()) return p.err;
        proxy = p.value;
        if (proxy.rfind("socks5://", 0) == 0) proxy = "socks5h://" + proxy.substr(9);
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!c || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return newError("cannot start a download");
    transfer t;
    t.curl = c.get();
    t.ctx = &ctx;
    t.dest = dest;
    t.limit = limit;
    t.md = md.get();
    t.counter.progress = progress;
    const std::string agent = std::string("Velmora/") + appVersion;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_USERAGENT, agent.c_str());
    // Always set: libcurl would otherwise take a proxy from the environment.
    curl_easy_setopt(t.curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(t.curl, CURLOPT_NOPROXY, direct ? "*" : "");
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(t.curl);
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && !t.opened && rc == CURLE_OK) {  // an empty body never reached onBody
        t.opened = true;
        t.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (t.fd < 0) {
            logf("update: open {}: {}", dest, errnoText(errno));
            t.noAccess = true;
        }
    }
    error closeErr;
    if (t.fd >= 0 && ::close(t.fd) != 0) closeErr = newError("close " + dest + ": " + errnoText(errno));
    if (t.noAccess) return errUpdateNoAccess;
    if (t.writeErr) return t.writeErr;
    if (rc != CURLE_OK && !t.capped) {
        if (ctx.done()) return wrap("Get \"" + url + "\": %w", ctx.err());
        return newError("Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    }
    if (status != 200) return newError("HTTP " + std::to_string(status));
    if (closeErr) return closeErr;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    EVP_DigestFinal_ex(t.md, sum, &sumLen);
    std::string got = toHex(std::string_view(reinterpret_cast<const char*>(sum), sumLen));
    if (t.copied > limit || got != lowerASCII(digest)) return errUpdateCheck;
    return {};
}

error fetchVerified(const std::string& url, const std::string& dest, const std::string& digest,
                    const std::function<void(int)>& progress, int64_t limit) {
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(20));
    error err;
    for (bool direct : {false, true}) {
        err = fetchOnce(ctx, url, dest, digest, progress, direct, limit);
        if (!err) break;
        if (is(err, errUpdateCheck) || is(err, errUpdateNoAccess)) break;
        logf("update download: {}", err.message());
        err = errUpdateDownload;
    }
    cancel();
    return err;
}

error swapExe(const std::string& exe, const std::string& newFile) {
    std::string old = exe + ".old";
    ::unlink(old.c_str());
    if (std::rename(exe.c_str(), old.c_str()) != 0) {
        logf("update: rename {}: {}", exe, errnoText(errno));
        return errUpdateNoAccess;
    }
    if (std::rename(newFile.c_str(), exe.c_str()) == 0) return {};
    std::string why = errnoText(errno);
    if (std::rename(old.c_str(), exe.c_str()) != 0) logf("update: the old exe stays at {}: {}", old, errnoText(errno));
    logf("update: rename {}: {}", newFile, why);
    return errUpdateNoAccess;
}

}  // namespace velmora
