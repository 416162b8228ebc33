/*
 * Feeds small documents to the XML reader and compares the decoded value or the exact error text.
 * Most tests are tables of readCase rows run by check(), where doc() supplies the plist element
 * around a body and describe() turns a result into text. They go from single scalars through
 * containers and whole documents to markup that a strict XML parser would refuse; the last two
 * cover running time on large input and the entry point that accepts only a dict. Error messages
 * are part of what is compared, so rewording one in the reader means changing rows here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "plist/plist.h"

namespace velmora::plist {
namespace {

std::string doc(const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

// The decoded value, or the error text prefixed with "error: ".
std::string describe(const result<value>& r) {
    // The prefix keeps the two outcomes apart: an encoded value begins with the XML declaration,
    // so it cannot be mistaken for an expected error.
    if (!r.ok()) return "error: " + r.err.message();
    auto x = encodePlist(r.value);
    return x.ok() ? x.value : "error: " + x.err.message();
}

struct readCase {
    std::string input;
    value want;
    std::string wantErr;  // when not empty, the error expected instead
};

// A mismatch is reported and the loop goes on, but an input that unexpectedly fails to decode ends
// it, since ASSERT_TRUE returns from this function. The calling test then continues after check().
void check(const std::vector<readCase>& cases) {
    for (auto& c : cases) {
        auto r = decodeXMLPlist(c.input);
        if (!c.wantErr.empty()) {
            EXPECT_EQ(describe(r), "error: " + c.wantErr) << c.input;
        } else {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.err.message();
            EXPECT_TRUE(r.value == c.want) << c.input << " gave " << describe(r);
        }
    }
}

// Fills the want column in rows that expect an error, where check() does not look at it.
value err() { return value(); }

TEST(PlistXMLReader, Integers) {
    // Up to 9223372036854775807 the result is signed, above that unsigned. Space around the digits
    // is ignored, and leading zeros do not mean octal: 007 is 7.
    std::vector<readCase> cases = {
        {doc("<integer>18446744073709551615</integer>"), value::uinteger(18446744073709551615ull), ""},
        {doc("<integer>9223372036854775808</integer>"), value::uinteger(9223372036854775808ull), ""},
        {doc("<integer>9223372036854775807</integer>"), value::integer(9223372036854775807), ""},
        {doc("<integer>-1</integer>"), value::integer(-1), ""},
        {doc("<integer>-9223372036854775808</integer>"), value::integer(INT64_MIN), ""},
        {doc("<integer>-0</integer>"), value::integer(0), ""},
        {doc("<integer>\n\t 42 \r\n</integer>"), value::integer(42), ""},
        {doc("<integer>007</integer>"), value::integer(7), ""},
    };
    // 18446744073709551616 and -9223372036854775809 are each one past the range, and the last
    // entry is a full-width digit, not an ASCII 1. The message quotes the text after trimming, so
    // a single space is reported as "".
    for (const char* bad : {"+1", "0x10", "", " ", "18446744073709551616", "-9223372036854775809", "1.5", "--1", "-",
                            "1 2", "１"})
        cases.push_back({doc(std::string("<integer>") + bad + "</integer>"), err(),
                         "plist: bad integer \"" + std::string(bad == std::string(" ") ? "" : bad) + "\""});
    check(cases);
}

// Unlike integers, reals may start with a plus. A 1 with 400 zeros and e-1 is still 1e399, too
// large for a double, so it is an error, while 1e-400 becomes zero. Date offsets are subtracted to
// reach UTC: 14:30:15+02:00 and 12:00:15-00:30 are both 12:30:15Z.
TEST(PlistXMLReader, RealsDatesData) {
    // Fractions of a second are cut after nine digits, so .0000000019 is 1 nanosecond. For the
    // earliest date the whole seconds alone, -9223372037 times 10^9, are below INT64_MIN, and only
    // adding the 145224192 nanoseconds brings the result into range; a range check on the seconds
    // by themselves would refuse it. In base64, white space is skipped, but padding is required
    // and nothing may follow it.
    std::vector<readCase> cases = {
        {doc("<real> -0.25 </real>"), value::real(-0.25), ""},
        {doc("<real>1e+06</real>"), value::real(1e6), ""},
        {doc("<real>+2</real>"), value::real(2), ""},
        {doc("<real>5</real>"), value::real(5), ""},
        {doc("<real>1e-400</real>"), value::real(0), ""},  // underflow is zero, not an error
        {doc("<real>+Inf</real>"), value::real(INFINITY), ""},
        {doc("<real>-inf</real>"), value::real(-INFINITY), ""},
        {doc("<real>1e400</real>"), err(), "plist: bad real \"1e400\""},
        {doc("<real>1" + std::string(400, '0') + "e-1</real>"), err(), "plist: bad real \"1" + std::string(400, '0') + "e-1\""},
        {doc("<real>abc</real>"), err(), "plist: bad real \"abc\""},
        {doc("<real>1.5x</real>"), err(), "plist: bad real \"1.5x\""},
        {doc("<real>+-1</real>"), err(), "plist: bad real \"+-1\""},
        {doc("<real></real>"), err(), "plist: bad real \"\""},

        {doc("<date>2024-02-29T12:30:15Z</date>"), value::fromDate({1709209815LL * 1000000000}), ""},
        {doc("<date> 2024-02-29T14:30:15+02:00 </date>"), value::fromDate({1709209815LL * 1000000000}), ""},
        {doc("<date>2024-02-29T12:00:15-00:30</date>"), value::fromDate({1709209815LL * 1000000000}), ""},
        {doc("<date>2024-02-29T12:30:15.5Z</date>"), value::fromDate({1709209815LL * 1000000000 + 500000000}), ""},
        {doc("<date>1970-01-01T00:00:00.0000000019Z</date>"), value::fromDate({1}), ""},
        {doc("<date>0001-01-01T00:00:00Z</date>"), err(), "plist: date out of range"},
        {doc("<date>9999-12-31T23:59:59Z</date>"), err(), "plist: date out of range"},
        {doc("<date>1677-09-21T00:12:43.145224192Z</date>"), value::fromDate({INT64_MIN}), ""},
        {doc("<date>2262-04-11T23:47:16.854775807Z</date>"), value::fromDate({INT64_MAX}), ""},
        {doc("<date>2262-04-11T23:47:16.854775808Z</date>"), err(), "plist: date out of range"},
        {doc("<date>2023-02-29T00:00:00Z</date>"), err(), "plist: bad date \"2023-02-29T00:00:00Z\""},
        {doc("<date>2024-01-01 00:00:00Z</date>"), err(), "plist: bad date \"2024-01-01 00:00:00Z\""},
        {doc("<date>2024-01-01T00:00:00</date>"), err(), "plist: bad date \"2024-01-01T00:00:00\""},
        {doc("<date>2024-01-01T24:00:00Z</date>"), err(), "plist: bad date \"2024-01-01T24:00:00Z\""},
        {doc("<date>2024-01-01T00:00:00.Z</date>"), err(), "plist: bad date \"2024-01-01T00:00:00.Z\""},
        {doc("<date>2024-01-01T00:00:00+0200</date>"), err(), "plist: bad date \"2024-01-01T00:00:00+0200\""},

        {doc("<data>\n\tZm9v\n\tYm Fy\r\n</data>"), value::data("foobar"), ""},
        {doc("<data>Zg==</data>"), value::data("f"), ""},
        {doc("<data></data>"), value::data(""), ""},
        {doc("<data>Zm9</data>"), err(), "plist: illegal base64 data at input byte 3"},
        {doc("<data>Zm=v</data>"), err(), "plist: illegal base64 data at input byte 3"},
        {doc("<data>Zg==Zg==</data>"), err(), "plist: illegal base64 data at input byte 2"},
        {doc("<data>Zm9*</data>"), err(), "plist: illegal base64 data at input byte 3"},
    };
    check(cases);
    // NaN cannot be a row of the table, because check() compares with == and NaN is not equal to
    // itself.
    auto nan = decodeXMLPlist(doc("<real>NaN</real>"));
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan.value.realValue()));
}

// References are decoded once, so &amp;amp; gives &amp; and not a bare ampersand. 1114112 is
// 0x110000, one past the last Unicode code point, so that reference stays as written, as does the
// one for NUL. Space at the ends of a string is kept, unlike in numbers and dates.
TEST(PlistXMLReader, StringsAndText) {
    // Raw CR LF and CR become LF, but a CR written as &#xD; survives, so line ends must not be
    // normalized after references are decoded. Comments and processing instructions vanish and the
    // text around them joins up; an element inside a string or key is an error.
    check({
        {doc("<string> a &lt;b&gt; &amp;amp; &quot;&apos; &#34;&#x41;&#65;&#x439; </string>"),
         value(" a <b> &amp; \"' \"AA\xD0\xB9 "), ""},
        // Unknown or malformed references stay literal.
        {doc("<string>&nbsp; &#xZZ; & &#0; &#1114112; &lt</string>"), value("&nbsp; &#xZZ; & &#0; &#1114112; &lt"), ""},
        {doc("<string><![CDATA[<x>&amp;]]>!</string>"), value("<x>&amp;!"), ""},
        {doc("<string>a<!-- <b> -->b<?pi x?>c</string>"), value("abc"), ""},
        {doc("<string>a\r\nb\rc&#xD;</string>"), value("a\nb\nc\r"), ""},
        {doc("<string></string>"), value(""), ""},
        {doc("<string/>"), value(""), ""},
        {doc("<string>a<b/>c</string>"), err(), "plist: unexpected <b> inside <string>"},
        {doc("<dict><key>k<x>v</x></key></dict>"), err(), "plist: unexpected <x> inside <key>"},
    });
}

TEST(PlistXMLReader, Containers) {
    // 65 levels is the deepest nesting the reader accepts; deep66 goes one over.
    std::string deep65, deep66;
    for (int i = 0; i < 65; i++) deep65 = "<array>" + deep65 + "</array>";
    deep66 = "<array>" + deep65 + "</array>";
    // The empty array is the innermost level, and 64 wrappings around it make the 65 of deep65.
    value nested65 = array{};
    for (int i = 0; i < 64; i++) nested65 = array{nested65};
    // 66 dicts, the innermost with a key and no value. That alone would be no error, so the
    // failure comes from the depth.
    std::string deepDict;
    for (int i = 0; i < 66; i++) deepDict = "<dict><key>k</key>" + deepDict + "</dict>";

    // substr(7) cuts the first <array> tag off deep66, which leaves 65 arrays inside the dict: 66
    // levels, so both kinds of container count toward one limit. A key without a value is dropped,
    // whether another key or the end of the dict follows, and a repeated key keeps its last value.
    // Text between elements is ignored, as is anything inside <false>.
    check({
        {doc("<array/>"), array{}, ""},
        {doc("<array>\n  </array>"), array{}, ""},
        {doc("<array> <true/> <false>x<y/></false> <integer>1</integer> </array>"),
         array{value::boolean(true), value::boolean(false), value::integer(1)}, ""},
        {doc(deep65), nested65, ""},
        {doc(deep66), err(), "plist: nesting too deep"},
        {doc("<dict><key>a</key>" + deep66.substr(7) + "</dict>"), err(), "plist: nesting too deep"},
        {doc(deepDict), err(), "plist: nesting too deep"},

        {doc("<dict><key>a</key></dict>"), dict{}, ""},
        {doc("<dict><string>x</string></dict>"), err(), "plist: dict value without key"},
        {doc("<dict><key>a</key><string>x</string><string>y</string></dict>"), err(), "plist: dict value without key"},
        {doc("<dict><key>a</key><key>b</key><string>x</string></dict>"), dict{{"b", "x"}}, ""},
        {doc("<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>"), dict{{"a", "2"}}, ""},
        {doc("<dict><key></key><string>empty key</string></dict>"), dict{{"", "empty key"}}, ""},
        {doc("<dict> text <key>a</key> text <unknown><x/></unknown></dict>"), dict{{"a", value()}}, ""},
        {doc("<dict><key>a</key><string>x</string><key>b</key></dict>"), dict{{"a", "x"}}, ""},

        // Unknown elements, a stray key and a nested plist read as null.
        {doc("<foo a='1'><bar/>text</foo>"), value(), ""},
        {doc("<key>x</key>"), value(), ""},
        {doc("<array><plist><string>x</string></plist></array>"), array{value()}, ""},
    });
}

TEST(PlistXMLReader, Document) {
    // The plist element is optional, and one directly inside another is looked through, though
    // inside an array it reads as null. Empty input and an empty plist give the same error. The
    // bplist01 bytes contain no tag at all, so no value is found in them either.
    check({
        {"", err(), "plist: no value found"},
        {"  \n", err(), "plist: no value found"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"></plist>", err(), "plist: no value found"},
        {"<plist/><!-- nothing -->", err(), "plist: no value found"},
        {"<string>bare</string>", value("bare"), ""},
        {"<plist><plist><integer>1</integer></plist></plist>", value::integer(1), ""},
        // Only the value is read; what follows it is never looked at.
        {"<plist><string>a</string><broken <<<", value("a"), ""},
        {"<plist><array/></plist><string>second</string>", array{}, ""},
        // The version mismatch sends this to the XML reader.
        {std::string("bplist01") + std::string(40, '\x01'), err(), "plist: no value found"},
    });
}

// In <string a=b/> the slash closes the element and is not part of the attribute, so the string is
// empty and the x after it is ignored. Prefixes are dropped without looking at the namespace, so
// p:dict is read as dict.
TEST(PlistXMLReader, LenientTokenizer) {
    check({
        // An end tag closes the open elements down to the one it names.
        {doc("<dict><key>a</key><string>x</dict>"), dict{{"a", "x"}}, ""},
        {doc("<array><array><string>x</array><string>y</string></array>"),
         array{array{"x"}, "y"}, ""},
        // An end tag that names nothing open is ignored.
        {doc("<array><string>x</strin></string></array>"), array{"x"}, ""},
        // Unquoted and valueless attributes, namespace prefixes.
        {"<plist version=1.0 standalone><string a=b/>x</string></plist>", value(""), ""},
        {"<p:plist xmlns:p='urn:x'><p:dict><p:key>k</p:key><p:true/></p:dict></p:plist>",
         dict{{"k", value::boolean(true)}}, ""},
        // Declarations, comments and processing instructions anywhere.
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\" [<!ENTITY e \"a>b\"> <!-- ] --> ]>\n"
         "<!-- c --><plist><?pi?><array><!-- <x> --><integer>1</integer></array></plist>",
         array{value::integer(1)}, ""},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>", err(),
         "xml: line 1: encoding \"UTF-16\" declared, only UTF-8 is read"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?>\n<plist/>", err(),
         "xml: line 1: encoding \"ISO-8859-1\" declared, only UTF-8 is read"},
        // The end of input inside an open element is an error.
        {"<plist>\n<array>\n<string>x</string>", err(), "xml: line 3: unexpected end of input"},
        {"<plist><dict><key>a</key>", err(), "xml: line 1: unexpected end of input"},
        {"<plist><string>abc", err(), "xml: line 1: unexpected end of input"},
        {"<plist>", err(), "xml: line 1: unexpected end of input"},
        {"<!-- open", err(), "xml: line 1: unexpected end of input"},
        {"<plist><string><![CDATA[x</string></plist>", err(), "xml: line 1: unexpected end of input"},
        {"<plist><string a=\"x>y</string></plist>", err(), "xml: line 1: unexpected end of input"},
        {"<plist><true", err(), "xml: line 1: unexpected end of input"},
        {"<plist>< string>x</string></plist>", err(), "xml: line 1: expected element name after <"},
    });
}

TEST(PlistXMLReader, PathologicalInputStaysLinear) {
    auto start = std::chrono::steady_clock::now();
    // 2097152 ampersands, none of which begins a reference, so they all stay literal. Searching
    // the rest of the text for a semicolon at each one would take about 2 * 10^12 steps.
    std::string amps(2 << 20, '&');
    auto r = decodeXMLPlist(doc("<string>" + amps + "</string>"));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(*r.value.asString(), amps);

    // Many open elements inside a skipped one, many end tags that close nothing, then
    // "</plist>" closing them all.
    std::string open, stray;
    // Comparing each of the 100000 stray end tags with each of the 100000 open elements would take
    // 10^10 steps.
    for (int i = 0; i < 100000; i++) open += "<a>", stray += "</b>";
    auto skipped = decodeXMLPlist(doc("<skipped>" + open + stray));
    ASSERT_TRUE(skipped.ok()) << skipped.err.message();
    // An unknown element reads as null whatever it contains, and the nesting limit does not apply
    // inside it: 100000 levels pass here.
    EXPECT_TRUE(skipped.value.isNull());
    // The clock was started once at the top, so the ten seconds cover both inputs together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PlistXMLReader, DecodePlistDict) {
    auto d = decodePlistDict(doc("<dict><key>a</key><integer>1</integer></dict>"));
    ASSERT_TRUE(d.ok()) << d.err.message();
    EXPECT_EQ(pInt(d.value, "a"), std::make_pair(int64_t(1), true));
    // The kind is checked after decoding. An unknown element therefore decodes to null and fails
    // only as not being a dict, while empty input fails earlier, with the reader's own error.
    EXPECT_EQ(decodePlistDict(doc("<array/>")).err.message(), "plist: top level is array, want dict");
    EXPECT_EQ(decodePlistDict(doc("<foo/>")).err.message(), "plist: top level is null, want dict");
    EXPECT_EQ(decodePlistDict("").err.message(), "plist: no value found");
}

}  // namespace
}  // namespace velmora::plist
