/*
 * Checks the pure rules behind choosing and verifying a release, using literal text and no server
 * or files. They follow the order of an update: read a version from a tag, compare it, parse the
 * release record, pick the archive and checksum file for a platform, and extract a digest.
 * Unusable text yields an empty string, false or a failed result, depending on the function.
 */
#include <gtest/gtest.h>

#include "account/ipatool.h"

namespace velmora {
namespace {

TEST(VersionRules, FirstVersionAndNewer) {
    EXPECT_EQ(firstVersion("v2.1.4"), "2.1.4");
    EXPECT_EQ(firstVersion("ipatool version 2.3.1\n"), "2.3.1");
    EXPECT_EQ(firstVersion("nightly"), "");
    // "1.2.x" and "3.4" lack a third number, so the match starts at 10 and stops after three of
    // its four parts.
    EXPECT_EQ(firstVersion("1.2.x 3.4 v10.20.30.40"), "10.20.30");  // the leftmost whole match
    // The text is returned as written, so the zero in "01" stays.
    EXPECT_EQ(firstVersion("build 7 on 2024.01.15"), "2024.01.15");
    // A tag of a megabyte is read without running out of stack.
    const std::string digits(1 << 20, '1');
    EXPECT_EQ(firstVersion(digits), "");
    // The ".2.3" adds four characters to the run of digits.
    EXPECT_EQ(firstVersion(digits + ".2.3").size(), digits.size() + 4);
    // Parts compare as numbers, so 2.10.0 is above 2.9.9. Unless both sides are exactly three
    // plain numbers the answer is false, even for "v2.3.1" against 1.0.0, so a tag has to go
    // through firstVersion first.
    struct row {
        const char *a, *b;
        bool newer;
    } rows[] = {
        {"2.3.1", "2.3.0", true}, {"2.10.0", "2.9.9", true}, {"3.0.0", "2.99.99", true},
        {"2.3.1", "2.3.1", false}, {"2.3.0", "2.3.1", false}, {"2.3.1", "", false},
        {"2.3", "1.0.0", false},   {"2.3.1.4", "1.0.0", false}, {"v2.3.1", "1.0.0", false},
        {"2.3.-1", "1.0.0", false}, {"2..1", "1.0.0", false},
    };
    for (const auto& r : rows) EXPECT_EQ(versionNewer(r.a, r.b), r.newer) << r.a << " vs " << r.b;
}

TEST(ReleaseAssets, SuffixAndChoice) {
    EXPECT_EQ(assetSuffix("darwin", "amd64"), "-macos-amd64.tar.gz");
    EXPECT_EQ(assetSuffix("linux", "amd64"), "-linux-amd64.tar.gz");

    auto rel = parseRelease(R"({"tag_name":"v2.3.1","assets":[
        {"name":"ipatool-2.3.1-macos-amd64.tar.gz","browser_download_url":"u1","size":10,"digest":"sha256:AA"},
        {"name":"ipatool-2.3.1-macos-arm64.tar.gz","browser_download_url":"u2","size":11},
        {"name":"ipatool-2.3.1-macos-amd64.tar.gz.sha256sum","browser_download_url":"u3","size":64},
        {"name":"ipatool-2.3.1-linux-amd64.tar.gz","browser_download_url":"u4","size":12,"digest":null},
        {"name":"copy-macos-amd64.tar.gz","browser_download_url":"u5","size":13}]})");
    ASSERT_TRUE(rel.ok()) << rel.err.message();
    EXPECT_EQ(rel.value.Tag, "v2.3.1");
    // Files are picked by the ending of their names. u1 and u5 both end in the macos amd64 suffix,
    // while u3 has ".sha256sum" after it and so counts as the checksum.
    auto mac = chooseAssets(rel.value, assetSuffix("darwin", "amd64"));
    ASSERT_NE(mac.archive, nullptr);
    EXPECT_EQ(mac.archive->URL, "u5");  // the last match counts
    ASSERT_NE(mac.checksum, nullptr);
    EXPECT_EQ(mac.checksum->URL, "u3");
    auto linux = chooseAssets(rel.value, assetSuffix("linux", "amd64"));
    ASSERT_NE(linux.archive, nullptr);
    EXPECT_EQ(linux.archive->Size, 12);
    // No linux checksum is listed, so the pointer is null, and the archive is still returned
    // without it.
    EXPECT_EQ(linux.checksum, nullptr);
    EXPECT_EQ(chooseAssets(rel.value, assetSuffix("windows", "amd64")).archive, nullptr);

    EXPECT_FALSE(parseRelease("[]").ok());
    EXPECT_FALSE(parseRelease(R"({"tag_name":5})").ok());
    EXPECT_FALSE(parseRelease("<html>").ok());
    // Sizes that have no 64-bit value are refused, not converted.
    for (const char* size : {"1e300", "-1e300", "18446744073709551615", "9223372036854775808.0"}) {
        // Size is signed: 18446744073709551615 would fit only an unsigned 64-bit value, and
        // 9223372036854775808.0 is one past the signed maximum.
        auto r = parseRelease(std::string(R"({"tag_name":"v1","assets":[{"name":"a","size":)") + size + "}]}");
        EXPECT_FALSE(r.ok()) << size;
    }
    // A fraction form is accepted when the value is whole, so 12.0 becomes 12.
    auto whole = parseRelease(R"({"tag_name":"v1","assets":[{"name":"a","size":12.0}]})");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.value.Assets[0].Size, 12);
}

TEST(ReleaseAssets, DigestRules) {
    const std::string hex(64, 'a');
    const std::string HEX(64, 'A');
    auto digest = [](std::string d) { return assetDigest(ghAsset{"n", "u", std::move(d), 1}); };
    EXPECT_EQ(digest("sha256:" + hex), hex);
    EXPECT_EQ(digest("SHA256:" + HEX), hex);  // upper case accepted after lower-casing
    EXPECT_EQ(digest(hex), hex);
    // Only 63 digits remain here, and a digest must have exactly 64.
    EXPECT_EQ(digest("sha256:" + hex.substr(1)), "");
    EXPECT_EQ(digest(""), "");
    // Another algorithm's prefix is refused even when 64 hex digits follow it.
    EXPECT_EQ(digest("sha512:" + hex), "");

    EXPECT_EQ(checksumFileDigest(HEX + "  ipatool-2.3.1-macos-amd64.tar.gz\n"), hex);
    // The digest is the first word of the file, so a leading blank line is skipped and a file name
    // after it is not required.
    EXPECT_EQ(checksumFileDigest("\n" + hex + "\n"), hex);
    // With 65 digits the word is refused, not cut down to 64.
    EXPECT_EQ(checksumFileDigest(hex + "0"), "");
    EXPECT_EQ(checksumFileDigest(""), "");
}

}  // namespace
}  // namespace velmora
