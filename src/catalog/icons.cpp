/*
 * Supplies app icons from several sources: PNG files downloaded from the product service, images
 * built into the program, artwork addresses from the lookup service, and the artwork inside .ipa
 * packages. syncIcons compares the files on disk with the catalog's digests, downloads what
 * differs and then publishes the set of matching ids in iconsReady. serveIcon uses a downloaded
 * file only when its id is in that set and otherwise turns to the built-in images. The lock a.mu
 * covers just the shared fields, not downloads or file access.
 */
#include "catalog/icons.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalog/remote.h"
#include "net/service.h"
#include "net/endpoints.h"
#include "net/proxy.h"

namespace velmora {

using namespace std::chrono_literals;

std::string iconPath(const app& a, int64_t id) { return a.dataDir + "/icons/" + std::to_string(id) + ".png"; }

// Returns "" for a missing file or any failure. syncIcons skips apps with an empty digest, so ""
// never passes there as a match.
std::string fileSHA(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        // The last read usually ends short and sets the stream's fail state, yet its bytes still
        // count: a file of 70000 bytes gives 65536 and then 4464.
        if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(in.gcount()));
    }
    // Tells a read error from the normal end of the file, so the digest of a partly read file is
    // not returned.
    if (in.bad()) return "";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return "";
    return toHex(std::string_view(reinterpret_cast<const char*>(out), n));
}

namespace {

std::string sha256Hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr) != 1) return "";
    return toHex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// Big-endian, as PNG stores its numbers: 00 00 02 00 is 512. The casts keep bytes from 0x80 up
// from being sign-extended, and the caller must make sure that b reaches at + 3.
uint32_t be32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

// Looks at the first 33 bytes only and decodes no pixels: the signature at 0, the chunk length at
// 8, its type at 12, its data at 16 and its CRC at 29. Each length test comes before the reads
// that depend on it.
result<std::pair<uint32_t, uint32_t>> pngSize(std::string_view b) {
    static const std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (b.size() < signature.size()) return newError("unexpected EOF");
    if (b.substr(0, 8) != signature) return newError("png: invalid format: not a PNG file");
    // The first chunk must be IHDR: length 13, type, data, CRC over type and data.
    if (b.size() < 8 + 8) return newError("unexpected EOF");
    if (b.substr(12, 4) != "IHDR") return newError("png: invalid format: chunk out of order");
    if (be32(b, 8) != 13) return newError("png: invalid format: bad IHDR length");
    if (b.size() < 8 + 8 + 13 + 4) return newError("unexpected EOF");
    std::string_view d = b.substr(16, 13);
    uint32_t w = be32(d, 0), h = be32(d, 4);
    int depth = static_cast<unsigned char>(d[8]), color = static_cast<unsigned char>(d[9]);
    if (d[10] != 0) return newError("png: unsupported feature: compression method");
    if (d[11] != 0) return newError("png: unsupported feature: filter method");
    if (static_cast<unsigned char>(d[12]) > 1) return newError("png: invalid format: invalid interlace method");
    // PNG limits both dimensions to 31 bits.
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff)
        return newError("png: invalid format: non-positive dimension");
    bool combo = false;
    // PNG ties the allowed bit depths to the colour type: grey (0) has the widest choice, palette
    // (3) stops at 8 bits, and the true-colour and alpha types need 8 or 16. Another colour type
    // leaves combo false.
    switch (color) {
        case 0: combo = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 3: combo = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case 2:
        case 4:
        case 6: combo = depth == 8 || depth == 16; break;
        default: break;
    }
    if (!combo)
        return newError("png: unsupported feature: bit depth " + std::to_string(depth) + ", color type " +
                        std::to_string(color));
    // The CRC covers the 4 type bytes and 13 data bytes, offsets 12 to 28, but not the length
    // field before them.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(b.data() + 12), 4 + 13);
    if (static_cast<uint32_t>(crc) != be32(b, 29)) return newError("png: invalid format: invalid checksum");
    return std::pair<uint32_t, uint32_t>{w, h};
}

// The digest comes first, so the image header is parsed only for the bytes that the catalog names.
error checkIcon(std::string_view bytes, std::string_view digest) {
    if (sha256Hex(bytes) != digest) return newError("icon does not match the catalog");
    return checkIconImage(bytes);
}

error checkIconImage(std::string_view bytes) {
    auto size = pngSize(bytes);
    if (!size.ok()) return wrap("icon is not a PNG: %w", size.err);
    auto [w, h] = size.value;
    // Both limits are inclusive and the sides may differ: 16x512 passes, 513x513 does not.
    if (w < 16 || w > 512 || h < 16 || h > 512)
        return newError("icon size " + std::to_string(w) + "x" + std::to_string(h));
    return {};
}

error fetchIcon(app& a, int64_t id, const std::string& digest, const context& ctx) {
    catalogFields& f = catalogOf(a);
    if (!f.service) return newError(f.noService);
    auto body = f.service->send(ctx, "GET", "/icon/" + std::to_string(id));
    if (!body.ok()) return body.err;
    // Checked before anything is written, so a bad download leaves the file already on disk as it
    // was.
    if (error e = checkIcon(body.value, digest)) return e;
    if (error e = makeDirs(a.dataDir + "/icons", 0700)) return e;
    return writeFileAtomic(iconPath(a, id), body.value, 0600, ".tmp");
}

void syncIcons(app& a, const context& ctx) {
    catalogFields& f = catalogOf(a);
    std::vector<catalogApp> list;
    {
        std::lock_guard l(a.mu);
        // Copied under the lock, so that the slow hashing and downloads below can run without
        // holding up other users of a.mu.
        list = catalogInForce(a);
    }
    // Filled privately and put in place at the end; until then requests go on using the previous
    // set.
    auto ready = std::make_shared<std::set<int64_t>>();
    size_t wanted = 0;
    for (const catalogApp& app : list) {
        if (app.IconSHA.empty()) continue;
        wanted++;
        // Hashing the file on each run means an unchanged icon needs no request, while a new
        // digest in the catalog or a damaged file leads to a download.
        if (fileSHA(iconPath(a, app.ID)) == app.IconSHA) {
            ready->insert(app.ID);
            continue;
        }
        // A failure leaves out this one icon; the next run tries it again, as its file still won't
        // match.
        if (error e = fetchIcon(a, app.ID, app.IconSHA, ctx)) {
            logf("icon {}: {}", app.ID, e.message());
            continue;
        }
        ready->insert(app.ID);
    }
    logf("icons: {} of {} ready", ready->size(), wanted);
    std::lock_guard l(a.mu);
    f.iconsReady = std::move(ready);
}

std::map<int64_t, std::string> parseArtwork(std::string_view body) {
    std::map<int64_t, std::string> out;
    json v = json::parse(body.begin(), body.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return {};
    auto results = v.find("results");
    if (results == v.end() || results->is_null()) return {};
    if (!results->is_array()) return {};
    for (const json& r : *results) {
        if (r.is_null()) continue;
        if (!r.is_object()) return {};
        int64_t id = 0;
        std::string art;
        if (auto t = r.find("trackId"); t != r.end() && !t->is_null()) {
            if (!t->is_number_integer()) return {};
            id = t->get<int64_t>();
        }
        if (auto u = r.find("artworkUrl100"); u != r.end() && !u->is_null()) {
            if (!u->is_string()) return {};
            art = u->get<std::string>();
        }
        if (art.size() >= 8 && art.rfind("https://", 0) == 0) out[id] = art;
    }
    return out;
}

// Asks in up to two rounds, first without a country and then with "ru" for the apps still lacking
// an icon. Both share the one limit of 8 seconds. A failed lookup is just logged and leaves the
// remaining icons empty.
void attachIcons(const context& parent, std::vector<ownedApp>& list) {
    auto [ctx, cancel] = withTimeout(parent, 8s);
    for (const char* country : {"", "&country=ru"}) {
        // With apps 5, 7 and 9, of which 7 already has an icon, this becomes "5,9".
        std::string ids;
        for (const auto& e : list)
            if (e.Icon.empty()) ids += (ids.empty() ? "" : ",") + std::to_string(e.ID);
        if (ids.empty()) break;
        std::string url = endpoints::lookupURL() + "/lookup?entity=software" + country + "&id=" + ids;
        auto body = httpGetBody(ctx, url, 16u << 20);
        if (!body.ok()) {
            logf("icons: lookup: {}", body.err.message());
            break;
        }
        auto found = parseArtwork(body.value);
        for (auto& e : list)
            if (e.Icon.empty())
                if (auto it = found.find(e.ID); it != found.end()) e.Icon = it->second;
    }
    // The loop is left by break, not return, so this also runs after a failed or unneeded round.
    cancel();
}

result<std::string> artworkFromIPA(const std::string& path) {
    // As packages are opened: never through a link, only a regular file, no
    // wait on a named pipe.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return newError("open " + path + ": " + errnoText(errno));
    // Examines the open descriptor rather than the path, so the file tested is the very one that
    // is read.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return newError("open " + path + ": not a file");
    }
    int code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);  // owns fd once open
    // A failed zip_fdopen leaves the descriptor with the caller, so it has to be closed here.
    if (!za) {
        ::close(fd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        error e = newError("open " + path + ": " + zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return e;
    }
    // Discards rather than closes with changes, as the archive is only read. This also closes fd,
    // on every return below.
    std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        // The full entry name is compared, so only an entry at the top of the archive matches, not
        // "Payload/iTunesArtwork".
        if (!name || std::string_view(name) != "iTunesArtwork") continue;
        zip_stat_t st;
        zip_stat_init(&st);
        // The size must be known and within the limit before it is used to allocate the buffer; an
        // entry that fails this is passed over.
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
            st.size > maxArtworkBytes)
            continue;
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) return newError(std::string("iTunesArtwork: ") + zip_strerror(za));
        std::string out(st.size, '\0');
        zip_uint64_t got = 0;
        // zip_fread may deliver less than asked for, so it is called until the buffer is full or
        // the data ends. An early end cuts the result to the bytes received.
        while (got < st.size) {
            zip_int64_t r = zip_fread(zf, out.data() + got, st.size - got);
            if (r < 0) {
                // The message is built before zip_fclose, which frees the handle that the error
                // text belongs to.
                error e = newError(std::string("iTunesArtwork: ") + zip_file_strerror(zf));
                zip_fclose(zf);
                return e;
            }
            if (r == 0) break;
            got += static_cast<zip_uint64_t>(r);
        }
        zip_fclose(zf);
        out.resize(got);
        return out;
    }
    return newError("not found");
}

std::string imageType(std::string_view b) {
    // substr shortens the range to what b holds, so a short or empty b simply compares unequal.
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its size and are skipped. "VP" is the common start of the
    // WebP chunk names "VP8 ", "VP8L" and "VP8X".
    if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
    if (starts("BM")) return "image/bmp";
    // The length is given because the pattern starts with a zero byte; as a plain C string it
    // would be empty and match everything.
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    return "application/octet-stream";
}

namespace {

void serveIcon(app& a, const request& req, response& res) {
    catalogFields& f = catalogOf(a);
    std::string rest = req.path.substr(std::string("/icons/").size());
    std::string digits = endsWith(rest, ".png") ? rest.substr(0, rest.size() - 4) : rest;
    int64_t id = 0;
    // At most 18 digits keep stoll within its range, where a longer number could make it throw.
    // Other names leave id at 0 and are looked up among the built-in icons only.
    bool number = !digits.empty() && digits.size() <= 18 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
    if (number) id = std::stoll(digits);
    bool ready = false;
    if (id > 0) {
        std::lock_guard l(a.mu);
        ready = f.iconsReady && f.iconsReady->count(id);
    }
    if (ready) {
        // If the file can't be read although its id is listed, the request falls through to the
        // built-in icon.
        if (auto data = readFile(iconPath(a, id), 8 << 20); data.ok()) {
            res.status = 200;
            res.setHeader("Content-Type", "image/png");
            res.setHeader("Cache-Control", "no-cache");
            res.setHeader("X-Content-Type-Options", "nosniff");
            res.body = std::move(data.value);
            return;
        }
    }
    // The built-in icons, by file name.
    std::optional<std::string_view> builtin;
    // Called without the lock, since builtinIcon is fixed after registration. Names with a slash
    // are not passed on.
    if (f.builtinIcon && !rest.empty() && rest.find('/') == std::string::npos) builtin = f.builtinIcon(rest);
    if (!builtin) {
        writeError(res, refusal::notFound);
        return;
    }
    res.status = 200;
    res.setHeader("Content-Type", endsWith(rest, ".png") ? "image/png" : imageType(*builtin));
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::string(*builtin);
}

}  // namespace

void addIconRoutes(router& r) {
    r.add("/icons/", guard::none, serveIcon);

    r.add(
        "/file-icon", guard::query,
        [](app& a, const request& req, response& res) {
        // Just the last part of the name is used, so "a/b/x.ipa/" becomes "x.ipa" and the search
        // stays directly inside the two folders below.
        std::string name = req.queryParam("name");
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
        if (name.empty() || !endsWith(lowerASCII(name), ".ipa")) {
            writeError(res, refusal::notFound);
            return;
        }
        for (const std::string& dir : {a.libDir, a.outDir}) {
            std::string path = dir + "/" + name;
            struct stat st{};
            // lstat does not follow links, so a link counts as present here and is then refused by
            // artworkFromIPA.
            if (::lstat(path.c_str(), &st) != 0) continue;
            auto art = artworkFromIPA(path);
            // The first folder that has the name decides: if its package yields no artwork, the
            // search ends with "not found".
            if (!art.ok() || art.value.empty()) break;
            res.status = 200;
            res.setHeader("Content-Type", imageType(art.value));
            res.setHeader("Cache-Control", "private, max-age=3600");
            res.setHeader("X-Content-Type-Options", "nosniff");
            res.body = std::move(art.value);
            return;
        }
        writeError(res, refusal::notFound);
        },
        refusal::notFound);
}

}  // namespace velmora
