// libFuzzer target for the property-list decoder (built by scripts/fuzz-plist.sh).
// Beyond not crashing: whatever decodes must encode, and the encoding must read back and
// re-encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora::plist;
    auto r = decodePlist(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)decodePlistDict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.ok()) return 0;
    auto x1 = encodePlist(r.value);
    if (!x1.ok()) abort();
    // The first pass may merge keys that differ only in invalid UTF-8 (both become U+FFFD),
    // so equality is checked from the second pass on.
    auto v2 = decodePlist(x1.value);
    if (!v2.ok()) abort();
    auto x2 = encodePlist(v2.value);
    auto v3 = decodePlist(x2.value);
    if (!v3.ok() || !(v3.value == v2.value && encodePlist(v3.value).value == x2.value)) {
        // NaN never equals itself; the bytes decide then.
        if (!v3.ok() || encodePlist(v3.value).value != x2.value) abort();
    }
    return 0;
}
