/*
 * Keeps one passphrase per data folder on disk, encrypted under a key held in the platform's
 * secret store. passphrase() is the entry: it reads keychain.key and opens it through unprotect(),
 * or makes a new passphrase and stores it through protect(). The errors matter as much as the
 * values, because "the store did not answer" must stop the work, while "nothing opens it" leads to
 * deleting the profiles' keyrings.
 */
#include "account/keyring.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/fsutil.h"
#include "base/hex.h"
#include "platform/secret.h"

namespace fs = std::filesystem;

namespace velmora {

namespace {

const char magic[] = "VMK1";
// The usual sizes for GCM. A sealed text is magic, nonce, ciphertext, tag, so 48 bytes of plain
// text become 4 + 12 + 48 + 16 = 80.
constexpr size_t nonceLen = 12, tagLen = 16;
const std::string aad = "keychain.key";  // binds the sealed text to its file's purpose

unsigned char* u(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* cu(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Each data folder has its own key name, made of 16 hex digits from the first 8 bytes of the hash.
// The path is hashed as text, so a moved folder, or another spelling of it, looks up another key.
std::string keyName(const std::string& dataDir) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(dataDir.data(), dataDir.size(), md, &len, EVP_sha256(), nullptr);
    return "keychain-" + toHex(std::string_view(reinterpret_cast<char*>(md), 8));
}

// AES-256-GCM; the file name is bound in as associated data.
result<std::string> seal(const std::string& key, std::string_view plain) {
    // Must be new for every call: GCM loses its protection when a nonce is used twice with one
    // key.
    std::string nonce = randomBytes(nonceLen);
    if (nonce.empty()) return newError("random source failed");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size(), '\0');
    std::string tag(tagLen, '\0');
    int n = 0, fin = 0;
    // The update without an output buffer feeds in the associated data and has to come before the
    // text. The tag exists only after the final step.
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, cu(key.data()), cu(nonce.data())) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, cu(aad.data()), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(c.get(), u(out.data()), &n, cu(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), u(out.data()) + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tagLen, tag.data()) != 1)
        return newError("encrypt failed");
    return std::string(magic) + nonce + out + tag;
}

result<std::string> open(const std::string& key, std::string_view data) {
    // sizeof counts the closing zero byte, so head is 4. Anything under 4 + 12 + 16 = 32 bytes is
    // refused before the subtractions below could wrap around.
    size_t head = sizeof magic - 1;
    if (data.size() < head + nonceLen + tagLen || data.substr(0, head) != magic) return newError("not a protected key");
    std::string_view nonce = data.substr(head, nonceLen);
    std::string_view body = data.substr(head + nonceLen, data.size() - head - nonceLen - tagLen);
    std::string tag(data.substr(data.size() - tagLen));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(body.size(), '\0');
    int n = 0, fin = 0;
    // The tag must be set before the final step, which is where it is checked. Until then out
    // holds unverified bytes, so it is returned only when every call succeeded.
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, cu(key.data()), cu(nonce.data())) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, cu(aad.data()), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), u(out.data()), &n, cu(body.data()), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), u(out.data()) + n, &fin) != 1)
        return newError("protected key does not open");
    return out;
}

}  // namespace

result<std::string> protect(const std::string& dataDir, std::string_view pass) {
    auto key = platform::secretKey(keyName(dataDir), true);
    if (!key.ok()) return wrap("secret store: %w", key.err);
    return seal(key.value, pass);
}

result<std::string> unprotect(const std::string& dataDir, std::string_view data) {
    // Checked before the stores are asked, so a file of another form gets a definite answer even
    // while a store is down.
    if (data.substr(0, sizeof magic - 1) != magic) return newError("not a protected key");
    auto c = platform::secretKeys(keyName(dataDir));
    for (auto& key : c.keys)
        if (auto p = open(key, data); p.ok()) return p;
    // A store that did not answer may hold the key that opens it.
    if (c.unsure) return wrap("secret store: %w (" + c.why + ")", platform::errSecretStoreUnavailable);
    return newError("protected key does not open");
}

result<std::string> passphrase(const std::string& dataDir) {
    std::string file = dataDir + "/keychain.key";
    auto data = readFile(file, 4096);
    if (data.ok()) {
        auto p = unprotect(dataDir, data.value);
        // An empty passphrase is treated like a lost one and replaced.
        if (p.ok() && !p.value.empty()) return p;
        // Not answering is not an answer: the keyrings stay, a later run tries again.
        if (is(p.err, platform::errSecretStoreUnavailable)) return p.err;
    } else {
        // A file that cannot be read now may be readable later; one far larger
        // than any we write is not ours.
        struct stat st{};
        // errno means something only after stat has failed, and only ENOENT proves absence; a
        // refused permission, for one, does not.
        bool missing = ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
        bool foreign = !missing && S_ISREG(st.st_mode) && st.st_size > 4096;
        if (!missing && !foreign) return wrap("keychain.key: %w", data.err);
    }
    // The key is provably gone (no file, or every store answered and nothing
    // opens it): the keyrings made with the old passphrase cannot be opened.
    std::error_code ec;
    // With no profiles folder ec is set and the loop does not run. e2 is separate so that one
    // folder that cannot be deleted does not end the walk.
    for (auto it = fs::directory_iterator(dataDir + "/profiles", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) fs::remove_all(it->path() / ".ipatool", e2);
    }
    std::string pass = randomHex(24);
    if (pass.empty()) return newError("random source failed");
    if (auto e = makeDirs(dataDir, 0700)) return e;
    auto sealed = protect(dataDir, pass);
    if (!sealed.ok()) return sealed.err;
    // The passphrase is returned only once it is stored, since a keyring made with an unsaved one
    // could not be opened by the next run.
    if (auto e = writeFileAtomic(file, sealed.value, 0600, ".new")) return e;
    return pass;
}

}  // namespace velmora
