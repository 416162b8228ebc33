/*
 * Checks the value type by itself, with no document read or written: copies share nothing,
 * equality tells signed from unsigned, and a mismatched accessor gives an empty result. The
 * lookups by key, pString, pInt, pBool and pBytes, answer a missing key or an unsuitable kind with
 * an empty string, 0 or false. Only pInt also says whether it found a number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist/plist.h"

namespace velmora::plist {
namespace {

TEST(PlistValue, BuildsDeviceMessagesAndCopiesDeeply) {
    dict msg{{"Request", "QueryType"}, {"Label", "velmora"}, {"PortNumber", value::integer(62078)},
             {"Options", dict{{"ReturnAttributes", array{"CFBundleIdentifier", "CFBundleVersion"}}}},
             {"Flag", value::boolean(true)}};
    value v(msg);
    value copy = v;
    (*copy.asDict())["Options"].asDict()->at("ReturnAttributes").asArray()->push_back("Extra");
    // The element was added three containers down in the copy; a shared inner array would have 3
    // elements here too.
    EXPECT_EQ(v.asDict()->at("Options").asDict()->at("ReturnAttributes").asArray()->size(), 2u);
    EXPECT_EQ(copy.asDict()->at("Options").asDict()->at("ReturnAttributes").asArray()->size(), 3u);
    EXPECT_FALSE(v == copy);
    EXPECT_EQ(pString(msg, "Request"), "QueryType");
    EXPECT_EQ(msg.at("PortNumber").type(), kind::integer);

    // Accessors that do not match the kind give nothing rather than a wrong value.
    value s("text");
    EXPECT_EQ(s.asData(), nullptr);
    EXPECT_EQ(s.asDict(), nullptr);
    EXPECT_EQ(s.intValue(), 0);
    // Both have all 64 bits set, yet they are different numbers. intValue() on the unsigned one
    // returns those bits as signed, hence -1.
    EXPECT_FALSE(value::integer(-1) == value::uinteger(UINT64_MAX));
    EXPECT_EQ(value::uinteger(UINT64_MAX).intValue(), -1);
}

TEST(PlistValue, Accessors) {
    const double nan = std::nan("");
    dict d{{"s", "text"},
           {"empty", value()},
           {"data", value::data(std::string("\x00\xff", 2))},
           {"i", value::integer(-7)},
           {"u", value::uinteger(UINT64_MAX)},
           {"r", value::real(-2.9)},
           {"big", value::real(1e30)},
           {"nan", value::real(nan)},
           {"t", value::boolean(true)},
           {"f", value::boolean(false)},
           {"arr", array{}}};

    EXPECT_EQ(pString(d, "s"), "text");
    for (auto k : {"missing", "empty", "data", "i", "t", "arr"}) EXPECT_EQ(pString(d, k), "") << k;

    // The found flag separates a real 0 from no number at all: NaN gives 0 and true, a boolean
    // gives 0 and false. 1e30 does not fit in int64_t and is held at the maximum.
    struct {
        const char* key;
        int64_t want;
        bool found;
    } ints[] = {
        {"i", -7, true},
        {"u", -1, true},  // unsigned taken bit for bit
        {"r", -2, true},  // truncated toward zero
        {"big", std::numeric_limits<int64_t>::max(), true},
        {"nan", 0, true},
        {"s", 0, false},
        {"t", 0, false},
        {"empty", 0, false},
        {"missing", 0, false},
    };
    for (auto& c : ints) EXPECT_EQ(pInt(d, c.key), std::make_pair(c.want, c.found)) << c.key;

    EXPECT_TRUE(pBool(d, "t"));
    for (auto k : {"f", "s", "i", "missing", "empty"}) EXPECT_FALSE(pBool(d, k)) << k;

    // The explicit length keeps the leading NUL, where a C string would end.
    EXPECT_EQ(pBytes(d, "data"), std::string("\x00\xff", 2));
    // A string is accepted as bytes, but pString above does not accept data as text.
    EXPECT_EQ(pBytes(d, "s"), "text");
    for (auto k : {"i", "missing", "empty", "arr"}) EXPECT_EQ(pBytes(d, k), "") << k;
}

}  // namespace
}  // namespace velmora::plist
