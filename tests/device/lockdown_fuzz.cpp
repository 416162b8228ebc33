// libFuzzer target: the phone's side of a lockdown session (framed property
// lists). The session asks what the program asks during a device query and an
// install; the bytes are read as the phone's answers.
#include <cstdint>
#include <cstdlib>

#include "device/errors.h"
#include "device/lockdown.h"
#include "device/plist_service.h"
#include "mem_conn.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    lockdown ld;
    auto owned = std::make_unique<memConn>(in);
    memConn* c = owned.get();
    ld.conn = std::move(owned);

    for (int round = 0; round < 16 && c->remaining() > 0; round++) {
        switch (round % 3) {
            case 0: {
                auto r = ld.request({{"Request", "QueryType"}});
                if (!r.value.empty()) {
                    // The reply's error is exactly its non-empty "Error".
                    bool hasError = !plist::pString(r.value, "Error").empty();
                    if (hasError != bool(lockdownErr(r.value))) abort();
                    // A reply re-framed reads back.
                    memConn out("");
                    if (sendFramedPlist(out, r.value)) abort();
                    memConn back(out.written);
                    size_t frame = 0;
                    auto again = readFramedPlist(back, deviceIOTimeout, &frame);
                    if (!again.ok() || frame + 4 != out.written.size()) abort();
                }
                break;
            }
            case 1:
                (void)ld.getValue("ProductVersion");
                break;
            case 2: {
                auto svc = ld.startService("com.apple.mobile.installation_proxy");
                if (svc.ok() && svc.value.port == 0) abort();
                break;
            }
        }
    }
    ld.close();
    return 0;
}
