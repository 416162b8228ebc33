#include "device/afc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "device/lockdown.h"
#include "device/watcher.h"
#include "plist/plist.h"

namespace velmora {

namespace {

constexpr char afcMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};

void putLE(char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
uint64_t getLE(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

std::string nulTerminated(const std::string& s) { return s + '\0'; }

}  // namespace

afcError::afcError(uint64_t status) : errorRep(fmt::format("afc error {}", status)), Status(status) {}

bool connectionLost(const error& err) { return as<afcError>(err) == nullptr; }

error afcClient::sendBuffer(uint64_t op, std::string& buf, size_t headerDataLen) {
    std::memcpy(buf.data(), afcMagic, 8);
    putLE(buf.data() + 8, buf.size());
    putLE(buf.data() + 16, afcHeaderSize + headerDataLen);
    putLE(buf.data() + 24, next_++);
    putLE(buf.data() + 32, op);
    c_.setWriteDeadline(clock::now() + deviceIOTimeout);
    return c_.write(buf.data(), buf.size());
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
    if (error e = c_.readFull(hdr, sizeof hdr)) return e;
    if (std::memcmp(hdr, afcMagic, 8) != 0) return newError("afc: bad magic");
    uint64_t entire = getLE(hdr + 8);
    if (entire < afcHeaderSize || entire > afcMaxPacket) return newError(fmt::format("afc: bad length {}", entire));
    packet p;
    p.op = getLE(hdr + 32);
    p.data.resize(entire - afcHeaderSize);
    if (!p.data.empty())
        if (error e = c_.readFull(p.data.data(), p.data.size())) return e;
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
    return newError(fmt::format("afc: unexpected op 0x{:x}", p.value.op));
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
    if (reply.value.op == afcOpStatus && reply.value.data.size() >= 8)
        return newError(fmt::format("afc open error {}", getLE(reply.value.data.data())));
    if (reply.value.op != afcOpFileOpenReply || reply.value.data.size() < 8)
        return newError(fmt::format("afc: unexpected open reply 0x{:x}", reply.value.op));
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
        auto next = readChunk(bufs[1 - cur], sent + got.value);
        if (error e = expectStatus()) return e;
        sent += got.value;
        if (progress) progress(sent, total);
        if (!next.ok()) return next.err;
        b.resize(dataAt + afcChunk);
        got = next;
        cur = 1 - cur;
    }
    if (error e = send(afcOpFileClose, handle)) return e;
    return expectStatus();
}

std::string safeName(std::string_view id) {
    std::string out;
    for (size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
            i++;
            continue;
        }
        out.push_back('_');
        // A multi-byte character counts once: skip its continuation bytes.
        i++;
        if (c >= 0xC0)
            while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) i++;
    }
    return out.empty() ? "app" : out;
}

error installIPA(const readerAt& src, uint64_t size, const installProgress& progress, const context& ctx,
                 installWaits waits) {
    auto report = [&](const std::string& stage, int pct) {
        if (progress) progress(stage, pct);
    };
    auto meta = ipaMetaFrom(src, size);
    if (!meta.ok()) return meta.err;
    auto dev = firstDevice(ctx);
    if (!dev.ok()) return dev.err;
    report("connect", -1);

    auto ld = openLockdown(dev.value, ctx);
    if (!ld.ok()) return ld.err;
    auto afcConn = ld.value.connectService("com.apple.afc");
    if (!afcConn.ok()) {
        ld.value.close();
        return afcConn.err;
    }
    auto instConn = ld.value.connectService("com.apple.mobile.installation_proxy");
    ld.value.close();
    if (!instConn.ok()) {
        afcConn.value->close();
        return instConn.err;
    }
    // Both service connections close on every path out of here.
    struct closer {
        deviceConn& a;
        deviceConn& b;
        ~closer() {
            a.close();
            b.close();
        }
    } closeBoth{*afcConn.value, *instConn.value};

    afcClient afc(*afcConn.value);
    if (error e = afc.mkdir("PublicStaging"); e && connectionLost(e))
        return wrap("загрузка на iPhone: mkdir: %w", e);
    std::string staged = "PublicStaging/" + safeName(meta.value.BundleID) + ".ipa";
    if (error e = afc.remove(staged); e && connectionLost(e)) return wrap("загрузка на iPhone: remove: %w", e);

    report("upload", 0);
    error up = afc.upload(src, size, staged, [&](uint64_t sent, uint64_t total) {
        if (total >= 1) report("upload", static_cast<int>(sent * 100 / total));
    });
    if (up) return wrap("загрузка на iPhone: %w", up);

    plist::dict opts;
    if (!meta.value.SINF.empty()) opts["ApplicationSINF"] = plist::value::data(meta.value.SINF);
    if (!meta.value.ITunesMeta.empty()) opts["iTunesMetadata"] = plist::value::data(meta.value.ITunesMeta);

    report("install", 0);
    deviceConn& inst = *instConn.value;
    plist::dict req{{"Command", plist::value("Install")},
                    {"PackagePath", plist::value(staged)},
                    {"ClientOptions", plist::value(std::move(opts))}};
    if (error e = sendFramedPlist(inst, req)) return wrap("установка: %w", e);
    auto deadline = clock::now() + waits.total;
    for (;;) {
        if (clock::now() > deadline) return newError("установка: истекло время ожидания");
        auto reply = readFramedPlist(inst, waits.perReply);
        if (!reply.ok()) return wrap("установка: %w", reply.err);
        const plist::dict& r = reply.value;
        if (std::string code = plist::pString(r, "Error"); !code.empty())
            return makeError<installError>(code, plist::pString(r, "ErrorDescription"));
        if (auto [pct, found] = plist::pInt(r, "PercentComplete"); found) report("install", static_cast<int>(pct));
        if (plist::pString(r, "Status") == "Complete") {
            (void)afc.remove(staged);
            report("done", 100);
            return {};
        }
    }
}

}  // namespace velmora
