/*
 * Turns a signed remote catalog into the list of apps in force. verifyCatalog decodes the Base64,
 * checks the Ed25519 signature and only then parses the JSON, so unsigned bytes don't reach the
 * parser on that path. Decoding is strict about types and fails as a whole, while mergeCatalog
 * judges the content and drops or cleans single entries. The functions keep no state between calls
 * apart from the built-in table, which is filled once and then only read.
 */
#include "catalog/data.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/strings.h"
#include "net/endpoints.h"

namespace velmora {

const error errBadSignature = newError("bad signature");
const error errOlderCatalog = newError("older than the saved one");

json catalogAppJSON(const catalogApp& a) {
    json o = json::object();
    o["id"] = a.ID;
    o["name"] = a.Name;
    if (!a.Bundle.empty()) o["bundle"] = a.Bundle;
    if (!a.Icon.empty()) o["icon"] = a.Icon;
    if (a.Removed) o["removed"] = true;
    if (!a.Category.empty()) o["category"] = a.Category;
    if (!a.IconSHA.empty()) o["iconSha"] = a.IconSHA;
    return o;
}

const std::vector<catalogApp>& builtinCatalog() {
    // Built on the first call; C++ makes that initialization thread-safe, and the returned
    // reference stays valid while the program runs.
    static const std::vector<catalogApp> table = [] {
        struct row {
            int64_t id;
            const char *name, *bundle, *category;
        };
        static const row rows[] = {
            {417281773, "Авито", "ru.avito.app", "other"},
            {564177498, "ВКонтакте", "com.vk.vkclient", "social"},
            {6447614666, "VK Видео", "com.vk.vkvideo.prod", "social"},
            {511310430, "Почта Mail.ru", "ru.mail.mail", "other"},
            {696551382, "Облако Mail.ru", "ru.mail.cloud", "other"},
            {6739530834, "MAX", "ru.oneme.app", "social"},
            {6749261529, "Финансы Онлайн (Сбер)", "com.digit.budg", "bank"},
            {6499320220, "Бюджет Онлайн-2 (Сбер)", "", "bank"},
            {6446776885, "SBOL (Сбер)", "ru.vlad.work", "bank"},
            {6473541769, "Учёт Онлайн (Сбер)", "", "bank"},
            {455652438, "Тинькофф", "ru.tcsbank.mobileclient", "bank"},
            {6748913132, "EasyCatch Sounder (Т-Банк)", "", "bank"},
            {6751548294, "Clanstrix (Т-Банк)", "", "bank"},
            {6751416092, "U Wheels (Т-Банк)", "", "bank"},
            {6744675945, "Шах и мат (Т-Инвестиции)", "", "bank"},
            {472951966, "ВТБ-Онлайн", "ru.vtb24.mobilebanking.iphone", "bank"},
            {1435905858, "Лента", "", "other"},
            {6755891115, "Цифровой Сейф (Газпромбанк)", "", "bank"},
            {6769745089, "Семейный Онлайн (Сбер)", "", "bank"},
            {1149268260, "К врачу", "ru.swan.kvrachu", "other"},
        };
        std::vector<catalogApp> out;
        for (const row& r : rows) {
            catalogApp a;
            a.ID = r.id;
            a.Name = r.name;
            a.Bundle = r.bundle;
            a.Category = r.category;
            out.push_back(std::move(a));
        }
        return out;
    }();
    return table;
}

// Plain scans rather than std::regex, whose matcher recurses once per character
// and overflows the stack on a long enough address.
bool isArtworkAddress(std::string_view s) {
    constexpr std::string_view scheme = "https://";
    if (s.substr(0, scheme.size()) != scheme) return false;
    size_t i = scheme.size();
    // The scan stops at the first dot, so exactly one label may stand before the domain; an empty
    // one is refused.
    size_t label = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') || s[i] == '-')) i++;
    if (i == label) return false;
    // The closing "/" is part of the comparison, so a longer host name that merely begins with the
    // domain does not match.
    const std::string rest = "." + std::string(endpoints::appleArtworkDomain) + "/";
    return s.substr(i, rest.size()) == rest;
}

bool isDigest(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Standard Base64 with padding; line breaks are tolerated.
result<std::string> decodeBase64(std::string_view text) {
    // Decoding never yields more than 3 bytes per 4 characters; the rest is slack.
    std::string out(text.size() / 4 * 3 + 80, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> c(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!c) return newError("base64: out of memory");
    EVP_DecodeInit(c.get());
    int n = 0, fin = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // The length is tested first because EVP_DecodeUpdate takes an int. It returns 0 when it has
    // seen the end of the data, so only a negative result is an error. EVP_DecodeFinal writes
    // behind the n bytes already there.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        EVP_DecodeUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(c.get(), dst + n, &fin) < 0)
        return newError("illegal base64 data");
    // "QUJD" gets a buffer of 4 / 4 * 3 + 80 = 83 bytes and is cut here to the 3 bytes of "ABC".
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

bool ed25519Valid(std::string_view key, std::string_view msg, std::string_view sig) {
    // A wrong length is reported like a failed check, which is how verifySigned comes to answer
    // errBadSignature for it.
    if (key.size() != 32 || sig.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pk) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest type stays null because Ed25519 does its own hashing; the message must then be
    // passed in one call, not in pieces.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
    // 0 means a mismatch and a negative value an error; both count as not valid.
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Field readers in the manner of a typed decoder: a missing key or null keeps
// the zero value, any other type is an error.
error typeError(const std::string& where, const char* want) {
    return newError("json: cannot unmarshal " + where + " into " + want);
}

error readInt(const json& o, const char* key, int64_t& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    // The parser holds non-negative integers as unsigned, so 9223372036854775808 arrives as an
    // integer and would turn negative in an int64_t; it is refused instead. 5.0 is a
    // floating-point number and is refused too.
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        out = it->get<int64_t>();
        return {};
    }
    return typeError(where + "." + key, "int64");
}

error readString(const json& o, const char* key, std::string& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(where + "." + key, "string");
    out = it->get<std::string>();
    return {};
}

error readBool(const json& o, const char* key, bool& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_boolean()) return typeError(where + "." + key, "bool");
    out = it->get<bool>();
    return {};
}

}  // namespace

result<signedPass> decodeSignedPass(std::string_view body) {
    // With exceptions switched off, malformed text gives a discarded value, which has to be tested
    // before any other use.
    json v = json::parse(body.begin(), body.end(), nullptr, false);
    if (v.is_discarded()) return newError("envelope: invalid JSON");
    if (!v.is_object()) return typeError("envelope", "an object");
    signedPass p;
    if (error e = readString(v, "payload", p.Payload, "envelope")) return e;
    if (error e = readString(v, "sig", p.Sig, "envelope")) return e;
    return p;
}

// The signature covers the decoded bytes, not their Base64 text, and those same bytes are
// returned, so callers parse exactly what was checked.
result<std::string> verifySigned(std::string_view key, std::string_view payload, std::string_view sig) {
    auto msg = decodeBase64(payload);
    if (!msg.ok()) return msg.err;
    auto s = decodeBase64(sig);
    if (!s.ok()) return s.err;
    if (!ed25519Valid(key, msg.value, s.value)) return errBadSignature;
    return msg.value;
}

result<remoteCatalog> decodeRemoteCatalog(std::string_view text) {
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return newError("catalog: invalid JSON");
    if (!v.is_object()) return typeError("catalog", "an object");
    remoteCatalog c;
    if (error e = readInt(v, "at", c.At, "catalog")) return e;
    auto apps = v.find("apps");
    // No "apps" is a valid, empty catalog: merging it leaves the built-in table as it is.
    if (apps == v.end() || apps->is_null()) return c;
    if (!apps->is_array()) return typeError("catalog.apps", "a list");
    c.Apps.reserve(apps->size());
    for (size_t i = 0; i < apps->size(); i++) {
        const json& o = (*apps)[i];
        // Names the entry in error messages, for example "catalog.apps[2].id" for a bad id in the
        // third one.
        std::string where = "catalog.apps[" + std::to_string(i) + "]";
        catalogApp a;
        // A null entry becomes an app with id 0, which mergeCatalog drops because it takes only
        // positive ids.
        if (o.is_null()) {
            c.Apps.push_back(a);
            continue;
        }
        if (!o.is_object()) return typeError(where, "an app");
        if (error e = readInt(o, "id", a.ID, where)) return e;
        if (error e = readString(o, "name", a.Name, where)) return e;
        if (error e = readString(o, "bundle", a.Bundle, where)) return e;
        if (error e = readString(o, "icon", a.Icon, where)) return e;
        if (error e = readBool(o, "removed", a.Removed, where)) return e;
        if (error e = readString(o, "category", a.Category, where)) return e;
        if (error e = readString(o, "iconSha", a.IconSHA, where)) return e;
        c.Apps.push_back(std::move(a));
    }
    return c;
}

result<remoteCatalog> verifyCatalog(std::string_view key, std::string_view payload, std::string_view sig) {
    auto bytes = verifySigned(key, payload, sig);
    if (!bytes.ok()) return bytes.err;
    return decodeRemoteCatalog(bytes.value);
}

// Works in two passes over an index of the usable remote entries. The first walks the built-in
// apps and takes their entries out of the index, so the second finds only new apps there.
std::vector<catalogApp> mergeCatalog(const std::vector<catalogApp>& builtin, const remoteCatalog* remote) {
    if (!remote) return builtin;
    std::unordered_map<int64_t, catalogApp> index;
    index.reserve(std::min(remote->Apps.size(), maxRemoteIDs));
    for (const catalogApp& in : remote->Apps) {
        // The limit counts ids kept in the index, not entries read, so dropped entries don't use
        // it up.
        if (in.ID <= 0 || index.size() >= maxRemoteIDs) continue;
        catalogApp e = in;
        e.Name = trimSpace(e.Name);
        // A withdrawal needs nothing but its id, so name, icon and digest are not examined for it.
        if (!e.Removed) {
            // Counted after trimming and in code points: 80 Cyrillic letters pass although they
            // take 160 bytes.
            if (e.Name.empty() || codePoints(e.Name) > maxNameChars) continue;
            // A bad address or digest costs the app only that field. Without a digest syncIcons
            // does not download its icon.
            if (!isArtworkAddress(e.Icon)) e.Icon.clear();
            if (!isDigest(e.IconSHA)) e.IconSHA.clear();
        }
        // For a repeated id the last usable entry wins; a later one dropped above leaves the
        // earlier in place.
        index[e.ID] = std::move(e);
    }

    std::vector<catalogApp> out;
    out.reserve(builtin.size() + index.size());
    for (const catalogApp& b : builtin) {
        auto it = index.find(b.ID);
        if (it == index.end()) {
            out.push_back(b);
            continue;
        }
        catalogApp r = std::move(it->second);
        index.erase(it);
        if (r.Removed) continue;
        // The remote entry replaces the built-in one, but gaps in these two fields are filled. An
        // entry for 417281773 with just a new name keeps "ru.avito.app" and "other".
        if (r.Bundle.empty()) r.Bundle = b.Bundle;
        if (r.Category.empty()) r.Category = b.Category;
        out.push_back(std::move(r));
    }
    // The list is walked again because the index has no order. Erasing each id once handled keeps
    // repeats out: new ids 7, 9, 7 give 7, with the content of its last entry, and then 9.
    for (const catalogApp& in : remote->Apps) {
        auto it = index.find(in.ID);
        if (it == index.end()) continue;
        if (!it->second.Removed) out.push_back(std::move(it->second));
        index.erase(it);
    }
    return out;
}

}  // namespace velmora
