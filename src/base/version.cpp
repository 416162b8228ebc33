#include "base/version.h"

namespace velmora {

const char* const appVersion = "1.6.25";

}  // namespace velmora
