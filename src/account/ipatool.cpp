/*
 * Looks for an ipatool executable in a fixed order of folders, asks each one what it can do by
 * running it, and can install a copy of its own from the latest release. ready() and fetch() are
 * what set exe_, so path(), managed(), version() and abilities() have nothing to work with until
 * one of them has succeeded. fetch() goes from the release record to an asset, a digest, a
 * temporary download, an unpacked ".new" file and last a rename, so a failure at any step leaves
 * the copy in place untouched. mu_ guards exe_ and is not held while a child process or a download
 * runs; probeMu_ guards the remembered probes.
 */
#include "account/ipatool.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "net/endpoints.h"
#include "net/proxy.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace velmora {

namespace {

// "" stays "", because it means "none" to the callers and must not turn into the working folder.
// Normalising works on the text alone and resolves no links: "/opt/x/../ipatool" becomes
// "/opt/ipatool". When the absolute path cannot be found, p comes back as given.
std::string absolutePath(const std::string& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// ipatool gets the user's password: only a regular file this user may run
// counts (a link to one is fine, as package managers install them).
bool isExecutableFile(const std::string& p) {
    // stat follows links, so the type tested is that of the link's target. The regular-file test
    // is needed because a folder can pass access(X_OK) too.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The executable in one candidate folder, "" when it holds none.
std::string fromFolder(const std::string& dir) {
    // The plain name wins over any "ipatool-…" name in the same folder.
    std::string direct = dir + "/ipatool";
    if (isExecutableFile(direct)) return direct;
    for (const auto& name : sortedFolderNames(dir)) {
        // Takes release-style names such as "ipatool-2.3.0-linux-amd64" and skips the archive and
        // checksum that may lie beside them. A download fetch() has under way also begins with
        // "ipatool-", but mkstemps creates it without an execute bit, so the test below passes it
        // over.
        if (name.rfind("ipatool-", 0) != 0 || endsWith(name, ".tar.gz") || endsWith(name, ".sha256sum")) continue;
        std::string p = dir + "/" + name;
        if (isExecutableFile(p)) return p;
    }
    return "";
}

std::string fromSearchPath() {
    std::string pathEnv = getenvStr("PATH");
    size_t pos = 0;
    // The bound is <= so that an entry after a trailing colon is still visited: in "/bin:" pos
    // becomes 5, the size, and the last entry is "". An unset PATH gives one empty entry and no
    // match.
    while (pos <= pathEnv.size()) {
        size_t colon = pathEnv.find(':', pos);
        std::string dir = pathEnv.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        // An empty or relative entry would search the working folder.
        std::string p = dir + "/ipatool";
        if (!dir.empty() && dir[0] == '/' && isExecutableFile(p)) return absolutePath(p);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return "";
}

// Deleters for unique_ptr, so that the OpenSSL and libarchive handles are released on every early
// return.
struct mdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct archiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Removes a file when it goes out of scope.
struct removeOnExit {
    // Clearing path hands the file over: the destructor then leaves it alone.
    std::string path;
    ~removeOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// err is passed in as a value, so a caller that cleans up first can save errno before the cleanup
// changes it.
error osError(const std::string& what, const std::string& path, int err) {
    return newError(what + " " + path + ": " + errnoText(err));
}

// Writes the first ipatool file of the gzip'd tar archive at archivePath to dest.
error extractExecutable(const std::string& archivePath, const std::string& dest, int64_t limit) {
    // Needs a dest that may be overwritten. On any failure after dest is opened the partial file
    // is removed; on success it stays, with mode 0755, for the caller to rename.
    std::unique_ptr<archive, archiveFree> ar(archive_read_new());
    if (!ar) return newError("archive: out of memory");
    archive_read_support_filter_gzip(ar.get());
    archive_read_support_format_tar(ar.get());
    if (archive_read_open_filename(ar.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return newError(archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "archive: cannot open");
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(ar.get(), &entry);
        if (rc == ARCHIVE_EOF) return newError("в архиве не найден исполняемый файл ipatool");
        // libarchive's codes are negative and fall with severity, so a mere warning still leaves a
        // usable entry and the loop goes on with it.
        if (rc < ARCHIVE_WARN) {
            const char* e = archive_error_string(ar.get());
            return newError(e ? e : "archive: read error");
        }
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* name = archive_entry_pathname(entry);
        // Only the last part of the entry's path is compared, so "bin/ipatool-2.3.0-linux-amd64"
        // matches. The entry's path never decides where data is written; that is dest alone.
        if (!name || fs::path(name).filename().string().rfind("ipatool", 0) != 0) continue;
        break;
    }
    // A larger entry would be installed cut short; refuse it instead.
    const error tooLarge = newError("исполняемый файл ipatool в архиве больше " + std::to_string(limit >> 20) + " МиБ");
    // The size in the header is optional, so this is just an early refusal before dest is touched.
    // The count kept while reading is what enforces the limit. With the default of 512 << 20 bytes
    // the message says 512.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limit) return tooLarge;

    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return osError("open", dest, errno);
    removeOnExit cleanup{dest};
    error err;
    int64_t total = 0;
    std::vector<char> buf(256 << 10);
    for (;;) {
        la_ssize_t n = archive_read_data(ar.get(), buf.data(), buf.size());
        if (n == 0) break;
        // Errors leave the loop with break rather than return, so that fd is closed below before
        // cleanup unlinks the file.
        if (n < 0) {
            const char* e = archive_error_string(ar.get());
            err = newError(e ? e : "archive: read error");
            break;
        }
        total += n;
        if (total > limit) {
            err = tooLarge;
            break;
        }
        if ((err = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
    // The mode given to open is cut by the umask and ignored for a file that already exists, such
    // as a ".new" left by an earlier run, so it is set again here.
    if (!err && ::fchmod(fd, 0755) != 0) err = osError("chmod", dest, errno);
    // A delayed write error can first show at close, so its result counts, but it does not replace
    // an earlier error.
    if (::close(fd) != 0 && !err) err = osError("close", dest, errno);
    if (!err) cleanup.path.clear();  // the caller renames it
    return err;
}

}  // namespace

// Missing and null fields become "" or 0. A field of the wrong type makes nlohmann throw, and the
// catch below turns that, like malformed JSON, into an error result, so no exception leaves this
// function for bad input.
result<ghRelease> parseRelease(std::string_view body) {
    try {
        auto j = nlohmann::json::parse(body);
        if (!j.is_object()) return newError("release: not a JSON object");
        ghRelease r;
        auto str = [](const nlohmann::json& o, const char* key) -> std::string {
            auto it = o.find(key);
            if (it == o.end() || it->is_null()) return "";
            return it->get<std::string>();
        };
        r.Tag = str(j, "tag_name");
        if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
            for (const auto& a : *it) {
                ghAsset as;
                as.Name = str(a, "name");
                as.URL = str(a, "browser_download_url");
                as.Digest = str(a, "digest");
                if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
                    // A size must fit; a float outside the range has no value to convert to.
                    if (s->is_number_float() && !(s->get<double>() >= -0x1p63 && s->get<double>() < 0x1p63))
                        return newError("release: asset size out of range");
                    // The parser keeps non-negative integers as unsigned, and one above INT64_MAX
                    // would turn negative in the conversion below.
                    if (s->is_number_unsigned() && s->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                        return newError("release: asset size out of range");
                    as.Size = s->get<int64_t>();
                }
                r.Assets.push_back(std::move(as));
            }
        }
        return r;
    } catch (const std::exception& e) {
        return newError(std::string("release: ") + e.what());
    }
}

result<ghRelease> latestRelease(const context& ctx) {
    std::string url = endpoints::githubAPI() + "/repos/" + endpoints::ipatoolOwner() + "/ipatool/releases/latest";
    auto body = httpGetBody(ctx, url, 16 << 20);
    if (!body.ok()) return body.err;
    return parseRelease(body.value);
}

std::string firstVersion(std::string_view text) {
    // The leftmost "<digits>.<digits>.<digits>", the last number taken whole. A
    // plain scan: std::regex recurses once per character and a long tag would
    // overflow the stack.
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    auto run = [&](size_t i) {
        while (digit(i)) i++;
        return i;
    };
    for (size_t start = 0; start < text.size(); start++) {
        // A start must be the first digit of its number. Otherwise a failed try at "12.x" would be
        // repeated from the "2", and a long run of digits would be scanned again from each of its
        // digits.
        if (!digit(start) || (start > 0 && digit(start - 1))) continue;
        size_t i = run(start);
        bool ok = true;
        for (int part = 0; part < 2 && ok; part++) {
            // Each further part needs a dot with a digit right after it; two such parts after the
            // first number make three.
            ok = i < text.size() && text[i] == '.' && digit(i + 1);
            if (ok) i = run(i + 1);
        }
        if (ok) return std::string(text.substr(start, i - start));
    }
    return "";
}

result<std::string> latestIpatool(const context& ctx) {
    auto rel = latestRelease(ctx);
    if (!rel.ok()) return rel.err;
    std::string v = firstVersion(rel.value.Tag);
    // dump() puts the tag in quotes and escapes control characters, so an odd tag stays readable
    // in the message.
    if (v.empty()) return newError("unexpected release tag " + nlohmann::json(rel.value.Tag).dump());
    return v;
}

bool versionNewer(std::string_view a, std::string_view b) { return newerVersion(a, b); }

// The leading "-" and the full ending make the match exact. The same text with ".sha256sum" added
// names the checksum asset, see chooseAssets.
std::string assetSuffix(std::string_view os, std::string_view arch) {
    std::string word = os == "darwin" ? "macos" : std::string(os);
    return "-" + word + "-" + std::string(arch) + ".tar.gz";
}

const char* buildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
    // No release asset is expected under this name, so fetch() stops with its "no build" error on
    // such a processor.
    return "unknown";
#endif
}

// The pointers refer into rel.Assets, so rel must outlive the result and its list must not change.
// The two tests cannot both hold for one name: "x-linux-amd64.tar.gz.sha256sum" does not end with
// "-linux-amd64.tar.gz".
assetChoice chooseAssets(const ghRelease& rel, std::string_view suffix) {
    assetChoice c;
    std::string sum = std::string(suffix) + ".sha256sum";
    for (const auto& a : rel.Assets) {
        if (endsWith(a.Name, suffix)) c.archive = &a;
        if (endsWith(a.Name, sum)) c.checksum = &a;
    }
    return c;
}

// The prefix is optional, and only the length is checked after it. A digest of another length,
// such as a sha512 one, gives "", which sends fetch() to the checksum file.
std::string assetDigest(const ghAsset& a) {
    std::string d = lowerASCII(a.Digest);
    if (d.rfind("sha256:", 0) == 0) d = d.substr(7);
    return d.size() == 64 ? d : "";
}

std::string checksumFileDigest(std::string_view body) {
    const char* ws = " \t\r\n\v\f";
    size_t b = body.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    size_t e = body.find_first_of(ws, b);
    std::string_view first = body.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    return first.size() == 64 ? lowerASCII(std::string(first)) : "";
}

// dataDir is made absolute once, so toolsDir() and profilesDir() still point to the same place if
// the working folder changes later.
ipatool::ipatool(std::string dataDir, std::string selfExe)
    : dataDir_(absolutePath(dataDir)), selfExe_(std::move(selfExe)) {}

ipatool::ipatool(std::string dataDir) : ipatool(std::move(dataDir), platform::executablePath()) {}

std::string ipatool::toolsDir() const { return dataDir_ + "/tools"; }
std::string ipatool::profilesDir() const { return dataDir_ + "/profiles"; }

// Each folder gives at most one executable. The same file may appear twice, for example when
// toolsDir is also in PATH.
std::vector<std::string> ipatool::candidates() const {
    std::vector<std::string> dirs, out;
    std::string selfDir = selfExe_.empty() ? "" : fs::path(selfExe_).parent_path().string();
    if (!selfDir.empty()) dirs.push_back(selfDir);
    dirs.push_back(toolsDir());
    if (!selfDir.empty()) dirs.push_back(selfDir + "/bin");
    for (const auto& d : dirs)
        if (std::string p = fromFolder(d); !p.empty()) out.push_back(absolutePath(p));
    if (std::string p = fromSearchPath(); !p.empty()) out.push_back(p);
    return out;
}

// Runs candidates in order and stops at the first that is not too old, so later ones are not
// started. One that gave no command list is not known to be too old and is accepted. If all are
// too old, the first is still returned, so the caller has something to report on.
std::string ipatool::locate() {
    auto all = candidates();
    for (const auto& p : all)
        if (!abilitiesOf(p).tooOld()) return p;
    return all.empty() ? "" : all.front();
}

bool ipatool::ready() {
    {
        std::lock_guard l(mu_);
        if (!exe_.empty() && isExecutableFile(exe_)) return true;
    }
    // Probing runs the candidates: not under mu_.
    std::string found = locate();
    std::lock_guard l(mu_);
    // Checked again because fetch() or another ready() may have set exe_ while mu_ was free; a
    // working choice made meanwhile is kept.
    if (exe_.empty() || !isExecutableFile(exe_)) exe_ = found;
    return !exe_.empty();
}

// For "  auth    Authenticate" the entry is "auth". Text without the heading gives an empty list,
// which abilitiesOf() reads as "not known".
std::vector<std::string> helpCommands(std::string_view help) {
    std::vector<std::string> out;
    size_t at = help.find("Available Commands:");
    if (at == std::string_view::npos) return out;
    size_t pos = help.find('\n', at);
    while (pos != std::string_view::npos && pos + 1 < help.size()) {
        size_t end = help.find('\n', pos + 1);
        std::string_view line = help.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
        // At the last line end is npos, which ends the loop after this line has been handled.
        pos = end;
        std::string_view t = trimASCII(line);
        // The list is indented and ends at the first line that is not.
        if (t.empty() || line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        out.emplace_back(t.substr(0, t.find_first_of(" \t")));
    }
    return out;
}

ipatoolAbilities ipatool::abilitiesOf(const std::string& exe) {
    struct stat st{};
    if (exe.empty() || ::stat(exe.c_str(), &st) != 0) return {};
    // Size and change time are in the key so that a file replaced under the same path, as fetch()
    // does, is asked again.
    std::string key = exe + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_ctim.tv_sec) + "." +
                      std::to_string(st.st_ctim.tv_nsec);
    // Held through both runs, so that two threads asking at once start the program once and the
    // second reads the stored answer. A caller may therefore wait for another's probe, up to about
    // a minute for the two 30 s limits.
    std::lock_guard l(probeMu_);
    if (auto it = probed_.find(key); it != probed_.end()) return it->second;
    auto ask = [&](const char* flag) {
        auto [ctx, cancel] = withTimeout(context::background(), std::chrono::seconds(30));
        processSpec spec;
        spec.argv = {exe, flag};
        auto out = runProcess(ctx, spec);
        cancel();
        // Both output streams are joined, so it does not matter which of them carries the help
        // text. A failed run counts as no answer.
        return out.ok() ? out.value.out + out.value.err : std::string();
    };
    ipatoolAbilities a;
    auto cmds = helpCommands(ask("--help"));
    a.known = !cmds.empty();
    for (auto& c : cmds) {
        if (c == "list-purchases") a.listPurchases = true;
        if (c == "list-versions") a.listVersions = true;
    }
    a.version = firstVersion(ask("--version"));
    probed_[key] = a;
    return a;
}

ipatoolAbilities ipatool::abilities() { return abilitiesOf(path()); }

std::string ipatool::path() {
    std::lock_guard l(mu_);
    return exe_;
}

// Compares folders, not file names, so a hand-placed "ipatool-…" file in toolsDir counts as
// managed too.
bool ipatool::managed() {
    std::lock_guard l(mu_);
    if (exe_.empty()) return false;
    return cleanPath(fs::path(exe_).parent_path().string()) == cleanPath(toolsDir());
}

// Runs the program on each call and returns its raw output; abilities().version is the remembered,
// bare number.
std::string ipatool::version() {
    std::string exe = path();
    if (exe.empty()) return "";
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::seconds(30));
    processSpec spec;
    spec.argv = {exe, "--version"};
    auto out = runProcess(ctx, spec);
    cancel();
    return out.ok() ? out.value.out : "";
}

result<std::string> ipatool::fetch(const context& ctx, const std::function<void(int64_t, int64_t)>& progress) {
    auto rel = latestRelease(ctx);
    if (!rel.ok()) return rel.err;
    const ghRelease& r = rel.value;

    assetChoice pick = chooseAssets(r, assetSuffix(platform::name(), buildArch()));
    if (!pick.archive)
        return newError("в релизе " + r.Tag + " нет сборки для " + platform::name() + "/" + buildArch());

    // The digest in the release record comes first, and the checksum file is asked only when that
    // is absent or not usable. Without either, nothing is downloaded.
    std::string want = assetDigest(*pick.archive);
    if (want.empty() && pick.checksum) {
        auto body = httpGetBody(ctx, pick.checksum->URL, 4096);
        if (body.ok()) want = checksumFileDigest(body.value);
    }
    if (want.empty()) return newError("не удалось получить контрольную сумму релиза");

    const std::string dir = toolsDir();
    ::mkdir(dataDir_.c_str(), 0700);
    // dataDir was created just above with mode 0700, because makeDirs would otherwise be the one
    // to create it, with the wider 0755. A failure there, mostly that it exists already, needs no
    // check: makeDirs reports a folder that cannot be made.
    if (error e = makeDirs(dir, 0755)) return e;
    // The file lies in toolsDir under a unique name, so two downloads do not write into each
    // other. mkstemps replaces the X's in tmpl itself, and removeOnExit then gets the real name.
    std::string tmpl = dir + "/ipatool-XXXXXX.download";
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::string_view(".download").size()));
    if (fd < 0) return osError("create", tmpl, errno);
    removeOnExit tmp{tmpl};

    std::unique_ptr<EVP_MD_CTX, mdFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return newError("sha256: cannot start");
    }
    const size_t chunk = 256 << 10;
    std::string buf;
    buf.reserve(chunk);
    int64_t done = 0;
    const int64_t total = pick.archive->Size;
    // Writes and hashes the same bytes, so the digest covers what went to the file. total is 0
    // when the release record gave no size.
    auto flush = [&]() -> error {
        if (buf.empty()) return {};
        if (error e = writeAll(fd, buf)) return e;
        EVP_DigestUpdate(md.get(), buf.data(), buf.size());
        done += static_cast<int64_t>(buf.size());
        buf.clear();
        if (progress) progress(done, total);
        return {};
    };
    error err = httpGet(ctx, pick.archive->URL, [&](std::string_view data) -> error {
        // Network pieces of any length are gathered into 256 KiB chunks. With 200 KiB held and 100
        // KiB arriving, 56 are added, the chunk is flushed, and 44 start the next one.
        while (!data.empty()) {
            size_t n = std::min(chunk - buf.size(), data.size());
            buf.append(data.substr(0, n));
            data.remove_prefix(n);
            if (buf.size() == chunk)
                if (error e = flush()) return e;
        }
        return {};
    });
    // The last, partly filled chunk is still in buf and must be written before the digest is
    // finished.
    if (!err) err = flush();
    if (::close(fd) != 0 && !err) err = osError("close", tmpl, errno);
    if (err) return err;

    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    EVP_DigestFinal_ex(md.get(), sum, &sumLen);
    std::string got = toHex(std::string_view(reinterpret_cast<const char*>(sum), sumLen));
    // Nothing is unpacked before this matches; on a mismatch tmp removes the download.
    if (got != want) return newError("контрольная сумма не совпала (" + got.substr(0, 12) + "…)");

    const std::string target = dir + "/ipatool";
    const std::string fresh = target + ".new";
    if (error e = extractExecutable(tmpl, fresh, maxExecutableBytes)) return e;
    // Both names are in one folder, so the rename replaces the old copy in one step: whoever
    // starts ipatool gets the old file or the new one, not half of it.
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        int e = errno;
        ::unlink(fresh.c_str());
        return osError("rename", fresh, e);
    }
    {
        // The fresh copy becomes the one in use at once, even if candidates() would list another
        // before it.
        std::lock_guard l(mu_);
        exe_ = target;
    }
    return r.Tag;
}

}  // namespace velmora
