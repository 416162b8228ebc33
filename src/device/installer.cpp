/*
 * Puts a package on the phone and has it installed, in two steps joined by a stagedPackage.
 * stageIPA opens a lockdown session, compares the package with the phone, starts the file and
 * installation services and uploads; the returned object owns both connections, the remote path
 * and the install options. installStagedPackage then uses up those options and deletes the
 * uploaded file. installIPA runs both steps in a row for the first device.
 */
#include "device/installer.h"

#include <cctype>

#include "base/log.h"
#include "device/afc.h"
#include "device/compat.h"
#include "device/errors.h"
#include "device/lockdown.h"
#include "device/usbmux.h"

namespace velmora {

// Works on UTF-8 bytes: "é" is C3 A9, so C3 gives one "_" and A9 is skipped. A stray continuation
// byte is below C0 and gets a "_" of its own. Different identifiers can end up as the same name.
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

// Either connection may still be null when stageIPA gives up early, hence the checks in the
// destructor. afc is built on *afcConn and is declared after it, so it is destroyed first.
class stagedPackage {
public:
    usbDevice dev;
    connPtr afcConn, instConn;
    std::unique_ptr<afcClient> afc;
    std::string path;
    plist::dict opts;
    installWaits waits;
    ~stagedPackage() {
        if (afcConn) afcConn->close();
        if (instConn) instConn->close();
    }
};

// Defined here because the header only forward-declares stagedPackage, and delete needs the
// complete type.
void stagedDeleter::operator()(stagedPackage* p) const { delete p; }

namespace {

// Removes a staged package: on the file service's connection when its link
// still holds, else through a new session. Best effort within limit; the
// failure that led here, if any, is what the user sees.
void removeStaged(stagedPackage& p, bool linkBroken) {
    // Starts from the background context, not the caller's, so that cleanup still runs after the
    // caller has cancelled. Both attempts below share this one limit.
    auto [ctx, cancel] = withTimeout(context::background(), p.waits.cleanup);
    if (!linkBroken) {
        p.afcConn->bindContext(ctx);
        error e = p.afc->remove(p.path);
        if (!as<afcLinkError>(e)) {
            cancel();
            return;  // removed, or the phone answered (nothing there)
        }
    }
    p.afcConn->close();
    auto ld = openLockdown(p.dev, ctx);
    if (ld.ok()) {
        auto c = ld.value.connectService("com.apple.afc");
        ld.value.close();
        if (c.ok()) {
            afcClient fresh(*c.value);
            if (error e = fresh.remove(p.path); as<afcLinkError>(e))
                logf("install: staged package left on the phone: {}", e.message());
            c.value->close();
        }
    }
    cancel();
}

// The package against the phone, before anything is sent.
error checkFits(lockdown& ld, uint64_t size, const ipaMeta& meta) {
    if (!meta.MinIOS.empty()) {
        // A version the phone does not tell leaves the decision to the phone.
        auto r = ld.request({{"Request", "GetValue"}, {"Key", "ProductVersion"}});
        // An error with an empty value means no reply came at all, so the check stops. An error
        // the phone itself reported comes with its reply and only leaves the version unknown.
        if (r.err && r.value.empty()) return r.err;
        std::string have = r.err ? "" : plist::pString(r.value, "Value");
        // A comparison without a result counts as 0, and the package passes.
        if (compareVersions(have, meta.MinIOS).value_or(0) < 0) return makeError<iosTooOldError>(meta.MinIOS, have);
    }
    auto free = freeSpace(ld);
    if (!free.ok()) return free.err;
    uint64_t need = spaceNeeded(size, meta.Unpacked);
    // When the free space is unknown the check is skipped; space exactly equal to the need is
    // enough.
    if (free.value && *free.value < need) return makeError<noSpaceError>(need, *free.value);
    return {};
}

}  // namespace

result<stagedPtr> stageIPA(const usbDevice& dev, const readerAt& src, uint64_t size, const ipaMeta& meta,
                           const installProgress& progress, const context& ctx, installWaits waits,
                           const std::string& tag) {
    auto report = [&](const std::string& stage, int pct) {
        if (progress) progress(stage, pct);
    };
    report("connect", -1);
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return asLinkFailure(ld.err);
    if (error e = checkFits(ld.value, size, meta)) {
        ld.value.close();
        // These two keep their type because they carry the figures shown to the user; other
        // failures are turned into link failures.
        if (as<iosTooOldError>(e) || as<noSpaceError>(e)) return e;
        return asLinkFailure(e);
    }
    // From here on p owns what is opened, so an early return closes it through the destructor.
    stagedPtr p(new stagedPackage);
    p->dev = dev;
    p->waits = waits;
    auto afcConn = ld.value.connectService("com.apple.afc");
    if (!afcConn.ok()) {
        ld.value.close();
        return asLinkFailure(afcConn.err);
    }
    p->afcConn = std::move(afcConn.value);
    auto instConn = ld.value.connectService(installationService);
    // The session is needed only to start the two services; their connections are separate and
    // outlive it.
    ld.value.close();
    if (!instConn.ok()) return asLinkFailure(instConn.err);
    p->instConn = std::move(instConn.value);

    // A folder that exists, or a package that is not there, is no failure; a lost link is.
    p->afc = std::make_unique<afcClient>(*p->afcConn);
    afcClient& afc = *p->afc;
    if (error e = afc.mkdir("PublicStaging"); as<afcLinkError>(e))
        return wrapAs<uploadError>("загрузка на iPhone: mkdir: %w", e);
    p->path = "PublicStaging/" + safeName(meta.BundleID) + tag + ".ipa";
    // Clears a package left under the same name by an earlier run.
    if (error e = afc.remove(p->path); as<afcLinkError>(e))
        return wrapAs<uploadError>("загрузка на iPhone: remove: %w", e);

    // From the upload on, a failure takes the staged package away again.
    report("upload", 0);
    error up = afc.upload(src, size, p->path, [&](uint64_t sent, uint64_t total) {
        // The test keeps an empty total from dividing by zero. The percentage is rounded down: 2
        // of 3 bytes give 66.
        if (total >= 1) report("upload", static_cast<int>(sent * 100 / total));
    });
    if (up) {
        // After a link error the old connection is not tried again, and removal goes straight to a
        // new session.
        removeStaged(*p, as<afcLinkError>(up) != nullptr);
        return wrapAs<uploadError>("загрузка на iPhone: %w", up);
    }
    if (!meta.SINF.empty()) p->opts["ApplicationSINF"] = plist::value::data(meta.SINF);
    if (!meta.ITunesMeta.empty()) p->opts["iTunesMetadata"] = plist::value::data(meta.ITunesMeta);
    return p;
}

error installStagedPackage(stagedPackage& p, const installProgress& progress) {
    auto report = [&](const std::string& stage, int pct) {
        if (progress) progress(stage, pct);
    };
    report("install", 0);
    // The options are moved out, so a staged package can be installed only once.
    error e = installStaged(*p.instConn, p.path, std::move(p.opts), [&](int pct) { report("install", pct); }, p.waits);
    if (e) {
        // The failure came from the installation service, so the file service's connection is
        // tried first.
        removeStaged(p, false);
        return e;
    }
    (void)p.afc->remove(p.path);
    // The result of the removal is ignored: the app is installed by now, and a leftover file must
    // not turn that into a failure.
    report("done", 100);
    return {};
}

// The metadata is read before a device is looked for, so an unreadable package fails without a
// phone. The staged object lives until the install returns, which keeps its connections open.
error installIPA(const readerAt& src, uint64_t size, const installProgress& progress, const context& ctx,
                 installWaits waits) {
    auto meta = ipaMetaFrom(src, size);
    if (!meta.ok()) return meta.err;
    auto dev = firstDevice(ctx);
    if (!dev.ok()) return asLinkFailure(dev.err);
    auto staged = stageIPA(dev.value, src, size, meta.value, progress, ctx, waits);
    if (!staged.ok()) return staged.err;
    return installStagedPackage(*staged.value, progress);
}

}  // namespace velmora
