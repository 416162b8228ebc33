#pragma once
// Slash-separated paths, cleaned lexically (nothing is looked up on disk).
#include <string>

namespace velmora {

// dir and name with one "/" between them; name alone when dir is empty.
std::string joinPath(const std::string& dir, const std::string& name);

// The shortest equivalent path, as Go's path.Clean gives it: no "//", no "."
// elements, ".." applied where it can be (and dropped at the root), no final
// slash; "." for an empty result, "/" for the root.
std::string cleanPath(const std::string& p);

}  // namespace velmora
