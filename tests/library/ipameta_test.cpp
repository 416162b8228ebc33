// Package metadata: which entries are found, what is taken from them, the size
// limits, and that only the zip directory and the wanted entries are read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "library/ipameta.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

using testing::ipaItems;
using testing::ipaSpec;
using testing::scratchDir;
using testing::zipItem;

// The first test also compares ITunesMeta with this output byte for byte, so that check holds only
// while the package writer encodes the same dictionary to the same bytes.
std::string xml(const plist::dict& d) { return plist::encodePlist(plist::value(d)).value; }

// Counts what is read through it.
class countingReader : public readerAt {
public:
    // Keeps a reference and takes no ownership: the wrapped reader must outlive the counter.
    explicit countingReader(const readerAt& r) : r_(r) {}
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
        auto got = r_.readAt(buf, n, off);
        // Counts a read even when it fails, while bytes grows only by what a successful read
        // returned. A short read therefore adds its real length, not the length asked for.
        calls++;
        if (got.ok()) bytes += got.value;
        return got;
    }
    // Mutable because readAt is const in the reader interface but still has to update the
    // counters.
    mutable std::atomic<uint64_t> bytes{0};
    mutable std::atomic<int> calls{0};

private:
    const readerAt& r_;
};

TEST(IPAMeta, TakesFieldsFromInfoPlistAndStoreMetadata) {
    scratchDir dir;
    ipaSpec s;
    s.bundleID = "ru.bank.Mobile";
    s.name = "Банк";
    s.version = "7.4.1";
    s.exe = "BankExe";
    // The length is given because the data holds a zero byte: four letters plus the bytes 0, 1 and
    // 2 make 7. Built from the bare literal, the string would end after "sinf" and the test would
    // no longer show that binary data survives.
    s.sinf = std::string("sinf\0\1\2", 7);
    s.metadata = testing::storeMetadata("buyer@example.com");
    auto path = testing::writeIPA((dir / "a.ipa").string(), s);

    auto m = readIPAMeta(path);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.BundleID, "ru.bank.Mobile");
    EXPECT_EQ(m.value.Name, "Банк");
    EXPECT_EQ(m.value.Version, "7.4.1");
    // Nothing in this test sets a minimum system version, so the expected value comes from what
    // the package builder writes by itself.
    EXPECT_EQ(m.value.MinIOS, "13.0");
    EXPECT_EQ(m.value.SINF, *s.sinf);
    // The metadata is handed back as the raw bytes of the entry, while AppleID below is parsed out
    // of those same bytes.
    EXPECT_EQ(m.value.ITunesMeta, xml(*s.metadata));
    EXPECT_EQ(m.value.AppleID, "buyer@example.com");
}

// An empty display name counts as missing and gives way to CFBundleName. With neither key the name
// is empty and reading still succeeds, so callers must be ready for a package without a name.
TEST(IPAMeta, NameFallsBackToBundleName) {
    struct {
        const char* display;  // nullptr: key absent
        const char* bundleName;
        const char* want;
    } cases[] = {
        {"Display", "Short", "Display"},
        {"", "Short", "Short"},
        {nullptr, "Short", "Short"},
        {nullptr, nullptr, ""},
    };
    scratchDir dir;
    for (auto& c : cases) {
        ipaSpec s;
        s.extraInfo["CFBundleDisplayName"] = c.display ? plist::value(c.display) : plist::value();
        s.extraInfo["CFBundleName"] = c.bundleName ? plist::value(c.bundleName) : plist::value();
        auto m = readIPAMeta(testing::writeIPA((dir / "n.ipa").string(), s));
        ASSERT_FALSE(m.err) << m.err.message();
        EXPECT_EQ(m.value.Name, c.want) << (c.display ? c.display : "-") << "/" << (c.bundleName ? c.bundleName : "-");
    }
}

// Covers packages made by a separate script with binary property lists, where the other tests
// build theirs in C++. Needs python3 on the path.
TEST(IPAMeta, BinaryInfoPlistFromThePackageBuilder) {
    scratchDir dir;
    std::string out = (dir / "bin.ipa").string();
    // The path goes into a shell command inside single quotes, so spaces in it are fine but a
    // single quote would end the argument early.
    std::string cmd = "python3 " VELMORA_FIXTURES "/simdevice/make_ipa.py '" + out +
                      "' --bundle-id ru.example.Binary --name Bin --version 2.0 --binary-plist --sinf --metadata "
                      "--apple-id bin@example.com";
    // A missing interpreter or a failing script gives a non-zero status; stopping here keeps that
    // from looking like a reader error below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto m = readIPAMeta(out);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.BundleID, "ru.example.Binary");
    EXPECT_EQ(m.value.Name, "Bin");
    EXPECT_EQ(m.value.Version, "2.0");
    EXPECT_FALSE(m.value.SINF.empty());
    // "bplist00" opens every binary property list of this version, so finding it shows the
    // metadata was kept as stored and not rewritten as XML.
    EXPECT_TRUE(m.value.ITunesMeta.starts_with("bplist00"));
    EXPECT_EQ(m.value.AppleID, "bin@example.com");
}

// The cases fix the order of sources: an empty nested account gives way to the top-level keys,
// where apple-id wins over appleId and appleId over userName.
TEST(IPAMeta, AppleIDSources) {
    using plist::dict;
    using plist::value;
    struct {
        const char* what;
        std::optional<dict> meta;
        std::string want;
    } cases[] = {
        {"no store metadata", std::nullopt, ""},
        {"nested account", testing::storeMetadata("nested@x.ru"), "nested@x.ru"},
        {"top-level appleId only", dict{{"appleId", value("top@x.ru")}}, "top@x.ru"},
        {"order of top-level keys", dict{{"userName", value("u@x.ru")}, {"appleId", value("a@x.ru")}}, "a@x.ru"},
        {"apple-id before appleId", dict{{"apple-id", value("dash@x.ru")}, {"appleId", value("a@x.ru")}}, "dash@x.ru"},
        {"empty nested falls through",
         dict{{"com.apple.iTunesStore.downloadInfo", value(dict{{"accountInfo", value(dict{{"AppleID", value("")}})}})},
              {"userName", value("user@x.ru")}},
         "user@x.ru"},
    };
    scratchDir dir;
    for (auto& c : cases) {
        ipaSpec s;
        s.metadata = c.meta;
        auto m = readIPAMeta(testing::writeIPA((dir / "m.ipa").string(), s));
        ASSERT_FALSE(m.err) << c.what << ": " << m.err.message();
        EXPECT_EQ(m.value.AppleID, c.want) << c.what;
        // Ties the two together: ITunesMeta is empty exactly when the package was built without
        // store metadata, even in cases that find an account.
        EXPECT_EQ(m.value.ITunesMeta.empty(), !c.meta.has_value()) << c.what;
    }

    // Store metadata that is not a property list is kept but names nobody.
    auto items = ipaItems(ipaSpec{});
    // Added to the item list by hand because the spec takes metadata as a dictionary, which could
    // not express bytes that fail to parse.
    items.push_back({"iTunesMetadata.plist", "not a plist"});
    testing::writeZip((dir / "bad.ipa").string(), items);
    auto m = readIPAMeta((dir / "bad.ipa").string());
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.ITunesMeta, "not a plist");
    EXPECT_EQ(m.value.AppleID, "");
}

// The folder must sit directly under Payload and end in .app, with Info.plist directly inside it.
// Among several matches the last one in the zip directory wins: with B.app listed before A.app the
// result is ru.a, though sorting by name would pick B.app.
TEST(IPAMeta, WhichAppFolderCounts) {
    // An identifier alone is enough for a successful read; every other field may be absent.
    auto info = [](const std::string& id) { return xml({{"CFBundleIdentifier", plist::value(id)}}); };
    struct {
        const char* what;
        std::vector<zipItem> items;
        std::string wantID;  // "" expects the missing-app-folder error
    } cases[] = {
        {"the later of two app folders",
         {{"Payload/First.app/Info.plist", info("ru.first")}, {"Payload/Second.app/Info.plist", info("ru.second")}},
         "ru.second"},
        {"directory order, not name order",
         {{"Payload/B.app/Info.plist", info("ru.b")}, {"Payload/A.app/Info.plist", info("ru.a")}},
         "ru.a"},
        {"extension Info.plist ignored",
         {{"Payload/Main.app/Info.plist", info("ru.main")},
          {"Payload/Main.app/PlugIns/Ext.appex/Info.plist", info("ru.main.ext")}},
         "ru.main"},
        {"only an extension", {{"Payload/Main.app/PlugIns/Ext.appex/Info.plist", info("ru.ext")}}, ""},
        {"only a watch app", {{"Payload/Main.app/Watch/W.app/Info.plist", info("ru.w")}}, ""},
        {"case matters", {{"payload/Main.app/Info.plist", info("ru.lower")}}, ""},
        {"folder must end in .app", {{"Payload/Main.bundle/Info.plist", info("ru.bundle")}}, ""},
        {"no Info.plist at all", {{"Payload/Main.app/Main", "exe"}}, ""},
    };
    scratchDir dir;
    for (auto& c : cases) {
        testing::writeZip((dir / "f.ipa").string(), c.items);
        auto m = readIPAMeta((dir / "f.ipa").string());
        if (c.wantID.empty()) {
            ASSERT_TRUE(m.err) << c.what;
            EXPECT_EQ(m.err.message(), "в IPA нет Payload/*.app/Info.plist") << c.what;
        } else {
            ASSERT_FALSE(m.err) << c.what << ": " << m.err.message();
            EXPECT_EQ(m.value.BundleID, c.wantID) << c.what;
        }
    }
}

// Two entries with an identical name follow the same rule as two app folders: the one listed later
// replaces the earlier.
TEST(IPAMeta, RepeatedEntryNameUsesTheLaterEntry) {
    scratchDir dir;
    auto info = [](const std::string& id) { return xml({{"CFBundleIdentifier", plist::value(id)}}); };
    testing::writeStoredZip((dir / "dup.ipa").string(), {{"Payload/A.app/Info.plist", info("ru.old")},
                                                         {"Payload/A.app/Info.plist", info("ru.new")}});
    auto m = readIPAMeta((dir / "dup.ipa").string());
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.BundleID, "ru.new");
}

TEST(IPAMeta, InfoPlistProblems) {
    scratchDir dir;
    auto write = [&](const std::string& info) {
        testing::writeZip((dir / "p.ipa").string(), {{"Payload/A.app/Info.plist", info}});
        return readIPAMeta((dir / "p.ipa").string());
    };
    // A valid dictionary without the identifier gets its own message, with no "Info.plist: "
    // prefix; the two cases below carry the prefix.
    auto m = write(xml({{"CFBundleName", plist::value("No id")}}));
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err.message(), "в Info.plist нет CFBundleIdentifier");

    // This is a well-formed property list whose root is an array, so it fails for its shape and
    // not for its syntax.
    m = write(plist::encodePlist(plist::value(plist::array{plist::value("x")})).value);
    ASSERT_TRUE(m.err);
    EXPECT_TRUE(m.err.message().starts_with("Info.plist: ")) << m.err.message();

    m = write("garbage");
    ASSERT_TRUE(m.err);
    EXPECT_TRUE(m.err.message().starts_with("Info.plist: ")) << m.err.message();
}

TEST(IPAMeta, CorruptEntryGivesTheZipReadersError) {
    scratchDir dir;
    std::string path = (dir / "crc.ipa").string();
    std::string info = xml({{"CFBundleIdentifier", plist::value("ru.crc")}});
    // Stored without compression so that a changed byte reaches the checksum test; in compressed
    // data it could break decompression first and give another error.
    testing::writeStoredZip(path, {{"Payload/A.app/Info.plist", info}});
    // Flip one byte of the stored data: the checksum no longer matches.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // A zip local header has 30 fixed bytes, then the name, here 24 characters. The target is 30 +
    // 24 + 60 = 114, which is byte 60 of the content as long as this entry comes first and has no
    // extra field.
    f.seekp(30 + static_cast<std::streamoff>(std::string("Payload/A.app/Info.plist").size()) + 60);
    f.put('#');
    // Closing flushes the changed byte to disk before the reader opens the file.
    f.close();
    auto m = readIPAMeta(path);
    ASSERT_TRUE(m.err);
    // The checksum failure must surface as the zip error itself and not be reported as a property
    // list that failed to parse.
    EXPECT_FALSE(m.err.message().starts_with("Info.plist")) << m.err.message();
    EXPECT_NE(m.err.message().find("CRC"), std::string::npos) << m.err.message();
}

// An Info.plist of exactly n bytes.
std::string infoOfSize(size_t n) {
    // The "@" marks where the padding goes. It must occur nowhere earlier in the encoded text,
    // since the first match is the one replaced.
    std::string head = xml({{"CFBundleIdentifier", plist::value("ru.big")}, {"Pad", plist::value("@")}});
    size_t at = head.find('@');
    // Dropping the marker leaves head.size() - 1 bytes, and the padding fills the rest. With a
    // 300-byte head and n = 1000, 701 letters join 299 bytes. n must be at least head.size() - 1,
    // or the unsigned subtraction wraps around.
    return head.substr(0, at) + std::string(n - (head.size() - 1), 'x') + head.substr(at + 1);
}

TEST(IPAMeta, SizeLimits) {
    scratchDir dir;
    std::string path = (dir / "big.ipa").string();

    // The limit is inclusive: exactly ipaPlistLimit bytes are read, and one byte more, below, is
    // an error.
    testing::writeZip(path, {{"Payload/A.app/Info.plist", infoOfSize(ipaPlistLimit)}});
    auto m = readIPAMeta(path);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.BundleID, "ru.big");

    testing::writeZip(path, {{"Payload/A.app/Info.plist", infoOfSize(ipaPlistLimit + 1)}});
    m = readIPAMeta(path);
    ASSERT_TRUE(m.err);
    // The error stays recognisable by identity as well as by text, and its message carries no
    // Info.plist prefix.
    EXPECT_TRUE(is(m.err, errFileTooLarge));
    EXPECT_EQ(m.err.message(), "file too large");

    // Oversized store files are skipped, not fatal.
    ipaSpec s;
    s.sinf = std::string(ipaSinfLimit + 1, 's');
    // The padding alone fills the limit, so the surrounding markup pushes the entry over it. The
    // valid appleId is there so that an empty AppleID below proves the entry was skipped, not
    // parsed.
    s.metadata = plist::dict{{"appleId", plist::value("a@b.ru")}, {"Pad", plist::value(std::string(ipaPlistLimit, 'p'))}};
    testing::writeIPA(path, s);
    m = readIPAMeta(path);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.SINF, "");
    EXPECT_EQ(m.value.ITunesMeta, "");
    EXPECT_EQ(m.value.AppleID, "");

    // The metadata stays oversized here, so this also shows that skipping one store file does not
    // drop the other.
    s.sinf = std::string(ipaSinfLimit, 's');
    testing::writeIPA(path, s);
    m = readIPAMeta(path);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.SINF.size(), ipaSinfLimit);
}

TEST(IPAMeta, NotAPackage) {
    scratchDir dir;
    for (std::string content : {std::string("just some text, not an archive\n"), std::string()}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream((dir / "t.ipa").string()) << content;
        auto m = readIPAMeta((dir / "t.ipa").string());
        ASSERT_TRUE(m.err);
        EXPECT_TRUE(m.err.message().starts_with("не похоже на IPA: ")) << m.err.message();
        // Being longer than the prefix means that some reason follows it, for the empty file too.
        EXPECT_GT(m.err.message().size(), std::string("не похоже на IPA: ").size());
    }
    // A file that cannot be opened is a different failure and must not be described as a bad
    // package.
    auto m = readIPAMeta((dir / "missing.ipa").string());
    ASSERT_TRUE(m.err);
    EXPECT_FALSE(m.err.message().starts_with("не похоже")) << m.err.message();
}

TEST(IPAMeta, CostDoesNotGrowWithPackageSize) {
    scratchDir dir;
    ipaSpec s;
    s.sinf = std::string(1000, 's');
    s.metadata = testing::storeMetadata("big@example.com");
    uint64_t read[2] = {};
    // 4 MiB and 4 GiB. The second is 4294967296, one more than a 32-bit zip field can hold, so it
    // forces zip64 records. The ull suffix matters, as the shift would overflow an int.
    uint64_t pads[2] = {4ull << 20, 4ull << 30};
    for (int i = 0; i < 2; i++) {
        std::string path = (dir / ("p" + std::to_string(i) + ".ipa")).string();
        // A sparse file reports its full size while its holes take no disk space, which makes a 4
        // GiB package affordable in a test.
        testing::writeSparseZip(path, ipaItems(s), pads[i]);
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Confirms that the padding really is in the file; otherwise the comparison of read costs
        // would prove nothing.
        ASSERT_GT(static_cast<uint64_t>(st.st_size), pads[i]);
        auto f = fileReaderAt::open(path);
        ASSERT_FALSE(f.err);
        countingReader counter(*f.value);
        auto m = ipaMetaFrom(counter, static_cast<uint64_t>(st.st_size));
        ASSERT_FALSE(m.err) << m.err.message();
        EXPECT_EQ(m.value.AppleID, "big@example.com");
        read[i] = counter.bytes;
    }
    // An absolute ceiling of 256 KiB for the 4 GiB package, so the check below cannot pass merely
    // because both reads are large.
    EXPECT_LT(read[1], 256u << 10);
    // The zip64 records of the big one add a few bytes, nothing more.
    EXPECT_LT(read[1], read[0] + 4096) << read[0] << " vs " << read[1];
}

// Reads are served from spans of the file read ahead: entries around and past
// a span's size must come back whole; a small package costs a single read.
TEST(IPAMeta, EntriesAroundReadAheadSpans) {
    scratchDir dir;
    // The sizes lie on both sides of 16384 and of 65536, with 300000 far beyond and 0 as the small
    // package.
    for (size_t pad : {size_t{0}, size_t{16000}, size_t{17000}, size_t{65000}, size_t{70000}, size_t{300000}}) {
        ipaSpec s;
        s.bundleID = "ru.blocks.App";
        s.extraInfo["Padding"] = plist::value(std::string(pad, 'p'));
        s.sinf = std::string(1000, 's');
        s.metadata = testing::storeMetadata("blocks@example.com");
        std::string path = (dir / ("b" + std::to_string(pad) + ".ipa")).string();
        // Stored without compression: a run of one repeated letter would otherwise shrink to
        // almost nothing and the entry would not reach the intended size.
        testing::writeStoredZip(path, ipaItems(s));
        auto f = fileReaderAt::open(path);
        ASSERT_FALSE(f.err);
        countingReader counter(*f.value);
        auto m = ipaMetaFrom(counter, f.value->size().value);
        ASSERT_FALSE(m.err) << pad << ": " << m.err.message();
        EXPECT_EQ(m.value.BundleID, "ru.blocks.App") << pad;
        EXPECT_EQ(m.value.SINF, *s.sinf) << pad;
        EXPECT_EQ(m.value.AppleID, "blocks@example.com") << pad;
        if (pad == 0) {
            // One call has to bring in the zip directory and all the wanted entries together, so a
            // separate read for any of them fails here.
            EXPECT_EQ(counter.calls, 1);
        }
    }
}

}  // namespace
}  // namespace velmora
