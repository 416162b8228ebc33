/*
 * Joins, cleans and splits paths as text, and turns file names that may not be valid UTF-8 into
 * text for a page. nameForPage and nameFromPage are a pair: a name that needs it gets the mark
 * "%%" and percent escapes, and the reverse decodes just marked text. pathForPage and pathFromPage
 * apply them to the elements between slashes through eachElement. nameAsUTF8 and withoutControls
 * also yield valid UTF-8, but have no reverse.
 */
#include "base/paths.h"

#include <dirent.h>
#include <utf8proc.h>

#include <algorithm>

#include <vector>

namespace velmora {

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Resolves "." and ".." by text alone, so symbolic links are not considered. "a/../../b" becomes
// "../b": the first ".." removes a, the second finds nothing to remove and is kept. In a rooted
// path it is dropped instead, so "/../a" becomes "/a".
std::string cleanPath(const std::string& p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string> parts;
    size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be applied
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (parts.size() > dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(seg);
                dotdots++;
            }
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

namespace {

constexpr std::string_view pageMark = "%%";

// Bytes of the valid UTF-8 character at the start of s, 0 when it does not start with one.
size_t charBytes(std::string_view s) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    // utf8proc returns a negative count for bytes that are not UTF-8, and 0 for empty text.
    return n > 0 && cp >= 0 ? static_cast<size_t>(n) : 0;
}

bool plainName(std::string_view name) {
    // A name that already starts with the mark must be encoded too, or nameFromPage would take it
    // for an encoded one.
    if (name.substr(0, pageMark.size()) == pageMark) return false;
    for (size_t i = 0; i < name.size();) {
        size_t n = charBytes(name.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Applies f to each "/"-separated element of s, keeping the separators.
template <class F>
bool eachElement(std::string_view s, std::string& out, F f) {
    // Empty elements are passed on too: "/a" gives "" and then "a", so leading and doubled slashes
    // survive. When f returns false, out holds what was written so far.
    size_t pos = 0;
    for (;;) {
        size_t slash = s.find('/', pos);
        std::string_view elem = s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!f(elem, out)) return false;
        if (slash == std::string_view::npos) return true;
        out += '/';
        pos = slash + 1;
    }
}

}  // namespace

std::string nameForPage(std::string_view name) {
    if (plainName(name)) return std::string(name);
    static const char hex[] = "0123456789ABCDEF";
    std::string out(pageMark);
    for (size_t i = 0; i < name.size();) {
        size_t n = charBytes(name.substr(i));
        // A percent sign is escaped as well, so that one after the mark always starts an escape.
        // The name "%%a" becomes "%%%25%25a", and an a followed by the byte FF becomes "%%a%FF".
        if (n > 0 && name[i] != '%') {
            out.append(name.substr(i, n));
            i += n;
            continue;
        }
        auto b = static_cast<unsigned char>(name[i++]);
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::optional<std::string> nameFromPage(std::string_view text) {
    if (text.substr(0, pageMark.size()) != pageMark) return std::string(text);
    std::string out;
    for (size_t i = pageMark.size(); i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the sign: "%%%4" fails with i = 2 and size 4, while "%%%41" gives
        // "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        // A name holds neither a separator nor a NUL byte.
        if (hi < 0 || lo < 0 || (hi << 4 | lo) == '/' || (hi << 4 | lo) == 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::string pathForPage(std::string_view path) {
    std::string out;
    eachElement(path, out, [](std::string_view e, std::string& o) {
        o += nameForPage(e);
        return true;
    });
    return out;
}

std::optional<std::string> pathFromPage(std::string_view text) {
    std::string out;
    // Decoding cannot add a slash, since nameFromPage refuses an escaped one, so the number of
    // elements stays the same.
    bool ok = eachElement(text, out, [](std::string_view e, std::string& o) {
        auto n = nameFromPage(e);
        if (!n) return false;
        o += *n;
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

std::string nameAsUTF8(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (size_t n = charBytes(name.substr(i))) {
            out.append(name.substr(i, n));
            i += n;
            continue;
        }
        auto b = static_cast<unsigned char>(name[i++]);
        // Takes the stray byte as a code point of the same number and writes its two-byte form: E9
        // becomes C3 A9. A name that held C3 A9 from the start gives the same text.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    return out;
}

std::string withoutControls(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {  // not UTF-8: dropped
            i++;
            continue;
        }
        // Covers the ranges below the space and from DEL to 9F; a character from 80 to 9F takes
        // two bytes in UTF-8 but leaves one space.
        bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (control)
            out.push_back(' ');
        else
            out.append(text.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
    }
    return out;
}

// A trailing slash is not stripped first, so "a/b/" gives "a/b", while baseName gives "b" for the
// same text.
std::string parentOf(const std::string& p) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string baseName(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool endsWithFold(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    auto tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); i++) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Just the name is folded, so suffix must be given in lower case; bytes outside ASCII have
        // to match exactly.
        if (c != suffix[i]) return false;
    }
    return true;
}

std::vector<std::string> sortedFolderNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened looks like an empty one to the caller.
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velmora
