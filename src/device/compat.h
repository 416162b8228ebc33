#pragma once
// Whether a package fits the phone, decided before any byte is sent: the iOS
// version it needs and the room it takes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "device/lockdown.h"

namespace velmora {

// The package needs a newer iOS than the phone has.
struct iosTooOldError : errorRep {
    iosTooOldError(std::string need, std::string have)
        : errorRep("iOS " + have + " is older than the package's minimum " + need),
          Need(std::move(need)),
          Have(std::move(have)) {}
    std::string Need;  // the package's MinimumOSVersion
    std::string Have;  // the phone's ProductVersion
};

// The phone has less free space than the package takes (bytes).
struct noSpaceError : errorRep {
    noSpaceError(uint64_t need, uint64_t have);
    uint64_t Need;
    uint64_t Have;
};

// Dotted versions compared part by part as numbers, missing parts as 0
// ("17.5" == "17.5.0" < "17.10"). Nothing when either is not such a version.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// What an install takes on the phone: the staged package stays until the
// phone has unpacked it, so its size and the unpacked size together.
uint64_t spaceNeeded(uint64_t packageSize, uint64_t unpacked);

// The phone's free space (lockdown's "com.apple.disk_usage" domain), or
// nothing when it does not tell. An error only when the session broke.
result<std::optional<uint64_t>> freeSpace(lockdown& ld);

// "1.2 ГБ", "350 МБ": sizes in the user's messages.
std::string sizeText(uint64_t bytes);

}  // namespace velmora
