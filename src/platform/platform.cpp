/*
 * Finds the user's folders and the running program, with the macOS or Linux way chosen at compile
 * time. The configuration folder builds on homeDir and stays empty when no home is known, rather
 * than becoming a path at the root.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/process.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace velmora::platform {

const char* name() {
#ifdef __APPLE__
    return "darwin";
#else
    return "linux";
#endif
}

std::string homeDir() {
    std::string h = getenvStr("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

std::string userConfigDir() {
#ifdef __APPLE__
    std::string h = homeDir();
    return h.empty() ? "" : h + "/Library/Application Support";
#else
    std::string x = getenvStr("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG specification asks.
    if (!x.empty() && x[0] == '/') return x;
    std::string h = homeDir();
    return h.empty() ? "" : h + "/.config";
#endif
}

std::string executablePath() {
#ifdef __APPLE__
    uint32_t size = 0;
    // With no room given, this call only stores the needed length in size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
    char real[PATH_MAX];
    return ::realpath(buf.data(), real) ? real : buf.data();
#else
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
#endif
}

void withoutDesktopKeyring(std::vector<std::string>& env) {
#ifdef __APPLE__
    (void)env;
#else
    setEnvVar(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-session-bus");
#endif
}

}  // namespace velmora::platform
