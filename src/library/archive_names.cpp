/*
 * Makes the names under which archives, imported packages and dropped files are stored. Names from
 * outside are first cleaned, then cut by code points rather than bytes, so a cut never splits a
 * UTF-8 character. freePath turns a finished stem into a full path but creates nothing, so its
 * answer can be overtaken and the caller must still create the file exclusively.
 */
#include "library/archive_names.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/paths.h"
#include "base/strings.h"
#include "library/ipameta.h"

namespace velmora {

namespace {

std::string twoDigits(int v) { return fmt::format("{:02d}", v); }

}  // namespace

std::string stemOf(const std::string& name) { return hasIPASuffix(name) ? name.substr(0, name.size() - 4) : name; }

std::string importedName(const std::string& entry) {
    std::string e = entry;
    std::replace(e.begin(), e.end(), '\\', '/');
    std::string name = trimSpace(collapseSpace(withoutControls(nameAsUTF8(baseName(e)))));
    // Tested after cleaning, so "dir\App.ipa " with a trailing space passes as "App.ipa". A bare
    // ".ipa" is refused.
    if (!hasIPASuffix(name) || name[0] == '.' || stemOf(name).empty()) return "";
    return name;
}

std::string fileSafe(const std::string& name) {
    std::string s = withoutControls(nameAsUTF8(name));
    for (char& c : s)
        if (std::strchr("<>:\"/\\|?*", c)) c = ' ';
    s = collapseSpace(s);
    // Spaces are collapsed first so that runs of them don't use up the limit. A 40-character name
    // without a space at the cut keeps 32 characters and ends as 33 with the ellipsis.
    if (codePoints(s) > archiveNameChars) s = trimSpace(firstCodePoints(s, archiveNameChars)) + "…";
    if (s.empty()) s = "приложение";
    return s;
}

std::string archiveName(const std::vector<std::string>& names, const std::tm& local) {
    std::string list;
    size_t total = 0, taken = 0;
    for (auto& raw : names) {
        std::string n = fileSafe(raw);
        size_t len = codePoints(n);
        // The first name is taken whatever its length. With five names of 32 characters, total
        // reaches 102 after three, the fourth would make 136, and the list ends with "и ещё 2".
        if (taken > 0 && len + total + 2 > archiveListChars) break;
        if (taken > 0) list += ", ";
        list += n;
        total += len + 2;
        taken++;
    }
    if (taken < names.size()) list += " и ещё " + std::to_string(names.size() - taken);
    return "Velmora - " + list + " - " + std::to_string(local.tm_year + 1900) + "-" + twoDigits(local.tm_mon + 1) +
           "-" + twoDigits(local.tm_mday) + " " + twoDigits(local.tm_hour) + "-" + twoDigits(local.tm_min);
}

std::string freePath(const std::string& dir, const std::string& base, const std::string& ext) {
    auto taken = [](const std::string& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0) return true;
        // A path that cannot be examined counts as taken; only a definite absence frees it. lstat
        // makes a dangling link count as taken too.
        return errno != ENOENT;
    };
    for (int i = 1; i <= 999; i++) {
        std::string p = joinPath(dir, i == 1 ? base + ext : base + " (" + std::to_string(i) + ")" + ext);
        if (!taken(p) && !taken(p + ".part")) return p;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    return joinPath(dir, base + " " + fmt::format("{:02d}.{:09d}", secs.count() % 60, nanos) + ext);
}

std::string droppedStem(const std::string& stem) {
    std::string s = trimSpace(collapseSpace(keepLettersDigits(stem, " ._-")));
    // Dots are among the kept characters, so the stem can come out as a folder reference.
    if (s.empty() || s == "." || s == "..") return "file";
    return firstCodePoints(s, droppedStemChars);
}

std::vector<std::string> appNames(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (auto& p : paths) {
        std::string name;
        // A package that cannot be read still yields a name, so the result matches paths in length
        // and order.
        if (auto m = readIPAMeta(p); m.ok()) name = trimSpace(m.value.Name);
        if (name.empty()) name = stemOf(baseName(p));
        out.push_back(name);
    }
    return out;
}
}  // namespace velmora
