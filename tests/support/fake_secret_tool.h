#pragma once
// Drives the secret-tool stand-in (tests/fixtures/fake_secret_tool/secret-tool):
// a Secret Service that a test switches between answering and not answering.
#include <string>
#include <vector>

namespace velmora::testing {

class fakeSecretTool {
public:
    explicit fakeSecretTool(const std::string& dir);

    // FAKE_SECRET_DIR, a session-bus address (so the program asks the service at
    // all) and a PATH that finds the stand-in before the rest of `path`.
    std::vector<std::string> env(const std::string& path) const;
    // "up", "down" or "hang".
    void mode(const std::string& m) const;
    // Stored items (as the stand-in keeps them), "{}" when none.
    std::string items() const;
    // Removes every stored item.
    void clear() const;

    std::string dir;
};

}  // namespace velmora::testing
