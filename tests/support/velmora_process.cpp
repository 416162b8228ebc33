/*
 * Starts the program as a child process with an environment of its own and talks to it over
 * loopback HTTP. The constructor reads the first line of the child's standard output, a page
 * address, and splits it into the base address and the token that later API calls send. State, job
 * and sign-in helpers build on one another by polling the same state route. Exit handling keeps
 * the status once the child is reaped, so the destructor, killHard and waitExit can be used in any
 * order.
 */
#include "support/velmora_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/paths.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace velmora::testing {

namespace {
size_t collect(char* p, size_t s, size_t n, void* ud) {
    // libcurl may deliver a body in several pieces, so each is appended. Returning any other count
    // than the one given would make it abort the transfer.
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}
// Called once for each header line. The status line "HTTP/1.1 200 OK" and the closing blank line
// have no colon and are skipped. "Content-Type: text/html" is stored as "content-type" with the
// value "text/html", and when a name repeats the last value wins.
size_t collectHeader(char* p, size_t s, size_t n, void* ud) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
    }
    return s * n;
}
}  // namespace

httpReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, long timeoutMs) {
    httpReply r;
    CURL* c = curl_easy_init();
    curl_slist* hs = nullptr;
    for (auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST with an empty body still sets the fields, so it is sent as a real POST of length 0.
    // libcurl does not copy this data, so body has to outlive the perform call.
    if (method == "POST" || !body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would wait for a body
    // that a HEAD answer never has.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps "/../" and "/./" in the path, which libcurl would otherwise fold away before sending.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // On any transport error, including the time-out, the status stays 0. The body and headers may
    // then hold what arrived before it.
    if (curl_easy_perform(c) == CURLE_OK) {
        long st = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st);
        r.status = static_cast<int>(st);
    }
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
}

velmoraProcess::velmoraProcess(const std::string& dir, std::vector<std::string> extraEnv, bool waitForURL,
                               const std::string& binary)
    : dir_(dir) {
    std::filesystem::create_directories(dir + "/home");
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        // The developer's own settings and home are left out, so they cannot influence a test. The
        // rest of the environment is inherited.
        if (s.rfind("VELMORA_", 0) == 0 || s.rfind("HOME=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
        env.push_back(s);
    }
    env.push_back("VELMORA_DATA=" + dir + "/data");
    env.push_back("VELMORA_OUT=" + dir + "/out");
    env.push_back("VELMORA_NO_WINDOW=1");
    env.push_back("VELMORA_PRINT_URL=1");
    env.push_back("HOME=" + dir + "/home");
    // The background ipatool update must never reach the real GitHub from a test.
    env.push_back("VELMORA_TEST_GITHUB_API=http://127.0.0.1:9");
    // Nor Apple's lookup service (artwork of purchase lists).
    env.push_back("VELMORA_LOOKUP_URL=http://127.0.0.1:9");
    // These come after the defaults and so can replace or remove them. The key is compared with
    // its "=", so "VELMORA_OUT" removes "VELMORA_OUT=..." but not a variable whose name merely
    // starts that way.
    for (auto& e : extraEnv) {
        auto eq = e.find('=');
        std::string key = eq == std::string::npos ? e + "=" : e.substr(0, eq + 1);
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        if (eq != std::string::npos) env.push_back(e);
    }
    // envp points into the strings of env, so env must not change between here and the spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int p[2];
    // Both ends close on exec, so the child keeps only the copy that dup2 puts on descriptor 1.
    // The parent closes its write end after the spawn, or the pipe would never report end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::string bin = binary.empty() ? std::string(VELMORA_BINARY) : binary;
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn velmora");
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    outFd_ = p[0];
    // Without the wait, url_, token_ and base_ stay empty, so the HTTP helpers have no address to
    // use.
    if (!waitForURL) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        output();
        auto nl = out_.find('\n');
        if (nl != std::string::npos) {
            url_ = out_.substr(0, nl);
            break;
        }
        // Wakes as soon as it prints, so start-up can be timed from here.
        pollfd pf{outFd_, POLLIN, 0};
        ::poll(&pf, 1, 20);
        // A limit of 0 checks once without blocking. Any status of 0 or more means the program has
        // ended, so there is no point in waiting out the 20 s.
        if (waitExit(std::chrono::milliseconds(0)) >= 0) break;
    }
    if (url_.rfind("http://", 0) != 0) throw std::runtime_error("velmora printed no address: " + out_);
    token_ = url_.substr(url_.find("t=") + 2);
    base_ = url_.substr(0, url_.find("/?"));
}

velmoraProcess::~velmoraProcess() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (waitExit(std::chrono::seconds(10)) < 0) killHard();
    }
    if (outFd_ >= 0) ::close(outFd_);
}

void velmoraProcess::killHard() {
    // After the child is reaped its pid may belong to another process, so nothing is sent once
    // exited_ is set.
    if (exited_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    // The same form that waitExit uses for a death by signal, here 128 + 9 = 137. A later waitExit
    // returns it at once.
    status_ = 128 + SIGKILL;
}

// Drains what is in the pipe without blocking and returns everything gathered since the start, not
// just the new part. At end of file poll keeps reporting the descriptor ready, so the break on a
// read of 0 is what ends the loop.
std::string velmoraProcess::output() {
    if (outFd_ >= 0) {
        pollfd pf{outFd_, POLLIN, 0};
        while (::poll(&pf, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = ::read(outFd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<size_t>(n));
        }
    }
    return out_;
}

httpReply velmoraProcess::api(const std::string& route, const std::string& jsonBody) {
    return httpRequest("POST", base_ + route, jsonBody,
                       {"X-Token: " + token_, "Content-Type: application/json"});
}

httpReply velmoraProcess::raw(const std::string& method, const std::string& target,
                              const std::vector<std::string>& headers, const std::string& body) {
    return httpRequest(method, base_ + target, body, headers);
}

velmoraProcess::json velmoraProcess::state() {
    auto r = api("/api/state");
    // With exceptions off, a broken body parses to a discarded value, which is_object then
    // rejects.
    auto s = json::parse(r.body, nullptr, false);
    return r.status == 200 && s.is_object() ? s : json::object();
}

velmoraProcess::json velmoraProcess::call(const std::string& route, const json& body, int want) {
    auto r = api(route, body.dump());
    // EXPECT_EQ records the failure and lets the test go on, so callers must cope with the null
    // returned below.
    EXPECT_EQ(r.status, want) << route << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return r.status == want && !j.is_discarded() ? j : json();
}

velmoraProcess::json velmoraProcess::waitState(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    json s;
    for (;;) {
        s = state();
        if (!s.empty() && pred(s)) return s;  // predicates index the document freely
        // The deadline is checked after the predicate, so the state is tried at least once even
        // with a limit of 0.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "state never matched: " << s.dump();
    return s;
}

namespace {
nlohmann::json jobIn(const nlohmann::json& s, int64_t id) {
    // s is const, and reading a missing key through a const json is undefined, so the check has to
    // come first.
    if (s.contains("jobs"))
        for (auto& j : s["jobs"])
            if (j["id"] == id) return j;
    return nullptr;
}
}  // namespace

velmoraProcess::json velmoraProcess::waitJob(int64_t id, std::chrono::milliseconds limit) {
    // jobIn returns a copy that is not const, so a job without "done" simply reads as null and
    // counts as unfinished.
    auto s = waitState([&](const json& s) { auto j = jobIn(s, id); return j.is_object() && j["done"] == true; }, limit);
    return jobIn(s, id);
}

velmoraProcess::json velmoraProcess::lastJob() {
    auto s = state();
    return s.contains("jobs") && !s["jobs"].empty() ? s["jobs"].back() : json();
}

velmoraProcess::json velmoraProcess::signIn(const std::string& email, const std::string& password) {
    auto logins = [](const json& s) { return s.contains("logins") ? s["logins"].get<int64_t>() : int64_t{0}; };
    // The counter tells a new sign-in from an earlier one. If it was 2 before, an idle phase with
    // 2 means the sign-in has not finished yet, and idle with 3 means it has.
    int64_t before = logins(state());
    // When the route does not answer ok there is nothing to wait for, so the current state is
    // returned at once.
    if (call("/api/login", {{"email", email}, {"password", password}})["ok"] != true) return state();
    auto s = waitState([&](const json& s) {
        return s.contains("login") && ((logins(s) > before && s["login"]["phase"] == "idle") || s["login"]["phase"] == "error");
    });
    EXPECT_EQ(s["login"]["phase"], "idle") << s["login"].dump();
    return s;
}

int velmoraProcess::waitExit(std::chrono::milliseconds limit) {
    if (exited_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t w = ::waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            // waitpid can report a child only once, so the result is kept for later calls. An exit
            // code of 3 is returned as 3, and a death by SIGTERM as 128 + 15 = 143.
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return -1;
        // Sleeps 20 ms or whatever is left of the limit, whichever is shorter, so the limit is not
        // overrun by a full step.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

}  // namespace velmora::testing
