#pragma once
// Starts the real velmora binary in a scratch home and speaks HTTP to it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch.h"

namespace velmora::testing {

struct httpReply {
    int status = 0;  // 0 when the request failed
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

// A loopback HTTP request (no proxy). headers are "Name: value" lines.
httpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                      const std::vector<std::string>& headers = {}, long timeoutMs = 10000);

class velmoraProcess {
public:
    // Starts build/velmora with VELMORA_DATA=<dir>/data, VELMORA_OUT=<dir>/out,
    // VELMORA_NO_WINDOW=1, VELMORA_PRINT_URL=1, HOME=<dir>/home, VELMORA_TEST_GITHUB_API
    // and VELMORA_LOOKUP_URL at a dead loopback port (no test reaches GitHub or
    // Apple) plus extraEnv ("KEY=value" sets, a bare "KEY" removes),
    // and waits for the page address on its standard output.
    // binary: another copy of the program to start instead of the build's own.
    explicit velmoraProcess(const std::string& dir, std::vector<std::string> extraEnv = {}, bool waitForURL = true,
                            const std::string& binary = "");
    // Ends it as a session's end would (SIGTERM: an orderly quit that ends its children),
    // with SIGKILL after 10 s; a hard kill is killHard().
    ~velmoraProcess();
    void killHard();  // SIGKILL and reap, as a crash would end it

    const std::string& url() const { return url_; }      // page address
    const std::string& token() const { return token_; }
    std::string base() const { return base_; }           // "http://127.0.0.1:PORT"
    std::string dataDir() const { return dir_ + "/data"; }
    std::string outDir() const { return dir_ + "/out"; }
    pid_t pid() const { return pid_; }

    // POST to an /api/ route with the token header.
    httpReply api(const std::string& route, const std::string& jsonBody = "{}");
    // GET/POST anything with the raw request (no token added).
    httpReply raw(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& body = "");

    // The page's view of the program, as a test reads it: documents compare regardless of key
    // order. Failures are test failures, never exceptions: a program killed mid-poll gives an
    // empty state.
    using json = nlohmann::json;
    json state();  // "/api/state", or an empty object when no document came
    // POSTs an /api/ route; a status other than want fails the test. The reply's JSON, or null.
    json call(const std::string& route, const json& body = json::object(), int want = 200);
    // Polls the state every 100 ms until pred holds; fails the test and returns the last state
    // when it never does.
    json waitState(const std::function<bool(const json&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The job with this id once it is done; null when it does not finish in time.
    json waitJob(int64_t id, std::chrono::milliseconds limit = std::chrono::seconds(40));
    json lastJob();  // the newest job, or null
    // Signs in through the page's route and waits until the sign-in ends; the final state.
    // Succeeded when state["login"]["phase"] is "idle" and the account is signed in.
    json signIn(const std::string& email, const std::string& password);

    // Waits for the process to exit; returns its status, or -1 on time-out.
    int waitExit(std::chrono::milliseconds limit);
    // Everything it printed on standard output so far.
    std::string output();

private:
    std::string dir_, url_, token_, base_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string out_;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace velmora::testing
