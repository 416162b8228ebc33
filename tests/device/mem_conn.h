#pragma once
// A device connection over bytes in memory, for the fuzz targets: reads give
// the peer's bytes (a few at a time, as a socket may) and then the end of the
// stream; writes are kept so a target can look at what the client sent.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "device/conn.h"
#include "device/conn_internal.h"

namespace velmora {

class memConn : public deviceConn {
public:
    explicit memConn(std::string_view peer) : deviceConn(std::make_shared<socketState>(-1)), in_(peer) {}

    result<size_t> read(void* buf, size_t n) override {
        if (in_.empty()) return errEOF;
        // Short reads now and then, so that callers that assume a whole message
        // per read are caught.
        size_t k = std::min(n, in_.size());
        if (k > 7 && (in_.size() & 3) == 1) k = 7;
        std::memcpy(buf, in_.data(), k);
        in_.remove_prefix(k);
        return k;
    }
    error write(const void* buf, size_t n) override {
        if (written.size() < (1u << 20)) written.append(static_cast<const char*>(buf), n);
        return {};
    }
    using deviceConn::write;
    void close() override { in_ = {}; }
    size_t remaining() const { return in_.size(); }

    std::string written;

private:
    std::string_view in_;
};

}  // namespace velmora
