// macOS: the window is a JavaScript-for-Automation script of osascript; the
// scripting bridge brings it to the front. The default application is "open"'s choice.
#ifdef __APPLE__
#include "base/process.h"
#include "platform/embedded.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "platform/window_impl.h"

namespace velmora::platform {

std::string_view windowScript() {
    for (const auto& a : assets())
        if (a.name == "window/window_macos.js") return a.data;
    return {};
}

std::vector<std::string> windowCommand(const std::string& pageAddr, const std::string& iconPath) {
    return {"/usr/bin/osascript", "-l", "JavaScript", "-e", std::string(windowScript()), pageOrigin(pageAddr), iconPath};
}

std::string windowIconPath() {
    // The icon inside the application bundle: Contents/MacOS/../Resources.
    std::string exe = executablePath();
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return "";
    return exe.substr(0, slash) + "/../Resources/Velmora.icns";
}

std::vector<std::string> openerCommand(const std::string& target) { return {"/usr/bin/open", target}; }

bool isOurWindow(pid_t, const std::string&) { return true; }

bool bringToFront(pid_t pid) {
    processSpec spec;
    spec.argv = {"/usr/bin/osascript", "-l", "JavaScript", "-e",
                 "ObjC.import('Cocoa'); $.NSRunningApplication.runningApplicationWithProcessIdentifier(" +
                     std::to_string(pid) + ").activateWithOptions(3)"};
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::seconds(10));
    auto r = runProcess(ctx, spec);
    cancel();
    return r.ok() && r.value.exitCode == 0;
}

int focusSignal() { return 0; }

}  // namespace velmora::platform
#endif
