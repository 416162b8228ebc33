#pragma once
// The "setup" job that fetches ipatool, the background ipatool update, and
// the "ipatool" and "setup" sections of the state.
#include <memory>
#include <string>

#include "base/error.h"
#include "core/app.h"

namespace velmora {

class router;
class ipatool;

// Starts the "setup" job unless one is running; returns the new job or nullptr.
std::shared_ptr<job> runSetup(app& a);
// The setup job's work (runSetup runs it on a thread of its own).
void setupTask(app& a, const std::shared_ptr<job>& j);

// The user's message when fetching ipatool failed: why, and where a copy placed
// by hand is taken from.
std::string fetchFailure(const error& err, const std::string& toolsDir);

// Replaces the program's own ipatool with a newer release when nothing else runs.
error updateIpatool(app& a);
// Calls updateIpatool 20 s after start and then every 6 hours; never returns.
void ipatoolUpdateLoop(app& a);

// The ipatool object (made by registerSetup).
std::shared_ptr<ipatool> toolOf(app& a);

// Creates the ipatool object (unless there is one), registers "/api/setup"
// and the state sections.
void registerSetup(app& a, router& r);

}  // namespace velmora
