// libFuzzer target: a package file from outside, read through a reader at
// offsets exactly as the library reads the files it finds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/ipameta.h"

using namespace velmora;

namespace {

struct memReader : readerAt {
    std::string_view bytes;
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
        if (off >= bytes.size()) return size_t{0};
        size_t k = std::min<size_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memReader src;
    src.bytes = std::string_view(reinterpret_cast<const char*>(data), size);
    auto m = ipaMetaFrom(src, size);
    if (!m.ok()) {
        if (m.err.message().empty()) abort();
        return 0;
    }
    if (m.value.BundleID.empty()) abort();
    if (m.value.SINF.size() > ipaSinfLimit || m.value.ITunesMeta.size() > ipaPlistLimit) abort();
    return 0;
}
