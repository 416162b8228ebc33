/*
 * Builds and reads the names under which downloaded packages are kept. ipaFileName joins a name
 * part, the app id and a short key derived from the e-mail, and parseLibraryName takes the id and
 * key back out by searching from the right, since the name part may itself contain "_". cleanName
 * and namePart prepare a title for use in such a name.
 */
#include "account/names.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>

#include <fmt/format.h>

#include <cctype>

#include "base/hex.h"
#include "base/strings.h"

namespace velmora {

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
    // Compiled once, on the first call, and kept for the life of the program. If compiling fails
    // the pointer is null and cleanName returns an empty string, which namePart turns into "app".
    static pcre2_code* re = [] {
        int err;
        PCRE2_SIZE off;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("[^\\p{L}\\p{N} ._-]+"), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    }();
    std::string out;
    if (re) {
        // Removing characters cannot lengthen the title, so its size plus one for the terminating
        // zero is enough.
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
    if (n.empty()) n = "app";
    if (maxLen > 0) n = firstCodePoints(n, maxLen);
    return n;
}

std::string idTitle(int64_t appID) { return "ID " + std::to_string(appID); }

// For "My_App_42_1a2b.ipa" the last "_" leaves the key "1a2b", the digits before it are "42", and
// "My_App" remains as the name part.
std::optional<libraryName> parseLibraryName(std::string_view name) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ipa") return std::nullopt;
    std::string_view base = name.substr(0, name.size() - 4);
    // The last "_" whose key after it is non-empty and whose digits before it
    // are preceded by "_" and a non-empty name part.
    for (size_t j = base.rfind('_'); j != std::string_view::npos && j > 0; j = base.rfind('_', j - 1)) {
        if (j + 1 >= base.size()) continue;
        size_t i = j;
        while (i > 0 && std::isdigit(static_cast<unsigned char>(base[i - 1]))) i--;
        // i is where the digits start; i < 2 means there is no room for a name character and the
        // "_" before them.
        if (i == j || i < 2 || base[i - 1] != '_') continue;
        std::string_view digits = base.substr(i, j - i);
        // Eighteen digits always fit in int64_t, so stoll below cannot throw for a number out of
        // range.
        if (digits.size() > 18) continue;
        libraryName r;
        r.appID = std::stoll(std::string(digits));
        r.key = std::string(base.substr(j + 1));
        return r;
    }
    return std::nullopt;
}

std::string newProfileID() { return randomHex(6); }

}  // namespace velmora
