#pragma once
// Starts the real velmora binary in a scratch home and speaks HTTP to it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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
    ~velmoraProcess();  // kills it if still running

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
