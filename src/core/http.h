#pragma once
// One HTTP exchange as routes see it: the request (its body streamed on
// demand) and the reply, with the JSON and plain-text reply conventions.
// Plain records, so tests can call handlers without a socket.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora {

struct request {
    std::string method;
    std::string path;    // percent-decoded
    std::string target;  // raw, with the query
    std::string rawQuery;
    std::multimap<std::string, std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;

    // Streams the body: sink gets each chunk, returns false to stop. Returns false
    // when the body could not be read to the end (or the sink stopped).
    std::function<bool(const std::function<bool(const char*, size_t)>& sink)> readBody;
    // Reading a request (headers and body) has a total time limit; a route that
    // streams a large body moves the end to at least now + d before reading.
    std::function<void(clock::duration d)> extendDeadline;
    void allowBodyTime(clock::duration d) const {
        if (extendDeadline) extendDeadline(d);
    }

    std::string header(std::string_view name) const;  // case-insensitive, "" when absent
    std::string queryParam(const std::string& name) const;  // first value or ""
    bool hasQuery(const std::string& name) const;

    // Reads at most `limit` bytes of the body (the rest is left unread).
    std::string bodyPrefix(size_t limit) const;
    // Sets target and the fields read from it: path, rawQuery, query.
    void setTarget(std::string rawTarget);
    // A request with a fixed body (tests).
    static request make(std::string method, std::string target, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {});
};

struct response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    void setHeader(const std::string& name, const std::string& value);
    std::string header(std::string_view name) const;
};

// The JSON and plain-text reply conventions.
void writeJSON(response& res, const json& value);
// A reply whose JSON is already encoded (encodeJSON's form).
void writeEncodedJSON(response& res, std::string text);
void writeText(response& res, int status, const std::string& text);

// Decodes at most maxBodyBytes of the body into fields. A NUL character in
// any string of the body fails with errNulByte (routes refuse it as a bad
// request); the router already refuses one in the path or the query.
error decode(const request& req, std::initializer_list<jsonField> fields);

// ASCII case-insensitive comparison, as header names compare.
bool iequals(std::string_view a, std::string_view b);

// %XX escapes decoded (a malformed escape stays as it is); with plusIsSpace,
// "+" is a space, as in a query.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace velmora
