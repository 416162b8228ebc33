/*
 * Steers a fake ipatool through files and reads back how it was run. scenario() replaces the
 * scenario file, env() passes the paths of that file and of the log in variables, and calls()
 * folds the start and end records of the log into one entry per run. The log is read again on each
 * query, so a test sees runs that were added since the last one.
 */
#include "support/fake_ipatool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace velmora::testing {

fakeIpatool::fakeIpatool(const std::string& dir)
    : scenarioPath(dir + "/scenario.json"), logPath(dir + "/calls.log") {}

std::string fakeIpatool::exe() { return std::string(VELMORA_FIXTURES) + "/fake_ipatool/ipatool"; }

void fakeIpatool::scenario(const nlohmann::json& s) const {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // rename puts it in place.
    std::ofstream(scenarioPath + ".new") << s.dump();
    std::rename((scenarioPath + ".new").c_str(), scenarioPath.c_str());
}

namespace {

std::string pythonDir() {
    // Worked out once per process, because it starts a shell and an interpreter. The result is
    // empty when Python cannot be run.
    static const std::string dir = [] {
        std::string out;
        if (FILE* f = ::popen("python3 -c 'import os,sys;print(os.path.dirname(os.path.realpath(sys.executable)))' "
                              "2>/dev/null",
                              "r")) {
            char buf[4096];
            while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
            ::pclose(f);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }();
    return dir;
}

}  // namespace

std::vector<std::string> fakeIpatool::env() const {
    const char* path = std::getenv("PATH");
    std::string p = std::string(VELMORA_FIXTURES) + "/fake_ipatool";
    // The interpreter's folder comes first, then the fake's, then the inherited PATH, as in
    // "/py:/fixtures/fake_ipatool:/usr/bin".
    if (!pythonDir().empty()) p = pythonDir() + ":" + p;
    return {"FAKE_IPATOOL_SCENARIO=" + scenarioPath, "FAKE_IPATOOL_LOG=" + logPath,
            "PATH=" + p + (path ? ":" + std::string(path) : "")};
}

std::vector<nlohmann::json> fakeIpatool::calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto rec = nlohmann::json::parse(line);
        if (!rec.value("final", false)) {
            out.push_back(rec);
            continue;
        }
        // The end of a run: its prompts join the record of its start.
        for (auto it = out.rbegin(); it != out.rend(); ++it)
            if ((*it)["pid"] == rec["pid"]) {
                (*it)["prompts"] = rec["prompts"];
                (*it)["ended"] = true;
                // The search runs from the newest run backwards and stops at the first match, so
                // when a pid was reused, the end record joins the latest run that had it.
                break;
            }
    }
    return out;
}

std::vector<nlohmann::json> fakeIpatool::callsOf(const std::string& cmd) const {
    std::vector<nlohmann::json> out;
    for (auto& c : calls()) {
        auto& a = c["argv"];
        if (a.empty()) continue;
        std::string first = a[0].get<std::string>();
        // ["auth", "login", ...] compares as "auth login" and ["download", ...] as "download".
        if (first == "auth" && a.size() > 1) first += " " + a[1].get<std::string>();
        if (first == cmd) out.push_back(c);
    }
    return out;
}

}  // namespace velmora::testing
