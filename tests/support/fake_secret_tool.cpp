/*
 * Controls a fake secret-tool through files in one folder: one sets how it behaves, the other
 * holds its items. env() passes that folder on and puts the fake's directory first on PATH.
 */
#include "support/fake_secret_tool.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace velmora::testing {

fakeSecretTool::fakeSecretTool(const std::string& d) : dir(d) { std::filesystem::create_directories(dir); }

std::vector<std::string> fakeSecretTool::env(const std::string& path) const {
    // An empty path adds no ":", since an empty PATH entry would mean the current directory.
    return {"FAKE_SECRET_DIR=" + dir, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmora-test-bus",
            "PATH=" + std::string(VELMORA_FIXTURES) + "/fake_secret_tool" + (path.empty() ? "" : ":" + path)};
}

void fakeSecretTool::mode(const std::string& m) const { std::ofstream(dir + "/mode", std::ios::trunc) << m; }

std::string fakeSecretTool::items() const {
    std::ifstream in(dir + "/items.json");
    if (!in) return "{}";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Removing a missing file is no error, so this may be called with nothing stored.
void fakeSecretTool::clear() const { std::filesystem::remove(dir + "/items.json"); }

}  // namespace velmora::testing
