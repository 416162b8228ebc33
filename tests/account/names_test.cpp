// Account keys and library file names.
#include <gtest/gtest.h>

#include "account/names.h"

using namespace velmora;

// The key is the first eight hex digits of a SHA-256. Spaces are trimmed and letters lower-cased
// before hashing, so "  ABC \n" and "abc" share a key, and an empty account still gets one.
TEST(Names, AccountKeyAndFileName) {
    EXPECT_EQ(accountKey(""), "e3b0c442");
    EXPECT_EQ(accountKey("abc"), "ba7816bf");
    EXPECT_EQ(accountKey("  ABC \n"), "ba7816bf");
    EXPECT_EQ(ipaFileName("MyApp", 123456789, "abc"), "MyApp_123456789_ba7816bf.ipa");
}

// The limit of 60 counts characters, not bytes: "Ж" takes two bytes in UTF-8, yet 59 more letters
// fit. A name with nothing usable left becomes "app".
TEST(Names, NamePart) {
    struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"Сбербанк Онлайн", "Сбербанк Онлайн"},
        {"Tinkoff: банк 😀", "Tinkoff банк"},
        {"a.b_c-d", "a.b_c-d"},
        {"😀:/", "app"},
        {"", "app"},
        {"ID 123", "ID 123"},
        {"  IDEA  ", "IDEA"},
        {std::string(70, 'x'), std::string(60, 'x')},
        {"Ж" + std::string(70, 'y'), "Ж" + std::string(59, 'y')},
    };
    for (auto& c : cases) EXPECT_EQ(namePart(c.in), c.want) << c.in;
    // A limit of 0 means no limit.
    EXPECT_EQ(namePart(std::string(70, 'x'), 0).size(), 70u);
}

// Names are read from the right, because the app name may itself contain underscores:
// "My_App_2_42_ba7816bf.ipa" gives id 42, not 2.
TEST(Names, ParseLibraryName) {
    struct {
        const char* in;
        bool ok;
        int64_t id;
        const char* key;
    } cases[] = {
        {"MyApp_42_ba7816bf.ipa", true, 42, "ba7816bf"},
        {"My_App_2_42_ba7816bf.ipa", true, 42, "ba7816bf"},
        {"Ozon_1_2_3.ipa", true, 2, "3"},
        {"_42_ba7816bf.ipa", false, 0, ""},
        {"MyApp_42_.ipa", false, 0, ""},
        {"MyApp_x_ba7816bf.ipa", false, 0, ""},
        {"MyApp_42_ba7816bf.zip", false, 0, ""},
        {"MyApp.ipa", false, 0, ""},
    };
    for (auto& c : cases) {
        auto r = parseLibraryName(c.in);
        // Must be an ASSERT, since r is dereferenced below.
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(r->appID, c.id) << c.in;
        EXPECT_EQ(r->key, c.key) << c.in;
    }
}

TEST(Names, ProfileID) {
    auto a = newProfileID(), b = newProfileID();
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
