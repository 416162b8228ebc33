// libFuzzer target: the settings files and command output the platform layer
// reads: user-dirs.dirs (the Downloads folder), "gsettings get" values and
// "scutil --proxy" output.
#include <cstdint>
#include <cstdlib>

#include "base/paths.h"
#include "platform/platform.h"
#include "platform/proxy.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const std::string home : {"/home/user", ""}) {
        std::string dir = platform::downloadsDirIn(text, home);
        if (dir.empty()) continue;
        // Always an absolute, clean path without a NUL, and never from $HOME when there is none.
        if (dir[0] != '/' || dir.find('\0') != std::string::npos || cleanPath(dir) != dir) abort();
    }

    std::string px = platform::parseScutil(text);
    if (!px.empty() && px.find(':') == std::string::npos) abort();
    (void)platform::gsettingsValue(text);
    return 0;
}
