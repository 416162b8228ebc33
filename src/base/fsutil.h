#pragma once
// File helpers: atomic publishing (temporary name + rename), private modes.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// Writes data to path + suffix, sets mode, renames over path. On any failure the
// temporary file is removed and path is left as it was.
error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view suffix = ".tmp");

// Same, with the content produced by fill(fd); fill returns an error to abort.
error publishFile(const std::string& path, mode_t mode, const std::function<error(int fd)>& fill,
                  std::string_view suffix = ".tmp");

result<std::string> readFile(const std::string& path, size_t limit = 64 << 20);

// mkdir -p with the given mode for the folders it creates.
error makeDirs(const std::string& path, mode_t mode);

// Writes all of data to fd.
error writeAll(int fd, std::string_view data);

std::string errnoText(int err);

// True when path exists and is not a folder.
bool isFile(const std::string& path);

}  // namespace velmora
