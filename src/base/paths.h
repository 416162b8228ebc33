#pragma once
// Slash-separated paths, cleaned lexically (nothing is looked up on disk), and
// the form in which names on disk travel to the page and back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// dir and name with one "/" between them; name alone when dir is empty.
std::string joinPath(const std::string& dir, const std::string& name);

// The shortest equivalent path, as Go's path.Clean gives it: no "//", no "."
// elements, ".." applied where it can be (and dropped at the root), no final
// slash; "." for an empty result, "/" for the root.
std::string cleanPath(const std::string& p);

// The folder part of p: "." without a slash, "/" for a name at the root.
std::string parentOf(const std::string& p);
// The last element of p, final slashes ignored.
std::string baseName(std::string_view p);
// Whether name ends in suffix, ASCII letters in any case (suffix in lower case).
bool endsWithFold(std::string_view name, std::string_view suffix);
// Whether name ends in ".ipa", in any case.
inline bool hasIPASuffix(std::string_view name) { return endsWithFold(name, ".ipa"); }

// A name's bytes as text: valid UTF-8 kept, every other byte read as the
// Latin-1 character of that value (older systems wrote such names).
std::string nameAsUTF8(std::string_view name);
// Text fit for a name the program creates: control characters (C0, DEL, C1)
// become spaces. Expects valid UTF-8.
std::string withoutControls(std::string_view text);

// The names in a folder ("." and ".." left out), sorted; empty when it cannot
// be read. The one helper here that looks at the disk.
std::vector<std::string> sortedFolderNames(const std::string& dir);

// Names on disk are bytes, the page's JSON is UTF-8 text. A name (one path
// element) that is valid UTF-8 and does not start with "%%" travels as it is.
// Any other name travels as "%%" and then its bytes, with "%" and every byte
// that is not part of valid UTF-8 written as "%XX" (upper-case hex); the rest
// stays readable. The forms never collide, so the page can send a name back
// and the program finds the same bytes.
std::string nameForPage(std::string_view name);
// The bytes of a name in that form; nullopt for a "%%" form with a bad escape
// or one that stands for "/" or a NUL byte.
std::optional<std::string> nameFromPage(std::string_view text);
// The same element by element ("/" separates elements in both forms).
std::string pathForPage(std::string_view path);
std::optional<std::string> pathFromPage(std::string_view text);

}  // namespace velmora
