/*
 * Extracts an app's identity, version and store data from a package with libzip. readIPAMeta opens
 * the file and hands it to ipaMetaFrom, which puts a readAhead cache over the reader and lets
 * libzip pull bytes from it through sourceCallback. One pass over the zip directory indexes the
 * names and finds the app folder; Info.plist is then required, while the sinf and
 * iTunesMetadata.plist are optional. State lives in objects local to one call, and the reader must
 * outlive the archive opened on it.
 */
#include "library/ipameta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/fsutil.h"
#include "plist/plist.h"

namespace velmora {

// Returned by readEntry when the declared size exceeds the limit, before the entry is opened.
const error errFileTooLarge = newError("file too large");

// ---- libzip over a readerAt ----

namespace {

// The read position and last error of one libzip source. src is borrowed; the state itself belongs
// to the source once that is created, and ZIP_SOURCE_FREE deletes it.
struct zipSourceState {
    const readerAt* src;
    uint64_t size;
    uint64_t pos = 0;
    zip_error_t err;
};

// A failing command returns -1 and leaves its reason in s->err, which libzip then fetches with
// ZIP_SOURCE_ERROR.
zip_int64_t sourceCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<zipSourceState*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Returning 0 means end of data. The test also keeps the subtraction below from wrapping:
        // with size 100 and pos 90, a request for 64 bytes becomes 10.
        if (s->pos >= s->size) return 0;
        uint64_t n = std::min<uint64_t>(len, s->size - s->pos);
        auto r = s->src->readAt(data, static_cast<size_t>(n), s->pos);
        if (!r.ok()) {
            zip_error_set(&s->err, ZIP_ER_READ, EIO);
            return -1;
        }
        // Advances by what was really read, so after a short read the next request continues at
        // the right byte.
        s->pos += r.value;
        return static_cast<zip_int64_t>(r.value);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->err);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        // The helper checks that the target lies within the data and fills s->err itself when it
        // does not.
        zip_int64_t off = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->err);
        if (off < 0) return -1;
        s->pos = static_cast<uint64_t>(off);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
        // Seek and tell are what let libzip treat the source as random access, which it needs to
        // find the directory at the end. No write command is offered. The list must end with -1.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Serves libzip's many small reads (the tail, the directory, each entry's
// header and data) from a few spans read ahead, so a small package costs one
// read of the file and a large one a few, instead of one per request: the
// listing reads every new package, and each read is a system call.
class readAhead : public readerAt {
public:
    static constexpr size_t minSpan = 16 << 10;   // an entry's header and a small plist
    static constexpr size_t maxSpan = 256 << 10;  // larger reads go straight through

    explicit readAhead(const readerAt& src) : src_(src) {}

    // Changes the mutable spans although it is const, so one object must not be shared between
    // threads without a lock.
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
        // A hit needs the whole request inside a span, or a span that ends where the data ends. A
        // full span of 16384 bytes at 1000 serves 30 bytes at 17000 (16000 + 30 fits) but not 500;
        // were it shorter than asked, it would serve what remains.
        for (auto& sp : spans_)
            if (sp.filled && off >= sp.at && off - sp.at <= sp.data.size() &&
                (off - sp.at + n <= sp.data.size() || sp.data.size() < sp.asked))
                return copyOut(sp, buf, n, off);
        if (n > maxSpan) return src_.readAt(buf, n, off);
        // Spans are replaced in turn, not by last use. A span asks for at most maxSpan bytes, so
        // the four together hold up to 1 MiB of data.
        span& sp = spans_[next_];
        next_ = (next_ + 1) % spans_.size();
        // Cleared before the buffer is touched: if the read fails, the span must not match later
        // with its old offset and new contents.
        sp.filled = false;
        sp.asked = std::max(n, minSpan);
        sp.data.resize(sp.asked);
        auto got = src_.readAt(sp.data.data(), sp.asked, off);  // short only at the end
        if (!got.ok()) return got.err;
        sp.data.resize(got.value);
        sp.at = off;
        sp.filled = true;
        return copyOut(sp, buf, n, off);
    }

private:
    struct span {
        bool filled = false;
        uint64_t at = 0;
        size_t asked = 0;  // a span shorter than asked ends where the data ends
        std::string data;
    };

    // Needs sp.at <= off <= sp.at + size. For a span of 500 bytes at 1000, 200 bytes at 1400 give
    // 100, and a request at exactly 1500 gives 0, the end of data.
    static size_t copyOut(const span& sp, void* buf, size_t n, uint64_t off) {
        size_t in = static_cast<size_t>(off - sp.at);
        size_t k = std::min(n, sp.data.size() - in);
        std::memcpy(buf, sp.data.data() + in, k);
        return k;
    }

    const readerAt& src_;
    mutable std::array<span, 4> spans_;
    mutable size_t next_ = 0;
};

// Call it before zip_error_fini, which may free the text that zip_error_strerror returns.
error zipErr(zip_error_t* ze) {
    error e = newError(zip_error_strerror(ze));
    return e;
}

// An open archive, discarded when it goes out of scope.
struct archive {
    zip_t* za = nullptr;
    // Discarding writes nothing back and releases the source, which deletes its zipSourceState.
    ~archive() {
        if (za) zip_discard(za);
    }
};

// On success the returned pointer is the caller's own ar, which keeps ownership of the handle; on
// failure ar.za stays null.
result<archive*> openArchive(archive& ar, const readerAt& src, uint64_t size) {
    // libzip takes an empty file for an empty archive; no package is empty.
    if (size == 0) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, ZIP_ER_NOZIP);
        error e = zipErr(&ze);
        zip_error_fini(&ze);
        return e;
    }
    auto* st = new zipSourceState{&src, size, 0, {}};
    zip_error_init(&st->err);
    zip_error_t ze;
    zip_error_init(&ze);
    // Until this succeeds st is ours and must be deleted by hand; afterwards the source frees it.
    zip_source_t* zs = zip_source_function_create(sourceCallback, st, &ze);
    if (!zs) {
        zip_error_fini(&st->err);
        delete st;
        error e = zipErr(&ze);
        zip_error_fini(&ze);
        return e;
    }
    // A successful open takes over zs; a failed one leaves it with us to free.
    ar.za = zip_open_from_source(zs, ZIP_RDONLY, &ze);
    if (!ar.za) {
        zip_source_free(zs);  // also frees st
        error e = zipErr(&ze);
        zip_error_fini(&ze);
        return e;
    }
    zip_error_fini(&ze);
    return &ar;
}

// Reads entry idx when its declared size is within limit, never more than limit bytes.
result<std::string> readEntry(zip_t* za, zip_uint64_t idx, uint64_t limit) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) != 0) return newError(zip_strerror(za));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) return errFileTooLarge;
    zip_file_t* zf = zip_fopen_index(za, idx, 0);
    if (!zf) return newError(zip_strerror(za));
    std::string out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>((st.valid & ZIP_STAT_SIZE) ? st.size : 0, limit)));
    char buf[64 << 10];
    while (out.size() < limit) {
        // With a limit of 100000 the first request is 65536 bytes and the next at most 34464, so
        // out cannot pass the limit.
        uint64_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
        zip_int64_t n = zip_fread(zf, buf, want);
        if (n < 0) {
            // The message belongs to zf, so it is taken before the close.
            error e = newError(zip_file_strerror(zf));
            zip_fclose(zf);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(zf);
    return out;
}

const plist::dict* subDict(const plist::dict& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asDict();
}

// The account nested in the download info comes first, then the top-level keys in the order
// listed. An empty value counts as missing and the search goes on.
std::string appleIDOf(const plist::dict& meta) {
    if (auto dl = subDict(meta, "com.apple.iTunesStore.downloadInfo"))
        if (auto acct = subDict(*dl, "accountInfo")) {
            std::string id = plist::pString(*acct, "AppleID");
            if (!id.empty()) return id;
        }
    for (const char* k : {"apple-id", "appleId", "userName"}) {
        std::string id = plist::pString(meta, k);
        if (!id.empty()) return id;
    }
    return "";
}

// Empty parts are kept, so the count is the number of slashes plus one: "Payload/" gives "Payload"
// and "", and an empty string gives one empty part.
std::vector<std::string> splitSlash(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find('/', start);
        if (p == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

bool endsWith(const std::string& s, const std::string& suf) {
    // The length test comes first because the subtraction would wrap for a string shorter than the
    // suffix.
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

result<ipaMeta> ipaMetaFrom(const readerAt& file, uint64_t size) {
    // Declared before ar so that it is destroyed after it: the zip source keeps a pointer to src.
    readAhead src(file);
    archive ar;
    if (auto r = openArchive(ar, src, size); !r.ok()) return wrap("не похоже на IPA: %w", r.err);

    // Later entries of the directory win when names repeat.
    std::map<std::string, zip_uint64_t> index;
    std::string appDir;
    uint64_t unpacked = 0;
    zip_int64_t n = zip_get_num_entries(ar.za, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        // Raw names are the stored bytes without any charset conversion; they serve as the keys
        // looked up below.
        const char* nm = zip_get_name(ar.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!nm) continue;
        std::string name(nm);
        index[name] = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        // Repeated names are each added to the total; an entry whose size is unknown adds nothing.
        if (zip_stat_index(ar.za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            unpacked += st.size;
        auto parts = splitSlash(name);
        // Exactly three parts, so "Payload/A.app/Info.plist" matches and the plist of a nested
        // bundle, such as "Payload/A.app/PlugIns/B.appex/Info.plist", does not. If several match,
        // the last one wins.
        if (parts.size() == 3 && parts[0] == "Payload" && endsWith(parts[1], ".app") && parts[2] == "Info.plist")
            appDir = "Payload/" + parts[1];
    }
    if (appDir.empty()) return newError("в IPA нет Payload/*.app/Info.plist");

    // The key is surely present: appDir was cut from a name that had just been indexed, so
    // operator[] inserts nothing.
    auto info = readEntry(ar.za, index[appDir + "/Info.plist"], ipaPlistLimit);
    if (!info.ok()) return info.err;
    auto dict = plist::decodePlistDict(info.value);
    if (!dict.ok()) return wrap("Info.plist: %w", dict.err);

    ipaMeta m;
    m.Unpacked = unpacked;
    const plist::dict& d = dict.value;
    m.BundleID = plist::pString(d, "CFBundleIdentifier");
    m.Name = plist::pString(d, "CFBundleDisplayName");
    if (m.Name.empty()) m.Name = plist::pString(d, "CFBundleName");
    m.Version = plist::pString(d, "CFBundleShortVersionString");
    m.MinIOS = plist::pString(d, "MinimumOSVersion");

    std::string exe = plist::pString(d, "CFBundleExecutable");
    if (!exe.empty()) {
        // For the folder "Payload/A.app" and the executable "B" this looks up
        // "Payload/A.app/SC_Info/B.sinf". A missing or unreadable entry leaves SINF empty and is
        // no error.
        auto it = index.find(appDir + "/SC_Info/" + exe + ".sinf");
        if (it != index.end())
            if (auto s = readEntry(ar.za, it->second, ipaSinfLimit); s.ok()) m.SINF = std::move(s.value);
    }
    if (auto it = index.find("iTunesMetadata.plist"); it != index.end()) {
        if (auto s = readEntry(ar.za, it->second, ipaPlistLimit); s.ok()) {
            // The raw bytes are kept even when they do not decode; then AppleID stays empty and
            // ItemID stays 0.
            m.ITunesMeta = std::move(s.value);
            if (auto md = plist::decodePlistDict(m.ITunesMeta); md.ok()) {
                m.AppleID = appleIDOf(md.value);
                if (auto [id, found] = plist::pInt(md.value, "itemId"); found && id > 0) m.ItemID = id;
            }
        }
    }
    // The bundle identifier is the one field a package cannot lack; an absent name or version is
    // just left empty.
    if (m.BundleID.empty()) return newError("в Info.plist нет CFBundleIdentifier");
    return m;
}

// The reader stays open until the metadata has been copied into the result, which holds no
// reference to the file.
result<ipaMeta> readIPAMeta(const std::string& path) {
    auto f = fileReaderAt::open(path);
    if (!f.ok()) return f.err;
    auto sz = f.value->size();
    if (!sz.ok()) return sz.err;
    return ipaMetaFrom(*f.value, sz.value);
}

result<ipaMeta> packageInfo(const std::string& path) { return readIPAMeta(path); }

}  // namespace velmora
