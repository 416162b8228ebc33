#pragma once
// Purchase lists and the download job.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/types.h"
#include "core/app.h"

namespace velmora {

class router;

// Bytes so far of a download to output: output.tmp plus the files in
// output.tmp.ipatool-parts.
int64_t downloadedBytes(const std::string& output);

// A file of the library listing, as far as the downloaded ids need it.
struct libraryEntry {
    std::string Name;
    bool InLibrary = false;
};
// The app ids of library files downloaded with this e-mail's account key.
std::vector<int64_t> downloadedIDs(const std::vector<libraryEntry>& files, const std::string& email);
// The packages in the library folder (without temporary names).
std::vector<libraryEntry> libraryListing(const app& a);

// Starts a download job for the profile; returns the job.
std::shared_ptr<job> runDownload(app& a, int64_t appID, const std::string& name, bool install, const profile& p);

// "/api/purchases", "/api/download" and the "downloaded" section.
void addDownloadRoutes(router& r);
void addDownloadState(app& a);

}  // namespace velmora
