#pragma once
// The loopback web server: request and reply records, the route table with its
// guards, and the httplib binding. Handlers are plain functions over `app` and a
// request, so tests can call them without a socket.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/app.h"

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

// Every refusal of a route is built here. An HTTP error has a plain-text body
// (403 "forbidden", 400 "bad request", 404 "404 page not found", 405 "method");
// a failure the user is told about is a 200 reply {"ok": false, "error": message}.
enum class refusal { forbidden, badRequest, notFound, method, failed };
void writeError(response& res, refusal kind, const std::string& message = "");

// Decodes at most maxBodyBytes of the body into fields. A NUL character in
// any string of the body fails with errNulByte (routes refuse it as a bad
// request); the router already refuses one in the path or the query.
error decode(const request& req, std::initializer_list<jsonField> fields);

// What a route asks of a request before its handler runs (after the Host check):
// nothing, the token in the "X-Token" header, or the token in the "t" query
// parameter (links the browser follows itself: the page, icons, goodbye).
enum class guard { none, header, query };

using handler = std::function<void(app&, const request&, response&)>;

class router {
public:
    // prefix routes end in "/" and match everything below them. A request
    // without the right token is answered with `refused` (an image link answers
    // "not found" as a missing image would).
    void add(const std::string& path, guard g, handler h, refusal refused = refusal::forbidden);
    // Host guard, clean-path redirects, the token checks, then the route.
    void serve(app& a, const request& req, response& res) const;

    struct routeInfo {
        std::string path;
        guard g;
        refusal refused;
    };
    // Every registered route with its guard, in path order.
    std::vector<routeInfo> routes() const;

    std::string token;

private:
    struct route {
        guard g;
        refusal refused;
        handler h;
    };
    std::map<std::string, route> routes_;
};

// Compare the page token in constant time (different lengths never match).
bool tokenEquals(std::string_view got, std::string_view want);

// What one connection may cost. Connections are read until the end of their
// headers by one thread that waits on all of them at once, so a slow or idle
// client holds a socket, never a worker; only complete requests reach the
// workers. Past the connection limit the oldest connection still sending its
// headers is dropped, so new requests (the page's) always get in.
struct serverLimits {
    size_t headerBytes = 64 << 10;                       // request line and headers together
    std::chrono::milliseconds headerTime{10'000};        // from accepting to the end of the headers
    std::chrono::milliseconds requestTime{30'000};       // headers and body together (routes may extend)
    std::chrono::milliseconds writeGap{60'000};          // longest wait for the client to take reply bytes
    size_t connections = 512;                            // open at once, waiting or being served
    size_t workers = 64;                                 // requests served at once
};

// The web server bound to 127.0.0.1: our own accept loop and connection limits
// in front of httplib's request parsing and reply writing.
class webServer {
public:
    webServer(app& a, const router& r, serverLimits limits = {});
    ~webServer();
    // Binds host:port (port 0 picks one); returns the bound port or an error.
    result<int> listen(const std::string& host, int port);
    // Serves on background threads.
    void start();
    // Stops accepting and waits up to `grace` for requests in progress.
    void shutdown(std::chrono::milliseconds grace);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// Core routes: goodbye, ping, preferences ("/api/settings"), jobs, state.
// Sets the router's token.
void addCoreRoutes(router& r, const std::string& token);

}  // namespace velmora
