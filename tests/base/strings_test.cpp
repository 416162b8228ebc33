// Text helpers, paths and hex of the building blocks.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

using namespace velmora;

TEST(Strings, MaskEmail) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"ivan.petrov@example.com", "iv***@example.com"},
        {"  ivan.petrov@example.com\n", "iv***@example.com"},
        {"ab@x.ru", "a***@x.ru"},
        {"a@x.ru", "a***@x.ru"},
        {"@x.ru", "***@x.ru"},
        {"abc", "ab***"},
        {"a", "a***"},
        {"", ""},
        {"iv***@example.com", "iv***@example.com"},
        {"юлия@почта.рф", "юл***@почта.рф"},
        {"я@x", "я***@x"},
        {"a@b@c", "a***@b@c"},
    };
    for (auto& c : cases) EXPECT_EQ(maskEmail(c.in), c.want) << c.in;
}

// Masks that would be equal grow until they differ. "ivan.petrov" and "ivan.sidorov" share
// "ivan.", so each shows one letter more: "ivan.p***" and "ivan.s***".
TEST(Strings, DifferentAddressesNeverShareAMask) {
    struct {
        std::vector<std::string> in, want;
    } cases[] = {
        {{"ivan.petrov@gmail.com", "ivan.sidorov@gmail.com", "olga@mail.ru"},
         {"ivan.p***@gmail.com", "ivan.s***@gmail.com", "ol***@mail.ru"}},
        // One name is the start of the other.
        {{"ivan@gmail.com", "ivanov@gmail.com"}, {"ivan***@gmail.com", "ivano***@gmail.com"}},
        // The same address in other letters is one address; another domain is told apart already.
        {{"Ivan.P@gmail.com", "ivan.p@GMAIL.com", "ivan.p@yandex.ru"},
         {"Iv***@gmail.com", "Iv***@gmail.com", "iv***@yandex.ru"}},
        // Three alike: no two masks are the same, and the third needs no more letters.
        {{"anna1@x.ru", "anna2@x.ru", "anna12@x.ru"}, {"anna1***@x.ru", "anna2***@x.ru", "an***@x.ru"}},
        {{"", "already***@x.ru", "ab"}, {"", "already***@x.ru", "ab***"}},
        {{"юлия.к@почта.рф", "юлия.м@почта.рф"}, {"юлия.к***@почта.рф", "юлия.м***@почта.рф"}},
    };
    // Whole vectors are compared, so the masks must come back in the order of the input, one for
    // each address, empty ones included.
    for (auto& c : cases) EXPECT_EQ(maskEmailsApart(c.in), c.want) << c.in[0];
}

// A word shrinks to its first letter and a dot, and one space joins the results. Doubled spaces
// and tabs therefore add no empty initials, and blank input gives an empty string.
TEST(Strings, MaskName) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"Ivan  Petrov", "I. P."},
        {"Ivan", "I."},
        {"", ""},
        {"   ", ""},
        {" Иван\tПетров ", "И. П."},
    };
    for (auto& c : cases) EXPECT_EQ(maskName(c.in), c.want) << c.in;
}

TEST(Strings, LowerUnicodeAndInvalidBytes) {
    EXPECT_EQ(lowerUnicode("ЗАГРУЗКА На IPhone Ё"), "загрузка на iphone ё");
    // Letters are mapped one by one without looking at their neighbours: the final sigma becomes
    // "σ", not the word-end form "ς".
    EXPECT_EQ(lowerUnicode("ÀÉÎ ΣΑΣ"), "àéî σασ");
    // The literal is split because a hex escape takes in every hex digit after it, and "B" would
    // be read as part of "\xff".
    std::string bad = "A\xff" "B";
    EXPECT_EQ(lowerUnicode(bad), "a\xff" "b");
}

TEST(Strings, TrimAndCodePoints) {
    EXPECT_EQ(trimSpace("\u00a0 Иван\u2003\n"), "Иван");  // no-break and em spaces count
    EXPECT_EQ(trimSpace(" \t "), "");
    EXPECT_EQ(codePoints("Ёж\xff"), 3u);  // an invalid byte counts one
    // The limit counts letters, not bytes: two Cyrillic letters are four bytes, and cutting after
    // two bytes would leave only "Ё".
    EXPECT_EQ(firstCodePoints("Ёжик", 2), "Ёж");
    EXPECT_EQ(firstCodePoints("ab", 5), "ab");
    EXPECT_EQ(std::string(trimASCII("\r\n x y \t")), "x y");
}

TEST(Paths, CleanAndJoin) {
    struct {
        const char *in, *want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},        // ".." stops at the root
        {"/a/b/../..", "/"},
        {"a/../..", ".."},      // a relative path keeps the ".." it cannot apply
        {"../a/../../b", "../../b"},
        {"./a/", "a"},
        {"a/..", "."},
    };
    // The expected results follow from the text of the path alone; none of these rows needs a
    // folder to exist.
    for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(joinPath("/data", "library"), "/data/library");
    EXPECT_EQ(joinPath("/data/", "library"), "/data/library");
    EXPECT_EQ(joinPath("", "library"), "library");
}

TEST(Paths, NamesTravelToThePageAndBack) {
    struct {
        std::string name, page;
    } cases[] = {
        {"App 1.2.ipa", "App 1.2.ipa"},
        {"Банк_1_abcd1234.ipa", "Банк_1_abcd1234.ipa"},
        {"50% off.ipa", "50% off.ipa"},
        {"caf\xe9.ipa", "%%caf%E9.ipa"},                  // Latin-1
        {"50%\xff.ipa", "%%50%25%FF.ipa"},
        {"Банк\xd0.ipa", "%%Банк%D0.ipa"},                // a cut-off character
        {"\xed\xa0\x80.ipa", "%%%ED%A0%80.ipa"},         // an encoded surrogate
        {"%%real.ipa", "%%%25%25real.ipa"},                // a real name in the marked form
        {"", ""},
    };
    // A name that is valid UTF-8 and does not start with "%%" passes unchanged. Otherwise "%%" is
    // put in front, and invalid bytes and each "%" are escaped: "50%\xff.ipa" becomes "%%", "50",
    // "%25", "%FF", ".ipa". The JSON check works because dump() throws on invalid UTF-8.
    for (auto& c : cases) {
        EXPECT_EQ(nameForPage(c.name), c.page) << c.page;
        EXPECT_EQ(nameFromPage(c.page), c.name) << c.page;
        // What the page receives is valid text.
        EXPECT_NO_THROW((void)nlohmann::json(nameForPage(c.name)).dump()) << c.page;
    }
    // Refused are a digit that is not hex, escapes cut off after one digit or none, and escapes
    // for "/" and the zero byte. A decoded slash would turn one name into two path parts.
    for (std::string bad : {"%%%G0.ipa", "%%x%F", "%%x%", "%%a%2Fb", "%%a%00b"})
        EXPECT_EQ(nameFromPage(bad), std::nullopt) << bad;
    // The marker is set for each path part on its own, so "home" and "u" stay plain while the two
    // parts with invalid bytes are marked.
    EXPECT_EQ(pathForPage("/home/u/caf\xe9/x\xff.ipa"), "/home/u/%%caf%E9/%%x%FF.ipa");
    EXPECT_EQ(pathFromPage("/home/u/%%caf%E9/%%x%FF.ipa"), "/home/u/caf\xe9/x\xff.ipa");
    EXPECT_EQ(pathFromPage("/home/%%bad%Z/x.ipa"), std::nullopt);
    EXPECT_EQ(pathForPage("/plain/path.ipa"), "/plain/path.ipa");
}

TEST(Hex, RoundTripAndRandom) {
    // The length is given because the data starts with a zero byte; built from the pointer alone,
    // the string would be empty.
    EXPECT_EQ(toHex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(fromHex("007FfF"), std::string("\x00\x7f\xff", 3));
    EXPECT_EQ(fromHex("abc"), "");  // odd length
    EXPECT_EQ(fromHex("zz"), "");
    // The argument counts bytes, and each byte gives two digits, hence 48 characters.
    auto a = randomHex(24), b = randomHex(24);
    EXPECT_EQ(a.size(), 48u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(randomBytes(32).size(), 32u);
}
