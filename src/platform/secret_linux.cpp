// Linux: the freedesktop Secret Service through secret-tool when a session bus
// answers, otherwise a key file readable only by the user.
#ifndef __APPLE__
#include <sys/stat.h>

#include <mutex>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/process.h"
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

enum class found { yes, no, unavailable };

// A lookup in the Secret Service; unavailable when no service answers.
found serviceLookup(const std::string& name, std::string& key) {
    if (getenvStr("DBUS_SESSION_BUS_ADDRESS").empty()) return found::unavailable;
    auto r = runWithInput({"secret-tool", "lookup", "service", "velmora", "key", name}, "", storeTimeout);
    if (!r.ok()) return found::unavailable;
    if (r.value.exitCode == 0 && !r.value.out.empty()) {
        std::string k = fromHex(r.value.out.substr(0, r.value.out.find_first_of("\r\n")));
        if (k.size() != 32) return found::unavailable;
        key = k;
        return found::yes;
    }
    // secret-tool says nothing when the item is missing, and complains when
    // the service cannot be reached.
    if (!r.value.err.empty()) return found::unavailable;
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

result<std::string> fileKey(const std::string& name, bool create) {
    static std::once_flag warned;
    std::call_once(warned, [] {
        logLine("keys: no secret service; using a key file readable only by this user (weaker protection)");
    });
    setBackend("file");
    std::string dir = keyFolder();
    if (dir.empty()) return newError("no home folder for the key file");
    std::string path = dir + "/" + name + ".key";
    auto data = readFile(path, 4096);
    if (data.ok()) {
        std::string k = fromHex(data.value.substr(0, data.value.find_first_of("\r\n")));
        if (k.size() == 32) {
            ::chmod(path.c_str(), 0600);
            return k;
        }
    }
    if (!create) return newError("no key");
    if (auto e = makeDirs(dir, 0700)) return e;
    ::chmod(dir.c_str(), 0700);
    auto k = newKey();
    if (!k.ok()) return k.err;
    if (auto e = writeFileAtomic(path, toHex(k.value), 0600, ".new")) return e;
    return k;
}

}  // namespace

result<std::string> secretKey(const std::string& name, bool create) {
    std::string key;
    switch (serviceLookup(name, key)) {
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
            break;
    }
    return fileKey(name, create);
}

std::string secretBackend() {
    std::lock_guard l(backendMu);
    return lastBackend;
}

}  // namespace velmora::platform
#endif
