// macOS: the user's login keychain through the security command. Commands go
// to "security -i" on standard input so the key never shows in a process list.
#ifdef __APPLE__
#include "base/hex.h"
#include "platform/secret.h"

namespace velmora::platform {

namespace {
const char* const service = "Velmora";
constexpr std::chrono::seconds storeTimeout{30};
}

result<std::string> secretKey(const std::string& name, bool create) {
    auto r = runWithInput({"/usr/bin/security", "find-generic-password", "-s", service, "-a", name, "-w"}, "", storeTimeout);
    if (!r.ok()) return r.err;
    if (r.value.exitCode == 0) {
        std::string k = fromHex(r.value.out.substr(0, r.value.out.find_first_of("\r\n")));
        if (k.size() == 32) return k;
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
