/*
 * Starts a Python server as a child process and works with it through files in a scratch folder.
 * The constructor forks, passes the folder as the only argument and returns once a port number can
 * be read there, so env() can build the proxy address from it. scenario() writes the JSON for the
 * server and requests() parses its log anew on each call. The destructor ends the child and reaps
 * it.
 */
#include "support/apple_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.h"

namespace velmora::testing {

namespace fs = std::filesystem;

appleStore::appleStore() {
    std::string dir = dir_.path().string();
    std::string script = std::string(VELMORA_FIXTURES) + "/apple_store/store";
    std::string errPath = dir + "/stderr.txt";
    pid_ = fork();
    if (pid_ == 0) {
        int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errFd >= 0) {
            dup2(errFd, 1);
            dup2(errFd, 2);
        }
        // Descriptors inherited from the test process, such as sockets or pipe ends, would
        // otherwise stay open for as long as the server runs.
        for (int fd = 3; fd < 1024; fd++) ::close(fd);
        execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // Up to 300 tries with 50 ms between them, so about 15 seconds, cut short when the child has
    // already exited.
    for (int i = 0; i < 300 && port_ == 0; i++) {
        std::ifstream f(dir + "/port");
        if (!(f >> port_)) port_ = 0;
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        if (port_ == 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its pid may be reused, so -1 keeps the destructor from
            // signalling it.
            pid_ = -1;
            break;
        }
    }
    if (port_ == 0) {
        std::ifstream err(errPath);
        std::string text((std::istreambuf_iterator<char>(err)), {});
        this->~appleStore();
        throw std::runtime_error("the store stand-in did not start: " + text);
    }
}

appleStore::~appleStore() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Forty polls of 50 ms give the child about two seconds to end on SIGTERM before SIGKILL.
    for (int i = 0; i < 40; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void appleStore::scenario(const velmora::json& s) const {
    // Written whole and renamed: a request never reads half a scenario.
    std::string path = (dir_ / "scenario.json").string();
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream f(path + ".tmp");
        f << s.dump();
    }
    fs::rename(path + ".tmp", path);
}

std::vector<std::string> appleStore::env() const {
    std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
    // The entries without "=" name variables to remove.
    return {"HTTPS_PROXY=" + proxy, "HTTP_PROXY=" + proxy, "SSL_CERT_FILE=" + (dir_ / "ca.pem").string(),
            "NO_PROXY", "no_proxy", "https_proxy", "http_proxy"};
}

std::vector<velmora::json> appleStore::requests() const {
    std::vector<velmora::json> out;
    std::ifstream f(dir_ / "requests.log");
    std::string line;
    while (std::getline(f, line)) {
        // With exceptions off, a line that is not valid JSON comes back discarded and is skipped.
        auto j = velmora::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<velmora::json> appleStore::requestsTo(const std::string& path) const {
    std::vector<velmora::json> out;
    for (auto& r : requests())
        if (r.value("path", "") == path) out.push_back(r);
    return out;
}

std::string realIpatoolDir() {
    // A worktree beside the main clone names the folder itself.
    const char* given = std::getenv("VELMORA_IPATOOL_BUILDS");
    // An empty variable counts as unset.
    fs::path p = given && *given ? fs::path(given)
                                 : fs::path(VELMORA_SOURCE_DIR).parent_path() / "shared" / "tools" / "ipatool";
    std::error_code ec;
    return fs::is_directory(p, ec) ? fs::weakly_canonical(p, ec).string() : "";
}

}  // namespace velmora::testing
