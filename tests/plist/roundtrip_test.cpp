/*
 * Writes random property-list values as XML, reads them back and checks that the value is equal
 * and that encoding it again gives the same bytes. The generator builds containers by recursion,
 * and all its choices come from one engine with a fixed seed, so a run can be repeated, but adding
 * or moving a single draw changes the values after it. Null is left to a test of its own because
 * it does not come back as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "plist/plist.h"

namespace velmora::plist {
namespace {

// Random values of every kind that XML carries without loss (null aside, which reads back
// as an empty string; dates in whole seconds; unsigned only above the signed range).
class generator {
public:
    explicit generator(uint32_t seed) : rng_(seed) {}

    value any(int depth) {
        // Cases 7 and 8 are the containers; at depth 0 they cannot be drawn, which ends the
        // recursion.
        switch (pick(depth > 0 ? 9 : 7)) {
            case 0: return value::boolean(pick(2));
            case 1: {
                uint64_t u = rng_();
                // From 9223372036854775808 up, half the numbers stay unsigned and the rest become
                // negative through the cast.
                return u > uint64_t(INT64_MAX) && pick(2) ? value::uinteger(u) : value::integer(int64_t(u));
            }
            case 2: {
                double d;
                uint64_t bits = rng_();
                std::memcpy(&d, &bits, 8);
                // NaN is not equal to itself and would fail the comparison. Infinities and
                // subnormals stay in.
                if (std::isnan(d)) d = pick(2) ? 0.1 : 1e300;
                // One time in three this is a multiple of 1/8 from -125000 to 124999.875 instead
                // of random bits.
                return value::real(pick(3) ? d : double(int(rng_() % 2000000) - 1000000) / 8);
            }
            case 3: return value::string(text());
            case 4: {
                std::string b(pick(40), '\0');
                for (auto& c : b) c = char(rng_());
                return value::data(b);
            }
            case 5: {
                // From -9000000000 to 8999999999, so that the product with 10^9 still fits in
                // int64_t.
                int64_t secs = int64_t(rng_() % 18000000000ULL) - 9000000000LL;
                return value::fromDate({secs * 1000000000});
            }
            case 6: return value::string(text());
            case 7: {
                array a;
                for (int n = pick(5); n > 0; n--) a.push_back(any(depth - 1));
                return value(a);
            }
            default: {
                dict d;
                // The right side is evaluated first, so the value is drawn before its key. A
                // repeated key overwrites the earlier entry.
                for (int n = pick(5); n > 0; n--) d[text()] = any(depth - 1);
                return value(d);
            }
        }
    }

private:
    int pick(int n) { return int(rng_() % n); }

    // Text mixing what needs escaping, multi-byte characters and line ends.
    std::string text() {
        // A raw CR would be read back as LF, so these pieces pass only if the writer escapes it.
        static const char* pieces[] = {"a", "Z", " ", "<", ">", "&", "\"", "'", "\t", "\n", "\r", "\r\n",
                                       "&amp;", "]]>", "\xD0\xB9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xEE\x80\x80"};
        std::string s;
        for (int n = pick(12); n > 0; n--) s += pieces[pick(sizeof pieces / sizeof *pieces)];
        return s;
    }

    std::mt19937_64 rng_;
};

TEST(PlistRoundTrip, RandomValuesReadBackEqual) {
    generator gen(20240229);
    for (int i = 0; i < 400; i++) {
        value v = gen.any(4);
        auto xml = encodePlist(v);
        ASSERT_TRUE(xml.ok());
        auto back = decodePlist(xml.value);
        ASSERT_TRUE(back.ok()) << back.err.message() << "\n" << xml.value;
        ASSERT_TRUE(back.value == v) << xml.value << "\nread back as\n" << encodePlist(back.value).value;
        // Writing what was read gives the same bytes.
        EXPECT_EQ(encodePlist(back.value).value, xml.value);
    }
}

TEST(PlistRoundTrip, NullReadsBackAsEmptyString) {
    auto xml = encodePlist(dict{{"k", value()}});
    auto back = decodePlistDict(xml.value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value.at("k").type(), kind::string);
    EXPECT_EQ(*back.value.at("k").asString(), "");
}

}  // namespace
}  // namespace velmora::plist
