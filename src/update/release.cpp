// The signed release record.
#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "base/json.h"
#include "update/update.h"

namespace velmora {

namespace {

// Shared by a key of the wrong length, a failed OpenSSL setup and a real mismatch, so callers
// cannot tell these apart.
const error errBadSignature = newError("bad signature");

// Standard Base64 with padding; an error for anything else.
result<std::string> decodeBase64(std::string_view s, const char* what) {
    if (s.size() % 4 != 0) return newError(std::string("illegal base64 data in ") + what);
    std::string out(s.size() / 4 * 3, '\0');
    // n counts three bytes for every four characters, padding included; the padding's zero bytes
    // are cut off at the end.
    int n = s.empty() ? 0
                      : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return newError(std::string("illegal base64 data in ") + what);
    size_t pad = 0;
    // At most two trailing "=" count as padding. Any further one falls into the loop below and is
    // refused, as in "====".
    if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock also takes "=" in the middle and white space: refuse those.
    for (size_t i = 0; i < s.size() - pad; i++) {
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'))
            return newError(std::string("illegal base64 data in ") + what);
    }
    // For "TQ==" n is 3 and pad is 2, which leaves the single byte "M".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace

// The signature covers the decoded payload bytes, not their Base64 text or the envelope around
// them. Callers must therefore parse only the returned string; other fields of the envelope are
// unsigned.
result<std::string> verifySigned(std::string_view key, std::string_view body) {
    json env;
    try {
        env = json::parse(body);
    } catch (const std::exception& e) {
        return newError(std::string("signed envelope: ") + e.what());
    }
    // is_object has to come first, because value() throws on anything else and this line is
    // outside the try. A missing field becomes null and fails is_string.
    if (!env.is_object() || !env.value("payload", json()).is_string() || !env.value("sig", json()).is_string())
        return newError("signed envelope: payload and sig must be strings");
    auto payload = decodeBase64(env["payload"].get<std::string>(), "payload");
    if (!payload.ok()) return payload.err;
    auto sig = decodeBase64(env["sig"].get<std::string>(), "sig");
    if (!sig.ok()) return sig.err;
    // The call below reads exactly 32 bytes from key, so the length is settled before it. An empty
    // key also ends here.
    if (key.size() != 32) return errBadSignature;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally: the digest argument must be null, and the message is verified in
    // one call, not in updates.
    if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return errBadSignature;
    const auto* sp = reinterpret_cast<const unsigned char*>(sig.value.data());
    const auto* pp = reinterpret_cast<const unsigned char*>(payload.value.data());
    // Only 1 means a match; 0 and negative results are both refusals.
    if (EVP_DigestVerify(md.get(), sp, sig.value.size(), pp, payload.value.size()) != 1) return errBadSignature;
    return payload.value;
}

// Parses the record only after its signature holds. Missing or null fields keep their defaults, so
// a record without "version" succeeds with an empty Version. A field of the wrong type, such as a
// number for "version", throws and becomes an error.
result<release> verifyRelease(std::string_view key, std::string_view body) {
    auto payload = verifySigned(key, body);
    if (!payload.ok()) return payload.err;
    release r;
    try {
        json j = json::parse(payload.value);
        if (!j.is_object()) return newError("release record: not an object");
        if (j.contains("at") && !j["at"].is_null()) r.At = j["at"].get<int64_t>();
        if (j.contains("version") && !j["version"].is_null()) r.Version = j["version"].get<std::string>();
        if (j.contains("windows_sha256") && !j["windows_sha256"].is_null())
            r.WindowsSHA256 = j["windows_sha256"].get<std::string>();
    } catch (const std::exception& e) {
        return newError(std::string("release record: ") + e.what());
    }
    return r;
}

}  // namespace velmora
