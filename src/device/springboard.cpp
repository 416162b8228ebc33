#include "device/springboard.h"

#include "device/lockdown.h"
#include "device/plist_service.h"

namespace velmora {

std::pair<iconImages, error> iconsOver(deviceConn& c, const std::vector<std::string>& bundles) {
    iconImages got;
    for (const auto& id : bundles) {
        plist::dict req{{"command", plist::value("getIconPNGData")}, {"bundleId", plist::value(id)}};
        if (error e = sendFramedPlist(c, req)) return {std::move(got), wrap("springboard: %w", e)};
        auto reply = readFramedPlist(c, deviceIOTimeout);
        if (!reply.ok()) return {std::move(got), wrap("springboard: %w", reply.err)};
        auto it = reply.value.find("pngData");
        const plist::bytes* png = it == reply.value.end() ? nullptr : it->second.asData();
        if (png && !png->empty()) got[id] = *png;
    }
    return {std::move(got), error()};
}

std::pair<iconImages, error> phoneIcons(const usbDevice& dev, const std::vector<std::string>& bundles,
                                        const context& ctx) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return {iconImages{}, ld.err};
    auto svc = ld.value.connectService(springboardService);
    ld.value.close();
    if (!svc.ok()) return {iconImages{}, svc.err};
    auto out = iconsOver(*svc.value, bundles);
    svc.value->close();
    return out;
}

}  // namespace velmora
