/*
 * Receives a dropped file into a temporary file in the output folder, checks its content and
 * publishes it under a free name. The extension alone decides whether it is treated as a package
 * or an archive. Receiving, closing, checking and publishing run in that order and share one
 * error: the first failure is kept and the later checks and publishing are skipped.
 */
#include "library/drop.h"

#include <unistd.h>

#include <algorithm>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "library/archive_names.h"
#include "library/ipameta.h"

namespace velmora {

const char* const msgDropType = "Перетащите файл .ipa, архив Velmora (.zip)";
const char* const msgDropTooLarge = "файл больше 16 ГБ";
const char* const msgDropEmpty = "пустой файл";
const char* const msgNotPackage = "Это не приложение iPhone (.ipa), или файл повреждён.";
const char* const msgDropCut = "передача файла прервалась";

namespace {

// The last element of a name sent by any system (either slash).
std::string givenBase(std::string name) {
    // Backslashes are turned first so that "C:\tmp\App.ipa" gives "App.ipa" rather than one long
    // name.
    std::replace(name.begin(), name.end(), '\\', '/');
    return baseName(name);
}

std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    // Keeps the dot and lowers the case: "App.IPA" gives ".ipa", which is also the extension the
    // file is stored with.
    return dot == std::string::npos ? "" : lowerASCII(name.substr(dot));
}

}  // namespace

bool droppable(const std::string& givenName) {
    std::string ext = extensionOf(givenBase(givenName));
    return ext == ".ipa" || ext == ".zip";
}

std::string droppedTitle(const std::string& givenName) {
    return trimSpace(collapseSpace(withoutControls(nameAsUTF8(givenBase(givenName)))));
}

droppedFile receiveDropped(app& a, const std::string& givenName, const bodySource& body, const context& ctx,
                           uint64_t limit, const std::function<void(uint64_t)>& onBytes) {
    droppedFile out;
    std::string name = givenBase(givenName);
    auto dot = name.rfind('.');
    std::string ext = extensionOf(name);
    if (ext != ".ipa" && ext != ".zip") {
        out.err = newError(msgDropType);
        return out;
    }
    out.archive = ext == ".zip";
    // dot is a real position here, since a name without one has no extension and was refused
    // above. "App.v2.zip" leaves "App.v2".
    std::string stem = droppedStem(name.substr(0, dot));
    std::string outDir;
    {
        // Held only to copy the folder's name; the transfer may take long and must not block other
        // users of the lock.
        std::lock_guard l(a.mu);
        outDir = a.outDir;
    }
    if (error e = makeDirs(outDir, 0755)) {
        out.err = e;
        return out;
    }
    auto tmp = tempFile::create(outDir, 0666);
    if (!tmp.ok()) {
        out.err = tmp.err;
        return out;
    }
    uint64_t copied = 0;
    bool tooLarge = false;
    error failure;
    bool complete = body([&](const char* d, size_t n) {
        if (ctx.done()) {
            failure = ctx.err();
            return false;
        }
        // Tested before writing, so the temporary file never grows past limit, while a file of
        // exactly limit bytes is accepted.
        if (copied + n > limit) {
            tooLarge = true;
            return false;
        }
        if (error e = writeFull(tmp.value.fd(), d, n, tmp.value.path())) {
            failure = e;
            return false;
        }
        copied += n;
        if (onBytes) onBytes(copied);
        return true;
    });
    error e;
    // body also returns false when the sink stopped it, so the sink's own reasons are looked at
    // before the transfer is called cut off.
    if (tooLarge)
        e = newError(msgDropTooLarge);
    else if (failure)
        e = failure;
    else if (!complete)
        e = newError(msgDropCut);
    else if (copied == 0)
        e = newError(msgDropEmpty);
    // Closed before the checks reopen the file by path. A failure to close counts as a failed
    // write, but does not replace an earlier error.
    if (error c = tmp.value.close(); c && !e) e = c;
    // Checked as import checks: a package must read as one; an archive must
    // hold a package entry.
    if (!e && !out.archive) {
        if (auto meta = readIPAMeta(tmp.value.path()); !meta.ok()) {
            logf("drop {}: {}", name, meta.err.message());
            e = newError(msgNotPackage);
        }
    }
    if (!e && out.archive && !hasPackages(tmp.value.path())) e = newError(msgNotOurArchive);
    // The checks take time too, so a cancellation during them is caught before the file becomes
    // visible.
    if (!e && ctx.done()) e = ctx.err();
    // Another file may take the name between freePath and publish, so a taken name is looked up
    // afresh, for six tries in all. Any other error ends the loop at once.
    for (int attempt = 0; !e; attempt++) {
        std::string target = freePath(outDir, stem, ext);
        error p = tmp.value.publish(target);
        if (!p) {
            out.path = target;
            out.name = baseName(target);
            return out;
        }
        if (!is(p, errNameTaken) || attempt >= 5) e = p;
    }
    out.err = e;  // the temporary file goes with tmp
    return out;
}

}  // namespace velmora
