/*
 * Writes JSON replies and reads request bodies. encodeJSON serializes the value and then escapes a
 * few characters in the finished text. decodeJSON works in stages: cut to the size limit, parse
 * one value, refuse NUL characters through containsNul, then let fill check and store the listed
 * fields. Fields are stored in the order given, so a type error leaves the earlier ones filled.
 */
#include "base/json.h"

#include <sstream>

namespace velmora {

std::string encodeJSON(const json& v) {
    std::string raw = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    // These characters only ever appear inside strings, so escaping them in the
    // whole text is the same as escaping them in every string.
    std::string out;
    size_t done = 0;  // raw[0, done) is already in out
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        const char* esc = nullptr;
        size_t skip = 1;
        if (c == '<') esc = "\\u003c";
        else if (c == '>') esc = "\\u003e";
        else if (c == '&') esc = "\\u0026";
        else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of the two separators; skip covers the
            // three bytes.
            esc = raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            skip = 3;
        }
        if (!esc) continue;
        if (done == 0) out.reserve(raw.size() + 64);
        // Copies the untouched stretch since the last escape. For "a<b" with its quotes, i = 2
        // copies the quote and the a, done becomes 3, and the tail after the loop starts at b.
        out.append(raw, done, i - done);
        out += esc;
        i += skip - 1;
        done = i + 1;
    }
    // done is at least 1 after an escape, so 0 means that raw needs no change.
    if (done == 0) {
        raw += '\n';
        return raw;
    }
    out.append(raw, done, std::string::npos);
    out += '\n';
    return out;
}

// The object type keeps insertion order, so inserting the sorted pairs into a new object fixes the
// order. obj is taken by value, which lets its values be moved out.
json sortKeys(json obj) {
    if (!obj.is_object()) return obj;
    std::vector<std::pair<std::string, json>> items;
    for (auto& [k, v] : obj.items()) items.emplace_back(k, std::move(v));
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    json out = json::object();
    for (auto& [k, v] : items) out[k] = std::move(v);
    return out;
}

namespace {

bool fill(const json& v, const jsonField& f) {
    if (v.is_null()) return true;
    return std::visit(
        [&](auto* t) -> bool {
            using T = std::remove_pointer_t<decltype(t)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!v.is_string()) return false;
                *t = v.get<std::string>();
            } else if constexpr (std::is_same_v<T, int64_t>) {
                if (v.is_number_integer()) *t = v.get<int64_t>();
                else if (v.is_number_unsigned()) {
                    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
                    *t = static_cast<int64_t>(v.get<uint64_t>());
                } else return false;
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!v.is_boolean()) return false;
                *t = v.get<bool>();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (!v.is_array()) return false;
                // A null element becomes an empty string, so positions match the request. An
                // element of a wrong type fails the decode with the ones before it already in the
                // vector.
                t->clear();
                for (auto& e : v) {
                    if (e.is_null()) { t->emplace_back(); continue; }
                    if (!e.is_string()) return false;
                    t->push_back(e.get<std::string>());
                }
            } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                if (!v.is_array()) return false;
                t->clear();
                for (auto& e : v) {
                    if (e.is_number_integer()) t->push_back(e.get<int64_t>());
                    else if (e.is_number_unsigned() && e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
                        t->push_back(static_cast<int64_t>(e.get<uint64_t>()));
                    else if (e.is_null()) t->push_back(0);
                    else return false;
                }
            } else {
                *t = v;
            }
            return true;
        },
        f.target);
}

}  // namespace

// One shared object, so that is() can recognise it; an equal text made elsewhere would not match.
const error errNulByte = newError("NUL byte");

// Descends through objects and arrays, checking keys as well as values; numbers, booleans and null
// cannot hold a NUL.
bool containsNul(const json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (v.is_object()) {
        for (auto& [k, e] : v.items())
            if (k.find('\0') != std::string::npos || containsNul(e)) return true;
        return false;
    }
    if (v.is_array())
        for (auto& e : v)
            if (containsNul(e)) return true;
    return false;
}

error decodeJSON(std::string_view body, std::initializer_list<jsonField> fields) {
    if (body.size() > maxBodyBytes) body = body.substr(0, maxBodyBytes);
    json v;
    try {
        // The stream form parses one value and leaves whatever follows unread.
        std::istringstream in{std::string(body)};
        in >> v;
    } catch (const std::exception& e) {
        return newError(std::string("json: ") + e.what());
    }
    if (containsNul(v)) return errNulByte;
    // Without fields the body just has to parse and hold no NUL character; its top value may be of
    // any type.
    if (fields.size() == 0) return {};
    if (v.is_null()) return {};
    if (!v.is_object()) return newError("json: cannot decode " + std::string(v.type_name()) + " into object");
    for (const auto& f : fields) {
        auto it = v.find(f.key);
        if (it == v.end()) continue;
        if (!fill(*it, f)) return newError("json: wrong type for field " + f.key);
    }
    return {};
}

}  // namespace velmora
