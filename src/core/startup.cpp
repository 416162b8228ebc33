#include "core/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "core/listener.h"
#include "core/pages.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace velmora {

namespace {

int instanceLockFd = -1;  // held for the life of the process, never accepts

bool listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    instanceLockFd = fd;
    return true;
}

}  // namespace

std::string resolveDataDir() {
    std::string env = getenvStr("VELMORA_DATA");
    if (!env.empty()) return env;
    std::string cfg = platform::userConfigDir();
    if (!cfg.empty()) return joinPath(cfg, "Velmora");
    std::string tmp = getenvStr("TMPDIR");
    return joinPath(tmp.empty() ? "/tmp" : tmp, "Velmora");
}

std::string resolveOutDir() {
    std::string env = getenvStr("VELMORA_OUT");
    if (!env.empty()) return env;
    // Relative to the working folder when the home folder is unknown.
    return joinPath(platform::downloadsDir(), "Velmora");
}

int instancePort(const std::string& dataDir) {
    uint32_t h = 2166136261u;
    for (char c : dataDir) {
        unsigned char b = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h ^= b;
        h *= 16777619u;
    }
    return 20000 + static_cast<int>(h % 20000);
}

std::string instanceAddr(const std::string& dataDir) { return "127.0.0.1:" + std::to_string(instancePort(dataDir)); }

std::string runningCopy(const std::string& dataDir, const std::function<bool(const std::string&)>& pingCopy) {
    int port = instancePort(dataDir);
    if (listenOn(port)) return "";
    auto until = clock::now() + std::chrono::seconds(3);
    for (;;) {
        auto content = readFile(joinPath(dataDir, "instance.url"), 4096);
        if (content.ok() && pingCopy(content.value)) return content.value;
        if (clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
}

std::string makeToken() {
    std::string token = randomHex(24);
    if (token.empty()) {
        // No secure random source means no safe token: better not to serve at all.
        logf("token: no random source");
        std::abort();
    }
    return token;
}

tickAction decideTick(const tickInput& in) {
    using std::chrono::seconds;
    // An install holds the phone: quitting in the middle would leave a
    // half-written package on it, so every quit waits for the install.
    if (in.installing) return tickAction::stay;
    // A tab left open keeps the program after the window closes, as after a goodbye.
    if (in.windowClosed && !in.otherPages) return tickAction::quit;
    // A goodbye ends the program only when it came from the last open page.
    if (in.closedAt && in.now - *in.closedAt > seconds(3) && !in.otherPages) return tickAction::quit;
    if (in.lastPing && in.now - *in.lastPing > pageLifetime) return tickAction::quit;
    if (!in.lastPing && in.now - in.start > seconds(600)) return tickAction::quit;
    return tickAction::stay;
}

void quit(app& a, webServer& srv) {
    a.raiseQuit();
    a.cancelAll();
    // Wait (briefly) for the Apple-account operation in progress to notice.
    auto idle = std::make_shared<std::promise<void>>();
    auto idleF = idle->get_future();
    std::thread([&a, idle] {
        std::lock_guard l(a.opMu);
        idle->set_value();
    }).detach();
    idleF.wait_for(std::chrono::seconds(5));
    srv.shutdown(std::chrono::seconds(3));
}

void removeStaleTemporaries(const std::string& dataDir, const std::string& libDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dataDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2)) {
            if (it->path().filename() == ".ipatool" || fs::equivalent(it->path(), libDir, e2))
                it.disable_recursion_pending();
            continue;
        }
        std::string name = it->path().filename().string();
        bool temporary = name.size() > 4 && (name.ends_with(".tmp") || name.ends_with(".new"));
        if (temporary && it->is_regular_file(e2) && !it->is_symlink(e2)) fs::remove(it->path(), e2);
    }
}

int runMain(const features& f) {
    ::signal(SIGPIPE, SIG_IGN);
    // A session's end or a plain kill (SIGTERM, SIGHUP, SIGINT) quits in order, so that no
    // ipatool run outlives the program. Blocked before any thread starts, so every thread
    // inherits the mask and one thread alone takes them; children get a clean mask.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&quitSignals, sig);
    ::pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    std::string dataDir = resolveDataDir();
    (void)makeDirs(dataDir, 0700);
    openLogFile(joinPath(dataDir, "velmora.log"));
    std::string outDir = resolveOutDir();

    std::string other = runningCopy(dataDir, f.pingCopy);
    if (!other.empty()) {
        // The serving copy's pings never reach this process: its window is watched by
        // nobody once this process ends, so wait only for a window that fails at once.
        platform::openAppWindow(other, dataDir, {[] { return false; }, [] {}});
        platform::settleWindow(std::chrono::seconds(3));
        return 0;
    }

    // Lives for the process: background loops keep references to it.
    app& a = *new app();
    a.dataDir = dataDir;
    a.outDir = outDir;
    a.libDir = joinPath(dataDir, "library");
    removeStaleTemporaries(dataDir, a.libDir);
    // A page forwarding to an earlier copy's address (see openInBrowser).
    ::unlink(platform::browserPagePath(dataDir).c_str());

    std::string token = makeToken();
    router& r = *new router();
    f.registerAll(a, r, token);
    f.load(a);
    a.loadPrefs();
    addCoreRoutes(r, token);

    webServer& srv = *new webServer(a, r);
    std::string portEnv = getenvStr("VELMORA_PORT");
    int port = 0;
    if (!portEnv.empty()) {
        try {
            port = std::stoi(portEnv);
        } catch (...) {
            port = -1;
        }
    }
    auto bound = port < 0 ? result<int>(newError("listen tcp: bad port " + portEnv)) : srv.listen("127.0.0.1", port);
    if (!bound.ok()) {
        logf("{}", bound.err.message());
        // The app object lives for the process; end like the orderly quit does.
        std::_Exit(1);
    }
    std::string pageAddr = "http://127.0.0.1:" + std::to_string(bound.value) + "/?t=" + token;
    if (!getenvStr("VELMORA_PRINT_URL").empty()) {
        std::printf("%s\n", pageAddr.c_str());
        std::fflush(stdout);
    }
    std::string instanceFile = joinPath(dataDir, "instance.url");
    if (error err = writeFileAtomic(instanceFile, pageAddr, 0600)) logf("instance: {}", err.message());

    srv.start();
    f.startLoops(a);
    // A quit signal wakes the main loop at once (sigwait is on every POSIX system).
    auto quitBy = std::make_shared<std::atomic<int>>(0);
    context signalled = context::background();
    cancelFunc wake;
    std::tie(signalled, wake) = withCancel(context::background());
    std::thread([quitSignals, quitBy, wake] {
        int sig = 0;
        if (::sigwait(&quitSignals, &sig) == 0) {
            quitBy->store(sig);
            wake();
        }
    }).detach();
    // Not the quit signal: with a tab still open the program, and its loops, go on.
    context windowEnded = context::background();
    cancelFunc endWindow;
    std::tie(windowEnded, endWindow) = withCancel(signalled);
    platform::openAppWindow(pageAddr, dataDir, {[&a] { return a.pageSeen.load(); }, [endWindow] { endWindow(); }});

    auto start = clock::now();
    auto next = start;
    bool windowNoted = false;
    for (;;) {
        next += std::chrono::seconds(1);
        // The window closed after the page came: quit now, unless an install
        // runs or another page is open. The signal stays raised, so wait
        // plainly once it is.
        bool windowClosed = true;
        if (windowEnded.done())
            std::this_thread::sleep_until(next);
        else
            windowClosed = windowEnded.waitUntil(next);
        if (int sig = quitBy->load()) {
            logf("quit: signal {}", sig);
            break;
        }
        tickInput in;
        in.now = clock::now();
        in.start = start;
        {
            std::lock_guard l(a.mu);
            if (windowClosed && !windowNoted) {
                windowGoneLocked(a, in.now);
                windowNoted = true;
            }
            in.lastPing = a.lastPing;
            in.closedAt = a.closedAt;
            in.installing = a.installing;
            in.otherPages = pagesAliveLocked(a, in.now, pageLifetime);
        }
        in.windowClosed = windowClosed;
        auto act = decideTick(in);
        if (act == tickAction::stay) continue;
        break;
    }
    quit(a, srv);
    platform::closeOwnWindow();
    ::unlink(instanceFile.c_str());
    ::unlink(platform::browserPagePath(dataDir).c_str());
    std::fflush(stdout);
    // Background loops never stop; end the process without running destructors
    // under their feet.
    std::_Exit(0);
}

}  // namespace velmora
