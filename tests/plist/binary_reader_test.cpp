#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "bplist_builder.h"
#include "plist/plist.h"

namespace velmora::plist {
namespace {

using testing::be;
using testing::bplist;
using testing::bytes;
using testing::trailer;

constexpr int64_t kRef2001 = 978307200LL * 1000000000;

std::string describe(const result<value>& r) {
    if (!r.ok()) return "error: " + r.err.message();
    auto x = encodePlist(r.value);
    return x.value;
}

std::string doubleBE(double d) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    return be(bits, 8);
}

TEST(PlistBinaryReader, Markers) {
    struct {
        std::vector<std::string> objects;
        value want;
    } cases[] = {
        {{bytes({0x08})}, value::boolean(false)},
        {{bytes({0x09})}, value::boolean(true)},
        {{bytes({0x00})}, value()},
        {{bytes({0x0F})}, value()},
        {{bytes({0x10, 0xFF})}, value::integer(255)},
        {{bytes({0x11, 0xFF, 0xFE})}, value::integer(65534)},
        {{bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}, value::integer(4294967295)},
        {{bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}, value::integer(-1)},
        {{"\x14" + be(0, 8) + be(5, 8)}, value::uinteger(5)},
        {{"\x14" + be(0, 8) + be(0x800000000000002CULL, 8)}, value::uinteger(0x800000000000002CULL)},  // 2^63+44
        {{"\x14" + be(0, 8) + be(UINT64_MAX, 8)}, value::uinteger(UINT64_MAX)},
        {{"\x14" + be(UINT64_MAX, 8) + be(0x8000000000000000ULL, 8)}, value::integer(INT64_MIN)},
        {{bytes({0x22, 0x3F, 0xC0, 0x00, 0x00})}, value::real(1.5)},
        {{"\x23" + doubleBE(-0.1)}, value::real(-0.1)},
        {{"\x33" + doubleBE(0)}, value::fromDate({kRef2001})},
        {{"\x30" + doubleBE(-978307200.5)}, value::fromDate({-500000000})},
        {{"\x33" + doubleBE(NAN)}, value::fromDate({kRef2001})},
        {{bytes({0x43, 0x00, 0x01, 0xFF})}, value::data(std::string("\x00\x01\xFF", 3))},
        {{"\x53" "abc"}, value("abc")},
        {{"\x5F\x10\x03" "abc"}, value("abc")},
        {{"\x5F\x11" + be(3, 2) + "abc"}, value("abc")},
        {{"\x50"}, value("")},
        {{bytes({0x64, 0x04, 0x1F, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41})}, value("\xD0\x9F\xF0\x9F\x98\x80" "A")},
        {{bytes({0x63, 0xD8, 0x3D, 0x00, 0x41, 0xDE, 0x00})}, value("\xEF\xBF\xBD" "A\xEF\xBF\xBD")},
        {{bytes({0x80, 0x05})}, value::uinteger(5)},
        {{bytes({0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}, value::uinteger(UINT64_MAX)},
        {{bytes({0xA2, 0x01, 0x01}), "\x51" "s"}, array{"s", "s"}},  // the same object twice
        {{bytes({0xC1, 0x01}), bytes({0x09})}, array{value::boolean(true)}},
        {{bytes({0xA0})}, array{}},
        {{bytes({0xD2, 0x01, 0x02, 0x03, 0x04}), "\x51" "b", "\x51" "a", bytes({0x10, 0x01}), bytes({0x10, 0x02})},
         dict{{"b", value::integer(1)}, {"a", value::integer(2)}}},
        {{bytes({0xD2, 0x01, 0x01, 0x02, 0x03}), "\x51" "k", bytes({0x10, 0x01}), bytes({0x10, 0x02})},
         dict{{"k", value::integer(2)}}},  // repeated key: the last wins
        {{bytes({0xD1, 0x01, 0x02}), bytes({0x61, 0x04, 0x39}), bytes({0x00})}, dict{{"\xD0\xB9", value()}}},
    };
    for (auto& c : cases) {
        auto r = decodePlist(bplist(c.objects));
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_TRUE(r.value == c.want) << describe(r);
    }
}

TEST(PlistBinaryReader, WideReferencesAndOffsets) {
    // 300 objects need 2-byte references; 3-byte offsets; a 4-byte length.
    std::vector<std::string> objs{"\xAF\x11" + be(299, 2)};
    array want;
    for (int i = 1; i < 300; i++) {
        objs[0] += be(i, 2);
        objs.push_back("\x11" + be(i, 2));
        want.push_back(value::integer(i));
    }
    auto r = decodeBinaryPlist(bplist(objs, {.offSize = 3, .refSize = 2}));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value == value(want));

    // Table and trailer sizes may be given as up to 8 bytes; the top need not be object 0.
    auto top = decodeBinaryPlist(bplist({"\x51x", "\x51y"}, {.offSize = 8, .refSize = 8, .top = 1}));
    ASSERT_TRUE(top.ok()) << top.err.message();
    EXPECT_EQ(*top.value.asString(), "y");
}

TEST(PlistBinaryReader, HostileInput) {
    std::string tooShort = bplist({bytes({0x09})}).substr(0, 39);
    ASSERT_EQ(tooShort.substr(0, 8), "bplist00");
    std::string deep66, deep65;
    for (int i = 0; i < 66; i++) deep66 += "\xA1" + std::string(1, char(i + 1));
    deep66 += "\x09";
    struct {
        std::string name, input, wantErr;
    } cases[] = {
        {"short", tooShort, "bplist: too short"},
        {"ref size 0", bplist({"\x09"}, {.refSize = 0}), "bplist: bad trailer"},
        {"ref size 9", bplist({"\x09"}, {.refSize = 9}), "bplist: bad trailer"},
        {"offset size 0", bplist({"\x09"}, {.offSize = 0}), "bplist: bad trailer"},
        {"objects beyond input", bplist({"\x09"}, {.numObjects = 1000}), "bplist: bad offset table"},
        {"huge object count", bplist({"\x09"}, {.numObjects = UINT64_MAX - 1}), "bplist: bad offset table"},
        {"table start beyond input", bplist({"\x09"}, {.tableStart = 1000}), "bplist: bad offset table"},
        {"table past the end", bplist({"\x09"}, {.offSize = 8, .numObjects = 6}), "bplist: bad offset table"},
        {"top beyond objects", bplist({"\x09"}, {.top = 1}), "bplist: bad object ref"},
        {"no objects", bplist({}), "bplist: bad object ref"},
        {"ref beyond objects", bplist({"\xA1\x05"}), "bplist: bad object ref"},
        {"offset beyond input", bplist({"\x09"}, {.tableStart = 0}), "bplist: out of range"},
        {"self-containing array", bplist({bytes({0xA1, 0x00})}), "bplist: cycle"},
        {"two-object cycle", bplist({"\xA1\x01", bytes({0xA1, 0x00})}), "bplist: cycle"},
        {"dict cycle through a value", bplist({bytes({0xD1, 0x01, 0x00}), "\x51k"}), "bplist: cycle"},
        {"huge data length", bplist({"\x4F\x13" + be(1ULL << 62, 8)}), "bplist: out of range"},
        {"UTF-16 length that wraps", bplist({"\x6F\x13" + be(1ULL << 63, 8)}), "bplist: out of range"},
        // References are read one at a time, nothing is reserved from the count: the second
        // "reference" is the next object's marker byte.
        {"huge array count", bplist({"\xAF\x13" + be(1ULL << 60, 8) + "\x01", "\x09"}), "bplist: bad object ref"},
        {"huge dict count", bplist({"\xDF\x13" + be(UINT64_MAX, 8) + "\x01\x01", "\x51k"}), "bplist: out of range"},
        {"32 KiB length field", bplist({"\x5F\x1F"}), "bplist: out of range"},
        {"bad length marker", bplist({"\x5F\x23" "abc"}), "bplist: bad length marker"},
        {"integer of 2^15 bytes", bplist({"\x1F"}), "bplist: integer too large"},
        {"integer of 32 bytes", bplist({"\x15" + be(0, 8) + be(0, 8) + be(0, 8) + be(1, 8)}), "bplist: integer too large"},
        {"16-byte integer above 2^64", bplist({"\x14" + be(1, 8) + be(0, 8)}), "bplist: integer too large"},
        {"16-byte integer below -2^63", bplist({"\x14" + be(UINT64_MAX, 8) + be(5, 8)}), "bplist: integer too large"},
        {"uid of 16 bytes", bplist({"\x8F" + be(0, 8) + be(6, 8)}), "bplist: uid too large"},
        {"date after 2262", bplist({"\x33" + doubleBE(1e300)}), "plist: date out of range"},
        {"date before 1677", bplist({"\x33" + doubleBE(-1e300)}), "plist: date out of range"},
        {"year 1", bplist({"\x33" + doubleBE(-63113904000.0)}), "plist: date out of range"},
        {"real of 2 bytes", bplist({"\x21\x00\x00"}), "bplist: bad real"},
        {"real of 2^15 bytes", bplist({"\x2F"}), "bplist: out of range"},
        {"integer key", bplist({"\xD1\x01\x01", "\x10\x01"}), "bplist: non-string key"},
        {"data key", bplist({"\xD1\x01\x01", "\x41k"}), "bplist: non-string key"},
        {"unknown marker 0x70", bplist({"\x70"}), "bplist: unknown marker 0x70"},
        {"unknown marker 0x9a", bplist({"\x9A"}), "bplist: unknown marker 0x9a"},
        {"unknown marker 0xff", bplist({"\xFF"}), "bplist: unknown marker 0xff"},
        {"error deep inside", bplist({"\xA2\x01\x02", "\x09", "\xA1\x03", "\x7F"}), "bplist: unknown marker 0x7f"},
    };
    for (auto& c : cases) EXPECT_EQ(describe(decodePlist(c.input)), "error: " + c.wantErr) << c.name;
}

// A chain of arrays, each holding the next; the innermost holds true.
std::string arrayChain(int arrays) {
    std::vector<std::string> objs;
    for (int i = 0; i < arrays; i++) objs.push_back("\xA1" + be(i + 1, 4));
    objs.push_back("\x09");
    return bplist(objs, {.offSize = 4, .refSize = 4});
}

TEST(PlistBinaryReader, NestingIsBounded) {
    // Same bound as XML: a value 64 levels below the top reads, one 65 levels below does not.
    auto ok = decodeBinaryPlist(arrayChain(64));
    ASSERT_TRUE(ok.ok()) << ok.err.message();
    value want = array{value::boolean(true)};
    for (int i = 1; i < 64; i++) want = array{want};
    EXPECT_TRUE(ok.value == want);
    EXPECT_EQ(describe(decodeBinaryPlist(arrayChain(65))), "error: bplist: nesting too deep");
    // Far deeper chains are refused just as quickly, without exhausting the stack.
    EXPECT_EQ(describe(decodeBinaryPlist(arrayChain(200000))), "error: bplist: nesting too deep");
}

TEST(PlistBinaryReader, SharedReferencesCannotExplode) {
    // 12 arrays of 14 references each to the next: 14^12 values if decoded naively from ~250 bytes.
    std::vector<std::string> objs;
    for (int i = 0; i < 12; i++) objs.push_back("\xAE" + std::string(14, char(i + 1)));
    objs.push_back("\x5F\x10\x40" + std::string(64, 'x'));
    auto input = bplist(objs);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(decodeBinaryPlist(input)), "error: bplist: too large");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Sharing on a sane scale is fine: 3 levels of 14 give 2744 strings.
    objs.erase(objs.begin(), objs.begin() + 9);
    for (int i = 0; i < 3; i++) objs[i] = "\xAE" + std::string(14, char(i + 1));
    auto small = decodeBinaryPlist(bplist(objs));
    ASSERT_TRUE(small.ok()) << small.err.message();
    EXPECT_EQ(small.value.asArray()->at(13).asArray()->at(13).asArray()->size(), 14u);
}

TEST(PlistBinaryReader, DecodedSizeHasAnAbsoluteBudget) {
    // One 1.5 MiB data object referenced n times from the top array: far below
    // 64 times the input, but n = 60 would decode to 90 MiB.
    auto shared = [](int n) {
        std::string data = "\x4F\x12" + be(3u << 19, 4) + std::string(3u << 19, 'd');
        std::string top = "\xAF\x10" + std::string(1, char(n)) + std::string(n, '\x01');
        return bplist({top, data}, {.offSize = 4});
    };
    EXPECT_EQ(describe(decodeBinaryPlist(shared(60))), "error: bplist: too large");
    auto fits = decodeBinaryPlist(shared(40));
    ASSERT_TRUE(fits.ok()) << fits.err.message();
    EXPECT_EQ(fits.value.asArray()->size(), 40u);
}

TEST(PlistBinaryReader, ReadBEUint) {
    EXPECT_EQ(readBEUint(""), 0u);
    EXPECT_EQ(readBEUint(bytes({0x01, 0x02})), 0x0102u);
    EXPECT_EQ(readBEUint(bytes({0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})), 0x0102030405060708u);
}

}  // namespace
}  // namespace velmora::plist
