#pragma once
// Property lists: the form of every device message and of package metadata.
// Writes XML property lists; reads XML ones and binary "bplist00" ones.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velmora::plist {

struct value;
using dict = std::map<std::string, value>;  // keys unique, ordered by their bytes
using array = std::vector<value>;
using bytes = std::string;

// An instant in UTC, nanoseconds since 1970-01-01T00:00:00Z.
struct date {
    int64_t unixNanos = 0;
    bool operator==(const date&) const = default;
};

enum class kind { null, boolean, integer, real, string, data, date, array, dict };

// The name used for a kind in messages ("array", "dict", ...).
const char* kindName(kind k);

namespace detail {
// Owns a heap copy of T and copies it deeply; lets value hold its own containers.
template <class T>
class box {
public:
    explicit box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    box(const box& o) : p_(std::make_unique<T>(*o.p_)) {}
    box(box&&) noexcept = default;
    box& operator=(const box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    box& operator=(box&&) noexcept = default;
    T& get() { return *p_; }
    const T& get() const { return *p_; }

private:
    std::unique_ptr<T> p_;
};
struct integerRep {
    int64_t bits = 0;
    bool isUnsigned = false;
};
struct dataRep {
    bytes b;
};
}  // namespace detail

// One property-list value. Values own their contents; copies are deep.
struct value {
    value() = default;  // null
    value(const char* s);
    value(std::string s);
    value(std::string_view s);
    value(array a);
    value(dict d);
    // No implicit conversion from bool: a stray pointer would silently become one.
    value(bool) = delete;

    static value boolean(bool b);
    static value integer(int64_t i);
    static value uinteger(uint64_t u);  // unsigned integer
    static value real(double d);
    static value string(std::string s);
    static value data(bytes b);
    static value fromDate(date d);
    static value fromArray(array a);
    static value fromDict(dict d);

    kind type() const { return static_cast<kind>(v_.index()); }
    bool isNull() const { return type() == kind::null; }

    // nullptr when the value is of another kind.
    const std::string* asString() const;
    const bytes* asData() const;
    const array* asArray() const;
    const dict* asDict() const;
    array* asArray();
    dict* asDict();

    // 0 / false when the value is of another kind.
    int64_t intValue() const;    // the 64 bits as signed
    uint64_t uintValue() const;  // the 64 bits as unsigned
    bool isUnsigned() const;     // an integer that carries the unsigned flag
    double realValue() const;
    bool boolValue() const;
    date dateValue() const;

    // Deep equality; an unsigned and a signed integer with the same bits differ.
    bool operator==(const value& o) const;

private:
    using rep = std::variant<std::monostate, bool, detail::integerRep, double, std::string, detail::dataRep, date,
                             detail::box<array>, detail::box<dict>>;
    template <class T, class... A>
    explicit value(std::in_place_type_t<T> t, A&&... a) : v_(t, std::forward<A>(a)...) {}
    rep v_;
};

using plistValue = value;
using plistDict = dict;

// A complete XML property-list document.
result<std::string> encodePlist(const value& v);
// Appends the XML of one value (every kind has a form, so this cannot fail).
void writePlistValue(std::string& out, const value& v);
// Appends text with XML escaping; invalid UTF-8 and non-XML characters become U+FFFD.
void writeEscaped(std::string& out, std::string_view text);

// Binary when the input starts with "bplist00", XML otherwise.
result<value> decodePlist(std::string_view bytes);
// As decodePlist, and the top value must be a dictionary.
result<dict> decodePlistDict(std::string_view bytes);
result<value> decodeXMLPlist(std::string_view bytes);
result<value> decodeBinaryPlist(std::string_view bytes);

// Big-endian unsigned value of the bytes; with more than 8 bytes only the last 8 count.
uint64_t readBEUint(std::string_view b);

// Accessors: a missing key, a null and a value of another kind count as absent.
std::string pString(const dict& d, const std::string& key);
// Signed as is, unsigned bit for bit, reals truncated toward zero (saturating); found flag.
std::pair<int64_t, bool> pInt(const dict& d, const std::string& key);
bool pBool(const dict& d, const std::string& key);
// Data, or the bytes of a string.
std::string pBytes(const dict& d, const std::string& key);

}  // namespace velmora::plist
