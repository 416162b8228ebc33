#include "device/installer.h"

#include <cctype>

#include "device/afc.h"
#include "device/lockdown.h"
#include "device/usbmux.h"
#include "library/ipameta.h"

namespace velmora {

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
    auto instConn = ld.value.connectService(installationService);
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

    // A folder that exists, or a package that is not there, is no failure; a lost link is.
    afcClient afc(*afcConn.value);
    if (error e = afc.mkdir("PublicStaging"); as<afcLinkError>(e))
        return wrapAs<uploadError>("загрузка на iPhone: mkdir: %w", e);
    std::string staged = "PublicStaging/" + safeName(meta.value.BundleID) + ".ipa";
    if (error e = afc.remove(staged); as<afcLinkError>(e))
        return wrapAs<uploadError>("загрузка на iPhone: remove: %w", e);

    report("upload", 0);
    error up = afc.upload(src, size, staged, [&](uint64_t sent, uint64_t total) {
        if (total >= 1) report("upload", static_cast<int>(sent * 100 / total));
    });
    if (up) return wrapAs<uploadError>("загрузка на iPhone: %w", up);

    plist::dict opts;
    if (!meta.value.SINF.empty()) opts["ApplicationSINF"] = plist::value::data(meta.value.SINF);
    if (!meta.value.ITunesMeta.empty()) opts["iTunesMetadata"] = plist::value::data(meta.value.ITunesMeta);

    report("install", 0);
    if (error e = installStaged(*instConn.value, staged, std::move(opts),
                                [&](int pct) { report("install", pct); }, waits))
        return e;
    (void)afc.remove(staged);
    report("done", 100);
    return {};
}

}  // namespace velmora
