#include "core/router.h"

#include <algorithm>
#include <cstring>

#include "base/paths.h"

namespace velmora {

namespace {

// net.SplitHostPort: a port separator is required; IPv6 hosts are bracketed.
bool splitHostPort(const std::string& hp, std::string& host) {
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
        host = hp.substr(1, end - 1);
        return hp.find_first_of("[]", end + 1) == std::string::npos;
    }
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    host = hp.substr(0, colon);
    return host.find(':') == std::string::npos;
}

// A request path cleaned as Go's ServeMux does it: rooted, and a final slash kept.
std::string muxCleanPath(const std::string& in) {
    if (in.empty()) return "/";
    std::string p = in[0] == '/' ? in : "/" + in;
    std::string np = cleanPath(p);
    if (p.back() == '/' && np != "/") {
        if (p.size() == np.size() + 1 && p.rfind(np, 0) == 0) np = p;
        else np += "/";
    }
    return np;
}

}  // namespace

bool tokenEquals(std::string_view got, std::string_view want) {
    if (got.size() != want.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

void writeError(response& res, refusal kind, const std::string& message) {
    switch (kind) {
        case refusal::forbidden: return writeText(res, 403, "forbidden");
        case refusal::badRequest: return writeText(res, 400, "bad request");
        case refusal::method: return writeText(res, 405, "method");
        case refusal::notFound: return writeText(res, 404, "404 page not found");
        case refusal::failed: return writeJSON(res, json{{"ok", false}, {"error", message}});
    }
}

void router::add(const std::string& path, guard g, handler h, refusal refused) {
    routes_[path] = route{g, refused, std::move(h)};
}

std::vector<router::routeInfo> router::routes() const {
    std::vector<routeInfo> out;
    for (auto& [p, r] : routes_) out.push_back({p, r.g, r.refused});
    return out;
}

namespace {

// A cleaned, decoded path as a Location value: bytes other than the
// unreserved and path characters are percent-encoded again.
std::string redirectPath(const std::string& p) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c));
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A NUL byte in the path or the query: C file calls would cut the name there,
// after a route had checked the whole of it.
bool nulInTarget(const request& req) {
    if (hasNul(req.path)) return true;
    for (auto& [k, v] : req.query)
        if (hasNul(k) || hasNul(v)) return true;
    return false;
}

}  // namespace

void router::serve(app& a, const request& req, response& res) const {
    if (nulInTarget(req)) {
        writeError(res, refusal::badRequest);
        return;
    }
    std::string host;
    if (!splitHostPort(req.header("Host"), host) || (host != "127.0.0.1" && host != "localhost")) {
        writeError(res, refusal::forbidden);
        return;
    }
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");

    // Browsers read "\" in a path as "/", so "/\host" would be another host's
    // address: it counts as a separator here and is cleaned away like "//".
    std::string slashed = req.path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string clean = muxCleanPath(slashed);
    auto redirect = [&](const std::string& to) {
        std::string loc = redirectPath(to);
        // Always a path on this host: exactly one leading slash.
        if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\'))) {
            writeError(res, refusal::badRequest);
            return;
        }
        if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
        res.status = 301;
        res.setHeader("Location", loc);
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
    };
    if (clean != req.path) {
        redirect(clean);
        return;
    }
    const route* rt = nullptr;
    if (auto it = routes_.find(req.path); it != routes_.end()) rt = &it->second;
    if (!rt && routes_.count(req.path + "/")) {
        redirect(req.path + "/");
        return;
    }
    if (!rt) {
        size_t best = 0;
        for (auto& [p, r] : routes_)
            if (p.back() == '/' && req.path.rfind(p, 0) == 0 && p.size() > best) {
                best = p.size();
                rt = &r;
            }
    }
    if (!rt) {
        writeError(res, refusal::forbidden);
        return;
    }
    if ((rt->g == guard::header && !tokenEquals(req.header("X-Token"), token)) ||
        (rt->g == guard::query && !tokenEquals(req.queryParam("t"), token))) {
        writeError(res, rt->refused);
        return;
    }
    rt->h(a, req, res);
}

}  // namespace velmora
