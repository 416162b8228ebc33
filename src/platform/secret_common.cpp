/*
 * Runs a secret-store command with a time limit and reports a run cut short as an error.
 */
#include "base/context.h"
#include "platform/secret.h"

namespace velmora::platform {

result<processOutput> runWithInput(const std::vector<std::string>& argv, std::string input,
                                   std::chrono::milliseconds timeout) {
    if (argv.empty()) return newError("exec: no program");
    processSpec spec;
    spec.argv = argv;
    spec.input = std::move(input);
    spec.outputLimit = 1 << 20;
    auto [ctx, cancel] = withTimeout(context::background(), timeout);
    auto out = runProcess(ctx, spec);
    cancel();
    // A killed process can still come back as ok. serviceLookup searches for "timed out" to tell a
    // slow store from an absent one, so keep those words.
    if (out.ok() && out.value.killed) return newError(argv[0] + ": timed out");
    return out;
}

}  // namespace velmora::platform
