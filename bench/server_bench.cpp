// Abuse and load figures of the page server, measured against the real program
// (or another build of it, to compare before and after in the same run):
//
//   build/bench/bench_server [--binary PATH] [--only flood|slow|poll|startup|idle]
//                            [--flood-mib N] [--slow N] [--slow-seconds S]
//                            [--pollers N] [--poll-seconds S] [--idle-seconds S]
//
// flood: one connection sends N MiB (default 1024) of 8 KB header lines without
//        ending its headers; prints how much the server took, the program's
//        memory before, at its peak and after the connection closed, and
//        whether the page still answers.
// slow:  N connections (default 200) each send one header byte every 4 s and
//        reconnect when cut; meanwhile the page asks for "/api/state" once a
//        second (15 s limit each) for S seconds (default 30); prints the answer
//        times and how many got none.
// poll:  N threads (default 50) ask for "/api/state" in a loop for S seconds
//        (default 20), one connection per request; prints p50, p99 and max.
// startup: starts the program 7 times in a fresh scratch home and asks for the
//        page as soon as it printed its address; prints the median time from
//        spawning to the page's last byte, against spawning /bin/true.
// idle:  four programs side by side for S seconds (default 60): one nobody
//        talks to, and three with a client doing what the open page does (the
//        state poll every 1.5 s, a ping every 20 s), two of them with 500
//        packages in their output folder, one of those two polled with its last
//        tag sent back (If-None-Match), as the page does; prints each one's CPU
//        time (utime + stime) as a share of one core, and the whole machine's
//        busy share in the same window.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/scratch.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

extern char** environ;

using namespace velmora::testing;
using sclock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct options {
    std::string binary;
    std::string only;
    long floodMiB = 1024;
    int slow = 200;
    int slowSeconds = 30;
    int pollers = 50;
    int pollSeconds = 20;
    int idleSeconds = 60;
};

// The system's count of connection attempts dropped because a listen queue was
// full (TcpExt ListenDrops, Linux); -1 when unknown.
long listenDrops() {
    FILE* f = std::fopen("/proc/net/netstat", "r");
    if (!f) return -1;
    char names[8192], values[8192];
    long out = -1;
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
        std::vector<std::string> ns, vs;
        for (char* t = std::strtok(names, " \n"); t; t = std::strtok(nullptr, " \n")) ns.push_back(t);
        for (char* t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n")) vs.push_back(t);
        for (size_t i = 0; i < ns.size() && i < vs.size(); i++)
            if (ns[i] == "ListenDrops") out = std::atol(vs[i].c_str());
    }
    std::fclose(f);
    return out;
}

int portOf(const velmoraProcess& p) { return std::atoi(p.base().substr(p.base().rfind(':') + 1).c_str()); }

double mb(long kib) { return kib / 1024.0; }

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void flood(const options& o) {
    scratchDir dir;
    velmoraProcess p(dir.path().string(), {}, true, o.binary);
    int port = portOf(p);
    std::this_thread::sleep_for(1s);
    long rss0 = procStatusKiB(p.pid(), "VmRSS");
    int fd = dialLoopback(port);
    std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    long sent = 0;
    bool cut = !sendAll(fd, head, 5s);
    auto t0 = sclock::now();
    while (!cut && sent < (o.floodMiB << 20)) {
        if (!sendAll(fd, chunk, 5s)) cut = true;
        else sent += static_cast<long>(chunk.size());
    }
    double secs = std::chrono::duration<double>(sclock::now() - t0).count();
    long peakDuring = procStatusKiB(p.pid(), "VmHWM");
    ::close(fd);
    std::this_thread::sleep_for(2s);
    long peak = procStatusKiB(p.pid(), "VmHWM");
    long after = procStatusKiB(p.pid(), "VmRSS");
    auto page = rawGet(port, "/api/state", p.token(), 15s);
    std::printf("flood: sent %.1f MiB of %ld MiB header lines in %.1f s (%s)\n", sent / 1048576.0, o.floodMiB, secs,
                cut ? "the server stopped taking them" : "all taken");
    std::printf("flood: program memory start %.0f MB, peak %.0f MB, after close %.0f MB\n", mb(rss0),
                mb(std::max(peak, peakDuring)), mb(after));
    std::printf("flood: page afterwards: status %d in %.1f ms\n", page.status, page.seconds * 1000);
}

void slow(const options& o) {
    scratchDir dir;
    velmoraProcess p(dir.path().string(), {}, true, o.binary);
    int port = portOf(p);
    std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    std::vector<int> fds(static_cast<size_t>(o.slow), -1);
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    auto open = [&](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = dialLoopback(port);
        if (fd >= 0 && !sendAll(fd, head, 1s)) {
            ::close(fd);
            fd = -1;
        }
    };
    for (auto& fd : fds) open(fd);
    std::thread trickle([&] {
        while (!stop) {
            for (auto& fd : fds) {
                if (fd < 0 || !sendAll(fd, "a", 100ms)) {
                    reconnects++;
                    open(fd);
                }
                // A closed connection shows as readable end of stream.
                pollfd pf{fd, POLLIN, 0};
                if (fd >= 0 && ::poll(&pf, 1, 0) > 0) {
                    reconnects++;
                    open(fd);
                }
            }
            for (int i = 0; i < 40 && !stop; i++) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2s);
    std::vector<double> times;
    int asked = 0, unanswered = 0;
    auto until = sclock::now() + std::chrono::seconds(o.slowSeconds);
    while (sclock::now() < until) {
        auto t = sclock::now();
        auto r = rawGet(port, "/api/state", p.token(), 15s);
        asked++;
        if (r.status == 200) times.push_back(r.seconds * 1000);
        else unanswered++;
        std::this_thread::sleep_until(t + 1s);
    }
    stop = true;
    trickle.join();
    int open_ = 0;
    for (int fd : fds)
        if (fd >= 0) {
            open_++;
            ::close(fd);
        }
    std::printf("slow: %d slow connections (%d open at the end, %ld reconnects after being cut)\n", o.slow, open_,
                reconnects.load());
    std::printf("slow: page asked %d times: %zu answered, %d without an answer within 15 s\n", asked, times.size(),
                unanswered);
    if (!times.empty())
        std::printf("slow: page answer time median %.1f ms, max %.1f ms\n", percentile(times, 0.5),
                    percentile(times, 1.0));
}

void pollers(const options& o) {
    scratchDir dir;
    velmoraProcess p(dir.path().string(), {}, true, o.binary);
    int port = portOf(p);
    std::mutex mu;
    std::vector<double> times;
    std::atomic<long> failed{0};
    auto until = sclock::now() + std::chrono::seconds(o.pollSeconds);
    std::vector<std::thread> ts;
    long rss0 = procStatusKiB(p.pid(), "VmRSS");
    long drops0 = listenDrops();
    for (int i = 0; i < o.pollers; i++)
        ts.emplace_back([&] {
            std::vector<double> mine;
            while (sclock::now() < until) {
                auto r = rawGet(port, "/api/state", p.token(), 15s);
                if (r.status == 200) mine.push_back(r.seconds * 1000);
                else failed++;
            }
            std::lock_guard l(mu);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    for (auto& t : ts) t.join();
    long rss1 = procStatusKiB(p.pid(), "VmRSS");
    std::printf("poll: %d pollers for %d s: %zu answered, %ld failed; memory %.0f -> %.0f MB\n", o.pollers,
                o.pollSeconds, times.size(), failed.load(), mb(rss0), mb(rss1));
    std::printf("poll: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(times, 0.5), percentile(times, 0.99),
                percentile(times, 1.0));
    std::printf("poll: connection attempts dropped by full listen queues meanwhile (whole system): %ld\n",
                listenDrops() - drops0);
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

double msSince(sclock::time_point t) { return std::chrono::duration<double, std::milli>(sclock::now() - t).count(); }

void startup(const options& o) {
    std::vector<double> page, bare;
    int pageBytes = 0;
    for (int i = 0; i < 7; i++) {
        {
            scratchDir dir;
            auto t0 = sclock::now();
            velmoraProcess p(dir.path().string(), {}, true, o.binary);
            std::string target = p.url().substr(p.base().size());
            rawReply r;
            // The address is printed once the server listens; ask until the page comes.
            do r = rawGet(portOf(p), target, "", 5s);
            while (r.status != 200 && msSince(t0) < 20000);
            page.push_back(msSince(t0));
            pageBytes = static_cast<int>(r.text.size());
        }
        auto t1 = sclock::now();
        pid_t pid = -1;
        char truePath[] = "/bin/true";
        char* argv[] = {truePath, nullptr};
        if (posix_spawn(&pid, truePath, nullptr, nullptr, argv, environ) == 0) {
            int st = 0;
            waitpid(pid, &st, 0);
        }
        bare.push_back(msSince(t1));
    }
    double m = median(page), b = median(bare);
    std::printf("startup: spawn to the page's last byte (%d bytes) median %.1f ms (min %.1f, max %.1f) of 7\n",
                pageBytes, m, percentile(page, 0), percentile(page, 1));
    std::printf("startup: spawning /bin/true median %.2f ms; start-up = %.0fx that\n", b, m / b);
}

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string f;
    long ut = 0, st = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14) ut = std::atol(f.c_str());
        if (i == 15) st = std::atol(f.c_str());
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's busy and total jiffies (all cores) from /proc/stat.
std::pair<double, double> machineJiffies() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double v[10] = {}, total = 0;
    in >> cpu;
    for (double& x : v) {
        in >> x;
        total += x;
    }
    return {total - v[3] - v[4], total};  // less idle and iowait
}

void idle(const options& o) {
    scratchDir quietDir, pageDir, fullDir, taggedDir;
    std::filesystem::create_directories(fullDir / "out");
    for (int i = 0; i < 500; i++) {
        velmora::testing::ipaSpec s;
        s.bundleID = "ru.bench.app" + std::to_string(i);
        s.metadata = velmora::testing::storeMetadata("user@example.com");
        velmora::testing::writeIPA((fullDir / "out").string() + "/App_" + std::to_string(i) + "_abcd1234.ipa", s);
    }
    velmoraProcess quiet(quietDir.path().string(), {}, true, o.binary);
    velmoraProcess page(pageDir.path().string(), {}, true, o.binary);
    velmoraProcess full(fullDir.path().string(), {}, true, o.binary);
    // The same library polled as the page polls now: its last tag sent back, 304 while nothing changed.
    std::filesystem::copy(fullDir / "out", taggedDir / "out");
    velmoraProcess tagged(taggedDir.path().string(), {}, true, o.binary);
    // Let start-up work (first listing, metadata reads) finish before the window.
    std::this_thread::sleep_for(3s);
    for (auto* p : {&page, &full, &tagged}) p->raw("GET", p->url().substr(p->base().size()));
    std::string tag;
    int unchanged = 0;
    auto pollTagged = [&] {
        std::vector<std::string> h{"X-Token: " + tagged.token()};
        if (!tag.empty()) h.push_back("If-None-Match: " + tag);
        auto r = tagged.raw("POST", "/api/state", h);
        if (r.status == 304) unchanged++;
        else if (r.status == 200) tag = r.headers["etag"];
        return r.status == 200 || r.status == 304;
    };
    double c0[4] = {cpuSeconds(quiet.pid()), cpuSeconds(page.pid()), cpuSeconds(full.pid()), cpuSeconds(tagged.pid())};
    auto m0 = machineJiffies();
    auto t0 = sclock::now();
    auto until = t0 + std::chrono::seconds(o.idleSeconds);
    auto nextPing = t0;
    int polls = 0, failed = 0;
    for (auto tick = t0; tick < until; tick += 1500ms) {
        std::this_thread::sleep_until(tick);
        bool ping = tick >= nextPing;
        if (ping) nextPing += 20s;
        for (auto* p : {&page, &full}) {
            if (ping && p->api("/api/ping").status != 200) failed++;
            if (p->api("/api/state").status != 200) failed++;
        }
        if (ping && tagged.api("/api/ping").status != 200) failed++;
        if (!pollTagged()) failed++;
        polls++;
    }
    std::this_thread::sleep_until(until);
    double secs = std::chrono::duration<double>(sclock::now() - t0).count();
    auto m1 = machineJiffies();
    double c1[4] = {cpuSeconds(quiet.pid()), cpuSeconds(page.pid()), cpuSeconds(full.pid()), cpuSeconds(tagged.pid())};
    const char* names[4] = {"no page", "page open", "page open, 500 packages", "the same, tag sent back"};
    std::printf("idle: %.0f s window, %d state polls per open page, %d failed requests, %d of %d tagged polls 304\n",
                secs, polls, failed, unchanged, polls);
    for (int i = 0; i < 4; i++)
        std::printf("idle: %-24s %.2f s CPU = %.3f%% of one core\n", names[i], c1[i] - c0[i],
                    100 * (c1[i] - c0[i]) / secs);
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("idle: whole machine busy meanwhile: %.1f%% of %ld cores (other work on this machine)\n",
                100 * (m1.first - m0.first) / (m1.second - m0.second), cores);
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--binary") o.binary = v;
        else if (k == "--only") o.only = v;
        else if (k == "--flood-mib") o.floodMiB = std::atol(v.c_str());
        else if (k == "--slow") o.slow = std::atoi(v.c_str());
        else if (k == "--slow-seconds") o.slowSeconds = std::atoi(v.c_str());
        else if (k == "--pollers") o.pollers = std::atoi(v.c_str());
        else if (k == "--poll-seconds") o.pollSeconds = std::atoi(v.c_str());
        else if (k == "--idle-seconds") o.idleSeconds = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    std::printf("program: %s\n", o.binary.empty() ? "this build" : o.binary.c_str());
    std::fflush(stdout);
    if (o.only.empty() || o.only == "flood") flood(o);
    std::fflush(stdout);
    if (o.only.empty() || o.only == "slow") slow(o);
    std::fflush(stdout);
    if (o.only.empty() || o.only == "poll") pollers(o);
    std::fflush(stdout);
    if (o.only.empty() || o.only == "startup") startup(o);
    std::fflush(stdout);
    if (o.only.empty() || o.only == "idle") idle(o);
    return 0;
}
