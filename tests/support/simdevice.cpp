/*
 * Runs the simulator script as a child process and talks to it over two pipes. The constructor
 * writes the configuration, forks, waits for the line "ready" and only then sets the socket
 * variable. After that, set() sends one JSON line and waits for one answer line, while events()
 * and stateFile() read files the child leaves on disk. Closing the child's stdin is the signal to
 * end, so stop() depends on no other process holding that pipe open.
 */
#include "support/simdevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/paths.h"

namespace velmora::testing {

namespace {

// Certificates take seconds to make; each test program makes them once per mode.
std::string sharedStateDir(const std::string& certs) {
    // Static, so the folders outlive each simDevice. Devices with the same certs value share one
    // folder, and the lock covers its first creation.
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<scratchDir>> dirs;
    std::lock_guard l(m);
    auto& d = dirs[certs];
    if (!d) d = std::make_unique<scratchDir>();
    return d->path().string();
}

}  // namespace

simDevice::simDevice(options o) {
    socket_ = (dir_ / "usbmuxd.sock").string();
    stateDir_ = sharedStateDir(o.certs);
    {
        // The inner scope closes the file, so the configuration is fully on disk before the child
        // starts.
        std::ofstream cfg(dir_ / "config.json");
        cfg << o.config.dump();
    }
    std::vector<std::string> args = {"python3",
                                     std::string(VELMORA_FIXTURES) + "/simdevice/simdevice.py",
                                     "--socket", socket_,
                                     "--config", (dir_ / "config.json").string(),
                                     "--state-dir", stateDir_,
                                     "--afc-root", afcRoot(),
                                     "--log", (dir_ / "events.jsonl").string(),
                                     "--certs", o.certs};
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe");
    std::string errPath = (dir_ / "stderr.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errFd >= 0) dup2(errFd, 2);
        // Drops the child's copies of the pipe ends. If it kept the write end of its own stdin, it
        // would never see end of input when the parent closes in_.
        for (int fd = 3; fd < 1024; fd++) ::close(fd);
        std::vector<char*> argv;
        // argv points into the strings of args, which stay in place until exec replaces the
        // process.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    // Processes started later by the code under test must not inherit these ends, or closing in_
    // in stop() would not end the simulator's input.
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    std::string first = readLine(60000);
    if (first != "ready") {
        // The destructor does not run when a constructor throws, so the child is ended here. Its
        // error output is read before dir_ is removed during unwinding.
        stop();
        std::ifstream err(errPath);
        std::string text((std::istreambuf_iterator<char>(err)), {});
        throw std::runtime_error("simulator did not start: " + first + "\n" + text);
    }
    env_ = std::make_unique<envVar>("USBMUXD_SOCKET_ADDRESS", socket_);
}

simDevice::~simDevice() { stop(); }

// Returns the next line without its newline, or "" on timeout, end of output or a read error.
// Bytes after the newline stay in pending_ for the next call: "ready\n{" returns "ready" and keeps
// "{".
std::string simDevice::readLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return "";
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, size_t(n));
    }
}

void simDevice::set(const velmora::json& patch) {
    std::string line = velmora::json{{"set", patch}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("simulator stdin");
    // Waiting for the answer makes the patch effective before set() returns. A timeout gives "",
    // which does not parse and so throws like a refusal.
    auto answer = readLine(10000);
    auto j = velmora::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false)) throw std::runtime_error("simulator refused config: " + answer);
}

std::vector<velmora::json> simDevice::events(const std::string& kind, const std::string& what) const {
    std::vector<velmora::json> out;
    // Read from the start on each call, so the result holds all events so far, not just new ones;
    // no file yet means an empty list.
    std::ifstream f(dir_ / "events.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        auto ev = velmora::json::parse(line, nullptr, false);
        if (ev.is_discarded()) continue;  // a line being written
        if (!kind.empty() && ev.value("kind", "") != kind) continue;
        if (!what.empty() && ev.value("what", "") != what) continue;
        out.push_back(std::move(ev));
    }
    return out;
}

std::string simDevice::stateFile(const std::string& name) const {
    std::ifstream f(stateDir_ + "/" + name);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Can be called repeatedly: descriptors and pid become -1, so a second call has nothing left to
// close or wait for.
void simDevice::stop() {
    env_.reset();
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
        int status = 0;
        // Checks every 50 ms. After about 2.5 s (i == 50) the child gets SIGTERM, and after about
        // 5 s the loop gives up and SIGKILL follows.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (i == 50) kill(pid_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // This wait can block because SIGKILL cannot be ignored; it also reaps the child so
            // that no zombie stays.
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

}  // namespace velmora::testing
