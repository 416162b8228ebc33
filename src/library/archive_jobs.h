#pragma once
// Export, import and dropped files as jobs: each reply answers at once (a drop
// once its body has arrived), the job shows bytes and packages, and cancelling
// it leaves nothing half-written.
#include "core/router.h"

namespace velmora {

// Threads of these jobs still running (a cancelled job is marked at once and
// its thread ends after its clean-up).
int runningArchiveJobs();

// "/api/library-export", "/api/library-import", "/api/drop".
void registerArchiveRoutes(router& r);

}  // namespace velmora
