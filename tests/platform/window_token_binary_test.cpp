// The page token never reaches a command line or an environment on the way
// to the page: the real program with its window (under an X server of its
// own), then with the browser (a stand-in xdg-open), each time with a second
// start handing over to the running copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/child_watch.h"
#include "support/scratch.h"
#include "support/velmora_process.h"

extern char** environ;

using namespace velmora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return f();
}

// An Xvfb of its own; the display number is chosen by Xvfb (-displayfd).
class xServer {
public:
    xServer() {
        int p[2];
        if (::pipe(p) != 0) return;
        std::string fd = std::to_string(p[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(p[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(p[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~xServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

bool windowBindings() {
    return std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); "
                       "gi.require_version('WebKit2', '4.1')\" 2>/dev/null") == 0;
}

// No trace of the token in what every local user may read of the processes.
void expectNoToken(commandLineWatch& watch, const std::string& token, const std::string& who) {
    for (auto& line : watch.lines()) EXPECT_EQ(line.find(token), std::string::npos) << who << ": " << line;
    for (auto& env : watch.environments())
        EXPECT_EQ(env.find(token), std::string::npos) << who << "'s child has the token in its environment";
}

bool anyLine(commandLineWatch& watch, const std::function<bool(const std::string&)>& pred) {
    for (auto& line : watch.lines())
        if (pred(line)) return true;
    return false;
}

}  // namespace

TEST(WindowToken, NoTokenOnTheWayToTheWindow) {
    if (!windowBindings()) GTEST_SKIP() << "needs /usr/bin/python3 with GTK 3 and WebKit2 4.1 bindings";
    xServer x;
    if (x.display().empty()) GTEST_SKIP() << "needs Xvfb";
    scratchDir dir;
    std::vector<std::string> env = {"VELMORA_NO_WINDOW=", "DISPLAY=" + x.display(), "WAYLAND_DISPLAY"};
    velmoraProcess v(dir.path().string(), env);
    // The window lives long; its loading must not starve behind the scans.
    commandLineWatch watch(v.pid(), 300ms);
    fs::path log = fs::path(v.dataDir()) / "velmora.log";
    // The page inside the window pinged: it had the token.
    ASSERT_TRUE(waitFor([&] { return readAll(log).find("page: first ping") != std::string::npos; }, 40s))
        << readAll(log);
    std::string origin = v.base();
    EXPECT_TRUE(anyLine(watch, [&](const std::string& l) {
        return l.rfind("/usr/bin/python3 -c ", 0) == 0 && l.find(" " + origin + " ") != std::string::npos;
    })) << "no window process seen";

    // A second start finds the window by its origin and brings it to the front.
    velmoraProcess second(dir.path().string(), env, false);
    commandLineWatch secondWatch(second.pid(), 300ms);
    EXPECT_EQ(second.waitExit(15000ms), 0);
    EXPECT_FALSE(fs::exists(fs::path(v.dataDir()) / "open.html")) << "the browser was asked";
    expectNoToken(watch, v.token(), "the program");
    expectNoToken(secondWatch, v.token(), "the second start");
}

TEST(WindowToken, NoTokenOnTheWayToTheBrowser) {
    scratchDir dir;
    fs::path bin = dir / "bin", opened = dir / "opened";
    fs::create_directories(bin);
    // The stand-in browser notes what it was given and what that file said then.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\ncat \"$1\" >> '"
                                    << (dir / "read").string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::vector<std::string> env = {"VELMORA_NO_WINDOW=", "VELMORA_NO_WEBVIEW=1",
                                    "PATH=" + bin.string() + ":" + std::string(std::getenv("PATH"))};
    velmoraProcess v(dir.path().string(), env);
    commandLineWatch watch(v.pid());
    fs::path forward = fs::path(v.dataDir()) / "open.html";
    auto lines = [&] {
        std::vector<std::string> out;
        std::ifstream in(opened);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    // What the file said when the browser read it: the address with the token.
    ASSERT_TRUE(waitFor([&] { return readAll(dir / "read").find("url=" + v.url() + "\"") != std::string::npos; }, 10s))
        << readAll(dir / "read");
    EXPECT_EQ(lines(), std::vector<std::string>{forward.string()});
    // Only the user may read it, in a folder only the user may enter.
    EXPECT_EQ(fs::status(forward).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(v.dataDir()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A second start hands over the same way.
    velmoraProcess second(dir.path().string(), env, false);
    commandLineWatch secondWatch(second.pid());
    EXPECT_EQ(second.waitExit(15000ms), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{forward.string(), forward.string()}));
    expectNoToken(watch, v.token(), "the program");
    expectNoToken(secondWatch, v.token(), "the second start");

    // Quitting takes the forwarding page away with the address it names.
    EXPECT_EQ(v.raw("POST", "/bye?t=" + v.token()).status, 204);
    EXPECT_EQ(v.waitExit(15000ms), 0);
    EXPECT_FALSE(fs::exists(forward));
}
