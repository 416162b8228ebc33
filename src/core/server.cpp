#include "core/server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/paths.h"

namespace velmora {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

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
        size_t room = limit - out.size();
        out.append(d, std::min(room, n));
        return out.size() < limit;
    });
    return out;
}

request request::make(std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = httplib::detail::decode_url(target.substr(0, q), false);
    if (q != std::string::npos) {
        r.rawQuery = target.substr(q + 1);
        httplib::Params params;
        httplib::detail::parse_query_text(r.rawQuery, params);
        for (auto& [k, v] : params) r.query.emplace(k, v);
    }
    r.headers = std::move(headers);
    auto shared = std::make_shared<std::string>(std::move(body));
    r.readBody = [shared](const std::function<bool(const char*, size_t)>& sink) {
        if (!shared->empty()) sink(shared->data(), shared->size());
        return true;
    };
    return r;
}

void response::setHeader(const std::string& name, const std::string& value) {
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

void writeJSON(response& res, const json& value) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = encodeJSON(value);
}

void writeText(response& res, int status, const std::string& text) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = text + "\n";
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

error decode(const request& req, std::initializer_list<jsonField> fields) {
    return decodeJSON(req.bodyPrefix(maxBodyBytes), fields);
}

void router::add(const std::string& path, guard g, handler h) { routes_[path] = route{g, std::move(h)}; }

void router::serve(app& a, const request& req, response& res) const {
    std::string host;
    if (!splitHostPort(req.header("Host"), host) || (host != "127.0.0.1" && host != "localhost")) {
        writeError(res, refusal::forbidden);
        return;
    }
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");

    std::string clean = muxCleanPath(req.path);
    auto redirect = [&](const std::string& to) {
        std::string loc = to;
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
    if (rt->g == guard::header && !tokenEquals(req.header("X-Token"), token)) {
        writeError(res, refusal::forbidden);
        return;
    }
    // Query-guarded routes check the token themselves: their refusals differ.
    rt->h(a, req, res);
}

struct webServer::impl {
    app& a;
    const router& r;
    httplib::Server srv;
    std::thread thread;
    std::promise<void> finished;
    std::future<void> finishedF = finished.get_future();
    impl(app& a, const router& r) : a(a), r(r) {}
};

namespace {

request fromHttplib(const httplib::Request& hr) {
    request req;
    req.method = hr.method;
    req.path = hr.path;
    req.target = hr.target;
    auto q = hr.target.find('?');
    if (q != std::string::npos) req.rawQuery = hr.target.substr(q + 1);
    for (auto& [k, v] : hr.params) req.query.emplace(k, v);
    for (auto& [k, v] : hr.headers) req.headers.emplace_back(k, v);
    return req;
}

void toHttplib(const response& res, httplib::Response& hr) {
    hr.status = res.status;
    std::string type;
    for (auto& [k, v] : res.headers) {
        if (iequals(k, "Content-Type")) type = v;
        else hr.set_header(k, v);
    }
    if (!res.body.empty() || !type.empty()) hr.set_content(res.body, type.empty() ? "text/plain" : type.c_str());
}

}  // namespace

webServer::webServer(app& a, const router& r) : p_(std::make_unique<impl>(a, r)) {
    auto& srv = p_->srv;
    // Several long requests (up to minutes) must not starve the page's polls, and
    // an idle kept-alive browser connection holds a worker: a large pool, and one
    // request per connection so that a refused, unread body is never parsed as a
    // second request.
    srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
    srv.set_keep_alive_max_count(1);
    // A per-read gap limit rather than a total header deadline; on loopback that
    // is enough to shed stuck connections.
    srv.set_read_timeout(10, 0);
    srv.set_write_timeout(60, 0);
    // httplib's default also sets SO_REUSEPORT, which would let a second process
    // listen on our page port beside us.
    srv.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv.set_payload_max_length(static_cast<size_t>(1) << 40);
    srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    impl* p = p_.get();
    auto plain = [p](const httplib::Request& hr, httplib::Response& hres) {
        request req = fromHttplib(hr);
        const std::string* body = &hr.body;
        req.readBody = [body](const std::function<bool(const char*, size_t)>& sink) {
            if (!body->empty()) sink(body->data(), body->size());
            return true;
        };
        response res;
        p->r.serve(p->a, req, res);
        toHttplib(res, hres);
    };
    auto streamed = [p](const httplib::Request& hr, httplib::Response& hres, const httplib::ContentReader& reader) {
        request req = fromHttplib(hr);
        bool consumed = false;
        req.readBody = [&reader, &consumed](const std::function<bool(const char*, size_t)>& sink) {
            if (consumed) return false;
            consumed = true;
            return reader([&](const char* d, size_t n) { return sink(d, n); });
        };
        response res;
        p->r.serve(p->a, req, res);
        toHttplib(res, hres);
    };
    srv.Get(".*", plain);
    srv.Options(".*", plain);
    srv.Post(".*", streamed);
    srv.Put(".*", streamed);
    srv.Patch(".*", streamed);
    srv.Delete(".*", streamed);
}

webServer::~webServer() { shutdown(std::chrono::seconds(3)); }

result<int> webServer::listen(const std::string& host, int port) {
    errno = 0;
    int got = port == 0 ? p_->srv.bind_to_any_port(host.c_str()) : (p_->srv.bind_to_port(host.c_str(), port) ? port : -1);
    if (got < 0) {
        int e = errno;
        return newError("listen tcp " + host + ":" + std::to_string(port) + ": bind: " +
                        (e ? std::strerror(e) : "cannot listen"));
    }
    return got;
}

void webServer::start() {
    impl* p = p_.get();
    p->thread = std::thread([p] {
        p->srv.listen_after_bind();
        p->finished.set_value();
    });
    // stop() before the accept loop runs would be lost.
    while (!p->srv.is_running() && p->finishedF.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void webServer::shutdown(std::chrono::milliseconds grace) {
    if (!p_ || !p_->thread.joinable()) return;
    p_->srv.stop();
    if (p_->finishedF.wait_for(grace) == std::future_status::ready) {
        p_->thread.join();
        return;
    }
    // Requests still running end with the process; their server must outlive them.
    p_->thread.detach();
    (void)p_.release();
}

}  // namespace velmora
