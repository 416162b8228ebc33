/*
 * Implements the tagged value that holds one property-list node, and the lookups that read a typed
 * field from a dict. Constructors and factories name the variant alternative explicitly, and the
 * accessors test for that same alternative. Accessors for strings, data and containers return a
 * pointer, null on a kind mismatch, while the scalar ones return zero, false or a default date.
 * The free lookup functions build on these, so an absent key or an unsuitable kind yields an empty
 * result instead of an error.
 */
#include <cmath>
#include <limits>

#include "plist/plist.h"

namespace velmora::plist {

const char* kindName(kind k) {
    switch (k) {
        case kind::null: return "null";
        case kind::boolean: return "boolean";
        case kind::integer: return "integer";
        case kind::real: return "real";
        case kind::string: return "string";
        case kind::data: return "data";
        case kind::date: return "date";
        case kind::array: return "array";
        case kind::dict: return "dict";
    }
    return "unknown";
}

// A null pointer becomes the empty string, since building a std::string from null is undefined.
value::value(const char* s) : v_(std::in_place_type<std::string>, s ? s : "") {}
value::value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
value::value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
value::value(array a) : v_(std::in_place_type<detail::box<array>>, std::move(a)) {}
value::value(dict d) : v_(std::in_place_type<detail::box<dict>>, std::move(d)) {}

value value::boolean(bool b) { return value(std::in_place_type<bool>, b); }
value value::integer(int64_t i) { return value(std::in_place_type<detail::integerRep>, detail::integerRep{i, false}); }
// The number is kept as its 64-bit pattern beside a flag. 18446744073709551615 is stored as -1
// with isUnsigned true, and uintValue casts it back.
value value::uinteger(uint64_t u) { return value(std::in_place_type<detail::integerRep>, detail::integerRep{static_cast<int64_t>(u), true}); }
value value::real(double d) { return value(std::in_place_type<double>, d); }
value value::string(std::string s) { return value(std::move(s)); }
// The dataRep wrapper is its own alternative, so a data value answers asData but not asString.
value value::data(bytes b) { return value(std::in_place_type<detail::dataRep>, detail::dataRep{std::move(b)}); }
value value::fromDate(date d) { return value(std::in_place_type<date>, d); }
value value::fromArray(array a) { return value(std::move(a)); }
value value::fromDict(dict d) { return value(std::move(d)); }

// The pointers returned by this group refer to storage inside the value. They stop being valid
// when the value is destroyed or given another content.
const std::string* value::asString() const { return std::get_if<std::string>(&v_); }
const bytes* value::asData() const {
    auto p = std::get_if<detail::dataRep>(&v_);
    return p ? &p->b : nullptr;
}
const array* value::asArray() const {
    auto p = std::get_if<detail::box<array>>(&v_);
    return p ? &p->get() : nullptr;
}
const dict* value::asDict() const {
    auto p = std::get_if<detail::box<dict>>(&v_);
    return p ? &p->get() : nullptr;
}
array* value::asArray() {
    auto p = std::get_if<detail::box<array>>(&v_);
    return p ? &p->get() : nullptr;
}
dict* value::asDict() {
    auto p = std::get_if<detail::box<dict>>(&v_);
    return p ? &p->get() : nullptr;
}

// Returns the stored bits as signed, so a uinteger above INT64_MAX reads as negative here. Check
// isUnsigned first where that matters, as writePlistValue does.
int64_t value::intValue() const {
    auto p = std::get_if<detail::integerRep>(&v_);
    return p ? p->bits : 0;
}
uint64_t value::uintValue() const { return static_cast<uint64_t>(intValue()); }
bool value::isUnsigned() const {
    auto p = std::get_if<detail::integerRep>(&v_);
    return p && p->isUnsigned;
}
double value::realValue() const {
    auto p = std::get_if<double>(&v_);
    return p ? *p : 0;
}
bool value::boolValue() const {
    auto p = std::get_if<bool>(&v_);
    return p && *p;
}
date value::dateValue() const {
    auto p = std::get_if<date>(&v_);
    return p ? *p : date{};
}

bool value::operator==(const value& o) const {
    // Equal kinds are what make the pointer dereferences below valid, as both sides then hold the
    // requested alternative.
    if (type() != o.type()) return false;
    switch (type()) {
        case kind::null: return true;
        case kind::boolean: return boolValue() == o.boolValue();
        // The flag is compared too, because integer(-1) and uinteger(18446744073709551615) share
        // the same bits. As a result integer(1) and uinteger(1) differ; parseInteger uses the
        // unsigned form only above INT64_MAX.
        case kind::integer: return intValue() == o.intValue() && isUnsigned() == o.isUnsigned();
        // Plain double comparison: NaN differs from itself, so a container holding NaN can differ
        // from its own copy, and 0.0 equals -0.0.
        case kind::real: return realValue() == o.realValue();
        case kind::string: return *asString() == *o.asString();
        case kind::data: return *asData() == *o.asData();
        case kind::date: return dateValue() == o.dateValue();
        case kind::array: return *asArray() == *o.asArray();
        case kind::dict: return *asDict() == *o.asDict();
    }
    return false;
}

namespace {
// Uses find so that a lookup does not insert the key. The result points into d and is null when
// the key is absent.
const value* lookup(const dict& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}
}  // namespace

std::string pString(const dict& d, const std::string& key) {
    auto v = lookup(d, key);
    auto s = v ? v->asString() : nullptr;
    return s ? *s : std::string();
}

// The second member says whether a number was found, which separates a stored 0 from a missing key
// or another kind. Reals are cut toward zero, so -1.9 gives -1.
std::pair<int64_t, bool> pInt(const dict& d, const std::string& key) {
    auto v = lookup(d, key);
    if (!v) return {0, false};
    if (v->type() == kind::integer) return {v->intValue(), true};
    if (v->type() == kind::real) {
        // Saturate instead of converting an out-of-range double, which C++ leaves undefined.
        double r = std::trunc(v->realValue());
        // NaN fails both comparisons below and would reach the cast, so it is answered here as a
        // number that reads 0.
        if (std::isnan(r)) return {0, true};
        // The bound is 2^63, which a double holds exactly while INT64_MAX does not. The lower test
        // is strict because -2^63 itself fits.
        if (r >= 9223372036854775808.0) return {std::numeric_limits<int64_t>::max(), true};
        if (r < -9223372036854775808.0) return {std::numeric_limits<int64_t>::min(), true};
        return {static_cast<int64_t>(r), true};
    }
    return {0, false};
}

bool pBool(const dict& d, const std::string& key) {
    auto v = lookup(d, key);
    return v && v->type() == kind::boolean && v->boolValue();
}

// Accepts either data or a string and returns its bytes as they are, with no Base64 step for a
// string.
std::string pBytes(const dict& d, const std::string& key) {
    auto v = lookup(d, key);
    if (!v) return {};
    if (auto b = v->asData()) return *b;
    if (auto s = v->asString()) return *s;
    return {};
}

}  // namespace velmora::plist
