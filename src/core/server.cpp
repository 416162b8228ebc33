/*
 * Serves the page over HTTP: accepts sockets, reads each request, routes it and writes the reply.
 * One accept loop polls the connections until their headers are complete, then queues them for a
 * pool of workers. A worker gives the buffered bytes and the socket to httplib, whose handlers
 * build the program's own request, run the router and copy the response back. The queue, the stop
 * flag and the count of running workers are shared under one mutex. The calls go listen, start,
 * shutdown, and a connection carries one request before it is closed.
 */
#include "core/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/paths.h"

namespace velmora {

namespace {

#ifdef MSG_NOSIGNAL
// Sending to a client that has gone away would otherwise raise SIGPIPE, which by default ends the
// whole process.
constexpr int noSigPipe = MSG_NOSIGNAL;
#else
constexpr int noSigPipe = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// net.SplitHostPort: a port separator is required; IPv6 hosts are bracketed.
bool splitHostPort(const std::string& hp, std::string& host) {
    // "[::1]:80" has its bracket end at 4, so host becomes "::1". The port text is not looked at.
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
        // Puts back a final slash that cleaning dropped. For "/a/" cleaned to "/a" the sizes are 3
        // and 2 + 1, so the input itself is the answer; for "/a//" cleaned to "/a" a slash is
        // appended.
        if (p.size() == np.size() + 1 && p.rfind(np, 0) == 0) np = p;
        else np += "/";
    }
    return np;
}

}  // namespace

bool tokenEquals(std::string_view got, std::string_view want) {
    if (got.size() != want.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length with no early exit, so the time taken does
    // not depend on where the first wrong byte is.
    for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

std::string request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

// Gives "" both for a missing parameter and for one with an empty value; hasQuery tells the two
// apart.
std::string request::queryParam(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

bool request::hasQuery(const std::string& name) const { return query.count(name) > 0; }

// Reads at most limit bytes and drops the rest. A body streamed from a socket can be read only
// once, so a second call on such a request returns "".
std::string request::bodyPrefix(size_t limit) const {
    std::string out;
    if (!readBody) return out;
    readBody([&](const char* d, size_t n) {
        size_t room = limit - out.size();
        out.append(d, std::min(room, n));
        // Returning false asks the reader to stop once the limit is reached. Since out never grows
        // past limit, the subtraction for room cannot wrap around.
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
    // The path is cut off before decoding, so an encoded "%3F" stays part of the path. The false
    // keeps "+" as a plus sign instead of turning it into a space.
    r.path = httplib::detail::decode_url(target.substr(0, q), false);
    if (q != std::string::npos) {
        r.rawQuery = target.substr(q + 1);
        httplib::Params params;
        httplib::detail::parse_query_text(r.rawQuery, params);
        for (auto& [k, v] : params) r.query.emplace(k, v);
    }
    r.headers = std::move(headers);
    // Held by a shared pointer so that copies of the request, and of its readBody, keep the same
    // body alive.
    auto shared = std::make_shared<std::string>(std::move(body));
    r.readBody = [shared](const std::function<bool(const char*, size_t)>& sink) {
        if (!shared->empty()) sink(shared->data(), shared->size());
        return true;
    };
    return r;
}

void response::setHeader(const std::string& name, const std::string& value) {
    // Replaces a value under any spelling of the name, so "content-type" and "Content-Type" never
    // end up as two headers. The first spelling stays.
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
    // Sets the status too, so a caller that wants another one must set it after this call.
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

void writeError(response& res, refusal kind, const std::string& message) {
    // Only the failed kind uses message; the others have fixed texts.
    switch (kind) {
        case refusal::forbidden: return writeText(res, 403, "forbidden");
        case refusal::badRequest: return writeText(res, 400, "bad request");
        case refusal::method: return writeText(res, 405, "method");
        case refusal::notFound: return writeText(res, 404, "404 page not found");
        case refusal::failed: return writeJSON(res, json{{"ok", false}, {"error", message}});
    }
}

error decode(const request& req, std::initializer_list<jsonField> fields) {
    // A body longer than maxBodyBytes reaches the decoder cut off at that length.
    return decodeJSON(req.bodyPrefix(maxBodyBytes), fields);
}

void router::add(const std::string& path, guard g, handler h, refusal refused) {
    // Adding a path again replaces its earlier route. The path must not be empty, because serve
    // looks at its last character.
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
    // Unsigned, so that a byte above 127 gives a valid index into hex: 0xD0 has the halves 13 and
    // 0 and becomes "%D0".
    for (unsigned char c : p) {
        // The test for 0 is needed because strchr also finds the string's own terminator.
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

// Runs the checks in a fixed order: NUL bytes, Host, clean path, route lookup, token. The handler
// is reached only when all of them pass. The method is never looked at here, so a handler that
// takes only some methods must refuse the others itself.
void router::serve(app& a, const request& req, response& res) const {
    if (nulInTarget(req)) {
        writeError(res, refusal::badRequest);
        return;
    }
    std::string host;
    // The port is free, but the name must be one of these two. A foreign name that resolves to
    // this machine still arrives with its own Host and is refused.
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
    // Cleaning works on the copy and is compared with the path as received, so a backslash always
    // causes a redirect: "/a\b" is sent on to "/a/b".
    std::string clean = muxCleanPath(slashed);
    auto redirect = [&](const std::string& to) {
        std::string loc = redirectPath(to);
        // Always a path on this host: exactly one leading slash.
        if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\'))) {
            writeError(res, refusal::badRequest);
            return;
        }
        // The query is added after the check of the leading slash and in its raw form, so its
        // encoding stays as the client sent it.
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
    // An exact match comes before both the added slash and the prefix search.
    if (auto it = routes_.find(req.path); it != routes_.end()) rt = &it->second;
    // "/x" asked for when only "/x/" is registered is sent to the slash form, since "/x/" is not a
    // prefix of "/x".
    if (!rt && routes_.count(req.path + "/")) {
        redirect(req.path + "/");
        return;
    }
    if (!rt) {
        // The longest matching prefix wins: with "/a/" and "/a/b/" registered, "/a/b/c" matches at
        // lengths 3 and 5 and takes the second.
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
    // A missing header or parameter reads as "" and goes through the same comparison. Routes with
    // guard::none skip both tests.
    if ((rt->g == guard::header && !tokenEquals(req.header("X-Token"), token)) ||
        (rt->g == guard::query && !tokenEquals(req.queryParam("t"), token))) {
        writeError(res, rt->refused);
        return;
    }
    rt->h(a, req, res);
}

namespace {

// A connection still sending its request line and headers.
struct pendingConn {
    // A plain number with no owner behind it: each path must end in closeConn or refuseConn, or
    // pass the connection on. Moving the struct leaves the number in the old copy, which must not
    // be closed as well.
    int fd = -1;
    std::string head;  // bytes read so far (may run into the body)
    clock::time_point accepted;
};

int msUntil(clock::time_point t) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a tight loop. A past
    // time gives 0, and one wait is held to 60,000 ms.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

void closeConn(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Best effort: a short plain reply to a connection that is dropped.
void refuseConn(int fd, int status, const char* reason) {
    // The accept loop calls this, so the send must not block: a client that does not read would
    // hold up all the others.
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, r.data(), r.size(), noSigPipe | MSG_DONTWAIT);
    closeConn(fd);
}

int acceptConn(int listenFd) {
#ifdef __linux__
    // Non-blocking mode is required: the accept loop reads a connection straight after accepting
    // it and relies on EAGAIN when nothing has come yet.
    return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
    return fd;
#endif
}

// One request's connection for httplib: the header bytes read by the accept
// loop first, then the socket; every read ends at the request's deadline.
class boundedStream final : public httplib::Stream {
public:
    // Borrows fd and never closes it; the worker that made the stream does that.
    boundedStream(int fd, std::string head, clock::time_point deadline, clock::duration writeGap)
        : fd_(fd), head_(std::move(head)), deadline_(deadline), writeGap_(writeGap) {}

    bool is_readable() const override {
        // Bytes still in head_ have already left the socket, so poll would not report them.
        if (pos_ < head_.size()) return true;
        pollfd pf{fd_, POLLIN, 0};
        return ::poll(&pf, 1, msUntil(deadline_)) > 0;
    }
    bool is_writable() const override {
        pollfd pf{fd_, POLLOUT, 0};
        return ::poll(&pf, 1, 0) >= 0 && !(pf.revents & (POLLERR | POLLHUP));
    }
    // Returns as soon as some bytes are there, often fewer than size. 0 means the client closed
    // its side, -1 an error or a wait that ran out.
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < head_.size()) {
            size_t n = std::min(size, head_.size() - pos_);
            std::memcpy(ptr, head_.data() + pos_, n);
            pos_ += n;
            // Swapping with an empty string frees the buffer, which clear() need not do, so a long
            // upload does not keep its header bytes in memory.
            if (pos_ == head_.size()) std::string().swap(head_), pos_ = 0;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            // Checked on each pass because poll with a zero timeout still reports waiting data:
            // without it a client that keeps sending could read on past the deadline.
            if (clock::now() >= deadline_) return -1;
            pollfd pf{fd_, POLLIN, 0};
            int pr = ::poll(&pf, 1, msUntil(deadline_));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return -1;
            ssize_t n = ::recv(fd_, ptr, size, 0);
            // Poll may report data that is gone by the time of recv, so would-block means wait
            // again and is no failure.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }
    // Sends everything or returns -1. The request's deadline plays no part: writeGap limits each
    // single wait, so a long reply may take any time while the client keeps taking bytes.
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            pollfd pf{fd_, POLLOUT, 0};
            int pr = ::poll(&pf, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(writeGap_).count()));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return -1;
            ssize_t n = ::send(fd_, ptr + done, size - done, noSigPipe);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    // httplib only compares this with FD_SETSIZE (a guard for its select());
    // this stream polls, so any descriptor number works.
    socket_t socket() const override { return fd_ < FD_SETSIZE ? fd_ : 0; }

    // Only ever moves the deadline later: with 12 s left, extending by 5 s changes nothing and by
    // 60 s leaves 60 s.
    void extend(clock::duration d) { deadline_ = std::max(deadline_, clock::now() + d); }

private:
    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int rc = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // On failure ip and port keep what the caller put in them.
        if (rc != 0) return;
        char buf[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
            port = ntohs(sa->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
            port = ntohs(sa->sin6_port);
        }
        ip = buf;
    }

    int fd_;
    std::string head_;
    size_t pos_ = 0;
    clock::time_point deadline_;
    clock::duration writeGap_;
};

// The stream of the request this worker thread is serving.
thread_local boundedStream* currentStream = nullptr;

// process_request is protected in httplib. Making it public lets the workers run httplib's parser
// on sockets accepted here, without its own listening and thread pool.
class httpServer : public httplib::Server {
public:
    using httplib::Server::process_request;
};

}  // namespace

// State shared by the acceptor, the workers and the owner. mu guards ready, stopping and running.
// started and stopped are used without it, so listen, start and shutdown must not run at the same
// time as each other.
struct webServer::impl {
    app& a;
    const router& r;
    serverLimits lim;
    httpServer srv;
    // From start on this belongs to the accept loop, which closes it on its way out and sets it
    // back to -1.
    int listenFd = -1;
    // A pipe that gets the accept loop out of poll: shutdown writes to [1], and the loop polls
    // [0].
    int wake[2] = {-1, -1};
    std::thread acceptor;
    std::vector<std::thread> workers;

    std::mutex mu;
    std::condition_variable cv;       // ready or stopping changed
    std::condition_variable idle;     // a worker ended
    std::deque<pendingConn> ready;    // complete headers, waiting for a worker
    bool stopping = false;
    size_t running = 0;               // workers not yet ended
    std::atomic<size_t> handedOff{0}; // in `ready` or being served
    bool started = false, stopped = false;

    impl(app& a, const router& r, serverLimits l) : a(a), r(r), lim(l) {}
    // Runs only when no thread uses these descriptors: never started, or all threads joined.
    ~impl() {
        for (int fd : {listenFd, wake[0], wake[1]})
            if (fd >= 0) ::close(fd);
    }

    void acceptLoop();
    void workerLoop();
    void serve(pendingConn c);
};

// What one read did to a connection still sending its headers.
enum class headRead { more, complete, closed, tooLarge };

headRead readHead(pendingConn& c, size_t cap) {
    char buf[16384];
    // Room for one byte more than the cap, so that a head of exactly cap bytes can pass and a
    // longer one is noticed. It stays above 0 because a head longer than cap is never kept for
    // another read.
    size_t room = cap + 1 - c.head.size();
    ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return headRead::more;
    if (n <= 0) return headRead::closed;
    // The blank line may be split between two reads. With 100 bytes held, ending in "\r\n\r", the
    // search starts at 97 and finds the end when "\n" arrives, without scanning the whole head
    // again.
    size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
    c.head.append(buf, static_cast<size_t>(n));
    size_t end = c.head.find("\r\n\r\n", from);
    if (end != std::string::npos && end + 4 <= cap) return headRead::complete;
    return c.head.size() > cap ? headRead::tooLarge : headRead::more;
}

// The one thread that accepts connections and reads headers. Only it touches waiting, so that
// needs no lock; finished heads leave through ready under mu.
void webServer::impl::acceptLoop() {
    std::deque<pendingConn> waiting;  // in the order they were accepted
    std::vector<pollfd> pfs;
    // Returns true when the connection is still waiting for more of its headers.
    auto advance = [&](pendingConn& c) {
        switch (readHead(c, lim.headerBytes)) {
            case headRead::more: return true;
            case headRead::complete:
                // Counted before the push: a worker could otherwise finish and subtract first, and
                // the unsigned counter would wrap around and look like a full server.
                handedOff++;
                {
                    std::lock_guard l(mu);
                    ready.push_back(std::move(c));
                }
                cv.notify_one();
                return false;
            case headRead::closed: closeConn(c.fd); return false;
            case headRead::tooLarge: refuseConn(c.fd, 431, "Request Header Fields Too Large"); return false;
        }
        return false;
    };
    for (;;) {
        {
            std::lock_guard l(mu);
            if (stopping) break;
        }
        auto now = clock::now();
        // Ordered by accept time, so the search can stop at the first connection still within its
        // time.
        while (!waiting.empty() && now - waiting.front().accepted >= lim.headerTime) {
            refuseConn(waiting.front().fd, 408, "Request Timeout");
            waiting.pop_front();
        }
        pfs.clear();
        pfs.push_back({wake[0], POLLIN, 0});
        pfs.push_back({listenFd, POLLIN, 0});
        for (auto& c : waiting) pfs.push_back({c.fd, POLLIN, 0});
        // The oldest connection runs out first, so its time sets the wait: accepted 4 s ago with a
        // limit of 10 s gives about 6,001 ms. The extra millisecond wakes the loop past the limit.
        // With nobody waiting, -1 sleeps until a descriptor is ready.
        int timeout = waiting.empty() ? -1 : msUntil(waiting.front().accepted + lim.headerTime) + 1;
        // After an interrupted poll the revents are still the zeros set above, so the pass does
        // nothing and the loop starts again.
        if (::poll(pfs.data(), pfs.size(), timeout) < 0 && errno != EINTR) break;
        if (pfs[0].revents) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Rebuilt in the same order, which keeps the oldest connection at the front for the
        // timeouts and for making room.
        std::deque<pendingConn> still;
        for (size_t i = 0; i < waiting.size(); i++) {
            // The first two poll entries are the pipe and the listening socket, so waiting[i] is
            // at i + 2. waiting must not change between filling pfs and this loop.
            bool ready_ = pfs[i + 2].revents & (POLLIN | POLLHUP | POLLERR);
            if (!ready_ || advance(waiting[i])) still.push_back(std::move(waiting[i]));
        }
        waiting.swap(still);
        // New connections come after the reads above, so one whose headers have just been
        // completed is already with the workers and cannot be dropped to make room.
        if (!(pfs[1].revents & POLLIN)) continue;
        // Takes all queued connections until accept reports that none is left, which ends the loop
        // through the break below.
        for (;;) {
            int fd = acceptConn(listenFd);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors: the oldest unfinished connection makes room.
                if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
                    closeConn(waiting.front().fd);
                    waiting.pop_front();
                    continue;
                }
                // With nothing to drop, the listening socket stays readable and poll would return
                // at once; the short sleep keeps this from using a whole processor core.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                break;
            }
            // With a limit of 512, 500 waiting and 12 handed off means the oldest waiting one
            // goes. If all 512 are with the workers, the new one gets a 503, since a request being
            // served is never dropped here.
            if (waiting.size() + handedOff.load() >= lim.connections) {
                if (waiting.empty()) {
                    refuseConn(fd, 503, "Service Unavailable");
                    continue;
                }
                closeConn(waiting.front().fd);
                waiting.pop_front();
            }
            // The request usually came with the connection: no extra wait for it.
            pendingConn c{fd, {}, clock::now()};
            if (advance(c)) waiting.push_back(std::move(c));
        }
    }
    // Only this thread closes the listening socket after start, so it cannot vanish during a poll
    // or an accept.
    for (auto& c : waiting) closeConn(c.fd);
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

void webServer::impl::workerLoop() {
    for (;;) {
        pendingConn c;
        bool serveIt;
        {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return stopping || !ready.empty(); });
            // The wait ends with an empty queue only when stopping is set. Until the queue is
            // empty workers go on taking connections, but then just close them.
            if (ready.empty()) break;
            c = std::move(ready.front());
            ready.pop_front();
            serveIt = !stopping;
        }
        if (serveIt) serve(std::move(c));
        else closeConn(c.fd);
        // Only now, with the connection closed, does it stop counting towards the limit.
        handedOff--;
    }
    std::lock_guard l(mu);
    // The count changes under mu, so shutdown cannot miss the last worker between its test and its
    // wait.
    running--;
    idle.notify_all();
}

void webServer::impl::serve(pendingConn c) {
    int fd = c.fd;
    // The time counts from accepting, so reading headers and queueing use it up too: with 30 s
    // allowed, 4 s spent there leave 26 s.
    boundedStream s(fd, std::move(c.head), c.accepted + lim.requestTime, lim.writeGap);
    // Set before httplib runs, because its handlers have no other way to reach the stream. Cleared
    // afterwards, since the stream lives on this function's stack.
    currentStream = &s;
    bool closed = false;
    srv.process_request(s, true, closed, nullptr);
    currentStream = nullptr;
    closeConn(fd);
}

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
    // Holds a plain pointer to the worker's stream, so it may be called only while the request is
    // being served.
    if (boundedStream* s = currentStream) req.extendDeadline = [s](clock::duration d) { s->extend(d); };
    return req;
}

void toHttplib(const response& res, httplib::Response& hr) {
    hr.status = res.status;
    std::string type;
    for (auto& [k, v] : res.headers) {
        // set_content writes the Content-Type itself, so the type is held back and passed to it.
        if (iequals(k, "Content-Type")) type = v;
        else hr.set_header(k, v);
    }
    // An empty body with a type still goes through here so that its type is sent; with neither, no
    // Content-Type is added.
    if (!res.body.empty() || !type.empty()) hr.set_content(res.body, type.empty() ? "text/plain" : type.c_str());
}

}  // namespace

// Sets up httplib's handlers but opens no socket and starts no thread. Every path goes to the
// program's own router; httplib's patterns only split the methods by how the body arrives.
webServer::webServer(app& a, const router& r, serverLimits limits) : p_(std::make_unique<impl>(a, r, limits)) {
    auto& srv = p_->srv;
    // One request per connection, so that a refused, unread body is never
    // parsed as a second request. Reading is bounded by our own stream.
    srv.set_keep_alive_max_count(1);
    // 2^40 bytes, far above any ordinary upload, so limits on the body are left to the code that
    // reads it. The cast matters: shifting a 32-bit int by 40 is undefined.
    srv.set_payload_max_length(static_cast<size_t>(1) << 40);
    // An exception thrown by a route becomes a plain 500 reply and does not end the worker thread.
    srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    impl* p = p_.get();
    auto plain = [p](const httplib::Request& hr, httplib::Response& hres) {
        request req = fromHttplib(hr);
        // httplib has already read this body into memory, so it may be read again and again. The
        // pointer is good only until the handler returns.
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
        // The reader takes the bytes off the socket and cannot go back, so a second readBody
        // returns false without calling the sink.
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
    // httplib sends HEAD requests to the Get handlers as well.
    srv.Get(".*", plain);
    srv.Options(".*", plain);
    srv.Post(".*", streamed);
    srv.Put(".*", streamed);
    srv.Patch(".*", streamed);
    srv.Delete(".*", streamed);
}

// Does nothing after an earlier shutdown that took effect.
webServer::~webServer() { shutdown(std::chrono::seconds(3)); }

result<int> webServer::listen(const std::string& host, int port) {
    auto fail = [&](const char* step, int e) {
        return newError("listen tcp " + host + ":" + std::to_string(port) + ": " + step + ": " + std::strerror(e));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai); rc != 0 || !ai)
        return newError("listen tcp " + host + ":" + std::to_string(port) + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(ai, ::freeaddrinfo);
    // Only the first address found is tried: a name with both an IPv6 and an IPv4 address is bound
    // on one of them.
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return fail("socket", errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Not SO_REUSEPORT: that would let a second process listen on our page port beside us.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The backlog takes a burst of page requests: a small one drops connection
    // attempts, which the client retries only a second later.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        return fail("bind", e);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket because with port 0 the system chose the number.
    int got = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // A second call before start replaces the first socket.
    if (p_->listenFd >= 0) ::close(p_->listenFd);
    p_->listenFd = fd;
    return got;
}

void webServer::start() {
    impl* p = p_.get();
    if (p->started || p->listenFd < 0) return;
    // Without the pipe the accept loop could not be woken to stop, so nothing is started; started
    // stays false and shutdown has nothing to do.
    if (::pipe(p->wake) != 0) return;
    for (int fd : p->wake) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    p->started = true;
    // Set before the first worker exists, since each one subtracts itself when it ends.
    p->running = p->lim.workers;
    for (size_t i = 0; i < p->lim.workers; i++) p->workers.emplace_back([p] { p->workerLoop(); });
    p->acceptor = std::thread([p] { p->acceptLoop(); });
}

void webServer::shutdown(std::chrono::milliseconds grace) {
    // The test of p_ covers the destructor calling this again after the object was given up at the
    // end.
    if (!p_ || !p_->started || p_->stopped) return;
    impl* p = p_.get();
    p->stopped = true;
    {
        std::lock_guard l(p->mu);
        p->stopping = true;
    }
    p->cv.notify_all();
    (void)!::write(p->wake[1], "x", 1);
    // Joined before the workers are waited for: from here on nothing adds to ready, so the queue
    // can only shrink.
    p->acceptor.join();
    bool done;
    {
        std::unique_lock l(p->mu);
        done = p->idle.wait_for(l, grace, [p] { return p->running == 0; });
    }
    // All workers have left their loops, so the joins return promptly and the server can be
    // destroyed normally.
    if (done) {
        for (auto& t : p->workers) t.join();
        return;
    }
    // Requests still running end with the process; their server must outlive them.
    for (auto& t : p->workers) t.detach();
    (void)p_.release();
}

}  // namespace velmora
