#pragma once
// Client of the phone's file service (AFC), limited to what an install needs:
// make a folder, remove a path, and stream a file up.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"
#include "device/conn.h"

namespace velmora {

// A status the file service answered with: "afc error %d" ("afc open error
// %d" when it refused to open a file).
struct afcError : errorRep {
    explicit afcError(uint64_t status, const char* what = "afc error");
    uint64_t Status;
};

// The file service's connection failed, or the service broke its protocol.
// The text is the failure's own; the cause, when there is one, is kept.
struct afcLinkError : errorRep {
    using errorRep::errorRep;
};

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

// One file-service connection; used by one thread. Every error is an afcError
// or an afcLinkError, except a read error of the source of an upload.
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

}  // namespace velmora
