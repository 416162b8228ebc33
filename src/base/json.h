#pragma once
// JSON replies and request bodies of the local API.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velmora {

// Records keep their fields in declared (insertion) order; build key-value maps
// with sortKeys or from a std::map so they come out in byte order.
using json = nlohmann::ordered_json;

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped, plus a line break.
// Invalid UTF-8 in strings is replaced rather than failing.
std::string encodeJSON(const json& v);

// Reorders an object's keys into byte order (not recursive).
json sortKeys(json obj);

constexpr size_t maxBodyBytes = 65536;

// A request field to fill: missing keys and nulls leave it at its zero value;
// a value of another type fails the decode.
struct jsonField {
    std::string key;
    std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, std::vector<int64_t>*, json*> target;
};

// Decodes the first JSON value of body (which the caller read with at most
// maxBodyBytes bytes; a value running past that fails) into the fields. The
// top value must be an object unless fields is empty. Unknown keys are ignored.
// A NUL character in any string or key of the value fails the whole decode
// with errNulByte, before any field is filled: no path or name may carry one.
error decodeJSON(std::string_view body, std::initializer_list<jsonField> fields);

extern const error errNulByte;  // "NUL byte"

// True when a string or key anywhere in v contains a NUL character.
bool containsNul(const json& v);

}  // namespace velmora
