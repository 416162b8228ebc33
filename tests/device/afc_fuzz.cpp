// libFuzzer target: the phone's side of the file service. The client makes a
// folder, removes a path and uploads a small file, the way an install stages
// a package; the bytes are read as the phone's packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/afc.h"
#include "mem_conn.h"

using namespace velmora;

namespace {

struct memReader : readerAt {
    std::string bytes;
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
        if (off >= bytes.size()) return size_t{0};
        size_t k = std::min<size_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
    }
};

// Every failure is the service's own status or a broken link.
void checkError(const error& e) {
    if (e && !as<afcError>(e) && !as<afcLinkError>(e)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memConn c(std::string_view(reinterpret_cast<const char*>(data), size));
    afcClient afc(c);
    checkError(afc.mkdir("/PublicStaging"));
    checkError(afc.remove("/PublicStaging/app.ipa"));
    memReader src;
    src.bytes.assign(300, 'x');
    uint64_t last = 0;
    checkError(afc.upload(src, src.bytes.size(), "/PublicStaging/app.ipa", [&](uint64_t sent, uint64_t total) {
        if (sent <= last || sent > total) abort();
        last = sent;
    }));
    while (c.remaining() > 0) {
        auto p = afc.recv();
        if (!p.ok()) {
            checkError(p.err);
            break;
        }
        if (p.value.data.size() > afcMaxPacket) abort();
    }
    return 0;
}
