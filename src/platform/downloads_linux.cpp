// Linux: the Downloads folder as xdg-user-dirs names it in user-dirs.dirs.
// That file is meant for a shell to source; it is read here without one, in
// the two forms xdg-user-dirs-update writes ("$HOME/Path" and "/abs/path").
#ifndef __APPLE__
#include <optional>
#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "base/paths.h"
#include "platform/platform.h"

namespace velmora::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct assignment {
    std::string value;  // unquoted and unescaped
    bool literal;       // single-quoted: the shell expands no $HOME inside
};

// The value of `XDG_DOWNLOAD_DIR=...` on one line; nullopt when the line does
// not set it or is malformed.
std::optional<assignment> assignedValue(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) i++;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (line.substr(i, key.size()) != key) return std::nullopt;
    i += key.size();
    while (i < line.size() && isBlank(line[i])) i++;
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    i++;
    while (i < line.size() && isBlank(line[i])) i++;
    std::string v;
    bool literal = false;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        literal = line[i] == '\'';
        char q = line[i++];
        for (;; i++) {
            if (i >= line.size()) return std::nullopt;  // unterminated quote
            if (line[i] == q) break;
            if (q == '"' && line[i] == '\\' && i + 1 < line.size()) i++;
            v += line[i];
        }
    } else {
        for (; i < line.size() && !isBlank(line[i]) && line[i] != '#'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            v += line[i];
        }
    }
    return assignment{v, literal};
}

// "$HOME/x" or "${HOME}/x" under home, or an absolute path; "" for anything
// else (relative paths, other variables, commands), which is never evaluated.
std::string resolveValue(const assignment& a, const std::string& home) {
    const std::string& v = a.value;
    if (v.find('\0') != std::string::npos) return "";
    for (std::string_view var : {"$HOME", "${HOME}"}) {
        bool under = !a.literal && v.compare(0, var.size(), var) == 0 &&
                     (v.size() == var.size() || v[var.size()] == '/');
        if (under) return home.empty() ? "" : cleanPath(home + v.substr(var.size()));
    }
    if (!v.empty() && v[0] == '/') return cleanPath(v);
    return "";
}

}  // namespace

std::string downloadsDirIn(std::string_view rest, const std::string& home) {
    std::string found;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Like the shell, the last assignment wins.
        if (auto v = assignedValue(line)) {
            if (std::string p = resolveValue(*v, home); !p.empty()) found = p;
        }
    }
    return found;
}

std::string downloadsDir() {
    std::string home = homeDir();
    std::string cfg = userConfigDir();
    std::string found;
    if (!cfg.empty()) {
        auto content = readFile(joinPath(cfg, "user-dirs.dirs"), 1 << 20);
        if (content.ok()) found = downloadsDirIn(content.value, home);
    }
    if (!found.empty()) return found;
    return joinPath(home, "Downloads");
}

}  // namespace velmora::platform
#endif
