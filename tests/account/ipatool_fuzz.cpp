// libFuzzer target: ipatool's output (JSON log lines, progress redraws,
// anything else it prints), what its version commands print, an app's cache
// of versions, and GitHub's release record of ipatool.
#include <cstdint>
#include <cstdlib>

#include "account/ipatool.h"
#include "account/runner.h"
#include "account/versions.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    ipaResult r;
    r.lines = parseLines(text);
    for (const auto& l : r.lines)
        if (!l.v.is_object()) abort();
    // Lines are read one by one: split at a line break, the halves give the same lines.
    if (size_t nl = text.find('\n', text.size() / 2); nl != std::string_view::npos) {
        size_t n = parseLines(text.substr(0, nl)).size() + parseLines(text.substr(nl + 1)).size();
        if (n != r.lines.size()) abort();
    }
    (void)r.errText();
    (void)r.has("2FA code is required");
    if (!r.last().str("error").empty()) abort();
    if (auto ids = versionIDsFrom(r); ids.ok()) {
        auto ordered = newestFirst(ids.value);
        if (ordered.size() != ids.value.size()) abort();
    }
    (void)versionInfoFrom(r);
    versionCache c = versionCacheFrom(text);
    for (const auto& id : c.ids) (void)c.known.count(id);
    auto list = purchasesFrom(r);
    if (list.apps)
        for (const auto& a : *list.apps) (void)a;
    (void)chooseError(context::background(), r, runOutcome{});

    auto rel = parseRelease(text);
    if (rel.ok()) {
        std::string v = firstVersion(rel.value.Tag);
        if (!v.empty() && versionNewer(v, v)) abort();
        auto choice = chooseAssets(rel.value, assetSuffix("linux", "amd64"));
        if (choice.archive) {
            std::string d = assetDigest(*choice.archive);
            if (!d.empty() && d.size() != 64) abort();
        }
    }
    std::string d = checksumFileDigest(text);
    if (!d.empty() && d.size() != 64) abort();
    return 0;
}
