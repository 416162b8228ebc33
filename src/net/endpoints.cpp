/*
 * Reads service addresses and keys from the environment on every call, falling back to built-in
 * public values for GitHub, ipatool and the lookup service. Nothing is checked for form here.
 */
#include "net/endpoints.h"

#include "base/process.h"
#include "base/strings.h"

namespace velmora::endpoints {

std::string githubAPI() {
    std::string v = getenvStr("VELMORA_TEST_GITHUB_API");
    if (v.empty()) return "https://api.github.com";
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::string ipatoolOwner() {
    std::string v = getenvStr("VELMORA_TEST_IPATOOL_OWNER");
    return v.empty() ? "majd" : v;
}

namespace {

std::string withoutFinalSlash(std::string v) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::string trimmed(std::string_view s) { return std::string(trimASCII(s)); }

}  // namespace

// The empty test comes after trimming, so a value of blanks or slashes alone also gives the
// default.
std::string lookupURL() {
    std::string v = withoutFinalSlash(trimmed(getenvStr("VELMORA_LOOKUP_URL")));
    return v.empty() ? "https://itunes.apple.com" : v;
}

serviceSettings productService() {
    serviceSettings s;
    std::string list = getenvStr("VELMORA_SERVICE_URLS");
    size_t start = 0;
    // An empty list runs one pass and adds nothing. Without a further comma the length wraps to a
    // huge count and substr takes the rest: "a/, ,b" gives "a" and "b".
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = withoutFinalSlash(trimmed(list.substr(start, comma - start)));
        if (!item.empty()) s.urls.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    s.pinHex = trimmed(getenvStr("VELMORA_SERVICE_PIN"));
    s.keyHex = trimmed(getenvStr("VELMORA_SERVICE_KEY"));
    return s;
}

std::string siteURL() { return withoutFinalSlash(trimmed(getenvStr("VELMORA_SITE_URL"))); }

}  // namespace velmora::endpoints
