#pragma once
// Client of the phone's installation service
// ("com.apple.mobile.installation_proxy"): Install of a package already staged
// on the phone, and Browse of the installed user apps.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "device/conn.h"
#include "device/types.h"
#include "plist/plist.h"

namespace velmora {

inline constexpr const char* installationService = "com.apple.mobile.installation_proxy";

// A failure the installation service reported ("Error", "ErrorDescription").
struct installError : errorRep {
    installError(std::string code, std::string desc)
        : errorRep(desc.empty() ? code : code + ": " + desc), Code(std::move(code)), Desc(std::move(desc)) {}
    std::string Code;
    std::string Desc;
};

// The installation service's connection failed while a command ran, or the
// phone did not finish in time. The cause, when there is one, is kept.
struct installLinkError : errorRep {
    using errorRep::errorRep;
};

struct installWaits {
    clock::duration total = std::chrono::minutes(15);
    clock::duration perReply = std::chrono::seconds(180);
    // Removing the staged package after a failure, new connection included.
    clock::duration cleanup = std::chrono::seconds(10);
};

// The failure a reply of the installation service tells, or no error.
error replyError(const plist::dict& r);

// Installs the package at stagedPath (relative to the file service's root)
// with the given client options; progress gets the phone's percentages.
// Errors: installError, or installLinkError with the text "установка: …".
error installStaged(deviceConn& c, const std::string& stagedPath, plist::dict clientOptions,
                    const std::function<void(int pct)>& progress, const installWaits& waits);

// Bounds of one Browse listing: a phone that keeps sending entries must not
// grow the program without end. Far above any real phone's list.
struct browseLimits {
    size_t entries = 20000;                                 // entries of all replies together
    size_t bytes = 32u << 20;                               // reply bytes together
    clock::duration total = std::chrono::seconds(60);       // the whole listing
};

// A Browse with these client options on an installation-service connection:
// each dictionary of the replies' lists goes to onEntry. Errors: installError,
// installLinkError with the failure's own text, or errAppListTooLong (wrapped)
// past a limit.
error browseEach(deviceConn& c, plist::dict options, const browseLimits& limits,
                 const std::function<void(const plist::dict& entry)>& onEntry);

// The Browse listing of the user apps on an installation-service connection:
// placeholders and demoted apps left out, identifiers lower-cased. Errors:
// installError, installLinkError with the failure's own text, or
// errAppListTooLong (wrapped) past a limit.
result<installedApps> browseInstalled(deviceConn& c, const browseLimits& limits = {});
// The same through a service connection of its own.
result<installedApps> listInstalled(const usbDevice& dev, const context& ctx = context::background());

}  // namespace velmora
