/*
 * Reads the system's proxy setting by running a command-line tool and turning what it prints into
 * proxy text. On macOS parseScutil takes the whole output of one scutil run; elsewhere each
 * setting needs its own gsettings run, cleaned by gsettingsValue. The secure web proxy comes
 * before SOCKS, and a tool that fails counts as an absent setting.
 */
#include "platform/proxy.h"

#include <map>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace velmora::platform {

std::string parseScutil(std::string_view out) {
    // std::less<> lets find take the const char* keys below without building a string.
    std::map<std::string, std::string, std::less<>> kv;
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
        // Lines without the separator, such as a closing brace, are skipped. Only the first
        // separator splits, so a value may contain another.
        size_t sep = line.find(" : ");
        if (sep == std::string_view::npos) continue;
        kv[std::string(trimASCII(line.substr(0, sep)))] = std::string(trimASCII(line.substr(sep + 3)));
    }
    auto on = [&](const char* key) {
        auto it = kv.find(key);
        return it != kv.end() && it->second.rfind('1', 0) == 0;
    };
    auto value = [&](const char* key) {
        auto it = kv.find(key);
        return it == kv.end() ? std::string() : it->second;
    };
    if (on("HTTPSEnable") && kv.count("HTTPSProxy")) return value("HTTPSProxy") + ":" + value("HTTPSPort");
    if (on("SOCKSEnable") && kv.count("SOCKSProxy")) return "socks=" + value("SOCKSProxy") + ":" + value("SOCKSPort");
    return "";
}

std::string gsettingsValue(std::string_view printed) {
    std::string_view v = trimASCII(printed);
    // The size check keeps a lone quote from counting as both ends. Quotes are handled before the
    // type word, so spaces inside a quoted string survive.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
        return std::string(v.substr(1, v.size() - 2));
    // Integers may be printed with their type ("uint32 8080").
    if (size_t sp = v.rfind(' '); sp != std::string_view::npos) v = v.substr(sp + 1);
    return std::string(v);
}

#ifdef __APPLE__

std::string systemProxy() {
    processSpec spec;
    spec.argv = {"/usr/sbin/scutil", "--proxy"};
    auto out = runProcess(context::background(), spec);
    if (!out.ok() || out.value.exitCode != 0) return "";
    return parseScutil(out.value.out);
}

#else

namespace {

// One gsettings key, "" when it cannot be read. gsettings may wait for the
// session bus, so each read is bounded.
std::string gsetting(const std::string& schema, const std::string& key) {
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::seconds(2));
    processSpec spec;
    spec.argv = {"gsettings", "get", schema, key};
    auto out = runProcess(ctx, spec);
    cancel();
    if (!out.ok() || out.value.exitCode != 0) return "";
    return gsettingsValue(out.value.out);
}

}  // namespace

std::string systemProxy() {
    const std::string base = "org.gnome.system.proxy";
    // Each gsetting call starts a process, so any other mode, or an unreadable one, spares up to
    // four more runs.
    if (gsetting(base, "mode") != "manual") return "";
    // As on macOS, only the secure web proxy and the SOCKS proxy count.
    std::string host = gsetting(base + ".https", "host");
    std::string port = gsetting(base + ".https", "port");
    // Port 0 counts as unset here, so a host with that port falls through to the SOCKS settings.
    if (!host.empty() && !port.empty() && port != "0") return host + ":" + port;
    host = gsetting(base + ".socks", "host");
    port = gsetting(base + ".socks", "port");
    if (!host.empty() && !port.empty() && port != "0") return "socks=" + host + ":" + port;
    return "";
}

#endif

}  // namespace velmora::platform
