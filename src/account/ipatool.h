#pragma once
// The outside ipatool executable: finding it, fetching and updating the
// program's own copy from the project's GitHub releases.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// GitHub's latest-release record, as far as it is used.
struct ghAsset {
    std::string Name;    // "name"
    std::string URL;     // "browser_download_url"
    std::string Digest;  // "digest", "sha256:<hex>", may be absent
    int64_t Size = 0;    // "size"
};
struct ghRelease {
    std::string Tag;  // "tag_name"
    std::vector<ghAsset> Assets;
};

result<ghRelease> parseRelease(std::string_view body);

// The latest release record of the ipatool repository.
result<ghRelease> latestRelease(const context& ctx);
// Its version number ("2.3.1"), or "unexpected release tag \"…\"".
result<std::string> latestIpatool(const context& ctx);

// The first "<n>.<n>.<n>" in text, "" when there is none.
std::string firstVersion(std::string_view text);
// True when a is a newer three-part version than b; any other form is never newer.
bool versionNewer(std::string_view a, std::string_view b);

// The end of the archive asset's name for a system and processor
// ("-macos-amd64.tar.gz" for darwin/amd64, "-linux-amd64.tar.gz" for linux/amd64).
std::string assetSuffix(std::string_view os, std::string_view arch);
// The processor name of this build ("amd64", "arm64").
const char* buildArch();

// The archive asset and its checksum asset (nullptr when absent; the last match wins).
struct assetChoice {
    const ghAsset* archive = nullptr;
    const ghAsset* checksum = nullptr;
};
assetChoice chooseAssets(const ghRelease& rel, std::string_view suffix);

// The asset's digest as 64 lower-case characters, "" when it has none of that form.
std::string assetDigest(const ghAsset& a);
// The digest in a ".sha256sum" file (its first field), "" when it holds none.
std::string checksumFileDigest(std::string_view body);

// What an ipatool executable can do, asked once per executable.
struct ipatoolAbilities {
    bool known = false;          // it answered "--help" with a command list
    std::string version;         // "2.3.0" from "--version", "" when it did not say
    bool listPurchases = false;  // has "list-purchases" (no release so far)
    bool listVersions = false;   // has "list-versions" (from 2.2.0), which the ownership checks need
    // Too old for this program: a command list without list-versions.
    bool tooOld() const { return known && !listVersions; }
};
// The command names under "Available Commands:" of ipatool's help text.
std::vector<std::string> helpCommands(std::string_view help);

// The oldest ipatool this program works with fully.
inline constexpr std::string_view minimumIpatool = "2.2.0";

class ipatool {
public:
    // selfExe: the program's own executable, "" when unknown.
    ipatool(std::string dataDir, std::string selfExe);
    explicit ipatool(std::string dataDir);

    // True when an executable is available; looks for one again when the one in
    // use is gone.
    bool ready();
    // An ipatool executable (absolute path) or "": the first of candidates()
    // that is not too old, else the first.
    std::string locate();
    // Every executable found, in order: beside the program, the program's own
    // copy in toolsDir, bin/ beside the program, PATH.
    std::vector<std::string> candidates() const;
    // What the executable at exe can do ("--help" and "--version", 30 s each),
    // remembered per path, size and change time.
    ipatoolAbilities abilitiesOf(const std::string& exe);
    // The same for the executable in use.
    ipatoolAbilities abilities();
    // The executable in use, "" when none was found.
    std::string path();
    // True when the executable in use is the program's own copy in toolsDir.
    bool managed();
    // What "ipatool --version" prints ("" without an executable). 30 s limit.
    std::string version();

    // Downloads the latest release, checks its digest and puts it in place as
    // toolsDir/ipatool. Returns the release tag. progress(done, total) follows
    // every chunk written.
    result<std::string> fetch(const context& ctx, const std::function<void(int64_t, int64_t)>& progress = {});

    const std::string& dataDir() const { return dataDir_; }
    std::string toolsDir() const;
    std::string profilesDir() const;

    // The largest executable taken from a release archive.
    int64_t maxExecutableBytes = int64_t(512) << 20;

private:
    std::mutex mu_;
    std::string dataDir_;
    std::string selfExe_;
    std::string exe_;  // guarded by mu_
    // Probe results by "path|size|ctime"; probes run under probeMu_ only, never mu_.
    std::mutex probeMu_;
    std::map<std::string, ipatoolAbilities> probed_;
};

}  // namespace velmora
