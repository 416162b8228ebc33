/*
 * Turns ipatool's output lines and the text of a cache file into records, and puts version
 * identifiers in order. The functions work only on their arguments and take no locks. The two
 * ipatool readers use the first line that has their key and return an error when no line has it,
 * while the cache reader keeps the parts that have the right type and drops the rest.
 */
#include "account/version_records.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace velmora {

bool digitsOnly(const std::string& s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Repeated identifiers are dropped, the first one staying. For example 9, b, 10, a, 9 becomes 10,
// 9, a, b.
std::vector<std::string> newestFirst(std::vector<std::string> ids) {
    std::vector<std::string> numbers, others;
    for (auto& id : ids) {
        if (std::find(numbers.begin(), numbers.end(), id) != numbers.end() ||
            std::find(others.begin(), others.end(), id) != others.end())
            continue;
        (digitsOnly(id) ? numbers : others).push_back(std::move(id));
    }
    std::stable_sort(numbers.begin(), numbers.end(), [](const std::string& x, const std::string& y) {
        std::string_view a = x, b = y;
        while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
        while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
        // With leading zeros gone, the longer string is the larger number, so 20 digits compare
        // without overflow: "0100" beats "99" by three digits to two.
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    numbers.insert(numbers.end(), others.rbegin(), others.rend());
    return numbers;
}

result<std::vector<std::string>> versionIDsFrom(const ipaResult& out) {
    for (const ipaLine& l : out.lines) {
        auto it = l.v.find("externalVersionIdentifiers");
        if (it == l.v.end()) continue;
        std::vector<std::string> ids;
        // A key whose value is not an array gives an empty list, not an error.
        if (it->is_array())
            for (const json& x : *it) {
                // Unsigned is tested before integer because is_number_integer is true for both,
                // and an int64_t cannot hold the largest unsigned values.
                if (x.is_string()) ids.push_back(x.get<std::string>());
                else if (x.is_number_unsigned()) ids.push_back(std::to_string(x.get<uint64_t>()));
                else if (x.is_number_integer()) ids.push_back(std::to_string(x.get<int64_t>()));
            }
        return ids;
    }
    return newError("ipatool list-versions: no externalVersionIdentifiers in its output");
}

result<versionInfo> versionInfoFrom(const ipaResult& out) {
    for (const ipaLine& l : out.lines) {
        if (!l.v.contains("displayVersion")) continue;
        versionInfo v;
        v.display = l.str("displayVersion");
        v.date = l.str("releaseDate");
        return v;
    }
    return newError("ipatool get-version-metadata: no displayVersion in its output");
}

versionCache versionCacheFrom(std::string_view text) {
    versionCache c;
    // With false as the last argument, broken text gives a discarded value instead of an
    // exception.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return c;
    // Each field is checked separately, so a wrong type here leaves listed at 0 and the other
    // fields are still read.
    if (auto l = v.find("listed"); l != v.end() && l->is_number_integer()) c.listed = l->get<int64_t>();
    if (auto ids = v.find("ids"); ids != v.end() && ids->is_array())
        for (const json& x : *ids)
            if (x.is_string()) c.ids.push_back(x.get<std::string>());
    if (auto known = v.find("versions"); known != v.end() && known->is_object())
        for (auto entry = known->begin(); entry != known->end(); ++entry) {
            const json& x = entry.value();
            if (!x.is_object()) continue;
            auto field = [&x](const char* k) {
                auto it = x.find(k);
                return it != x.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            c.known[entry.key()] = versionInfo{field("version"), field("date"), field("minIOS")};
        }
    return c;
}

}  // namespace velmora
