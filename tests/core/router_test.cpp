// The route table's guards that come before any route: NUL bytes anywhere in
// the target, and the redirects of unclean paths.
#include <gtest/gtest.h>

#include "core/router.h"

using namespace velmora;

namespace {

// What one request came to: the reply's status, its Location header, and how many times a handler
// ran, which tells an answer made by the router itself from one made by a route.
struct routed {
    int status;
    std::string location;
    int calls;
};

// Each call gets a fresh router and counter. The Host and token are right for both routes, so only
// the target can decide the outcome.
routed serveOne(const std::string& target) {
    app a;
    router r;
    r.token = "tok";
    int calls = 0;
    r.add("/api/x", guard::header, [&](app&, const request&, response& res) {
        calls++;
        writeJSON(res, json{{"ok", true}});
    });
    r.add("/files/", guard::none, [&](app&, const request&, response& res) {
        calls++;
        writeJSON(res, json{{"ok", true}});
    });
    response res;
    r.serve(a, request::make("GET", target, "", {{"Host", "127.0.0.1:1"}, {"X-Token", "tok"}}), res);
    return {res.status, res.header("Location"), calls};
}

}  // namespace

TEST(Router, NulAnywhereInTheTargetIsABadRequest) {
    // NUL in a path, before a file suffix, in a query value, in a query name and beside a dot-dot
    // segment.
    for (std::string t : {"/api/x%00", "/files/a.txt%00.ipa", "/api/x?name=a%00.ipa", "/api/x?a%00b=1",
                          "/files/..%00/x"}) {
        auto got = serveOne(t);
        EXPECT_EQ(got.status, 400) << t;
        EXPECT_EQ(got.calls, 0) << t;
    }
    // The same query without the NUL gets through, so the 400s are not due to the route or token.
    EXPECT_EQ(serveOne("/api/x?name=a.ipa").status, 200);
}

TEST(Router, RedirectsStayOnThisHost) {
    struct tc {
        std::string target, location;
    } cases[] = {
        {"//api/../api/x?q=1", "/api/x?q=1"},
        {"/./\\127.0.0.2:8123/x", "/127.0.0.2:8123/x"},
        {"/\\/evil.example/", "/evil.example/"},
        {"/%5C%5Cevil.example/%2e%2e/", "/"},
        {"/files/a\\..\\b", "/files/b"},
        {"/files/./a b%0d%0aX: y", "/files/a%20b%0D%0AX:%20y"},
        {"/files", "/files/"},
    };
    // Backslashes count as slashes, also when escaped: "/%5C%5Cevil.example/%2e%2e/" decodes to
    // two backslashes, a name and "..", which removes the name and leaves "/". CR and LF stay
    // escaped in Location, so they cannot start a header.
    for (auto& c : cases) {
        auto got = serveOne(c.target);
        EXPECT_EQ(got.status, 301) << c.target;
        EXPECT_EQ(got.location, c.location) << c.target;
        EXPECT_EQ(got.calls, 0) << c.target;
    }
}
