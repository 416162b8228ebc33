#pragma once
// Purchase lists, the download job and the "downloaded" section.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/types.h"
#include "core/app.h"
#include "library/library.h"

namespace velmora {

class router;

// Bytes so far of a download to output: output.tmp plus the files in
// output.tmp.ipatool-parts.
int64_t downloadedBytes(const std::string& output);

// The app ids of the library listing's files downloaded with this e-mail's account key.
std::vector<int64_t> downloadedIDs(const std::vector<fileEntry>& files, const std::string& email);

// What is known of the profile's purchases without ipatool's list: the apps the
// ownership checks found on the Apple ID, then the library's packages
// downloaded with it, each app once.
std::vector<ownedApp> knownPurchases(app& a, const std::string& profileID);

// A version other than the newest: its store identifier, and its display
// version when known (the package's own version names the file when it can).
struct versionChoice {
    std::string id;
    std::string display;
};

// Starts a download job for the profile; returns the job. name is the app's
// name, "" when the page does not know it: the job is then titled "ID <n>"
// and takes the package's own name once it is downloaded. With a version the
// job is titled "<name> <version>" and the file's name carries the version.
std::shared_ptr<job> runDownload(app& a, int64_t appID, const std::string& name, bool install, const profile& p,
                                 const versionChoice& version = {});

// "/api/purchases" and "/api/download".
void addDownloadRoutes(router& r);
// The "downloaded" section, from the library listing of the same state document.
void addDownloadState(app& a);
// Removes what interrupted downloads left in the library's "incoming" folder.
void removeIncoming(app& a);

}  // namespace velmora
