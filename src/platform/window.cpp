#include "platform/window.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/window_impl.h"

namespace velmora::platform {

namespace {

// One window started by this process, shared by its two watchers.
struct windowSession {
    std::string pageAddr, dataDir, pidFile;
    windowHooks hooks;
    std::atomic<pid_t> pid{0};
    // Switched from unset to set at most once, by the watcher that hands the page to the browser.
    std::atomic<bool> fallback{false};
    // Cancelled when the window process has ended (the window-ended signal).
    context ended = context::background();
    cancelFunc markEnded;
    // Cancelling it kills the window process.
    cancelFunc kill;
};

// What this process still waits for before a hand-over copy may exit: its
// window session (until the window ends) and the browser openers it started.
// Never destroyed: watcher threads may still wake waiters while the process exits.
std::mutex& pendingMu = *new std::mutex;
std::condition_variable& pendingCv = *new std::condition_variable;
int openersRunning = 0;
std::shared_ptr<windowSession> current;  // the last window started here

void printLine(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string exitText(const processOutput& o) {
    std::string s = o.signal ? "signal " + std::to_string(o.signal) : "exit status " + std::to_string(o.exitCode);
    // The script says in one stderr line why it gave up.
    std::string err = trimSpace(o.err);
    if (auto nl = err.rfind('\n'); nl != std::string::npos) err = trimSpace(err.substr(nl + 1));
    if (!err.empty()) s += " (" + err.substr(0, 200) + ")";
    return s;
}

bool fallbackOnce(windowSession& s) {
    bool expected = false;
    return s.fallback.compare_exchange_strong(expected, true);
}

void timeoutWatcher(std::shared_ptr<windowSession> s, clock::duration noPage) {
    if (!s->ended.waitUntil(clock::now() + noPage)) {
        if (!s->hooks.pageSeen() && fallbackOnce(*s)) {
            logf("window: no page, the browser takes over");
            s->kill();
            openInBrowser(s->pageAddr, s->dataDir);
            return;  // the page lives on in the browser: no quit
        }
        while (!s->ended.waitUntil(clock::now() + std::chrono::hours(24))) {
        }
    }
    if (!s->fallback.load()) s->hooks.closed();
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A page that sends the browser on to addr at once. The script replaces the
// file in the history; the refresh and the link are there for a browser that
// runs no script from files.
std::string forwardingPage(const std::string& addr) {
    std::string quoted = "\"";
    for (char c : addr) {
        if (c == '"' || c == '\\' || c == '<' || static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
            quoted += buf;
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    std::string a = htmlEscape(addr);
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + a + "\">\n<title>Velmora</title>\n"
           "<script>location.replace(" + quoted + ");</script>\n</head>\n<body><a href=\"" + a +
           "\">Velmora</a></body></html>\n";
}

}  // namespace

std::string browserPagePath(const std::string& dataDir) { return joinPath(dataDir, "open.html"); }

std::string pageOrigin(const std::string& pageAddr) {
    auto scheme = pageAddr.find("://");
    if (scheme == std::string::npos) return "";
    return pageAddr.substr(0, pageAddr.find_first_of("/?#", scheme + 3));
}

void openInBrowser(const std::string& pageAddr, const std::string& dataDir) {
    std::string forward = browserPagePath(dataDir);
    {
        std::lock_guard l(pendingMu);
        openersRunning++;
    }
    auto done = [pageAddr, forward](bool ok) {
        if (!ok) {
            ::unlink(forward.c_str());
            printLine("Откройте в браузере: " + pageAddr);
        }
        std::lock_guard l(pendingMu);
        openersRunning--;
        pendingCv.notify_all();
    };
    // Private to the user like the data folder it is in; the browser reads it
    // after the opener has returned, so it stays until the serving copy quits.
    if (error err = writeFileAtomic(forward, forwardingPage(pageAddr), 0600)) {
        logf("window: {}", err.message());
        done(false);
        return;
    }
    processSpec spec;
    spec.argv = openerCommand(forward);
    error err = spawnWatched(spec, [done, opener = spec.argv[0]](int code, int sig) {
        if (code != 0)
            logf("window: {} ended with {}", opener,
                 sig ? "signal " + std::to_string(sig) : "exit status " + std::to_string(code));
        done(code == 0);
    });
    if (err) {
        logf("window: {}", err.message());
        done(false);
    }
}

void openFolder(const std::string& target) {
    processSpec spec;
    spec.argv = openerCommand(target);
    (void)spawnDetached(spec);
}

bool runWatchedWindow(const std::vector<std::string>& argv, const std::string& pageAddr, const std::string& dataDir,
                      const windowHooks& hooks, clock::duration noPage) {
    auto s = std::make_shared<windowSession>();
    s->pageAddr = pageAddr;
    s->dataDir = dataDir;
    s->pidFile = joinPath(dataDir, "window.pid");
    s->hooks = hooks;
    std::tie(s->ended, s->markEnded) = withCancel(context::background());
    auto [procCtx, kill] = withCancel(context::background());
    s->kill = kill;

    auto startedPid = std::make_shared<std::promise<pid_t>>();
    auto startedF = startedPid->get_future();
    processSpec spec;
    spec.argv = argv;
    // The address carries the page token: never on the command line. "window=1" tells the
    // page it is the window's, so the program knows which page ended with it.
    spec.input = pageAddr + (pageAddr.find('?') == std::string::npos ? "?" : "&") + "window=1\n";
    spec.outputLimit = 64 << 10;
    // The window's helpers (a browser it opened for a link, WebKit's own processes)
    // may keep its output open: its own exit is what counts.
    spec.streamGrace = std::chrono::milliseconds(0);
    if (int sig = focusSignal()) spec.blockedSignals = {sig};
    spec.started = [s, startedPid](pid_t pid) {
        s->pid = pid;
        (void)writeFileAtomic(s->pidFile, std::to_string(pid), 0600);
        startedPid->set_value(pid);
    };
    {
        std::lock_guard l(pendingMu);
        current = s;
    }
    // The exit watcher.
    std::thread([s, spec, procCtx, startedPid] {
        auto out = runProcess(procCtx, spec);
        if (!out.ok()) {
            logf("window: {}", out.err.message());
            startedPid->set_value(0);
            s->markEnded();
            std::lock_guard l(pendingMu);
            pendingCv.notify_all();
            return;
        }
        // Only our own pid: a later window may have written the file since.
        auto content = readFile(s->pidFile, 64);
        if (content.ok() && content.value == std::to_string(s->pid.load())) ::unlink(s->pidFile.c_str());
        if (!s->hooks.pageSeen() && fallbackOnce(*s)) {
            logf("window: closed before the page came: {}", exitText(out.value));
            openInBrowser(s->pageAddr, s->dataDir);
        }
        s->markEnded();
        std::lock_guard l(pendingMu);
        pendingCv.notify_all();
    }).detach();
    pid_t pid = startedF.get();
    if (pid <= 0) {
        std::lock_guard l(pendingMu);
        if (current == s) current.reset();
        return false;
    }
    std::thread(timeoutWatcher, s, noPage).detach();
    return true;
}

void settleWindow(clock::duration limit) {
    auto until = clock::now() + limit;
    std::unique_lock l(pendingMu);
    pendingCv.wait_until(l, until, [] { return openersRunning == 0 && (!current || current->ended.done()); });
}

void closeOwnWindow() {
    std::shared_ptr<windowSession> s;
    {
        std::lock_guard l(pendingMu);
        s = current;
    }
    if (s && !s->ended.done()) s->kill();
}

bool focusRunningWindow(const std::string& dataDir, const std::string& pageAddr) {
    auto content = readFile(joinPath(dataDir, "window.pid"), 64);
    if (!content.ok()) return false;
    const std::string& t = content.value;
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    long long n = std::stoll(t);
    if (n <= 0 || n > 0x7fffffff) return false;
    pid_t pid = static_cast<pid_t>(n);
    if (::kill(pid, 0) != 0) return false;
    // A stale file may name a process that has nothing to do with us now.
    if (!isOurWindow(pid, pageAddr)) return false;
    return bringToFront(pid);
}

bool openOwnWindow(const std::string& pageAddr, const std::string& dataDir, const windowHooks& hooks) {
    if (!getenvStr("VELMORA_NO_WEBVIEW").empty()) return false;
    if (focusRunningWindow(dataDir, pageAddr)) return true;
    return runWatchedWindow(windowCommand(pageAddr, windowIconPath()), pageAddr, dataDir, hooks,
                            std::chrono::seconds(10));
}

void openAppWindow(const std::string& pageAddr, const std::string& dataDir, const windowHooks& hooks) {
    if (!getenvStr("VELMORA_NO_WINDOW").empty()) {
        printLine("Velmora: " + pageAddr);
        return;
    }
    // Whatever the window does, a user at a terminal always has a way in.
    if (::isatty(STDOUT_FILENO)) printLine("Velmora: " + pageAddr);
    if (openOwnWindow(pageAddr, dataDir, hooks)) return;
    openInBrowser(pageAddr, dataDir);
}

}  // namespace velmora::platform
