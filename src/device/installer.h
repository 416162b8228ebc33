#pragma once
// The installer: copies a package to "PublicStaging" through the file service,
// then asks the installation service to install it, reporting stages and
// percentages.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"
#include "device/installation_proxy.h"

namespace velmora {

// Staging or uploading the package failed: "загрузка на iPhone: …", with the
// cause kept (a file-service error, or a read error of the package).
struct uploadError : errorRep {
    using errorRep::errorRep;
};

// Letters, digits, "-", "." and "_" stay; any other character becomes one "_".
std::string safeName(std::string_view bundleID);

using installProgress = std::function<void(const std::string& stage, int pct)>;

// Installs the package on the first device. Stages: "connect" (-1), "upload"
// (0..100), "install" (0, then the phone's figures), "done" (100). Errors of
// the link: the device sentinels, deviceLinkError (on the way to the phone's
// services), uploadError, installError, installLinkError. After a failure
// from the upload on, the staged package is removed again (waits.cleanup).
error installIPA(const readerAt& src, uint64_t size, const installProgress& progress,
                 const context& ctx = context::background(), installWaits waits = {});

}  // namespace velmora
