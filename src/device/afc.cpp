/*
 * Speaks AFC over one device connection: requests go out as packets with a 40-byte little-endian
 * header, and replies are read back and judged by their op. The send calls write one packet and
 * return without waiting, so the caller must take the reply before it trusts the result; mkdir and
 * remove pair the two steps. An upload opens the path, streams chunks under the returned handle
 * and closes it. Both directions share the connection, so a reply left unread would be taken for
 * the next request's.
 */
#include "device/afc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

constexpr char afcMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};

void putLE(char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
// Goes from the top byte down, so p[0] ends lowest. The cast to unsigned char keeps bytes of 0x80
// and above from being sign-extended over the bits already gathered.
uint64_t getLE(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// The terminator is part of the data sent, so "/a" takes 3 bytes and is counted in the packet's
// lengths.
std::string nulTerminated(const std::string& s) { return s + '\0'; }

// A failure of the connection under the service, in the service's own terms.
error linkError(const error& e) { return wrapAs<afcLinkError>("%w", e); }
error protocolError(std::string text) { return makeError<afcLinkError>(std::move(text)); }

}  // namespace

afcError::afcError(uint64_t status, const char* what) : errorRep(fmt::format("{} {}", what, status)), Status(status) {}

// Fills the header in place, so buf must already hold 40 spare bytes plus the data. The first
// length covers the whole packet, the second stops before the payload: a full write chunk gives 40
// + 8 + 524288 = 524336 and 40 + 8 = 48.
error afcClient::sendBuffer(uint64_t op, std::string& buf, size_t headerDataLen) {
    std::memcpy(buf.data(), afcMagic, 8);
    putLE(buf.data() + 8, buf.size());
    putLE(buf.data() + 16, afcHeaderSize + headerDataLen);
    putLE(buf.data() + 24, next_++);
    putLE(buf.data() + 32, op);
    c_.setWriteDeadline(clock::now() + deviceIOTimeout);
    if (error e = c_.write(buf.data(), buf.size())) return linkError(e);
    return {};
}

error afcClient::send(uint64_t op, std::string_view headerData, std::string_view payload) {
    std::string buf(afcHeaderSize, '\0');
    buf.reserve(afcHeaderSize + headerData.size() + payload.size());
    buf.append(headerData);
    buf.append(payload);
    return sendBuffer(op, buf, headerData.size());
}

result<afcClient::packet> afcClient::recv() {
    c_.setReadDeadline(clock::now() + deviceIOTimeout);
    char hdr[afcHeaderSize];
    if (error e = c_.readFull(hdr, sizeof hdr)) return linkError(e);
    if (std::memcmp(hdr, afcMagic, 8) != 0) return protocolError("afc: bad magic");
    uint64_t entire = getLE(hdr + 8);
    // Checked before the subtraction below, which would wrap for a length under 40; the upper
    // bound limits what a corrupt length can make us read.
    if (entire < afcHeaderSize || entire > afcMaxPacket) return protocolError(fmt::format("afc: bad length {}", entire));
    packet p;
    p.op = getLE(hdr + 32);
    if (error e = readFullString(c_, p.data, entire - afcHeaderSize)) return linkError(e);
    return p;
}

error afcClient::expectStatus() {
    auto p = recv();
    if (!p.ok()) return p.err;
    if (p.value.op == afcOpStatus && p.value.data.size() >= 8) {
        uint64_t status = getLE(p.value.data.data());
        if (status != 0) return makeError<afcError>(status);
        return {};
    }
    return protocolError(fmt::format("afc: unexpected op 0x{:x}", p.value.op));
}

error afcClient::mkdir(const std::string& path) {
    if (error e = send(afcOpMakeDir, nulTerminated(path))) return e;
    return expectStatus();
}

error afcClient::remove(const std::string& path) {
    if (error e = send(afcOpRemovePath, nulTerminated(path))) return e;
    return expectStatus();
}

error afcClient::upload(const readerAt& src, uint64_t total, const std::string& path,
                        const std::function<void(uint64_t, uint64_t)>& progress) {
    char mode[8];
    putLE(mode, 3);  // write only, create or truncate
    if (error e = send(afcOpFileOpen, std::string(mode, 8) + nulTerminated(path))) return e;
    auto reply = recv();
    if (!reply.ok()) return reply.err;
    // A successful open answers with its own op, so a status here means refusal, whatever number
    // it carries.
    if (reply.value.op == afcOpStatus && reply.value.data.size() >= 8)
        return makeError<afcError>(getLE(reply.value.data.data()), "afc open error");
    if (reply.value.op != afcOpFileOpenReply || reply.value.data.size() < 8)
        return protocolError(fmt::format("afc: unexpected open reply 0x{:x}", reply.value.op));
    std::string handle = reply.value.data.substr(0, 8);

    // Two packet buffers (header, handle, then the chunk read in place): the next
    // chunk is read from the file while the phone confirms the one just sent.
    constexpr size_t dataAt = afcHeaderSize + 8;
    std::string bufs[2];
    for (auto& b : bufs) {
        b.assign(dataAt + afcChunk, '\0');
        std::memcpy(b.data() + afcHeaderSize, handle.data(), 8);
    }
    auto readChunk = [&](std::string& b, uint64_t at) -> result<size_t> {
        // The test against total comes first because total - at is unsigned and would wrap. For a
        // total of 600000 the chunks are 524288 and 75712, then 0, which ends the loop.
        uint64_t want = at >= total ? 0 : std::min<uint64_t>(afcChunk, total - at);
        if (want == 0) return size_t{0};
        return src.readAt(b.data() + dataAt, static_cast<size_t>(want), at);
    };
    uint64_t sent = 0;
    int cur = 0;
    auto got = readChunk(bufs[cur], 0);
    if (!got.ok()) return got.err;
    while (got.value > 0) {
        std::string& b = bufs[cur];
        b.resize(dataAt + got.value);
        if (error e = sendBuffer(afcOpWrite, b, 8)) return e;
        // A failed read is held in next until the pending status has been taken and the sent chunk
        // has been counted.
        auto next = readChunk(bufs[1 - cur], sent + got.value);
        if (error e = expectStatus()) return e;
        sent += got.value;
        if (progress) progress(sent, total);
        if (!next.ok()) return next.err;
        // Back to full size, since the next read into this buffer may need a whole chunk; the
        // handle at the front survives the resizing.
        b.resize(dataAt + afcChunk);
        got = next;
        cur = 1 - cur;
    }
    if (error e = send(afcOpFileClose, handle)) return e;
    return expectStatus();
}

}  // namespace velmora
