// macOS: the Downloads folder is always "Downloads" in the home folder; Finder
// only shows its name translated.
#ifdef __APPLE__
#include "base/paths.h"
#include "platform/platform.h"

namespace velmora::platform {

std::string downloadsDir() { return joinPath(homeDir(), "Downloads"); }

}  // namespace velmora::platform
#endif
