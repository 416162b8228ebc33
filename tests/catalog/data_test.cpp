// The catalog's data: the built-in table, signed envelopes, the remote
// catalog's decoding, and the merge with all its cleaning rules.
#include <gtest/gtest.h>

#include "catalog/data.h"
#include "support/product_service.h"

using namespace velmora;
using velmora::testing::base64Std;
using velmora::testing::testSigner;

namespace {

// Both constants have only the right form: the address is never fetched, and the digest is 64
// lowercase hex digits that belong to no icon.
const std::string art = "https://is1-ssl.mzstatic.com/image/thumb/a.png";
const std::string sha = std::string(64, 'a');

// Only the id and the name are set. The other fields keep their defaults, so each test shows just
// what it changes.
catalogApp capp(int64_t id, std::string name) {
    catalogApp a;
    a.ID = id;
    a.Name = std::move(name);
    return a;
}

std::vector<int64_t> ids(const std::vector<catalogApp>& list) {
    std::vector<int64_t> out;
    for (auto& a : list) out.push_back(a.ID);
    return out;
}

// Returns a pointer into the list, valid while the list is unchanged, or null when the id is
// absent.
const catalogApp* find(const std::vector<catalogApp>& list, int64_t id) {
    for (auto& a : list)
        if (a.ID == id) return &a;
    return nullptr;
}

}  // namespace

TEST(CatalogData, BuiltinTable) {
    const auto& b = builtinCatalog();
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(b.front().ID, 417281773);
    EXPECT_EQ(b.front().Name, "Авито");
    EXPECT_EQ(b[2].ID, 6447614666);
    EXPECT_EQ(b[7].Name, "Бюджет Онлайн-2 (Сбер)");
    EXPECT_EQ(b[7].Bundle, "");
    EXPECT_EQ(b[15].Bundle, "ru.vtb24.mobilebanking.iphone");
    EXPECT_EQ(b.back().ID, 1149268260);
    EXPECT_EQ(b.back().Category, "other");
    // The built-in rows carry no artwork, digest or withdrawal; in the tests here those come only
    // from a remote catalog.
    for (auto& a : b) {
        EXPECT_TRUE(a.Icon.empty() && a.IconSHA.empty() && !a.Removed) << a.ID;
        EXPECT_TRUE(a.Category == "bank" || a.Category == "social" || a.Category == "other") << a.ID;
    }
    // Without a remote catalog the built-in table is the catalog.
    EXPECT_EQ(ids(mergeCatalog(b, nullptr)), ids(b));
}

TEST(CatalogData, Patterns) {
    EXPECT_TRUE(isArtworkAddress(art));
    EXPECT_TRUE(isArtworkAddress("https://a-1.mzstatic.com/"));
    // Each address breaks one part of the pattern: the scheme, the slash after the host, exactly
    // one label before the domain, the domain itself, lowercase letters, the dot before the
    // domain, and no leading space.
    for (const char* bad : {"http://is1.mzstatic.com/x", "https://is1.mzstatic.com", "https://a.b.mzstatic.com/x",
                            "https://mzstatic.com/x", "https://is1.example.com/x", "https://IS1.mzstatic.com/x",
                            "https://is1xmzstatic.com/x", " https://is1.mzstatic.com/x"})
        EXPECT_FALSE(isArtworkAddress(bad)) << bad;
    EXPECT_TRUE(isDigest(sha));
    EXPECT_FALSE(isDigest(std::string(64, 'A')));
    EXPECT_FALSE(isDigest(std::string(63, 'a')));
    // The whole string must match: a newline after 64 good digits makes it 65 characters.
    EXPECT_FALSE(isDigest(sha + "\n"));
    // Addresses of a megabyte are judged without running out of stack.
    const std::string label(1 << 20, 'a');
    EXPECT_TRUE(isArtworkAddress("https://" + label + ".mzstatic.com/x"));
    EXPECT_FALSE(isArtworkAddress("https://" + label));
    EXPECT_FALSE(isDigest(label));
}

// All the entries go into one remote catalog and are merged once, so the expected list also shows
// that one rule does not disturb another.
TEST(CatalogData, MergeRules) {
    std::vector<catalogApp> builtin = {capp(1, "One"), capp(2, "Two"), capp(3, "Three")};
    builtin[0].Bundle = "com.one";
    builtin[0].Category = "bank";
    builtin[1].Bundle = "com.two";

    remoteCatalog r;
    auto add = [&](catalogApp a) { r.Apps.push_back(std::move(a)); };
    // Built-in 1 changed: new name, empty bundle and category keep the built-in ones.
    catalogApp one = capp(1, "  One New  ");
    one.Icon = art;
    one.IconSHA = sha;
    add(one);
    // Built-in 2 withdrawn (its name does not matter).
    catalogApp two = capp(2, "");
    two.Removed = true;
    add(two);
    // A withdrawn id that is not built in changes nothing.
    catalogApp gone = capp(90, "Gone");
    gone.Removed = true;
    add(gone);
    // Ignored: empty, blank, too long names; zero and negative ids.
    add(capp(10, ""));
    add(capp(11, "   "));
    add(capp(12, std::string(81, 'x')));
    // With the spaces the name has 82 characters, and 80 are left after trimming. It is accepted,
    // so the limit applies to the trimmed name. Ids 13 and 14 are the two kept in this group.
    add(capp(13, " " + std::string(40, 'x') + std::string(40, 'y') + " "));  // 80 after trimming
    add(capp(14, "Жж"));
    add(capp(0, "Zero"));
    add(capp(-5, "Negative"));
    // Icon addresses and digests cleaned, the entry kept.
    for (auto [id, icon, digest] : std::vector<std::tuple<int64_t, std::string, std::string>>{
             {20, "http://is1.mzstatic.com/x", sha},
             {21, "https://is1.example.com/x", std::string(64, 'A')},
             {22, "https://a.b.mzstatic.com/x", std::string(63, 'a')},
             {23, art, sha}}) {
        // Address and digest are judged separately. Row 20 loses only its address, rows 21 and 22
        // lose both, and row 23 keeps both.
        catalogApp a = capp(id, "App " + std::to_string(id));
        a.Icon = icon;
        a.IconSHA = digest;
        add(a);
    }
    // Duplicates of a new id: listed once, at the first position, with the last content.
    catalogApp dupA = capp(30, "First");
    // The bundle is set only on the first of the two entries, to show below whether the later one
    // replaces it entirely or fills it in.
    dupA.Bundle = "com.first";
    add(dupA);
    add(capp(31, "Between"));
    catalogApp dupB = capp(30, "Second");
    add(dupB);
    // A later entry with a bad name does not replace the good one.
    add(capp(31, ""));

    auto m = mergeCatalog(builtin, &r);
    // Built-in apps come first in their own order, without the withdrawn 2. New ids follow in
    // order of first appearance, so 30 stays ahead of 31 although its last entry came later.
    EXPECT_EQ(ids(m), (std::vector<int64_t>{1, 3, 13, 14, 20, 21, 22, 23, 30, 31}));
    const catalogApp* got = find(m, 1);
    EXPECT_EQ(got->Name, "One New");
    EXPECT_EQ(got->Bundle, "com.one");
    EXPECT_EQ(got->Category, "bank");
    EXPECT_EQ(got->Icon, art);
    EXPECT_EQ(got->IconSHA, sha);
    EXPECT_EQ(find(m, 13)->Name.size(), 80u);
    EXPECT_EQ(find(m, 20)->Icon, "");
    EXPECT_EQ(find(m, 20)->IconSHA, sha);
    EXPECT_EQ(find(m, 21)->Icon, "");
    EXPECT_EQ(find(m, 21)->IconSHA, "");
    EXPECT_EQ(find(m, 22)->Icon, "");
    EXPECT_EQ(find(m, 22)->IconSHA, "");
    EXPECT_EQ(find(m, 23)->Icon, art);
    EXPECT_EQ(find(m, 30)->Name, "Second");
    // A repeated new id takes the whole last entry, empty bundle included. This differs from a
    // built-in app, where an empty field keeps the built-in value, as with id 1 above.
    EXPECT_EQ(find(m, 30)->Bundle, "");
    EXPECT_EQ(find(m, 31)->Name, "Between");
}

TEST(CatalogData, NamesCountCodePoints) {
    // 80 Cyrillic letters are 160 bytes: still a valid name; 81 are not.
    std::string eighty, eightyOne;
    for (int i = 0; i < 80; i++) eighty += "ж";
    eightyOne = eighty + "ж";
    remoteCatalog r{1, {capp(5, eighty), capp(6, eightyOne)}};
    // The built-in list is empty, so the result shows the remote entries alone.
    EXPECT_EQ(ids(mergeCatalog({}, &r)), (std::vector<int64_t>{5}));
}

TEST(CatalogData, ThousandIdsAtMost) {
    remoteCatalog r;
    // Ids 1001 to 2000 fill the cap exactly, which makes 5000 the first id over it.
    for (int64_t i = 1; i <= 1000; i++) r.Apps.push_back(capp(1000 + i, "App"));
    r.Apps.push_back(capp(5000, "Over the cap"));
    // The id is already listed, but the entry comes after the cap has been reached, so it is not
    // applied: the name stays "App".
    catalogApp again = capp(1001, "Renamed after the cap");
    r.Apps.push_back(again);
    auto m = mergeCatalog({}, &r);
    ASSERT_EQ(m.size(), 1000u);
    EXPECT_EQ(m.front().ID, 1001);
    EXPECT_EQ(m.front().Name, "App");
    EXPECT_EQ(find(m, 5000), nullptr);
    // Withdrawn entries count toward the cap too.
    remoteCatalog w;
    // With no built-in apps these withdrawals remove nothing, yet their 1000 ids use up the cap,
    // and the valid app after them is not added.
    for (int64_t i = 1; i <= 1000; i++) {
        catalogApp a = capp(i, "");
        a.Removed = true;
        w.Apps.push_back(a);
    }
    w.Apps.push_back(capp(7000, "Late"));
    EXPECT_TRUE(mergeCatalog({}, &w).empty());
}

TEST(CatalogData, DecodeRemoteCatalog) {
    auto ok = decodeRemoteCatalog(
        R"({"at": 17, "apps": [{"id": 5, "name": "A", "bundle": "b", "icon": "i", "removed": false,
            "category": "gov", "iconSha": "s", "extra": [1]}, null], "other": true})");
    ASSERT_TRUE(ok.ok()) << ok.err.message();
    EXPECT_EQ(ok.value.At, 17);
    ASSERT_EQ(ok.value.Apps.size(), 2u);
    EXPECT_EQ(ok.value.Apps[0].Category, "gov");
    // A null entry decodes to an empty app with id 0 and does not fail the document. The merge
    // drops it later, since it ignores ids that are not positive.
    EXPECT_EQ(ok.value.Apps[1].ID, 0);
    // One wrong type or stray character refuses the whole document, not just the entry. The last
    // row is the largest unsigned 64-bit number, which does not fit the signed id.
    for (const char* bad : {R"({"at": "17"})", R"({"apps": [{"id": "5"}]})", R"({"apps": [{"id": 1.5}]})",
                            R"({"apps": [{"removed": 1}]})", R"({"apps": {}})", R"([1])", R"({"at": 1} x)", "",
                            R"({"apps": [{"id": 18446744073709551615}]})"})
        EXPECT_FALSE(decodeRemoteCatalog(bad).ok()) << bad;
}

TEST(CatalogData, Signatures) {
    testSigner signer, other;
    std::string key = signer.publicKey();
    std::string payload = R"({"at": 3, "apps": [{"id": 9, "name": "Nine"}]})";
    std::string sig = base64Std(signer.sign(payload));

    auto good = verifyCatalog(key, base64Std(payload), sig);
    ASSERT_TRUE(good.ok()) << good.err.message();
    EXPECT_EQ(good.value.At, 3);
    EXPECT_EQ(verifySigned(key, base64Std(payload), sig).value, payload);

    struct row {
        const char* what;
        std::string key, payload, sig;
        bool badSignature;
    };
    std::string tampered = payload;
    // The second byte from the end is the "]" that closes the list. Changing it to a space keeps
    // the length, so only the content differs from what was signed.
    tampered[tampered.size() - 2] = ' ';
    // The first five rows decode but do not verify. The last three are not proper Base64: "ab"
    // encodes to "YWI=", and the first three characters lack the padding. The fourth row shows
    // that the signature covers the decoded bytes, not their Base64 text.
    std::vector<row> rows = {
        {"other key", other.publicKey(), base64Std(payload), sig, true},
        {"short key", key.substr(0, 31), base64Std(payload), sig, true},
        {"other bytes", key, base64Std(tampered), sig, true},
        {"signature of the Base64 text", key, base64Std(payload), base64Std(signer.sign(base64Std(payload))), true},
        {"short signature", key, base64Std(payload), base64Std(signer.sign(payload).substr(0, 63)), true},
        {"payload not Base64", key, "%%%", sig, false},
        {"signature not Base64", key, base64Std(payload), "@@", false},
        {"payload without padding", key, base64Std("ab").substr(0, 3), sig, false},
    };
    for (auto& r : rows) {
        auto got = verifySigned(r.key, r.payload, r.sig);
        ASSERT_FALSE(got.ok()) << r.what;
        // The comparison works both ways: failed verification must give errBadSignature, and a
        // decoding failure must give some other error.
        EXPECT_EQ(got.err == errBadSignature, r.badSignature) << r.what << ": " << got.err.message();
    }
    // A valid signature over something that is not a catalog.
    std::string notCatalog = "[1, 2]";
    // The signature holds here, so the refusal comes from decoding the payload: verifyCatalog
    // needs both steps to succeed.
    EXPECT_FALSE(verifyCatalog(key, base64Std(notCatalog), base64Std(signer.sign(notCatalog))).ok());

    auto env = decodeSignedPass(signer.envelope(payload));
    ASSERT_TRUE(env.ok());
    EXPECT_TRUE(verifyCatalog(key, env.value.Payload, env.value.Sig).ok());
    EXPECT_FALSE(decodeSignedPass("{\"payload\": 5}").ok());
    EXPECT_FALSE(decodeSignedPass("not json").ok());
}
