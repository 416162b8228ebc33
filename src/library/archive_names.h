#pragma once
// How export, import and dropped files name what they create. Every name made
// here is valid UTF-8 without control characters.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace velmora {

inline constexpr size_t archiveListChars = 120;  // names in an archive's name
inline constexpr size_t archiveNameChars = 32;   // each of those names
inline constexpr size_t droppedStemChars = 80;   // a dropped file's stored name

// The display names of packages: their app names, else the file names without ".ipa".
std::vector<std::string> appNames(const std::vector<std::string>& paths);
// "Velmora - A, B и ещё 3 - 2025-03-07 14-05" for the names and a local time.
std::string archiveName(const std::vector<std::string>& names, const std::tm& local);
// One name made safe for a file name, at most 32 characters (then "…").
std::string fileSafe(const std::string& name);
// dir/base+ext, else "base (2)"+ext … "base (999)"+ext, skipping names that exist
// with or without ".part"; past that a name made from the current time.
std::string freePath(const std::string& dir, const std::string& base, const std::string& ext);
// The stored stem of a dropped file's name (without its extension).
std::string droppedStem(const std::string& stem);
// The library's name for a package entry of an archive (its last element, any
// slash): "" when it is no package name (no ".ipa", a dot name).
std::string importedName(const std::string& entry);
// The name without a final ".ipa".
std::string stemOf(const std::string& name);

}  // namespace velmora
