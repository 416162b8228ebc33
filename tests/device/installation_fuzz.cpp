// libFuzzer target: the phone's side of the installation service. The same
// bytes answer an Install (progress replies) and a Browse (lists of apps).
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "mem_conn.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    {
        // Both halves wrap the same input in a connection of their own, so the second starts again
        // at the first byte whatever the first consumed.
        memConn c(in);
        installWaits waits;
        waits.perReply = std::chrono::seconds(5);
        error e = installStaged(c, "PublicStaging/app.ipa", {{"PackageType", "Developer"}},
                                [](int) {}, waits);
        // Bytes of any kind must end in success or in one of these two error types. An error of
        // another type aborts, which libFuzzer records as a crash.
        if (e && !as<installError>(e) && !as<installLinkError>(e)) abort();
    }
    {
        memConn c(in);
        browseLimits limits;
        limits.entries = 64;
        limits.bytes = 1 << 16;
        auto apps = browseInstalled(c, limits);
        if (apps.ok()) {
            // Exactly 64 apps still pass here; a 65th must have turned the result into
            // errAppListTooLong.
            if (apps.value.size() > limits.entries) abort();
            for (const auto& [id, version] : apps.value)
                if (id.empty() || id != lowerASCII(id)) abort();
        } else if (!as<installError>(apps.err) && !as<installLinkError>(apps.err) &&
                   !is(apps.err, errAppListTooLong)) {
            abort();
        }
    }
    return 0;
}
