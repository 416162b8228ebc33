/*
 * Supplies the figures for judging whether a package fits a phone: a numeric version comparison,
 * the space an install takes and the free space the phone reports. Values that cannot be
 * determined come back as nothing, so the caller decides what an unknown means.
 */
#include "device/compat.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace velmora {

noSpaceError::noSpaceError(uint64_t need, uint64_t have)
    : errorRep(fmt::format("the phone has {} bytes free, the install takes {}", have, need)), Need(need), Have(have) {}

namespace {

// Needs a digit before each dot and at the end, so "", "17." and "17..5" give nothing.
std::optional<std::vector<uint64_t>> versionParts(const std::string& v) {
    std::vector<uint64_t> parts;
    uint64_t cur = 0;
    bool digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            // Tested before the multiplication, so a part stays near 10^10 at most and cannot
            // overflow.
            if (cur > 1000000000) return std::nullopt;
            cur = cur * 10 + static_cast<uint64_t>(c - '0');
            digit = true;
        } else if (c == '.' && digit) {
            parts.push_back(cur);
            cur = 0;
            digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    parts.push_back(cur);
    return parts;
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto pa = versionParts(a), pb = versionParts(b);
    if (!pa || !pb) return std::nullopt;
    size_t n = std::max(pa->size(), pb->size());
    pa->resize(n);
    pb->resize(n);
    for (size_t i = 0; i < n; i++)
        if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
    return 0;
}

uint64_t spaceNeeded(uint64_t packageSize, uint64_t unpacked) { return packageSize + unpacked; }

result<std::optional<uint64_t>> freeSpace(lockdown& ld) {
    for (const char* key : {"AmountDataAvailable", "TotalDataAvailable"}) {
        auto r = ld.request({{"Request", "GetValue"}, {"Domain", "com.apple.disk_usage"}, {"Key", key}});
        if (r.err) {
            // An error with a non-empty answer means the phone replied but refused this key, so
            // the next one is tried.
            if (r.value.empty()) return r.err;  // no answer at all
            continue;                           // the phone lacks this value
        }
        if (auto [n, found] = plist::pInt(r.value, "Value"); found && n >= 0)
            return std::optional<uint64_t>(static_cast<uint64_t>(n));
    }
    return std::optional<uint64_t>();
}

// As the page writes sizes (util.js mb()).
std::string sizeText(uint64_t bytes) {
    double b = static_cast<double>(bytes);
    // The unit is chosen by decimal limits but the division is binary: 1500000000 bytes gives
    // "1.40 ГБ" and 367001600 gives "350 МБ". Small sizes, 0 included, show as "0.1 МБ".
    if (b > 1e9) return fmt::format("{:.2f}", b / 1073741824.0) + " ГБ";
    double m = std::max(b / 1048576.0, 0.1);
    return (b > 1e8 ? fmt::format("{:.0f}", m) : fmt::format("{:.1f}", m)) + " МБ";
}

}  // namespace velmora
