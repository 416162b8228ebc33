#include "core/listener.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace velmora {

namespace {

// A connection from accept to close. libmicrohttpd times a connection out
// only after a silence, and refuses newcomers at its limit; the two limits
// that keep slow clients from crowding out the page are kept here: a total
// time for the headers, and room made by dropping the oldest unfinished one.
struct connection {
    int fd = -1;
    clock::time_point accepted;
    bool inHeaders = true;
    bool cut = false;
    std::list<connection*>::iterator pos;
};

// Shutting the socket down (not closing it: libmicrohttpd owns the descriptor)
// makes the connection's thread see the end and close it.
void cut(connection& k) {
    if (k.cut) return;
    k.cut = true;
    if (k.fd >= 0) ::shutdown(k.fd, SHUT_RDWR);
}

// One request between the connection's thread, which libmicrohttpd feeds with
// body bytes, and the worker running the route, which reads the body when the
// route asks for it. Body bytes cross without a copy: the connection's thread
// waits while the worker takes a chunk.
struct exchange {
    std::mutex m;
    std::condition_variable cv;
    request req;  // the worker's once it is queued
    response res;
    clock::time_point deadline;
    const char* chunk = nullptr;  // offered body bytes, until the worker took them
    size_t chunkLen = 0;
    bool started = false;    // handed to a worker
    bool wantsBody = false;  // the route began reading the body
    bool pulled = false;
    bool bodyEnd = false;  // the whole body was offered
    bool done = false;     // res is the reply
    bool dropped = false;  // the server stopped before a worker took it: close without a reply
    bool queued = false;   // the reply went to libmicrohttpd
    bool gone = false;     // the connection ended
    clock::time_point discardUntil{};  // the end of dropping a body the route left unread

    bool pull(const std::function<bool(const char*, size_t)>& sink) {
        std::unique_lock l(m);
        if (pulled) return false;
        pulled = wantsBody = true;
        cv.notify_all();
        for (;;) {
            if (chunk) {
                const char* d = chunk;
                size_t n = chunkLen;
                l.unlock();
                bool more = sink(d, n);
                l.lock();
                chunk = nullptr;
                cv.notify_all();
                if (!more) return false;
                continue;
            }
            if (bodyEnd) return true;
            if (gone || clock::now() >= deadline) return false;
            cv.wait_until(l, deadline);
        }
    }
};

using held = std::shared_ptr<exchange>;

}  // namespace

struct webServer::impl {
    app& a;
    const router& r;
    serverLimits lim;
    int listenFd = -1;  // ours until start hands it to the daemon
    MHD_Daemon* daemon = nullptr;
    std::vector<std::thread> workers;
    std::thread sweeper;

    std::mutex mu;
    std::condition_variable work;   // ready or stopping changed
    std::condition_variable idle;   // a worker ended
    std::condition_variable sweep;  // a connection came, or stopping
    std::deque<held> ready;         // complete requests waiting for a worker
    std::list<connection*> open;    // in the order they were accepted
    size_t running = 0;             // workers not yet ended
    bool stopping = false;
    std::atomic<bool> workersGone{false};
    bool started = false, stopped = false;

    impl(app& a, const router& r, serverLimits l) : a(a), r(r), lim(l) {}
    ~impl() {
        if (daemon) MHD_stop_daemon(daemon);
        if (listenFd >= 0) ::close(listenFd);
    }

    void workerLoop();
    void sweepLoop();
    void serve(exchange& x);
    bool enqueue(const held& x);
    // Waits on x.cv (l holds x.m) until pred; false when no worker will ever answer.
    template <class Pred>
    bool waitFor(exchange& x, std::unique_lock<std::mutex>& l, Pred pred) {
        while (!pred()) {
            if (workersGone.load()) return false;
            x.cv.wait_for(l, std::chrono::milliseconds(250));
        }
        return true;
    }

    static void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
    static void* onTarget(void* cls, const char* uri, MHD_Connection* c);
    static void onCompleted(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode code);
    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* upload, size_t* uploadSize, void** context);
};

void webServer::impl::onConnection(void* cls, MHD_Connection* c, void** socketContext,
                                   MHD_ConnectionNotificationCode code) {
    auto* p = static_cast<impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* k = new connection;
        if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) k->fd = info->connect_fd;
        k->accepted = clock::now();
        *socketContext = k;
        std::lock_guard l(p->mu);
        p->open.push_back(k);
        k->pos = std::prev(p->open.end());
        if (p->open.size() > p->lim.connections) {
            // The oldest connection still sending its headers makes room; when every
            // connection is being served, the newcomer is the one that goes.
            connection* victim = k;
            for (auto* o : p->open)
                if (o->inHeaders && !o->cut) {
                    victim = o;
                    break;
                }
            cut(*victim);
        }
        p->sweep.notify_one();
        return;
    }
    auto* k = static_cast<connection*>(*socketContext);
    if (!k) return;
    std::lock_guard l(p->mu);
    p->open.erase(k->pos);
    delete k;
    *socketContext = nullptr;
}

void* webServer::impl::onTarget(void*, const char* uri, MHD_Connection*) {
    auto x = std::make_shared<exchange>();
    x->req.setTarget(uri ? uri : "");
    return new held(std::move(x));
}

void webServer::impl::onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* h = static_cast<held*>(*context);
    if (!h) return;
    {
        std::lock_guard l((*h)->m);
        (*h)->gone = true;
    }
    (*h)->cv.notify_all();
    delete h;
    *context = nullptr;
}

namespace {

MHD_Result addHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<request*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result queueReply(MHD_Connection* c, const response& res) {
    MHD_Response* m = MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!m) return MHD_NO;
    bool typed = false;
    for (auto& [k, v] : res.headers) {
        // Framing is the library's; every reply ends its connection.
        if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
        typed = typed || iequals(k, "Content-Type");
        MHD_add_response_header(m, k.c_str(), v.c_str());
    }
    if (!typed && !res.body.empty()) MHD_add_response_header(m, "Content-Type", "text/plain");
    MHD_add_response_header(m, "Connection", "close");
    MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(res.status), m);
    MHD_destroy_response(m);
    return rc;
}

}  // namespace

// Called once the headers are in, then once per body chunk, then once at the
// end of the body. Runs on the connection's own thread, so it may wait for
// the worker: until the route finishes or asks for the body, until it took a
// chunk, until it finishes. A reply can be queued at the first call or at
// the last one.
MHD_Result webServer::impl::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                      const char*, const char* upload, size_t* uploadSize, void** context) {
    auto* p = static_cast<impl*>(cls);
    auto* h = static_cast<held*>(*context);
    if (!h) {
        h = new held(std::make_shared<exchange>());
        (*h)->req.setTarget(url ? url : "");
        *context = h;
    }
    exchange& x = **h;
    std::unique_lock l(x.m);
    bool answered;
    if (!x.started) {
        x.started = true;
        x.req.method = method ? method : "";
        MHD_get_connection_values(c, MHD_HEADER_KIND, addHeader, &x.req);
        clock::time_point accepted = clock::now();
        if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT); info && info->socket_context) {
            auto* k = static_cast<connection*>(info->socket_context);
            std::lock_guard pl(p->mu);
            k->inHeaders = false;
            accepted = k->accepted;
        }
        x.deadline = accepted + p->lim.requestTime;
        l.unlock();
        if (!p->enqueue(*h)) return MHD_NO;
        l.lock();
        answered = p->waitFor(x, l, [&] { return x.done || x.wantsBody; });
    } else if (*uploadSize > 0) {
        answered = true;
        if (!x.done) {
            x.chunk = upload;
            x.chunkLen = *uploadSize;
            x.cv.notify_all();
            answered = p->waitFor(x, l, [&] { return x.done || !x.chunk; });
            x.chunk = nullptr;
        }
        *uploadSize = 0;
        if (!answered || x.dropped) return MHD_NO;
        if (!x.done) return MHD_YES;
        // The library sends a reply only once the whole request is in: the rest
        // of a body the route did not read is taken and dropped, for as long
        // as headers may take.
        auto now = clock::now();
        if (x.discardUntil == clock::time_point{}) x.discardUntil = now + p->lim.headerTime;
        return now <= x.discardUntil ? MHD_YES : MHD_NO;
    } else {
        x.bodyEnd = true;
        x.cv.notify_all();
        answered = p->waitFor(x, l, [&] { return x.done; });
    }
    if (!answered || x.dropped) return MHD_NO;
    if (x.done && !x.queued) {
        x.queued = true;
        return queueReply(c, x.res);
    }
    return MHD_YES;
}

bool webServer::impl::enqueue(const held& x) {
    {
        std::lock_guard l(mu);
        if (stopping) return false;
        ready.push_back(x);
    }
    work.notify_one();
    return true;
}

void webServer::impl::workerLoop() {
    for (;;) {
        held x;
        bool serveIt;
        {
            std::unique_lock l(mu);
            work.wait(l, [&] { return stopping || !ready.empty(); });
            if (ready.empty()) break;
            x = std::move(ready.front());
            ready.pop_front();
            serveIt = !stopping;
        }
        if (serveIt) {
            serve(*x);
            continue;
        }
        {
            std::lock_guard l(x->m);
            x->dropped = x->done = true;
        }
        x->cv.notify_all();
    }
    std::lock_guard l(mu);
    running--;
    idle.notify_all();
}

void webServer::impl::serve(exchange& x) {
    request& req = x.req;
    exchange* xp = &x;
    req.readBody = [xp](const std::function<bool(const char*, size_t)>& sink) { return xp->pull(sink); };
    req.extendDeadline = [xp](clock::duration d) {
        std::lock_guard l(xp->m);
        xp->deadline = std::max(xp->deadline, clock::now() + d);
    };
    response res;
    try {
        r.serve(a, req, res);
    } catch (const std::exception& e) {
        logf("server: {} {}: {}", req.method, req.path, e.what());
        res = response{};
        writeText(res, 500, "internal error");
    }
    {
        std::lock_guard l(x.m);
        x.res = std::move(res);
        x.done = true;
    }
    x.cv.notify_all();
}

void webServer::impl::sweepLoop() {
    std::unique_lock l(mu);
    while (!stopping) {
        auto now = clock::now();
        auto next = clock::time_point::max();
        for (auto* k : open) {
            if (!k->inHeaders || k->cut) continue;
            auto end = k->accepted + lim.headerTime;
            if (end <= now) cut(*k);
            else next = std::min(next, end);
        }
        if (next == clock::time_point::max()) sweep.wait(l);
        else sweep.wait_until(l, next);
    }
}

webServer::webServer(app& a, const router& r, serverLimits limits) : p_(std::make_unique<impl>(a, r, limits)) {}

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
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return fail("socket", errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Not SO_REUSEPORT: that would let a second process listen on our page port beside us.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The backlog takes a burst of page requests: a small one drops connection
    // attempts, which the client retries only a second later.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return fail("bind", e);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int got = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (p_->listenFd >= 0) ::close(p_->listenFd);
    p_->listenFd = fd;
    return got;
}

void webServer::start() {
    impl* p = p_.get();
    if (p->started || p->listenFd < 0) return;
    p->started = true;
    p->running = p->lim.workers;
    for (size_t i = 0; i < p->lim.workers; i++) p->workers.emplace_back([p] { p->workerLoop(); });
    p->sweeper = std::thread([p] { p->sweepLoop(); });

    // Each connection gets a small thread of its own that reads its request
    // (poll, so any descriptor number works); the routes run on the workers.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
    auto gapSeconds = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(p->lim.writeGap).count()));
    // The request line and headers live in the connection's memory pool, with
    // the bookkeeping of each header: room for the byte cap and for many short
    // headers within it. Past the pool the library answers 431.
    size_t pool = p->lim.headerBytes * 2;
    p->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &impl::onRequest, p,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(p->listenFd),
        // Above ours: the oldest unfinished connection is dropped first (onConnection).
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(p->lim.connections + 64),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
        MHD_OPTION_CONNECTION_TIMEOUT, gapSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, &impl::onConnection, p,
        MHD_OPTION_URI_LOG_CALLBACK, &impl::onTarget, p,
        MHD_OPTION_NOTIFY_COMPLETED, &impl::onCompleted, p,
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(256 << 10),
#if MHD_VERSION >= 0x00097545
        // A request without Host reaches the router, which refuses it like any other wrong Host.
        MHD_OPTION_CLIENT_DISCIPLINE_LVL, -3,
#endif
        MHD_OPTION_END);
    if (!p->daemon) {
        logf("server: the HTTP daemon did not start");
        return;
    }
    p->listenFd = -1;
}

void webServer::shutdown(std::chrono::milliseconds grace) {
    if (!p_ || !p_->started || p_->stopped) return;
    impl* p = p_.get();
    p->stopped = true;
    if (p->daemon) {
        MHD_socket ls = MHD_quiesce_daemon(p->daemon);
        if (ls != MHD_INVALID_SOCKET) ::close(ls);
    }
    {
        std::lock_guard l(p->mu);
        p->stopping = true;
    }
    p->work.notify_all();
    p->sweep.notify_all();
    p->sweeper.join();
    bool done;
    {
        std::unique_lock l(p->mu);
        done = p->idle.wait_for(l, grace, [p] { return p->running == 0; });
    }
    if (done) {
        for (auto& t : p->workers) t.join();
        p->workersGone = true;
        if (p->daemon) MHD_stop_daemon(p->daemon);
        p->daemon = nullptr;
        return;
    }
    // Requests still running end with the process; their server must outlive them.
    for (auto& t : p->workers) t.detach();
    (void)p_.release();
}

}  // namespace velmora
