#include "account/names.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pcre2.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace velmora {

namespace {

bool isSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits UTF-8 into code points (invalid bytes become one unit each).
std::vector<std::string_view> units(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        size_t len = n > 0 ? static_cast<size_t>(n) : 1;
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

bool isSpaceUnit(std::string_view u) {
    if (u.size() == 1) return isSpaceByte(static_cast<unsigned char>(u[0]));
    utf8proc_int32_t cp;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(u.data()), static_cast<utf8proc_ssize_t>(u.size()),
                         &cp) <= 0)
        return false;
    auto cat = utf8proc_category(cp);
    return cp == 0x85 || cp == 0xA0 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

// Unicode lower-casing of UTF-8 text; invalid bytes are kept.
std::string lowerUnicode(std::string_view s) {
    std::string out;
    for (auto u : units(s)) {
        utf8proc_int32_t cp;
        if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(u.data()), static_cast<utf8proc_ssize_t>(u.size()),
                             &cp) <= 0) {
            out += u;
            continue;
        }
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string trimSpace(std::string_view s) {
    auto us = units(s);
    size_t b = 0, e = us.size();
    while (b < e && isSpaceUnit(us[b])) b++;
    while (e > b && isSpaceUnit(us[e - 1])) e--;
    if (b == e) return "";
    const char* start = us[b].data();
    const char* end = us[e - 1].data() + us[e - 1].size();
    return std::string(start, static_cast<size_t>(end - start));
}

size_t codePoints(std::string_view s) { return units(s).size(); }

std::string firstCodePoints(std::string_view s, size_t n) {
    auto us = units(s);
    if (us.size() <= n) return std::string(s);
    if (n == 0) return "";
    return std::string(s.data(), static_cast<size_t>(us[n - 1].data() + us[n - 1].size() - s.data()));
}

std::string maskEmail(std::string_view in) {
    std::string e = trimSpace(in);
    if (e.empty() || e.find("***") != std::string::npos) return e;
    auto at = e.find('@');
    if (at == std::string::npos) return firstCodePoints(e, 2) + "***";
    std::string local = e.substr(0, at), domain = e.substr(at + 1);
    if (codePoints(local) <= 2) return firstCodePoints(local, 1) + "***@" + domain;
    return firstCodePoints(local, 2) + "***@" + domain;
}

std::string maskName(std::string_view name) {
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += firstCodePoints(word, 1) + ".";
        word.clear();
    };
    for (auto u : units(name)) {
        if (isSpaceUnit(u))
            flush();
        else
            word += u;
    }
    flush();
    return out;
}

std::string accountKey(std::string_view email) {
    std::string norm = lowerUnicode(trimSpace(email));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(norm.data(), norm.size(), md, &len, EVP_sha256(), nullptr);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

std::string ipaFileName(std::string_view namePart, int64_t appID, std::string_view email) {
    return fmt::format("{}_{}_{}.ipa", namePart, appID, accountKey(email));
}

std::string cleanName(std::string_view title) {
    static pcre2_code* re = [] {
        int err;
        PCRE2_SIZE off;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("[^\\p{L}\\p{N} ._-]+"), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    }();
    std::string out;
    if (re) {
        PCRE2_SIZE outLen = title.size() + 1;
        std::string buf(outLen, '\0');
        int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(title.data()), title.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                                  reinterpret_cast<PCRE2_UCHAR*>(buf.data()), &outLen);
        if (rc >= 0) out.assign(buf.data(), outLen);
    }
    return trimSpace(out);
}

std::string namePart(std::string_view title, size_t maxLen) {
    std::string n = cleanName(title);
    if (title.substr(0, 3) == "ID ") n = "app";
    if (n.empty()) n = "app";
    if (maxLen > 0) n = firstCodePoints(n, maxLen);
    return n;
}

std::optional<libraryName> parseLibraryName(std::string_view name) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ipa") return std::nullopt;
    std::string_view base = name.substr(0, name.size() - 4);
    // The last "_" whose key after it is non-empty and whose digits before it
    // are preceded by "_" and a non-empty name part.
    for (size_t j = base.rfind('_'); j != std::string_view::npos && j > 0; j = base.rfind('_', j - 1)) {
        if (j + 1 >= base.size()) continue;
        size_t i = j;
        while (i > 0 && std::isdigit(static_cast<unsigned char>(base[i - 1]))) i--;
        if (i == j || i < 2 || base[i - 1] != '_') continue;
        std::string_view digits = base.substr(i, j - i);
        if (digits.size() > 18) continue;
        libraryName r;
        r.appID = std::stoll(std::string(digits));
        r.key = std::string(base.substr(j + 1));
        return r;
    }
    return std::nullopt;
}

std::string randomHex(size_t n) {
    std::vector<unsigned char> b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return "";
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

std::string newProfileID() { return randomHex(6); }

}  // namespace velmora
