// The in-place replacement: download the new executable, check it, swap it in.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "update/update.h"

namespace velmora {

// Integer division rounds the percentage down: 999 of 1000 bytes reports 99. While total is 0 the
// size is unknown, so only the count moves and nothing is divided by zero.
void countWriter::add(size_t n) {
    written += static_cast<int64_t>(n);
    if (total > 0 && progress) progress(static_cast<int>(written * 100 / total));
}

const error errUpdateDownload =
    newError("Не удалось скачать обновление. Проверьте интернет или скачайте программу с сайта");
const error errUpdateCheck = newError("Файл обновления не прошёл проверку. Скачайте программу с сайта");
const error errUpdateNoAccess = newError("Нет доступа к папке программы. Скачайте новую версию с сайта");

// One attempt. The digest is fed the same bytes that go to dest, so the file is never read back. A
// failed attempt can leave a partial file at dest, which the next one truncates on opening.
error fetchOnce(const context& ctx, const std::string& url, const std::string& dest, const std::string& digest,
                const std::function<void(int)>& progress, bool direct, int64_t limit) {
    httpOptions o;
    if (!direct) {
        // A failed proxy lookup ends only this attempt; fetchVerified goes on to the direct one.
        auto p = proxyFor(url);
        if (!p.ok()) return p.err;
        o.proxy = p.value;
    }
    o.followRedirects = true;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return newError("cannot start a download");
    int fd = -1;
    bool opened = false, noAccess = false, capped = false;
    error writeErr;
    int64_t copied = 0;
    countWriter counter;
    counter.progress = progress;
    // Called at the first chunk, so a request that fails before any body arrives neither creates
    // nor empties dest. opened records the try, not its success, which keeps a failed open from
    // being repeated.
    auto open = [&] {
        opened = true;
        fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd >= 0) return true;
        logf("update: open {}: {}", dest, errnoText(errno));
        noAccess = true;
        return false;
    };
    o.onStart = [&](int64_t declared) { counter.total = declared > 0 ? declared : 0; };
    o.sink = [&](std::string_view chunk) -> error {
        if (!opened && !open()) return errUpdateNoAccess;
        // One byte past the limit is enough to know the file is too large.
        if (copied + static_cast<int64_t>(chunk.size()) > limit + 1) {
            // With limit 10, copied 8 and a chunk of 5, 13 exceeds 11, so 3 bytes are kept and
            // copied ends at 11. The excess has to be counted, because the test after the transfer
            // looks for copied > limit.
            chunk = chunk.substr(0, static_cast<size_t>(limit + 1 - copied));
            capped = true;
        }
        if (error e = writeAll(fd, chunk)) {
            writeErr = e;
            return e;
        }
        EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
        copied += static_cast<int64_t>(chunk.size());
        counter.add(chunk.size());
        return capped ? httpStop : error();
    };
    auto got = httpDo(ctx, url, o);
    if (got.ok() && got.value.status == 200 && !opened) open();  // an empty body never reached the sink
    error closeErr;
    // A delayed write error may surface only at close, so its result counts as part of the
    // download.
    if (fd >= 0 && ::close(fd) != 0) closeErr = newError("close " + dest + ": " + errnoText(errno));
    // Local causes come before the request's own result: the sink's error also stops the transfer,
    // and a full disk would otherwise be reported as a failed GET.
    if (noAccess) return errUpdateNoAccess;
    if (writeErr) return writeErr;
    if (!got.ok()) return wrap("Get \"" + url + "\": %w", got.err);
    if (got.value.status != 200) return newError("HTTP " + std::to_string(got.value.status));
    if (closeErr) return closeErr;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    EVP_DigestFinal_ex(md.get(), sum, &sumLen);
    std::string sumHex = toHex(std::string_view(reinterpret_cast<const char*>(sum), sumLen));
    // Only digest is lower-cased, so the comparison relies on toHex giving lower-case digits.
    if (copied > limit || sumHex != lowerASCII(digest)) return errUpdateCheck;
    return {};
}

// Tries the proxy route first, then a direct connection. A network failure is logged in detail and
// replaced by the general message for the user, so callers get success or one of the three
// errUpdate errors.
error fetchVerified(const std::string& url, const std::string& dest, const std::string& digest,
                    const std::function<void(int)>& progress, int64_t limit) {
    // One deadline covers both attempts: a first try that takes 15 minutes leaves 5 for the
    // second.
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(20));
    error err;
    for (bool direct : {false, true}) {
        err = fetchOnce(ctx, url, dest, digest, progress, direct, limit);
        if (!err) break;
        // Another route cannot make the folder writable, and a file that fails the check is not
        // fetched again.
        if (is(err, errUpdateCheck) || is(err, errUpdateNoAccess)) break;
        logf("update download: {}", err.message());
        err = errUpdateDownload;
    }
    cancel();
    return err;
}

// Moves exe aside and newFile into its place by renaming. Both must be on the same file system,
// since rename does not work across two. After success the previous program remains as exe +
// ".old" until the next swap unlinks it.
error swapExe(const std::string& exe, const std::string& newFile) {
    std::string old = exe + ".old";
    ::unlink(old.c_str());
    if (std::rename(exe.c_str(), old.c_str()) != 0) {
        logf("update: rename {}: {}", exe, errnoText(errno));
        return errUpdateNoAccess;
    }
    if (std::rename(newFile.c_str(), exe.c_str()) == 0) return {};
    // The reason is saved first because the rename that puts the old program back may overwrite
    // errno.
    std::string why = errnoText(errno);
    if (std::rename(old.c_str(), exe.c_str()) != 0) logf("update: the old exe stays at {}: {}", old, errnoText(errno));
    logf("update: rename {}: {}", newFile, why);
    return errUpdateNoAccess;
}

}  // namespace velmora
