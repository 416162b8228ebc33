#include "net/endpoints.h"

#include "base/process.h"

namespace velmora::endpoints {

std::string githubAPI() {
    std::string v = getenvStr("VELMORA_TEST_GITHUB_API");
    if (v.empty()) return "https://api.github.com";
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::string ipatoolOwner() {
    std::string v = getenvStr("VELMORA_TEST_IPATOOL_OWNER");
    return v.empty() ? "majd" : v;
}

}  // namespace velmora::endpoints
