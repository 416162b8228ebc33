#pragma once
// Drives the ipatool stand-in (tests/fixtures/fake_ipatool/ipatool): its
// scenario file and the log of how it was called.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmora::testing {

class fakeIpatool {
public:
    // Files live in dir (scenario.json, calls.log).
    explicit fakeIpatool(const std::string& dir);

    static std::string exe();  // path of the stand-in
    void scenario(const nlohmann::json& s) const;
    // The environment entries that point the stand-in at these files, and a
    // PATH that finds the stand-in (as "ipatool") and the Python interpreter
    // directly (version-manager shims cost a second per start).
    std::vector<std::string> env() const;
    // One entry per run: {"argv": [...], "cmdline": [...] (its /proc/self/cmdline), "cwd": ...,
    // "env": [[name, value], ...], "stdinTTY": bool, "prompts": [...] (the texts it asked
    // with; complete once "ended" is true)}.
    std::vector<nlohmann::json> calls() const;
    // The runs whose first argument (after "auth") is cmd, e.g. "download", "auth login".
    std::vector<nlohmann::json> callsOf(const std::string& cmd) const;

    std::string scenarioPath, logPath;
};

}  // namespace velmora::testing
