#include "device/installer.h"

#include <cctype>

#include "base/log.h"
#include "device/afc.h"
#include "device/errors.h"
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

namespace {

// Removes the package a failed install left in PublicStaging: on the file
// service's connection when its link still holds, else through a new session.
// Best effort within limit; the failure that led here is what the user sees.
void removeStaged(const usbDevice& dev, deviceConn& conn, afcClient& afc, bool linkBroken,
                  const std::string& staged, clock::duration limit) {
    auto [ctx, cancel] = withTimeout(context::background(), limit);
    if (!linkBroken) {
        conn.bindContext(ctx);
        error e = afc.remove(staged);
        if (!as<afcLinkError>(e)) {
            cancel();
            return;  // removed, or the phone answered (nothing there)
        }
    }
    conn.close();
    auto ld = openLockdown(dev, ctx);
    if (ld.ok()) {
        auto c = ld.value.connectService("com.apple.afc");
        ld.value.close();
        if (c.ok()) {
            afcClient fresh(*c.value);
            if (error e = fresh.remove(staged); as<afcLinkError>(e))
                logf("install: staged package left on the phone: {}", e.message());
            c.value->close();
        }
    }
    cancel();
}

}  // namespace

error installIPA(const readerAt& src, uint64_t size, const installProgress& progress, const context& ctx,
                 installWaits waits) {
    auto report = [&](const std::string& stage, int pct) {
        if (progress) progress(stage, pct);
    };
    auto meta = ipaMetaFrom(src, size);
    if (!meta.ok()) return meta.err;
    auto dev = firstDevice(ctx);
    if (!dev.ok()) return asLinkFailure(dev.err);
    report("connect", -1);

    auto ld = openLockdown(dev.value, ctx);
    if (!ld.ok()) return asLinkFailure(ld.err);
    auto afcConn = ld.value.connectService("com.apple.afc");
    if (!afcConn.ok()) {
        ld.value.close();
        return asLinkFailure(afcConn.err);
    }
    auto instConn = ld.value.connectService(installationService);
    ld.value.close();
    if (!instConn.ok()) {
        afcConn.value->close();
        return asLinkFailure(instConn.err);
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

    // From the upload on, a failure takes the staged package away again.
    auto cleanUp = [&](bool afcBroken) {
        removeStaged(dev.value, *afcConn.value, afc, afcBroken, staged, waits.cleanup);
    };
    report("upload", 0);
    error up = afc.upload(src, size, staged, [&](uint64_t sent, uint64_t total) {
        if (total >= 1) report("upload", static_cast<int>(sent * 100 / total));
    });
    if (up) {
        cleanUp(as<afcLinkError>(up) != nullptr);
        return wrapAs<uploadError>("загрузка на iPhone: %w", up);
    }

    plist::dict opts;
    if (!meta.value.SINF.empty()) opts["ApplicationSINF"] = plist::value::data(meta.value.SINF);
    if (!meta.value.ITunesMeta.empty()) opts["iTunesMetadata"] = plist::value::data(meta.value.ITunesMeta);

    report("install", 0);
    if (error e = installStaged(*instConn.value, staged, std::move(opts),
                                [&](int pct) { report("install", pct); }, waits)) {
        cleanUp(false);
        return e;
    }
    (void)afc.remove(staged);
    report("done", 100);
    return {};
}

}  // namespace velmora
