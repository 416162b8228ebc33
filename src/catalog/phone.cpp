/*
 * Lists the phone's apps for the page and serves their icons. handlePhoneApps copies the device
 * under mu, talks to the phone and the lookup service without it, then takes mu again to publish
 * the icons in phoneIcons and hand the apps to setPhoneChecks. The "/phone-icon" route answers
 * from that stored set alone and does not contact the phone.
 */
#include "catalog/phone.h"

#include "account/fields.h"
#include "account/profile_store.h"
#include "base/log.h"
#include "catalog/icons.h"
#include "catalog/ownership.h"
#include "core/messages.h"
#include "device/fields.h"
#include "device/phone_apps.h"

namespace velmora {

using namespace std::chrono_literals;

namespace {

// With mu held: the page's view is the current one (same device session and
// profile, and a ready phone).
bool current(app& a, int64_t session, const std::string& profileID) {
    const deviceFields& d = deviceOf(a);
    // The sign test comes before the cast: -1, the handler's starting value, would otherwise turn
    // into the largest unsigned number.
    return session >= 0 && static_cast<uint64_t>(session) == d.deviceSession && profileID == accountOf(a).activeID &&
           d.device.Connected && d.device.Problem.empty() && !d.deviceUSB.UDID.empty();
}

// No way to tell from here that the page gave up on a request; this bounds it instead.
constexpr auto phoneListLimit = 3min;

void handlePhoneApps(app& a, const request& req, response& res, const std::string& token) {
    int64_t session = -1;
    std::string profileID;
    if (decode(req, {{"deviceSession", &session}, {"profile", &profileID}})) {
        writeError(res, refusal::badRequest);
        return;
    }
    usbDevice dev;
    std::string email;
    {
        std::lock_guard l(a.mu);
        if (!current(a, session, profileID)) {
            writeError(res, refusal::failed, msgPhoneUnreachable);
            return;
        }
        dev = deviceOf(a).deviceUSB;
        if (profile* p = findProfile(a, profileID)) email = p->Email;
    }
    // One deadline spans the phone's list, the artwork lookup and the icons, not 3 minutes for
    // each.
    auto [ctx, cancel] = withTimeout(context::background(), phoneListLimit);
    auto records = listPhoneApps(dev, ctx);
    if (!records.ok()) {
        cancel();
        logf("phone apps: {}", records.err.message());
        writeError(res, refusal::failed, friendly(records.err));
        return;
    }
    auto [apps, skipped] = phoneList(std::move(records.value), email);

    // Built in the order of apps, since fillPhoneIcons gets the artwork addresses as a separate
    // list beside apps.
    std::vector<ownedApp> lookup;
    lookup.reserve(apps.size());
    for (const auto& p : apps) {
        ownedApp o;
        o.ID = p.ID;
        lookup.push_back(std::move(o));
    }
    attachIcons(ctx, lookup);
    if (ctx.done()) {
        cancel();
        writeError(res, refusal::failed, msgPhoneUnreachable);
        return;
    }
    std::vector<std::string> artwork;
    artwork.reserve(lookup.size());
    for (auto& o : lookup) artwork.push_back(std::move(o.Icon));
    iconLimits limits;
    limits.check = checkIconImage;
    iconImages images = fillPhoneIcons(dev, apps, artwork, token, ctx, limits);
    // Read before cancel(), which would itself make ctx done and so make each answer look late.
    bool late = ctx.done();
    cancel();

    {
        std::lock_guard l(a.mu);
        // The phone or the profile may have changed while mu was free; publishing then would mix
        // one device's icons with another's view.
        if (late || !current(a, session, profileID)) {
            writeError(res, refusal::failed, msgPhoneUnreachable);
            return;
        }
        // The icons of this list, and only those: the list's addresses name them,
        // and what the phone may make the program hold stays within one round's limits.
        deviceOf(a).phoneIcons = images.empty() ? nullptr : std::make_shared<const iconImages>(std::move(images));
        setPhoneChecks(a, apps);
    }
    json list = json::array();
    for (const auto& p : apps) list.push_back(phoneAppJSON(p));
    writeJSON(res, json{{"ok", true}, {"apps", std::move(list)}, {"skipped", skipped}});
}

}  // namespace

void addPhoneRoutes(router& r, const std::string& token) {
    r.add("/api/phone-apps", guard::header,
          [token](app& a, const request& req, response& res) { handlePhoneApps(a, req, res, token); });

    r.add(
        "/phone-icon", guard::query,
        [](app& a, const request& req, response& res) {
        std::shared_ptr<const iconImages> icons;
        {
            std::lock_guard l(a.mu);
            // The copied pointer keeps this icon set alive while it is read, even if a new list
            // replaces phoneIcons.
            icons = deviceOf(a).phoneIcons;
        }
        // With no set stored, the iterator is only a placeholder: the test below stops at !icons
        // before comparing it.
        auto it = icons ? icons->find(req.queryParam("bundle")) : iconImages::const_iterator();
        if (!icons || it == icons->end()) {
            writeError(res, refusal::notFound);
            return;
        }
        res.status = 200;
        res.setHeader("Content-Type", "image/png");
        res.setHeader("Cache-Control", "private, max-age=3600");
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.body = it->second;
    }, refusal::notFound);
}

}  // namespace velmora
