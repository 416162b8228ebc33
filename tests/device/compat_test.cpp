// What decides whether a package fits the phone, and the phone's model names.
#include <gtest/gtest.h>

#include "device/compat.h"
#include "device/models.h"

namespace velmora {
namespace {

TEST(Compat, VersionsCompareAsNumbers) {
    struct row {
        const char *a, *b;
        std::optional<int> want;
    } rows[] = {
        {"17.5", "18.0", -1},   {"18.0", "17.5", 1},    {"17.5", "17.5.0", 0}, {"17.10", "17.9", 1},
        {"9.3.5", "10", -1},    {"16.4.1", "16.4", 1},  {"", "17.5", {}},      {"17.x", "17.5", {}},
        {"17..5", "17.5", {}},  {"17.5.", "17.5", {}},  {"99999999999999", "1", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(compareVersions(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(Compat, SizesReadAsThePageWritesThem) {
    EXPECT_EQ(sizeText(1000), "0.1 МБ");
    EXPECT_EQ(sizeText(5 * 1048576), "5.0 МБ");
    EXPECT_EQ(sizeText(350ull * 1048576), "350 МБ");
    EXPECT_EQ(sizeText(3ull << 30), "3.00 ГБ");
}

TEST(Models, ProductTypesBecomeNames) {
    EXPECT_EQ(modelName("iPhone15,2"), "iPhone 14 Pro");
    EXPECT_EQ(modelName("iPhone14,5"), "iPhone 13");
    EXPECT_EQ(modelName("iPhone12,8"), "iPhone SE (2nd generation)");
    EXPECT_EQ(modelName("iPad13,4"), "iPad13,4");  // not in the table: as the phone says
}

}  // namespace
}  // namespace velmora
