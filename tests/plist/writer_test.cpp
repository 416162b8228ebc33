/*
 * Pins down the exact bytes of the XML writer. One test compares a whole document from
 * encodePlist(); the others mostly use xmlOf(), which writes a bare value without the XML
 * declaration and the plist element, to look at key order, escaping, reals, dates and base64 one
 * at a time. Because text is compared and not meaning, a change of format in the writer fails here
 * even if the result would still read back equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist/plist.h"

namespace velmora::plist {
namespace {

std::string xmlOf(const value& v) {
    std::string out;
    writePlistValue(out, v);
    return out;
}

TEST(PlistWriter, WholeDocument) {
    // The keys come out as B, Data, Empty, Pi, When, a, b, whatever order they are given in. Null
    // has no element of its own and is written as an empty string, and the date loses its
    // 123456789 nanoseconds.
    dict d{{"b", value::integer(-3)},
           {"a", value::boolean(false)},
           {"B", array{value(), value::boolean(true), value::uinteger(18446744073709551615ull)}},
           {"Data", value::data("foobar")},
           {"When", value::fromDate(date{1709209815123456789})},
           {"Pi", value::real(3.25)},
           {"Empty", dict{}}};
    auto doc = encodePlist(value(d));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.value,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>"
              "<key>B</key><array><string></string><true/><integer>18446744073709551615</integer></array>"
              "<key>Data</key><data>Zm9vYmFy</data>"
              "<key>Empty</key><dict></dict>"
              "<key>Pi</key><real>3.25</real>"
              "<key>When</key><date>2024-02-29T12:30:15Z</date>"
              "<key>a</key><false/>"
              "<key>b</key><integer>-3</integer>"
              "</dict></plist>\n");
}

// The bytes have to compare as unsigned: 0x42, 0x61, 0x62, 0xC3. As signed char, 0xC3 would be
// negative and sort first.
TEST(PlistWriter, KeysInByteOrder) {
    // Upper case before lower case, multi-byte UTF-8 after ASCII.
    dict d{{"\xC3\xA9", value::integer(1)}, {"b", value::integer(2)}, {"a", value::integer(3)}, {"B", value::integer(4)}};
    EXPECT_EQ(xmlOf(value(d)),
              "<dict><key>B</key><integer>4</integer><key>a</key><integer>3</integer>"
              "<key>b</key><integer>2</integer><key>\xC3\xA9</key><integer>1</integer></dict>");
}

TEST(PlistWriter, Escaping) {
    // Bytes that do not decode are replaced one by one, so ED A0 80 gives three U+FFFD. EF BF BE
    // does decode, to a character XML does not allow, and gives one for its three bytes. Tab, LF
    // and CR become references, since a reader would turn a raw CR into LF. Literals such as
    // "a\xFF" "b" are split because the b would otherwise be taken as a hex digit of the escape.
    struct {
        std::string in, want;
    } cases[] = {
        {"a<b & \"c\" 'd' >", "a&lt;b &amp; &#34;c&#34; &#39;d&#39; &gt;"},
        {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
        {"\xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80", "\xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80"},  // kept
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                         // invalid byte
        {"\xC3", "\xEF\xBF\xBD"},                                   // truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong, one per byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // encoded surrogate
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},             // outside the XML range
        {"\x1B\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // ESC, U+FFFE
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                           // a real U+FFFD stays
    };
    for (auto& c : cases) {
        std::string out;
        writeEscaped(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
    EXPECT_EQ(xmlOf(value("<&\"")), "<string>&lt;&amp;&#34;</string>");
}

TEST(PlistWriter, Reals) {
    // The digits are as many as are needed to read the same double back: 0.1 + 0.2 takes 17. The
    // exponent form is used from 1e6 up and below 0.0001, so 999999 is plain and 1234567 is
    // 1.234567e+06.
    struct {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456, "123456"},
        {999999, "999999"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    // Comparing text lets the table hold NaN, which equals nothing, and -0.0, which equals 0 as a
    // double.
    for (auto& c : cases) EXPECT_EQ(xmlOf(value::real(c.in)), std::string("<real>") + c.want + "</real>") << c.want;
}

TEST(PlistWriter, DatesAndData) {
    // Rounding goes down, so -1 falls in the second before 1970, where truncation would give 1970
    // itself. The minimum is 00:12:43.145224192; 00:12:43 would lie before the smallest date an
    // int64_t can hold, so this one value goes up to 00:12:44.
    struct {
        int64_t nanos;
        const char* want;
    } dates[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999999999, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},  // whole seconds toward the past
        {951782400LL * 1000000000, "2000-02-29T00:00:00Z"},
        {978307200LL * 1000000000, "2001-01-01T00:00:00Z"},
        {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16Z"},
        {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:44Z"},  // the second before cannot be read back
    };
    for (auto& c : dates)
        EXPECT_EQ(xmlOf(value::fromDate(date{c.nanos})), std::string("<date>") + c.want + "</date>") << c.nanos;

    // RFC 4648 test vectors.
    const char* b64[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // Lengths 1, 2 and 3 cover the possible remainders, with two, one and no padding characters.
    for (auto& c : b64) EXPECT_EQ(xmlOf(value::data(c[0])), std::string("<data>") + c[1] + "</data>");
    // FB FF 00 splits into the 6-bit groups 62, 63, 60 and 0, which reaches the last two
    // characters of the alphabet, + and /, and has a NUL in the data.
    EXPECT_EQ(xmlOf(value::data(std::string("\xFB\xFF\x00", 3))), "<data>+/8A</data>");
}

}  // namespace
}  // namespace velmora::plist
