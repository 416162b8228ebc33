/*
 * Turns a raw request target and a streamed body into the fields that routes read, and fills in
 * replies. setTarget does the parsing once, so queryParam and hasQuery are plain lookups in the
 * decoded map. A JSON route calls decode, which pulls a capped prefix through readBody, and then
 * answers through writeJSON or writeText. Header lookups on both sides go through iequals, so the
 * spelling of a name does not matter. Nothing here locks.
 */
#include "core/http.h"

#include <algorithm>
#include <memory>

namespace velmora {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // Both digits must lie inside s: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" or "%zz"
        // keeps its percent sign and scanning goes on with the next character. Output is not
        // scanned again, so "%2B" stays a plus and "%2541" becomes "%41".
        if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

std::string request::queryParam(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

bool request::hasQuery(const std::string& name) const { return query.count(name) > 0; }

std::string request::bodyPrefix(size_t limit) const {
    std::string out;
    if (!readBody) return out;
    readBody([&](const char* d, size_t n) {
        // out never grows past limit, so this subtraction cannot wrap. With limit 10 and two
        // chunks of 6 bytes, 6 and then 4 are kept, and the false below stops the stream.
        size_t room = limit - out.size();
        out.append(d, std::min(room, n));
        return out.size() < limit;
    });
    return out;
}

// Splits first and decodes after, so an escaped separator stays data: "/a%20b?x=1&&y&z=%26" gives
// path "/a b", x "1", y empty and z "&". Repeated names each keep an entry.
void request::setTarget(std::string rawTarget) {
    target = std::move(rawTarget);
    auto q = target.find('?');
    path = percentDecode(std::string_view(target).substr(0, q), false);
    rawQuery.clear();
    query.clear();
    if (q == std::string::npos) return;
    rawQuery = target.substr(q + 1);
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        query.emplace(percentDecode(k, true), percentDecode(v, true));
    }
}

request request::make(std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    request r;
    r.method = std::move(method);
    r.setTarget(std::move(target));
    r.headers = std::move(headers);
    // Held by a shared pointer so the body lives as long as any copy of readBody; each call
    // replays it from the start.
    auto shared = std::make_shared<std::string>(std::move(body));
    r.readBody = [shared](const std::function<bool(const char*, size_t)>& sink) {
        if (!shared->empty()) sink(shared->data(), shared->size());
        return true;
    };
    return r;
}

void response::setHeader(const std::string& name, const std::string& value) {
    // Replaces in place, so a header set twice through here is sent once, under its first
    // spelling.
    for (auto& [k, v] : headers)
        if (iequals(k, name)) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

std::string response::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

void writeJSON(response& res, const json& value) { writeEncodedJSON(res, encodeJSON(value)); }

void writeEncodedJSON(response& res, std::string text) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(text);
}

void writeText(response& res, int status, const std::string& text) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = text + "\n";
}

error decode(const request& req, std::initializer_list<jsonField> fields) {
    // A longer body is cut at the cap, so the decoder sees only its beginning.
    return decodeJSON(req.bodyPrefix(maxBodyBytes), fields);
}

}  // namespace velmora
