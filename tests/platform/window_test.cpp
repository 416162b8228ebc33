// The window's watchers around stand-in window processes (no display needed);
// the real window script under Xvfb is in window_binary_test.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fsutil.h"
#include "base/process.h"
#include "platform/window.h"
#include "support/env.h"
#include "support/scratch.h"

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An xdg-open on PATH that notes every address it is given.
class stubBrowser {
public:
    stubBrowser() : path_("PATH", (dir_ / "bin").string() + ":" + getenvStr("PATH")) {
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened").string()
                                              << "'\nexit \"${STUB_STATUS:-0}\"\n";
        fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "opened");
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    bool waitOpened(size_t n, std::chrono::milliseconds limit) const {
        auto until = clock::now() + limit;
        while (opened().size() < n && clock::now() < until) std::this_thread::sleep_for(20ms);
        return opened().size() >= n;
    }

private:
    velmora::testing::scratchDir dir_;
    velmora::testing::envVar path_;
};

struct hooksProbe {
    std::atomic<bool> seen{false};
    std::atomic<int> quits{0};
    platform::windowHooks hooks() {
        return {[this] { return seen.load(); }, [this] { quits++; }};
    }
};

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto until = clock::now() + limit;
    while (!f() && clock::now() < until) std::this_thread::sleep_for(20ms);
    return f();
}

const std::string page = "http://127.0.0.1:1/?t=abc";

// What the browser was given: the forwarding page in the data folder, private
// to the user, that sends it on to the page.
void expectForwardingPage(const std::vector<std::string>& opened, const fs::path& data) {
    fs::path forward = data / "open.html";
    ASSERT_EQ(opened, std::vector<std::string>{forward.string()});
    EXPECT_EQ(fs::status(forward).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto text = readFile(forward.string());
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text.value.find("<meta http-equiv=\"refresh\" content=\"0; url=" + page + "\">"), std::string::npos)
        << text.value;
    EXPECT_NE(text.value.find("location.replace(\"" + page + "\")"), std::string::npos) << text.value;
}

}  // namespace

TEST(Window, ScriptThatFailsAtOnceHandsThePageToTheBrowserOnce) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    hooksProbe probe;
    ASSERT_TRUE(platform::runWatchedWindow({"/bin/sh", "-c", "echo 'velmora window: no display' >&2; exit 1"}, page,
                                           data.path().string(), probe.hooks(), 5s));
    ASSERT_TRUE(browser.waitOpened(1, 5s));
    std::this_thread::sleep_for(300ms);
    expectForwardingPage(browser.opened(), data.path());
    EXPECT_EQ(probe.quits, 0);  // the page lives on in the browser
    EXPECT_FALSE(fs::exists(data / "window.pid"));
}

TEST(Window, TheWindowReadsTheAddressFromItsInput) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    hooksProbe probe;
    probe.seen = true;
    fs::path got = data / "got";
    ASSERT_TRUE(platform::runWatchedWindow({"/bin/sh", "-c", "read a; printf '%s' \"$a\" > '" + got.string() + "'"},
                                           page, data.path().string(), probe.hooks(), 5s));
    EXPECT_TRUE(waitFor([&] { return probe.quits > 0; }, 5s));
    auto text = readFile(got.string());
    ASSERT_TRUE(text.ok());
    // "window=1" lets the page know it is the window's.
    EXPECT_EQ(text.value, page + "&window=1");
}

TEST(Window, ABrowserThatFailsGetsNoFileLeftBehind) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    velmora::testing::envVar failing("STUB_STATUS", "3");
    platform::openInBrowser(page, data.path().string());
    platform::settleWindow(5s);
    ASSERT_EQ(browser.opened().size(), 1u);
    EXPECT_FALSE(fs::exists(data / "open.html"));
}

TEST(Window, NoPageInTimeKillsTheWindowAndOpensTheBrowserOnce) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    hooksProbe probe;
    auto start = clock::now();
    ASSERT_TRUE(platform::runWatchedWindow({"/bin/sleep", "30"}, page, data.path().string(), probe.hooks(), 400ms));
    // The window file names the running window process.
    auto pidText = readFile((data / "window.pid").string());
    ASSERT_TRUE(pidText.ok());
    pid_t pid = std::stoi(pidText.value);
    EXPECT_EQ(::kill(pid, 0), 0);
    ASSERT_TRUE(browser.waitOpened(1, 5s));
    EXPECT_GE(clock::now() - start, 400ms);
    // Killed, and its exit (a window that ended before the page) opens nothing more.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(data / "window.pid"); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(probe.quits, 0);
}

TEST(Window, ClosingAfterThePageCameRaisesQuitOnceAndOpensNothing) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    hooksProbe probe;
    probe.seen = true;
    // Closed both before and after the time-out watcher's wait ends.
    for (auto [life, limit] : {std::pair{"0.3", 5000ms}, std::pair{"0.6", 200ms}}) {
        probe.quits = 0;
        ASSERT_TRUE(platform::runWatchedWindow({"/bin/sleep", life}, page, data.path().string(), probe.hooks(), limit));
        EXPECT_TRUE(waitFor([&] { return probe.quits > 0; }, 5s)) << life;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(probe.quits, 1);
        EXPECT_FALSE(fs::exists(data / "window.pid"));
    }
    EXPECT_TRUE(browser.opened().empty());
}

TEST(Window, ScriptThatCannotStartIsRefused) {
    stubBrowser browser;
    velmora::testing::scratchDir data;
    hooksProbe probe;
    EXPECT_FALSE(platform::runWatchedWindow({"/nonexistent/osascript"}, page, data.path().string(), probe.hooks(), 1s));
    platform::settleWindow(2s);
    EXPECT_TRUE(browser.opened().empty());  // the caller opens the browser itself
    EXPECT_EQ(probe.quits, 0);
}

TEST(Window, FocusOnlyALiveWindowOfOurs) {
    velmora::testing::scratchDir data;
    std::string pidFile = (data / "window.pid").string();
    EXPECT_FALSE(platform::focusRunningWindow(data.path().string(), page));  // no file
    for (std::string bad : {"", "abc", "0", "-5", "12 ", "99999999999999999999"}) {
        ASSERT_FALSE(writeFileAtomic(pidFile, bad, 0600));
        EXPECT_FALSE(platform::focusRunningWindow(data.path().string(), page)) << bad;
    }
    // A process that has ended.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    ASSERT_FALSE(writeFileAtomic(pidFile, std::to_string(gone), 0600));
    EXPECT_FALSE(platform::focusRunningWindow(data.path().string(), page));
    // A live process that is not our window (a reused id) is left alone: SIGUSR1 would end it.
    pid_t other = fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        _exit(127);
    }
    ASSERT_FALSE(writeFileAtomic(pidFile, std::to_string(other), 0600));
    EXPECT_FALSE(platform::focusRunningWindow(data.path().string(), page));
    std::this_thread::sleep_for(200ms);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the stranger was signalled";
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

#ifndef __APPLE__
TEST(Window, ScriptsAreCompiledIn) {
    auto script = platform::windowScript();
    EXPECT_NE(script.find("SIGUSR1"), std::string_view::npos);
    auto argv = platform::windowCommand(page, "/icon.png");
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], "/usr/bin/python3");
    EXPECT_EQ(argv[1], "-c");
    EXPECT_EQ(argv[2], script);
    EXPECT_EQ(argv[3], "http://127.0.0.1:1");  // the token goes to its input
    EXPECT_EQ(argv[4], "/icon.png");
}
#endif

TEST(Window, PageOrigin) {
    for (auto [addr, origin] : std::vector<std::pair<std::string, std::string>>{
             {page, "http://127.0.0.1:1"},
             {"http://127.0.0.1:8080?t=x", "http://127.0.0.1:8080"},
             {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
             {"127.0.0.1:8080/?t=x", ""}})
        EXPECT_EQ(platform::pageOrigin(addr), origin) << addr;
}
