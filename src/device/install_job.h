#pragma once
// The install job: one package of the library installed on the phone as a
// background job of kind "install", with the routes "/api/install" and
// "/api/install-many". Jobs run in the order they were accepted; the next
// job's upload (under installMu) overlaps the phone's install of the one
// before.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/reader.h"
#include "core/app.h"
#include "core/router.h"
#include "device/installer.h"

namespace velmora {

// Creates the job and starts its thread; returns at once.
std::shared_ptr<job> runInstall(app& a, const std::string& path);
// After a download asked to install: a new install job when the phone is
// ready, otherwise a note on the download job.
void installDownloaded(app& a, const std::shared_ptr<job>& download, const std::string& path);

// Install threads that have not finished yet.
int runningInstalls();

// How installs reach the phone; tests shorten the waits.
extern installWaits installJobWaits;

extern const char* const msgFileNotFound;     // "Файл не найден в папке загрузок"
extern const char* const msgWaitForInstall;   // "Дождитесь окончания текущей установки"
extern const char* const noteConnectIPhone;   // the download job's note when no phone is ready

// The routes and the device's user messages.
void registerInstaller(app& a, router& r);

}  // namespace velmora
