#pragma once
// The process log: one line per call, prefixed with the local date and time
// ("2026/12/15 10:32:49 "), written to the log file or to standard error.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmora {

// Opens path for appending (created 0600). On failure logging stays on stderr.
bool openLogFile(const std::string& path);
void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

// "year/month/day hours:minutes:seconds" in local time.
std::string logTimestamp();

}  // namespace velmora
