// macOS: the user's login keychain through the security command. Commands go
// to "security -i" on standard input so the key never shows in a process list.
#ifdef __APPLE__
#include "base/hex.h"
#include "platform/secret.h"

namespace velmora::platform {

namespace {
const char* const service = "Velmora";
constexpr std::chrono::seconds storeTimeout{30};

// security exits with 44 (errSecItemNotFound) when the keychain answered and
// holds no such item; other failures (locked, denied, timed out) say nothing
// about the key.
constexpr int itemNotFound = 44;

enum class found { yes, no, unavailable };

found lookup(const std::string& name, std::string& key, std::string& why) {
    auto r = runWithInput({"/usr/bin/security", "find-generic-password", "-s", service, "-a", name, "-w"}, "", storeTimeout);
    if (!r.ok()) {
        why = r.err.message();
        return found::unavailable;
    }
    if (r.value.exitCode == 0) {
        std::string k = fromHex(r.value.out.substr(0, r.value.out.find_first_of("\r\n")));
        if (k.size() == 32) {
            key = k;
            return found::yes;
        }
        why = "keychain: malformed key";
        return found::unavailable;
    }
    if (r.value.exitCode == itemNotFound) return found::no;
    why = "keychain: " + r.value.err;
    return found::unavailable;
}

}  // namespace

const error errSecretStoreUnavailable = newError("secret store did not answer");

secretCandidates secretKeys(const std::string& name) {
    secretCandidates c;
    std::string key;
    switch (lookup(name, key, c.why)) {
        case found::yes: c.keys.push_back(key); break;
        case found::no: break;
        case found::unavailable: c.unsure = true; break;
    }
    return c;
}

result<std::string> secretKey(const std::string& name, bool create) {
    std::string key, why;
    switch (lookup(name, key, why)) {
        case found::yes: return key;
        case found::unavailable: return wrap("%w: " + why, errSecretStoreUnavailable);
        case found::no: break;
    }
    if (!create) return newError("no key in the keychain");
    std::string k = randomBytes(32);
    if (k.empty()) return newError("random source failed");
    std::string cmd = "add-generic-password -U -s " + std::string(service) + " -a " + name + " -w " + toHex(k) + "\n";
    auto w = runWithInput({"/usr/bin/security", "-i"}, cmd, storeTimeout);
    if (!w.ok()) return w.err;
    if (w.value.exitCode != 0) return newError("keychain: " + w.value.err);
    return k;
}

std::string secretBackend() { return "keychain"; }

}  // namespace velmora::platform
#endif
