// Linux: the freedesktop Secret Service through secret-tool when a session bus
// answers, otherwise a key file readable only by the user.
#ifndef __APPLE__
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/secret.h"

namespace velmora::platform {

namespace {

std::mutex backendMu;
std::string lastBackend;

void setBackend(const std::string& b) {
    std::lock_guard l(backendMu);
    lastBackend = b;
}

result<std::string> newKey() {
    std::string k = randomBytes(32);
    if (k.empty()) return newError("random source failed");
    return k;
}

constexpr std::chrono::seconds storeTimeout{10};

// absent: there is no Secret Service here at all (no session bus, no
// secret-tool, no service that provides it); unavailable: one should answer
// and did not.
enum class found { yes, no, unavailable, absent };

found serviceLookup(const std::string& name, std::string& key, std::string& why) {
    if (getenvStr("DBUS_SESSION_BUS_ADDRESS").empty()) return found::absent;
    auto r = runWithInput({"secret-tool", "lookup", "service", "velmora", "key", name}, "", storeTimeout);
    if (!r.ok()) {
        why = r.err.message();
        // Not installed is for good; a time-out is not.
        return r.err.message().find("timed out") != std::string::npos ? found::unavailable : found::absent;
    }
    if (r.value.exitCode == 0 && !r.value.out.empty()) {
        std::string k = fromHex(r.value.out.substr(0, r.value.out.find_first_of("\r\n")));
        if (k.size() != 32) {
            why = "secret-tool: malformed key";
            return found::unavailable;
        }
        key = k;
        return found::yes;
    }
    // secret-tool says nothing when the item is missing, and complains when
    // the service cannot be reached.
    if (!r.value.err.empty()) {
        why = "secret-tool: " + std::string(trimASCII(r.value.err));
        // No service is provided on this bus at all: nothing can be stored there.
        if (r.value.err.find("was not provided by any .service files") != std::string::npos) return found::absent;
        return found::unavailable;
    }
    return found::no;
}

bool serviceStore(const std::string& name, const std::string& key) {
    auto r = runWithInput({"secret-tool", "store", "--label=Velmora session key", "service", "velmora", "key", name},
                          toHex(key), storeTimeout);
    return r.ok() && r.value.exitCode == 0;
}

std::string keyFolder() {
    std::string x = getenvStr("XDG_CONFIG_HOME");
    if (x.empty() || x[0] != '/') {
        std::string h = homeDir();
        if (h.empty()) return "";
        x = h + "/.config";
    }
    return x + "/velmora-keys";
}

void warnFileKeys() {
    static std::once_flag warned;
    std::call_once(warned, [] {
        logLine("keys: no secret service; using a key file readable only by this user (weaker protection)");
    });
}

// The key in the fallback file: found::yes, found::no (no such file) or
// found::unavailable (it could not be read, or holds no key).
found fileLookup(const std::string& name, std::string& key) {
    std::string dir = keyFolder();
    if (dir.empty()) return found::no;
    std::string path = dir + "/" + name + ".key";
    auto data = readFile(path, 4096);
    if (!data.ok()) {
        struct stat st{};
        return ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? found::no : found::unavailable;
    }
    std::string k = fromHex(data.value.substr(0, data.value.find_first_of("\r\n")));
    if (k.size() != 32) return found::unavailable;
    ::chmod(path.c_str(), 0600);
    key = k;
    return found::yes;
}

result<std::string> fileKey(const std::string& name, bool create) {
    warnFileKeys();
    setBackend("file");
    std::string key;
    if (fileLookup(name, key) == found::yes) return key;
    if (!create) return newError("no key");
    std::string dir = keyFolder();
    if (dir.empty()) return newError("no home folder for the key file");
    if (auto e = makeDirs(dir, 0700)) return e;
    ::chmod(dir.c_str(), 0700);
    auto k = newKey();
    if (!k.ok()) return k.err;
    if (auto e = writeFileAtomic(dir + "/" + name + ".key", toHex(k.value), 0600, ".new")) return e;
    return k;
}

}  // namespace

const error errSecretStoreUnavailable = newError("secret store did not answer");

result<std::string> secretKey(const std::string& name, bool create) {
    std::string key, why;
    switch (serviceLookup(name, key, why)) {
        case found::yes:
            setBackend("secret-service");
            return key;
        case found::no: {
            if (!create) {
                setBackend("secret-service");
                return newError("no key");
            }
            auto k = newKey();
            if (!k.ok()) return k.err;
            if (serviceStore(name, k.value)) {
                setBackend("secret-service");
                return k;
            }
            break;
        }
        case found::unavailable:
        case found::absent:
            break;
    }
    return fileKey(name, create);
}

secretCandidates secretKeys(const std::string& name) {
    secretCandidates c;
    std::string key, why;
    switch (serviceLookup(name, key, why)) {
        case found::yes: c.keys.push_back(key); break;
        case found::unavailable:
            c.unsure = true;
            c.why = why;
            break;
        case found::no:
        case found::absent: break;
    }
    key.clear();
    switch (fileLookup(name, key)) {
        case found::yes: c.keys.push_back(key); break;
        case found::unavailable:
            c.unsure = true;
            if (c.why.empty()) c.why = "the key file cannot be read";
            break;
        default: break;
    }
    return c;
}

std::string secretBackend() {
    std::lock_guard l(backendMu);
    return lastBackend;
}

}  // namespace velmora::platform
#endif
