// macOS: the user's login keychain through the security command. Commands go
// to "security -i" on standard input so the key never shows in a process list.
#ifdef __APPLE__
#include <openssl/rand.h>

#include "platform/secret.h"

namespace velmora::platform {

namespace {
const char* const service = "Velmora";
}

result<std::string> secretKey(const std::string& name, bool create) {
    auto r = runWithInput({"/usr/bin/security", "find-generic-password", "-s", service, "-a", name, "-w"}, "", 30000);
    if (!r.ok()) return r.err;
    if (r.value.status == 0) {
        std::string k = fromHex(r.value.out.substr(0, r.value.out.find_first_of("\r\n")));
        if (k.size() == 32) return k;
    }
    if (!create) return newError("no key in the keychain");
    std::string k(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32) != 1) return newError("random source failed");
    std::string cmd = "add-generic-password -U -s " + std::string(service) + " -a " + name + " -w " + toHex(k) + "\n";
    auto w = runWithInput({"/usr/bin/security", "-i"}, cmd, 30000);
    if (!w.ok()) return w.err;
    if (w.value.status != 0) return newError("keychain: " + w.value.err);
    return k;
}

std::string secretBackend() { return "keychain"; }

}  // namespace velmora::platform
#endif
