/*
 * Runs two commands over a framed property-list connection, each as one request followed by
 * replies read until one has the status Complete. Both loops put a reply through the same error
 * check before using its contents, so a reported failure ends the command even beside other
 * fields. The listing is layered: one function opens the service, one turns entries into a map,
 * and one does the exchange and enforces the limits.
 */
#include "device/installation_proxy.h"

#include "base/strings.h"
#include "device/lockdown.h"
#include "device/plist_service.h"

namespace velmora {

error replyError(const plist::dict& r) {
    if (r.find("Error") == r.end()) return {};
    if (std::string code = plist::pString(r, "Error"); !code.empty())
        return makeError<installError>(code, plist::pString(r, "ErrorDescription"));
    // A failure we cannot read is still a failure, never a step towards success.
    return makeError<installLinkError>("установка: ответ с ошибкой без кода");
}

error installStaged(deviceConn& c, const std::string& stagedPath, plist::dict clientOptions,
                    const std::function<void(int pct)>& progress, const installWaits& waits) {
    plist::dict req{{"Command", plist::value("Install")},
                    {"PackagePath", plist::value(stagedPath)},
                    {"ClientOptions", plist::value(std::move(clientOptions))}};
    if (error e = sendFramedPlist(c, req)) return wrapAs<installLinkError>("установка: %w", e);
    auto deadline = clock::now() + waits.total;
    for (;;) {
        // Checked between replies only, so a read that starts just before the deadline is still
        // given the full perReply wait.
        if (clock::now() > deadline) return makeError<installLinkError>("установка: истекло время ожидания");
        auto reply = readFramedPlist(c, waits.perReply);
        if (!reply.ok()) return wrapAs<installLinkError>("установка: %w", reply.err);
        const plist::dict& r = reply.value;
        if (error e = replyError(r)) return e;
        // The callback may be empty, and a reply without a percentage reports nothing.
        if (auto [pct, found] = plist::pInt(r, "PercentComplete"); found && progress) progress(static_cast<int>(pct));
        if (plist::pString(r, "Status") == "Complete") return {};
    }
}

error browseEach(deviceConn& c, plist::dict options, const browseLimits& limits,
                 const std::function<void(const plist::dict& entry)>& onEntry) {
    if (auto e = sendFramedPlist(c, {{"Command", "Browse"}, {"ClientOptions", std::move(options)}}))
        return wrapAs<installLinkError>("%w", e);
    auto deadline = clock::now() + limits.total;
    size_t entries = 0, bytes = 0;
    for (;;) {
        auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) return wrap("%w: no end within the time limit", errAppListTooLong);
        size_t frame = 0;
        // The read gets the smaller of two waits: with 50 of 60 seconds used, 10 seconds instead
        // of deviceIOTimeout's 30.
        auto reply = readFramedPlist(c, std::min<clock::duration>(deviceIOTimeout, left), &frame);
        if (!reply.ok()) {
            // A read that fails once the overall deadline has passed counts as a list that is too
            // long, not as a broken link.
            if (clock::now() >= deadline) return wrap("%w: no end within the time limit", errAppListTooLong);
            return wrapAs<installLinkError>("%w", reply.err);
        }
        bytes += frame;
        if (bytes > limits.bytes) return wrap("%w: more than the byte limit", errAppListTooLong);
        const auto& r = reply.value;
        if (error e = replyError(r)) return e;
        auto it = r.find("CurrentList");
        if (const plist::array* list = it == r.end() ? nullptr : it->second.asArray()) {
            entries += list->size();
            // Checked before this reply's entries are handed on: a total of exactly 20000 passes,
            // but with 19990 counted a reply of 11 is refused whole. Entries of earlier replies
            // have already reached onEntry.
            if (entries > limits.entries) return wrap("%w: more entries than the limit", errAppListTooLong);
            for (const auto& entry : *list)
                if (const plist::dict* d = entry.asDict()) onEntry(*d);
        }
        // Tested after the list, so entries sent together with Complete are not lost.
        if (plist::pString(r, "Status") == "Complete") return {};
    }
}

result<installedApps> browseInstalled(deviceConn& c, const browseLimits& limits) {
    plist::array attrs{"CFBundleIdentifier", "CFBundleShortVersionString", "IsDemotedApp", "IsPlaceholder"};
    plist::dict options{{"ApplicationType", "User"}, {"ReturnAttributes", attrs}};
    installedApps apps;
    error err = browseEach(c, std::move(options), limits, [&](const plist::dict& app) {
        std::string id = plist::pString(app, "CFBundleIdentifier");
        if (id.empty() || plist::pBool(app, "IsDemotedApp") || plist::pBool(app, "IsPlaceholder")) return;
        // A later entry with the same lower-cased identifier replaces the earlier one's version.
        apps[lowerASCII(std::move(id))] = plist::pString(app, "CFBundleShortVersionString");
    });
    if (err) return err;
    return apps;
}

result<installedApps> listInstalled(const usbDevice& dev, const context& ctx) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return ld.err;
    auto svc = ld.value.connectService(installationService);
    // Closed before the service result is checked, so lockdown is released on failure too.
    ld.value.close();
    if (!svc.ok()) return svc.err;
    auto apps = browseInstalled(*svc.value);
    svc.value->close();
    return apps;
}

}  // namespace velmora
