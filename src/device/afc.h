#pragma once
// The phone's file service (AFC), limited to what an install needs, and the
// installer: copy the package to "PublicStaging", then ask the installation
// service to install it, reporting stages and percentages.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "device/conn.h"
#include "device/ipameta.h"

namespace velmora {

// A status code the file service answered with; "afc error %d".
struct afcError : errorRep {
    explicit afcError(uint64_t status);
    uint64_t Status;
};

// True when err did not come from the file service's own status reply.
bool connectionLost(const error& err);

inline constexpr uint64_t afcChunk = 524288;
inline constexpr uint64_t afcMaxPacket = 64u << 20;  // header included
inline constexpr size_t afcHeaderSize = 40;

enum afcOp : uint64_t {
    afcOpStatus = 1,
    afcOpRemovePath = 8,
    afcOpMakeDir = 9,
    afcOpFileOpen = 13,
    afcOpFileOpenReply = 14,
    afcOpWrite = 16,
    afcOpFileClose = 20,
};

// One file-service connection; used by one thread.
class afcClient {
public:
    explicit afcClient(deviceConn& c) : c_(c) {}

    error send(uint64_t op, std::string_view headerData, std::string_view payload = {});
    struct packet {
        uint64_t op = 0;
        std::string data;  // header data and payload
    };
    result<packet> recv();
    error expectStatus();

    error mkdir(const std::string& path);
    error remove(const std::string& path);
    // Streams total bytes of src from offset 0 into path, one chunk at a time.
    error upload(const readerAt& src, uint64_t total, const std::string& path,
                 const std::function<void(uint64_t sent, uint64_t total)>& progress = nullptr);

private:
    // Sends buf, whose first 40 bytes are left for the header.
    error sendBuffer(uint64_t op, std::string& buf, size_t headerDataLen);
    deviceConn& c_;
    uint64_t next_ = 0;
};

// Letters, digits, "-", "." and "_" stay; any other character becomes one "_".
std::string safeName(std::string_view bundleID);

using installProgress = std::function<void(const std::string& stage, int pct)>;

struct installWaits {
    clock::duration total = std::chrono::minutes(15);
    clock::duration perReply = std::chrono::seconds(180);
};

// Installs the package on the first device. Stages: "connect" (-1), "upload"
// (0..100), "install" (0, then the phone's figures), "done" (100).
error installIPA(const readerAt& src, uint64_t size, const installProgress& progress,
                 const context& ctx = context::background(), installWaits waits = {});

}  // namespace velmora
