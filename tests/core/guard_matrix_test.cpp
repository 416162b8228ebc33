// Every route the program registers, under every method, against requests that
// a guard must refuse: no token, a wrong token, the token where this route does
// not read it, and Host values of other names (an IPv6 literal, a rebinding
// name). The routes and their guards come from the program's own route table,
// so a route added later is covered as soon as it is registered.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/router.h"
#include "support/program_routes.h"
#include "support/raw_http.h"
#include "support/velmora_process.h"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};

// A request target that reaches the route (prefix routes: a name below them).
std::string targetOf(const std::string& path) {
    return path.size() > 1 && path.back() == '/' ? path + "probe.txt" : path;
}

struct attempt {
    std::string what;
    std::string host;                  // Host header; "-" sends none
    std::string query;                 // "t=..." or ""
    std::vector<std::string> headers;  // "Name: value"
    bool hostRefusal = false;          // refused for the Host whatever the guard
};

std::string wrongToken(const std::string& t) {
    std::string w = t;
    w.back() = w.back() == 'a' ? 'b' : 'a';
    return w;
}

// The requests each guard must refuse. good: the right Host for this server.
std::vector<attempt> refusedAttempts(guard g, const std::string& token, int port) {
    std::string good = "127.0.0.1:" + std::to_string(port), p = ":" + std::to_string(port);
    std::string cookie = "Cookie: t=" + token + "; token=" + token + "; X-Token=" + token;
    // With the token where the route reads it, so only the Host is wrong.
    std::string tq = g == guard::query ? "t=" + token : "";
    std::vector<std::string> th;
    if (g == guard::header) th.push_back("X-Token: " + token);
    std::vector<attempt> out = {
        {"IPv6 loopback Host", "[::1]" + p, tq, th, true},
        {"rebinding Host", "evil.example" + p, tq, th, true},
        {"loopback name as a subdomain", "127.0.0.1.evil.example" + p, tq, th, true},
        {"Host without a port", "127.0.0.1", tq, th, true},
        {"no Host", "-", tq, th, true},
    };
    if (g == guard::header) {
        out.push_back({"no token", good, "", {}});
        out.push_back({"wrong token", good, "", {"X-Token: " + wrongToken(token)}});
        out.push_back({"token only in the query", good, "t=" + token, {}});
        out.push_back({"token only in a cookie", good, "", {cookie}});
        out.push_back({"empty token header", good, "", {"X-Token: "}});
    } else if (g == guard::query) {
        out.push_back({"no token", good, "", {}});
        out.push_back({"wrong token", good, "t=" + wrongToken(token), {}});
        out.push_back({"token only in the header", good, "", {"X-Token: " + token}});
        out.push_back({"token only in a cookie", good, "", {cookie}});
        out.push_back({"token prefix", good, "t=" + token.substr(0, token.size() - 1), {}});
    }
    return out;
}

rawReply send(int port, const std::string& method, const std::string& target, const attempt& at) {
    rawReply r;
    int fd = dialLoopback(port);
    if (fd < 0) return r;
    std::string req = method + " " + target + (at.query.empty() ? "" : "?" + at.query) + " HTTP/1.1\r\n";
    if (at.host != "-") req += "Host: " + at.host + "\r\n";
    for (auto& h : at.headers) req += h + "\r\n";
    req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, req, 5s)) r.text = readToEnd(fd, 10s);
    ::close(fd);
    if (r.text.rfind("HTTP/1.", 0) == 0 && r.text.size() >= 12) r.status = std::atoi(r.text.c_str() + 9);
    return r;
}

std::string bodyOf(const std::string& text) {
    auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
}

response refusalOf(refusal kind) {
    response res;
    writeError(res, kind);
    return res;
}

int portOf(const std::string& base) { return std::atoi(base.c_str() + base.rfind(':') + 1); }

}  // namespace

TEST(GuardMatrix, TheRouteTableHasEveryKindOfGuard) {
    // The matrix below is only as good as the list it walks.
    app a;
    router r;
    registerProgramRoutes(a, r, std::string(48, 'a'));
    std::set<std::string> paths;
    std::set<guard> kinds;
    for (auto& rt : r.routes()) {
        paths.insert(rt.path);
        kinds.insert(rt.g);
    }
    for (auto p : {"/", "/bye", "/api/state", "/api/install", "/api/login", "/api/download", "/static/", "/file-icon"})
        EXPECT_TRUE(paths.count(p)) << p;
    EXPECT_EQ(kinds, (std::set<guard>{guard::none, guard::header, guard::query}));
}

TEST(GuardMatrix, TheProgramRefusesEveryRouteWithoutTheRightTokenAndHost) {
    scratchDir dir;
    velmoraProcess v(dir.path().string());
    int port = portOf(v.base());
    app a;
    router r;
    registerProgramRoutes(a, r, v.token());

    int cells = 0;
    for (auto& rt : r.routes()) {
        std::string target = targetOf(rt.path);
        for (auto& at : refusedAttempts(rt.g, v.token(), port)) {
            response want = refusalOf(at.hostRefusal ? refusal::forbidden : rt.refused);
            for (auto& m : methods) {
                auto got = send(port, m, target, at);
                cells++;
                EXPECT_EQ(got.status, want.status) << m << " " << target << ": " << at.what << "\n" << got.text;
                if (m != "HEAD") {
                    EXPECT_EQ(bodyOf(got.text), want.body) << m << " " << target << ": " << at.what;
                }
            }
        }
    }
    std::printf("guard matrix: %zu routes, %d refused requests\n", r.routes().size(), cells);
    // The program is still there and serving (no refused goodbye closed it).
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(v.api("/api/ping").status, 200);
}

TEST(GuardMatrix, TheRightTokenAndHostReachEveryRoute) {
    // The program's route table with each handler replaced by a marker: a
    // request the guards let through reaches the marker, one they refuse does not.
    const std::string token(48, '7');
    app a;
    router real;
    registerProgramRoutes(a, real, token);
    router probe;
    probe.token = token;
    std::string reached;
    for (auto& rt : real.routes())
        probe.add(rt.path, rt.g, [&reached, p = rt.path](app&, const request&, response& res) {
            reached = p;
            res.status = 299;
        }, rt.refused);

    for (auto& rt : real.routes()) {
        std::string target = targetOf(rt.path);
        for (auto& m : methods) {
            for (std::string host : {"127.0.0.1:1", "localhost:41234"}) {
                std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
                std::string t = target;
                if (rt.g == guard::header) headers.push_back({"X-Token", token});
                if (rt.g == guard::query) t += "?t=" + token;
                reached.clear();
                response res;
                probe.serve(a, request::make(m, t, "", headers), res);
                EXPECT_EQ(reached, rt.path) << m << " " << t << " Host " << host;
                EXPECT_EQ(res.status, 299) << m << " " << t << ": " << res.body;
            }
            for (auto& at : refusedAttempts(rt.g, token, 1)) {
                std::vector<std::pair<std::string, std::string>> headers;
                if (at.host != "-") headers.push_back({"Host", at.host});
                for (auto& h : at.headers) {
                    auto colon = h.find(':');
                    headers.push_back({h.substr(0, colon), h.substr(colon + 2 <= h.size() ? colon + 2 : h.size())});
                }
                reached.clear();
                response res;
                probe.serve(a, request::make(m, target + (at.query.empty() ? "" : "?" + at.query), "", headers), res);
                EXPECT_EQ(reached, "") << m << " " << target << ": " << at.what;
            }
        }
    }
}
