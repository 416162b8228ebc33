/*
 * Fetches home-screen icons from the phone, one request and one reply per bundle identifier.
 * phoneIcons opens the service connection, and iconsOver runs the exchange on it under the limits
 * for one image and for all together. A bad image costs only itself, while a broken exchange or a
 * full total ends the round with what was collected.
 */
#include "device/springboard.h"

#include <algorithm>

#include "base/log.h"
#include "device/lockdown.h"
#include "device/plist_service.h"

namespace velmora {

std::pair<iconImages, error> iconsOver(deviceConn& c, const std::vector<std::string>& bundles,
                                       const iconLimits& limits) {
    // An image of perIcon as base64 in an XML reply, with its line breaks and the keys around it.
    uint64_t frame = uint64_t(limits.perIcon) * 3 / 2 + (64u << 10);
    // Base64 grows data by a third, so half as much again leaves room for line breaks. With
    // perIcon at 1 MiB the limit is 1.5 MiB + 64 KiB = 1638400 bytes.
    auto maxFrame = static_cast<uint32_t>(std::min<uint64_t>(frame, maxPlistFrame));
    iconImages got;
    size_t held = 0;
    for (const auto& id : bundles) {
        plist::dict req{{"command", plist::value("getIconPNGData")}, {"bundleId", plist::value(id)}};
        if (error e = sendFramedPlist(c, req)) return {std::move(got), wrap("springboard: %w", e)};
        auto reply = readFramedPlist(c, deviceIOTimeout, nullptr, maxFrame);
        if (!reply.ok()) return {std::move(got), wrap("springboard: %w", reply.err)};
        auto it = reply.value.find("pngData");
        const plist::bytes* png = it == reply.value.end() ? nullptr : it->second.asData();
        if (!png || png->empty()) continue;
        if (png->size() > limits.perIcon) {
            logf("phone icon {}: {} bytes", id, png->size());
            // The whole reply has been read, so the connection is still in step for the next
            // identifier.
            continue;
        }
        if (limits.check) {
            if (error e = limits.check(*png)) {
                logf("phone icon {}: {}", id, e.message());
                continue;
            }
        }
        // Tested before adding, so the images held never exceed the total; the one that would is
        // dropped.
        if (held + png->size() > limits.total)
            return {std::move(got), newError("springboard: icons over " + std::to_string(limits.total) + " bytes")};
        held += png->size();
        got[id] = *png;
    }
    return {std::move(got), error()};
}

std::pair<iconImages, error> phoneIcons(const usbDevice& dev, const std::vector<std::string>& bundles,
                                        const context& ctx, const iconLimits& limits) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return {iconImages{}, ld.err};
    auto svc = ld.value.connectService(springboardService);
    ld.value.close();
    if (!svc.ok()) return {iconImages{}, svc.err};
    auto out = iconsOver(*svc.value, bundles, limits);
    svc.value->close();
    return out;
}

}  // namespace velmora
