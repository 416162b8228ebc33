/*
 * Keeps the signed remote catalog: catalogUpdateLoop loads the saved copy, then fetches in rounds,
 * and both ways pass through useRemoteCatalog, which verifies the bytes and replaces
 * catalogRemote. catalogInForce merges that with the built-in table on demand. An accepted catalog
 * is swapped whole under mu, not edited in place, which is what lets the merge be cached by
 * pointer.
 */
#include "catalog/remote.h"

#include <thread>

#include "base/fsutil.h"
#include "base/log.h"
#include "catalog/icons.h"
#include "net/service.h"

namespace velmora {

using namespace std::chrono_literals;

std::vector<catalogApp> catalogInForce(app& a) {
    // Every state poll asks; the merge itself only runs when the remote catalog changed.
    catalogFields& f = catalogOf(a);
    if (!f.catalogRemote) return builtinCatalog();
    if (f.mergedFrom != f.catalogRemote) {
        f.merged = mergeCatalog(builtinCatalog(), f.catalogRemote.get());
        f.mergedFrom = f.catalogRemote;
    }
    return f.merged;
}

error useRemoteCatalog(app& a, std::string_view raw) {
    auto pass = decodeSignedPass(raw);
    if (!pass.ok()) return pass.err;
    catalogFields& f = catalogOf(a);
    if (!f.service) return newError(f.noService.empty() ? "no product service configured" : f.noService);
    auto got = verifyCatalog(f.service->key(), pass.value.Payload, pass.value.Sig);
    if (!got.ok()) return got.err;
    auto next = std::make_shared<const remoteCatalog>(std::move(got.value));
    std::lock_guard l(a.mu);
    // A valid signature does not let an older catalog in: with 200 accepted, 199 is refused and
    // 200 or 201 is taken. Equal must pass, or fetching the catalog already loaded from disk would
    // fail.
    if (f.catalogRemote && next->At < f.catalogRemote->At) return errOlderCatalog;
    f.catalogRemote = std::move(next);
    return {};
}

error fetchCatalog(app& a, const context& ctx) {
    catalogFields& f = catalogOf(a);
    if (!f.service) return newError(f.noService);
    auto body = f.service->send(ctx, "GET", "/catalog");
    if (!body.ok()) return body.err;
    if (error e = useRemoteCatalog(a, body.value)) return e;
    size_t apps = 0;
    int64_t at = 0;
    {
        std::lock_guard l(a.mu);
        apps = f.catalogRemote->Apps.size();
        at = f.catalogRemote->At;
    }
    logf("catalog: accepted the remote catalog of {} ({} entries)", at, apps);
    (void)makeDirs(a.dataDir, 0700);
    // The answer is saved as received, with its signature, so the next start can verify it again.
    return writeFileAtomic(a.dataDir + "/" + catalogCacheName, body.value, 0600);
}

void catalogUpdateLoop(app& a) {
    catalogFields& f = catalogOf(a);
    if (!f.service) {
        logf("catalog: {}", f.noService);
        return;
    }
    // Loaded before the first fetch, so its date already bounds what a fetch may bring.
    if (auto saved = readFile(a.dataDir + "/" + catalogCacheName, 8 << 20); saved.ok()) {
        if (error e = useRemoteCatalog(a, saved.value)) logf("catalog: {}", e.message());
        syncIcons(a);
    }
    for (;;) {
        if (error e = fetchCatalog(a)) {
            logf("catalog: {}", e.message());
            if (!a.quitSignal.sleep(10min)) return;
            continue;
        }
        syncIcons(a);
        if (!a.quitSignal.sleep(6h)) return;
    }
}

}  // namespace velmora
