// Linux: the window is a Python script with GTK 3 and WebKit2GTK 4.1; SIGUSR1
// brings it to the front. The default application is xdg-open's choice.
#ifndef __APPLE__
#include <signal.h>

#include "base/fsutil.h"
#include "platform/embedded.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "platform/window_impl.h"

namespace velmora::platform {

namespace {
const char* const python = "/usr/bin/python3";
}

std::string_view windowScript() {
    for (const auto& a : assets())
        if (a.name == "window/window_linux.py") return a.data;
    return {};
}

std::vector<std::string> windowCommand(const std::string& pageAddr, const std::string& iconPath) {
    return {python, "-c", std::string(windowScript()), pageOrigin(pageAddr), iconPath};
}

std::string windowIconPath() {
    // Where an installation puts the program's icon beside it (bin/ and share/).
    std::string exe = executablePath();
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return "";
    std::string icon = exe.substr(0, slash) + "/../share/icons/hicolor/256x256/apps/velmora.png";
    return isFile(icon) ? icon : "";
}

std::vector<std::string> openerCommand(const std::string& target) { return {"xdg-open", target}; }

bool isOurWindow(pid_t pid, const std::string& pageAddr) {
    auto cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
    if (!cmd.ok()) return false;
    std::vector<std::string> argv;
    size_t pos = 0;
    const std::string& c = cmd.value;
    while (pos < c.size()) {
        size_t end = c.find('\0', pos);
        if (end == std::string::npos) end = c.size();
        argv.push_back(c.substr(pos, end - pos));
        pos = end + 1;
    }
    // The origin names the serving copy: its port is its own while it runs.
    return argv.size() >= 4 && argv[0] == python && argv[1] == "-c" && argv[2] == windowScript() &&
           argv[3] == pageOrigin(pageAddr);
}

bool bringToFront(pid_t pid) { return ::kill(pid, focusSignal()) == 0; }

int focusSignal() { return SIGUSR1; }

}  // namespace velmora::platform
#endif
