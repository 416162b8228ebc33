// libFuzzer target: the daemon's side of a usbmuxd connection. The bytes are
// read as the daemon's replies, one message after another, and each reply is
// taken apart as a device list and as a pairing record.
#include <cstdint>
#include <cstdlib>

#include "device/errors.h"
#include "device/usbmux.h"
#include "mem_conn.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memConn c(std::string_view(reinterpret_cast<const char*>(data), size));
    for (;;) {
        auto msg = usbmuxRead(c);
        if (!msg.ok()) break;

        auto devs = devicesFrom(msg.value);
        bool cable = false;
        for (const auto& d : devs) {
            if (d.UDID.empty()) abort();
            cable = cable || d.ConnType == "USB";
        }
        if (cable && devs[0].ConnType != "USB") abort();  // a cable-attached device comes first

        auto pr = pairRecordFrom(msg.value);
        if (!pr.ok() && plist::pBytes(msg.value, "PairRecordData").empty() && !is(pr.err, errNotPaired)) abort();

        // What we read we can send, and what we send reads back.
        memConn out("");
        if (usbmuxSend(out, msg.value)) abort();
        memConn back(out.written);
        auto again = usbmuxRead(back);
        if (!again.ok() || back.remaining() != 0) abort();
        if (plist::pString(again.value, "ProgName") != "Velmora") abort();
    }
    return 0;
}
