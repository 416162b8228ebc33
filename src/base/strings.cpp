/*
 * Trims, lower-cases, counts, cuts, filters and masks text by code point, with utf8proc supplying
 * decoding and character classes. The helpers split their text with units(), which turns invalid
 * UTF-8 into one-byte units instead of failing. maskEmailsApart first reduces its list to distinct
 * addresses, then shows more letters only where two different ones would get the same mask.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace velmora {

namespace {

bool isSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The code point at the start of u, or -1 when u does not start with valid UTF-8.
utf8proc_int32_t codePointOf(std::string_view u) {
    utf8proc_int32_t cp = -1;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(u.data()), static_cast<utf8proc_ssize_t>(u.size()),
                         &cp) <= 0)
        return -1;
    return cp;
}

// Splits UTF-8 into code points (invalid bytes become one unit each).
std::vector<std::string_view> units(std::string_view s) {
    // The views point into s, which must outlive them, and in order they cover it without gaps.
    // trimSpace and firstCodePoints rely on that when they cut by pointer.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // A bad sequence gives a negative result; stepping one byte lets the next valid character
        // be found.
        size_t len = n > 0 ? static_cast<size_t>(n) : 1;
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

bool isSpaceUnit(std::string_view u) {
    // A one-byte unit can be a stray 0x85 or 0xA0, which is not space here. The code points U+0085
    // and U+00A0 take two bytes in UTF-8 and are tested below.
    if (u.size() == 1) return isSpaceByte(static_cast<unsigned char>(u[0]));
    utf8proc_int32_t cp = codePointOf(u);
    if (cp < 0) return false;
    auto cat = utf8proc_category(cp);
    return cp == 0x85 || cp == 0xA0 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
    std::string out;
    // Only a first guess, since a lower-case letter can take a different number of bytes.
    out.reserve(s.size());
    for (auto u : units(s)) {
        utf8proc_int32_t cp = codePointOf(u);
        if (cp < 0) {
            out += u;
            continue;
        }
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

std::string trimSpace(std::string_view s) {
    auto us = units(s);
    size_t b = 0, e = us.size();
    while (b < e && isSpaceUnit(us[b])) b++;
    while (e > b && isSpaceUnit(us[e - 1])) e--;
    // Text that is empty or all space leaves no unit to point at, so us[b] must not be touched.
    if (b == e) return "";
    const char* start = us[b].data();
    const char* end = us[e - 1].data() + us[e - 1].size();
    return std::string(start, static_cast<size_t>(end - start));
}

size_t codePoints(std::string_view s) { return units(s).size(); }

std::string firstCodePoints(std::string_view s, size_t n) {
    auto us = units(s);
    if (us.size() <= n) return std::string(s);
    // For zero, n - 1 below would wrap around.
    if (n == 0) return "";
    return std::string(s.data(), static_cast<size_t>(us[n - 1].data() + us[n - 1].size() - s.data()));
}

std::string collapseSpace(std::string_view s) {
    std::string out, word;
    auto flush = [&] {
        // The word is empty at leading space and within a run of spaces, so "  a   b " becomes "a
        // b".
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (auto u : units(s)) {
        if (isSpaceUnit(u))
            flush();
        else
            word += u;
    }
    flush();
    return out;
}

std::string keepLettersDigits(std::string_view s, std::string_view extra) {
    // utf8proc_NFC reads up to a NUL byte, which a string_view does not promise, hence the copy.
    // It returns null for invalid UTF-8, and the text is then filtered as it came.
    std::string in(s);
    // Names from macOS arrive decomposed; composed letters keep their marks together.
    if (utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()))) {
        in = reinterpret_cast<const char*>(nfc);
        std::free(nfc);
    }
    std::string out;
    for (auto u : units(in)) {
        if (u.size() == 1 && static_cast<unsigned char>(u[0]) < 0x80) {
            char c = u[0];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                extra.find(c) != std::string_view::npos)
                out += c;
            continue;
        }
        utf8proc_int32_t cp = codePointOf(u);
        if (cp < 0) continue;
        // Combining marks are kept with the letters because not every pair has a composed form. Of
        // the numbers only decimal digits pass, so "½" is dropped; `extra` applies to ASCII alone.
        switch (utf8proc_category(cp)) {
            case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
            case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
                out += u;
                break;
            default:
                break;
        }
    }
    return out;
}

std::string maskEmail(std::string_view in) {
    std::string e = trimSpace(in);
    // Text that already holds "***" comes back trimmed but otherwise unchanged, so masking twice
    // gives the same result.
    if (e.empty() || e.find("***") != std::string::npos) return e;
    auto at = e.find('@');
    if (at == std::string::npos) return firstCodePoints(e, 2) + "***";
    std::string local = e.substr(0, at), domain = e.substr(at + 1);
    // Short names show one character, longer ones two: "jo@d" gives "j***@d" and "anna@d" gives
    // "an***@d".
    if (codePoints(local) <= 2) return firstCodePoints(local, 1) + "***@" + domain;
    return firstCodePoints(local, 2) + "***@" + domain;
}

namespace {

std::vector<std::string> maskDistinctApart(const std::vector<std::string>& emails) {
    struct shown {
        std::string local, domain, key;
        size_t lead = 0;  // code points of the name shown; 0: maskEmail's own rule
        // Set for text without "@" or already masked: there is no name to show more of, so such
        // entries may go on sharing a mask.
        bool plain = true;
    };
    std::vector<shown> all(emails.size());
    for (size_t i = 0; i < emails.size(); i++) {
        std::string e = trimSpace(emails[i]);
        // Spellings that differ only in case have one key and are not told apart.
        all[i].key = lowerUnicode(e);
        auto at = e.find('@');
        if (at == std::string::npos || e.find("***") != std::string::npos) continue;
        all[i].local = e.substr(0, at);
        all[i].domain = e.substr(at + 1);
        all[i].plain = false;
    }
    auto maskOf = [&](size_t i) {
        if (all[i].plain || all[i].lead == 0) return maskEmail(emails[i]);
        return firstCodePoints(all[i].local, all[i].lead) + "***@" + all[i].domain;
    };
    std::vector<std::string> out(emails.size());
    for (size_t i = 0; i < emails.size(); i++) out[i] = maskOf(i);
    // Each round shows at least one more letter of some name, so this ends.
    for (bool again = true; again;) {
        again = false;
        for (size_t i = 0; i < all.size(); i++)
            for (size_t j = i + 1; j < all.size(); j++) {
                if (out[i] != out[j] || all[i].key == all[j].key || all[i].plain || all[j].plain) continue;
                auto a = units(all[i].local), b = units(all[j].local);
                size_t same = 0;
                while (same < a.size() && same < b.size() && lowerUnicode(a[same]) == lowerUnicode(b[same])) same++;
                for (auto [k, n] : {std::pair{i, a.size()}, std::pair{j, b.size()}}) {
                    // One character past the shared start separates two names, capped at the
                    // name's length. "anna" and "andy" share 2, so both show 3: "ann***" and
                    // "and***". "ann" and "anna" share 3 and show 3 and 4.
                    size_t want = std::min(same + 1, n);
                    if (want > all[k].lead) {
                        all[k].lead = want;
                        out[k] = maskOf(k);
                        again = true;
                    }
                }
            }
    }
    return out;
}

}  // namespace

std::vector<std::string> maskEmailsApart(const std::vector<std::string>& emails) {
    // Each address once: a library names the same few again and again.
    std::map<std::string, size_t> seen;
    std::vector<std::string> distinct;
    std::vector<size_t> which(emails.size());
    for (size_t i = 0; i < emails.size(); i++) {
        // emplace keeps the first entry, so a repeated address takes the index, and later the
        // mask, of its first spelling: "A@d", "b@d", "a@d" give 0, 1, 0.
        auto [it, fresh] = seen.emplace(lowerUnicode(trimSpace(emails[i])), distinct.size());
        if (fresh) distinct.push_back(emails[i]);
        which[i] = it->second;
    }
    auto masks = maskDistinctApart(distinct);
    std::vector<std::string> out(emails.size());
    for (size_t i = 0; i < emails.size(); i++) out[i] = masks[which[i]];
    return out;
}

// Cuts each word to its first code point and a dot, so "two  words" gives "t. w."; a blank name
// gives "".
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

}  // namespace velmora
