#pragma once
// The installer: copies a package to "PublicStaging" through the file service,
// then asks the installation service to install it, reporting stages and
// percentages. The two halves are separate so that a batch can upload the
// next package while the phone installs the one before.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"
#include "device/installation_proxy.h"
#include "device/types.h"
#include "library/ipameta.h"

namespace velmora {

// Staging or uploading the package failed: "загрузка на iPhone: …", with the
// cause kept (a file-service error, or a read error of the package).
struct uploadError : errorRep {
    using errorRep::errorRep;
};

// Letters, digits, "-", "." and "_" stay; any other character becomes one "_".
std::string safeName(std::string_view bundleID);

using installProgress = std::function<void(const std::string& stage, int pct)>;

// A package uploaded to the phone's staging folder, with the service
// connections that upload opened; closed when destroyed.
class stagedPackage;
struct stagedDeleter {
    void operator()(stagedPackage* p) const;
};
using stagedPtr = std::unique_ptr<stagedPackage, stagedDeleter>;

// Checks that the package fits dev (its MinimumOSVersion against the phone's
// iOS: iosTooOldError; its size and unpacked size against the free space:
// noSpaceError), then uploads it as "PublicStaging/<bundle><tag>.ipa" (tag
// keeps two packages of a batch apart). Stages: "connect" (-1), "upload"
// (0..100). Errors: the device sentinels, deviceLinkError, uploadError and the
// two above; a failed upload leaves nothing staged.
result<stagedPtr> stageIPA(const usbDevice& dev, const readerAt& src, uint64_t size, const ipaMeta& meta,
                           const installProgress& progress, const context& ctx, installWaits waits,
                           const std::string& tag = "");
// Installs what stageIPA staged and removes it from the staging folder, on
// success and on failure. Stages: "install" (0, then the phone's figures),
// "done" (100). Errors: installError, installLinkError.
error installStagedPackage(stagedPackage& p, const installProgress& progress);

// Both halves for one package on the first device, its metadata read from src.
error installIPA(const readerAt& src, uint64_t size, const installProgress& progress,
                 const context& ctx = context::background(), installWaits waits = {});

}  // namespace velmora
