#pragma once
// The route table: paths, the guard each route asks for, and the refusals.
// The router checks the Host, cleans the path, checks the token, then calls
// the route's handler.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/http.h"

namespace velmora {

// Every refusal of a route is built here. An HTTP error has a plain-text body
// (403 "forbidden", 400 "bad request", 404 "404 page not found", 405 "method");
// a failure the user is told about is a 200 reply {"ok": false, "error": message}.
enum class refusal { forbidden, badRequest, notFound, method, failed };
void writeError(response& res, refusal kind, const std::string& message = "");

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

// Core routes: goodbye, ping, preferences ("/api/settings"), jobs, state.
// Sets the router's token.
void addCoreRoutes(router& r, const std::string& token);

}  // namespace velmora
