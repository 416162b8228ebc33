/*
 * Builds the list of store apps on the phone and gives each an icon. listPhoneApps opens the
 * service connection and browsePhoneApps collects the records, each made by parsePhoneApp.
 * phoneList then drops records without a store id, marks whose purchase each one is and sorts
 * them. fillPhoneIcons completes the result with artwork addresses or images from the phone, and
 * phoneAppJSON writes a record for the page.
 */
#include "device/phone_apps.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "device/installation_proxy.h"
#include "device/lockdown.h"
#include "device/plist_service.h"

namespace velmora {

// The purchaser's account is left out on purpose. "mine" is written even when false; it is missing
// only when ownership is unknown.
json phoneAppJSON(const phoneApp& p) {
    json o = json::object();
    o["id"] = p.ID;
    o["bundle"] = p.Bundle;
    o["name"] = p.Name;
    o["version"] = p.Version;
    if (!p.Icon.empty()) o["icon"] = p.Icon;
    if (p.Mine) o["mine"] = *p.Mine;
    if (p.Offloaded) o["offloaded"] = true;
    return o;
}

// The name comes from the first non-empty source: display name, bundle name, then the store's item
// name. Without readable store metadata the record is still returned, with ID 0, and phoneList
// later counts it as skipped.
phoneApp parsePhoneApp(const plist::dict& entry) {
    phoneApp p;
    p.Bundle = plist::pString(entry, "CFBundleIdentifier");
    p.Name = plist::pString(entry, "CFBundleDisplayName");
    if (p.Name.empty()) p.Name = plist::pString(entry, "CFBundleName");
    p.Version = plist::pString(entry, "CFBundleShortVersionString");
    p.Offloaded = plist::pBool(entry, "IsDemotedApp");

    auto it = entry.find("iTunesMetadata");
    // Null both when the entry is absent and when it is not binary data.
    const plist::bytes* raw = it == entry.end() ? nullptr : it->second.asData();
    if (!raw) return p;
    auto meta = plist::decodePlistDict(*raw);
    if (!meta.ok()) return p;
    const plist::dict& m = meta.value;
    p.ID = plist::pInt(m, "itemId").first;
    if (p.Name.empty()) p.Name = plist::pString(m, "itemName");
    // The purchaser is looked up in the nested download info first; a missing or wrongly typed
    // level just leaves the account empty.
    if (auto dl = m.find("com.apple.iTunesStore.downloadInfo"); dl != m.end())
        if (const plist::dict* info = dl->second.asDict())
            if (auto acc = info->find("accountInfo"); acc != info->end())
                if (const plist::dict* a = acc->second.asDict()) p.account = plist::pString(*a, "AppleID");
    // Fallback keys, tried in order until one gives a non-empty account.
    for (const char* key : {"apple-id", "appleId", "userName"}) {
        if (!p.account.empty()) break;
        p.account = plist::pString(m, key);
    }
    return p;
}

result<std::vector<phoneApp>> browsePhoneApps(deviceConn& c, const browseLimits& limits) {
    // These are the keys parsePhoneApp and the filter below read; a new field there needs its key
    // here too.
    plist::array attrs{"CFBundleIdentifier",         "CFBundleDisplayName", "CFBundleName",
                       "CFBundleShortVersionString", "iTunesMetadata",      "IsPlaceholder",
                       "IsDemotedApp"};
    plist::dict options{{"ApplicationType", "User"},
                        {"ShowPlaceholders", plist::value::boolean(true)},
                        {"ReturnAttributes", attrs}};
    std::vector<phoneApp> apps;
    error err = browseEach(c, std::move(options), limits, [&](const plist::dict& entry) {
        if (plist::pString(entry, "CFBundleIdentifier").empty()) return;
        phoneApp p = parsePhoneApp(entry);
        // A placeholder that is not offloaded is an app still being installed.
        if (plist::pBool(entry, "IsPlaceholder") && !p.Offloaded) return;
        apps.push_back(std::move(p));
    });
    // On an error the apps gathered so far are dropped, not returned as a short list.
    if (err) return err;
    return apps;
}

result<std::vector<phoneApp>> listPhoneApps(const usbDevice& dev, const context& ctx) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return ld.err;
    auto svc = ld.value.connectService(installationService);
    ld.value.close();
    if (!svc.ok()) return svc.err;
    auto apps = browsePhoneApps(*svc.value);
    svc.value->close();
    return apps;
}

std::pair<std::vector<phoneApp>, int> phoneList(std::vector<phoneApp> records, const std::string& email) {
    std::vector<phoneApp> listed;
    int skipped = 0;
    std::string mail = lowerUnicode(email);
    for (auto& p : records) {
        if (p.ID == 0) {
            skipped++;
            continue;
        }
        // With either address missing, Mine stays unset, so "unknown" is not mistaken for "someone
        // else's". The comparison ignores case.
        if (!p.account.empty() && !email.empty()) p.Mine = lowerUnicode(p.account) == mail;
        // The address has served its purpose and goes no further with the record.
        p.account.clear();
        listed.push_back(std::move(p));
    }
    // The lower-cased names are made once per record, paired with its index, not on each
    // comparison. std::sort is not stable, so records with equal names may come in either order.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); i++) keys.emplace_back(lowerUnicode(listed[i].Name), i);
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<phoneApp> sorted;
    sorted.reserve(listed.size());
    // Each index occurs once, so no record is moved from twice.
    for (auto& k : keys) sorted.push_back(std::move(listed[k.second]));
    return {std::move(sorted), skipped};
}

std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned bytes, because a negative char would index outside hex. Non-ASCII text is
    // escaped byte by byte: "é" becomes "%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

iconImages fillPhoneIcons(const usbDevice& dev, std::vector<phoneApp>& records, const std::vector<std::string>& artwork,
                          const std::string& token, const context& ctx, const iconLimits& limits) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < records.size(); i++) {
        // artwork may be shorter than records; the rest count as having none.
        records[i].Icon = i < artwork.size() ? artwork[i] : std::string();
        if (records[i].Icon.empty()) missing.push_back(records[i].Bundle);
    }
    // With artwork for all records the phone is not contacted.
    if (missing.empty()) return {};
    auto [images, err] = phoneIcons(dev, missing, ctx, limits);
    // A failure is only logged: images fetched before it are still used, and records without one
    // keep an empty Icon.
    if (err) logf("phone icons: {}", err.message());
    for (auto& p : records)
        if (p.Icon.empty() && images.count(p.Bundle))
            p.Icon = "/phone-icon?t=" + token + "&bundle=" + queryEscape(p.Bundle);
    return images;
}

}  // namespace velmora
