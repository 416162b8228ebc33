// libFuzzer target: the product service's signed catalog. The bytes are tried
// as the envelope itself (which no key here signed), and then as a payload
// signed with a key of the target's own, so that the catalog decoder and the
// merge with the built-in table see them exactly as after a valid signature.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "catalog/data.h"

using namespace velmora;

namespace {

struct signer {
    EVP_PKEY* key = nullptr;
    std::string pub;
    signer() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &key) != 1) abort();
        EVP_PKEY_CTX_free(c);
        size_t n = 32;
        pub.resize(n);
        if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1) abort();
    }
    std::string sign(std::string_view msg) const {
        std::string sig(64, '\0');
        size_t n = sig.size();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (!md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
            abort();
        EVP_MD_CTX_free(md);
        return sig;
    }
};

std::string base64(std::string_view b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const signer s;
    std::string_view in(reinterpret_cast<const char*>(data), size);

    if (auto pass = decodeSignedPass(in); pass.ok()) {
        auto got = verifyCatalog(s.pub, pass.value.Payload, pass.value.Sig);
        if (got.ok()) abort();  // nothing here signed it
    }

    json env = {{"payload", base64(in)}, {"sig", base64(s.sign(in))}};
    auto pass = decodeSignedPass(env.dump());
    if (!pass.ok()) abort();
    auto got = verifyCatalog(s.pub, pass.value.Payload, pass.value.Sig);
    auto direct = decodeRemoteCatalog(in);
    if (got.ok() != direct.ok()) abort();
    if (!got.ok()) return 0;
    if (got.value.At != direct.value.At || got.value.Apps.size() != direct.value.Apps.size()) abort();

    auto merged = mergeCatalog(builtinCatalog(), &got.value);
    if (merged.size() > builtinCatalog().size() + maxRemoteIDs) abort();
    std::set<int64_t> ids;
    for (const auto& a : merged) {
        if (a.ID <= 0 || !ids.insert(a.ID).second || a.Removed) abort();
        if (a.Name.empty() || codePoints(a.Name) > maxNameChars) abort();
        if (!a.Icon.empty() && !isArtworkAddress(a.Icon)) abort();
        if (!a.IconSHA.empty() && !isDigest(a.IconSHA)) abort();
        (void)encodeJSON(catalogAppJSON(a));
    }
    return 0;
}
