// Property lists made and read by other implementations: Python's plistlib and libplist's
// plistutil.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plist/plist.h"
#include "support/paths.h"
#include "support/scratch.h"

namespace velmora::plist {
namespace {

// Runs the shell's own lookup and keeps only the exit status, 0 meaning the tool is on the PATH.
// The name goes into the command unquoted, so it has to be a plain word.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Gives the raw status of std::system, whose non-zero values depend on the platform, so callers
// compare it with 0 and nothing else. The redirection applies to the last command in cmd, hence
// one simple command per call.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that cannot be opened gives an empty string here, not an error, so a missing file shows
// up only when the caller decodes the result.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a following command opens it.
void writeFile(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Dates count nanoseconds since 1970 in an int64_t, so s has to stay within about 9223372036
// either side of zero.
int64_t unixSeconds(int64_t s) { return s * 1000000000; }

// What make_plists.py writes as "kinds", apart from "big" (whose form depends on the format).
dict expectedKinds() {
    // The positive values sit on both sides of the binary format's 1, 2 and 4 byte integer widths:
    // 255 fits in one byte, 256 takes two. Negative ones are stored in 8 bytes.
    array ints;
    for (int64_t i : {int64_t(0), int64_t(1), int64_t(255), int64_t(256), int64_t(65535), int64_t(65536),
                      int64_t(4294967295), int64_t(4294967296), INT64_MAX, int64_t(-1), INT64_MIN})
        ints.push_back(value::integer(i));
    std::string data;
    for (int i = 0; i < 256; i++) data += char(i);
    // 300 distinct numbers are more than a marker byte can count (14) and more than one-byte
    // object references can address.
    array many;
    for (int i = 0; i < 300; i++) many.push_back(value::integer(i));
    // The equal strings in "shared" may be one object referenced three times in the binary file,
    // 70000 bytes need a four-byte length, and -2208988800 is the start of 1900, a date before the
    // epoch.
    return dict{
        {"ascii", "hello <&>"},
        {"unicode", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80"},
        {"long", std::string(100, 'x')},
        {"ints", ints},
        {"real", value::real(3.25)},
        {"tiny", value::real(-1e-300)},
        {"yes", value::boolean(true)},
        {"no", value::boolean(false)},
        {"data", value::data(data)},
        {"when", value::fromDate({unixSeconds(1709209815)})},
        {"old", value::fromDate({unixSeconds(-2208988800)})},
        {"nested", dict{{"emptyList", array{}},
                        {"emptyDict", dict{}},
                        {"list", array{array{value::integer(1), array{value::integer(2), array{value::integer(3)}}},
                                       dict{{"k", "v"}}}}}},
        {"shared", array{"same", "same", "same"}},
        {"many", many},
        {"blob", value::data(std::string(70000, '\0'))},
    };
}

TEST(PlistInterop, ReadsWhatPlistlibWrites) {
    if (!have("python3")) GTEST_SKIP() << "python3 not installed";
    testing::scratchDir dir;
    // VELMORA_SOURCE_DIR has to be a macro for a string literal, because it is joined to its
    // neighbours at compile time.
    ASSERT_EQ(run("python3 " VELMORA_SOURCE_DIR "/tests/plist/make_plists.py " + dir.path().string()), 0);

    for (auto name : {"kinds.bplist", "kinds.xml"}) {
        SCOPED_TRACE(name);
        auto r = decodePlistDict(readFile(dir / name));
        ASSERT_TRUE(r.ok()) << r.err.message();
        dict got = r.value;
        // 2^64-1: XML says it in full, the binary writer in 16 bytes; both read as that value.
        EXPECT_TRUE(got["big"] == value::uinteger(UINT64_MAX));
        got.erase("big");
        dict want = expectedKinds();
        for (auto& [k, v] : want) EXPECT_TRUE(got[k] == v) << k;
        // Looking up a missing key in the loop above adds it as null, which fails there; what this
        // count still catches is keys that were not expected.
        EXPECT_EQ(got.size(), want.size());
    }

    // A UID is a type of its own in the binary format and is read as its plain number.
    auto uid = decodePlistDict(readFile(dir / "uid.bplist"));
    ASSERT_TRUE(uid.ok()) << uid.err.message();
    const value& root = uid.value["$top"].asDict()->at("root");
    EXPECT_TRUE(root == value::uinteger(7));
}

// A value that every reader here represents the same way.
value sample() {
    // Holds no null, which would come back as an empty string, and no fraction of a second, which
    // the XML writer drops. 0.5 and 1e6 fit a 4-byte float exactly, -1.25e-7 does not.
    return dict{
        {"Request", "Install"},
        {"Escapes", "<tag> & \"quoted\" 'single'\ttab\nline"},
        {"Unicode", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80"},
        {"Empty", ""},
        {"Numbers", array{value::integer(0), value::integer(-5), value::integer(INT64_MAX), value::integer(INT64_MIN),
                          value::real(0.5), value::real(1e6), value::real(-1.25e-7)}},
        {"Flags", array{value::boolean(true), value::boolean(false)}},
        {"Blob", value::data(std::string("\x00\x01\xFE\xFF", 4))},
        {"When", value::fromDate({unixSeconds(1709209815)})},
        {"Nested", dict{{"a", dict{{"b", array{array{}, dict{}}}}}}},
    };
}

TEST(PlistInterop, PlistlibReadsWhatWeWrite) {
    if (!have("python3")) GTEST_SKIP() << "python3 not installed";
    testing::scratchDir dir;
    auto xml = encodePlist(sample());
    ASSERT_TRUE(xml.ok());
    writeFile(dir / "ours.xml", xml.value);
    // plistlib reads our XML and writes it back as binary, which we read again.
    std::string script =
        "import plistlib,sys; v=plistlib.load(open(sys.argv[1],'rb')); "
        "plistlib.dump(v, open(sys.argv[2],'wb'), fmt=plistlib.FMT_BINARY)";
    // The shell sees the script inside double quotes, so it may contain single quotes but no
    // double quotes, dollar signs or backquotes.
    ASSERT_EQ(run("python3 -c \"" + script + "\" " + (dir / "ours.xml").string() + " " + (dir / "back.bplist").string()),
              0);
    auto back = decodePlist(readFile(dir / "back.bplist"));
    ASSERT_TRUE(back.ok()) << back.err.message();
    EXPECT_TRUE(back.value == sample()) << encodePlist(back.value).value;
}

TEST(PlistInterop, PlistutilBothWays) {
    if (!have("plistutil")) GTEST_SKIP() << "plistutil (libplist-utils) not installed";
    testing::scratchDir dir;
    auto xml = encodePlist(sample());
    ASSERT_TRUE(xml.ok());
    writeFile(dir / "ours.xml", xml.value);
    // The second command reads the output of the first, so lib.xml has been through libplist's XML
    // parser, binary writer, binary parser and XML writer.
    ASSERT_EQ(run("plistutil -i " + (dir / "ours.xml").string() + " -o " + (dir / "lib.bin").string() + " -f bin"), 0);
    ASSERT_EQ(run("plistutil -i " + (dir / "lib.bin").string() + " -o " + (dir / "lib.xml").string() + " -f xml"), 0);

    // libplist's binary form (floats that fit are stored in 4 bytes) and its indented XML.
    for (auto name : {"lib.bin", "lib.xml"}) {
        auto r = decodePlist(readFile(dir / name));
        ASSERT_TRUE(r.ok()) << name << ": " << r.err.message();
        EXPECT_TRUE(r.value == sample()) << name << ": " << encodePlist(r.value).value;
    }
}

}  // namespace
}  // namespace velmora::plist
