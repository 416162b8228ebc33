#pragma once
// Child processes without a shell: argument vector, own environment and working
// folder, stdout and stderr captured apart, killed when the context ends.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

struct processSpec {
    std::vector<std::string> argv;                      // argv[0] is the executable path (PATH is searched when it has no '/')
    std::optional<std::vector<std::string>> env;        // "KEY=value" entries; nullopt inherits ours
    std::string cwd;                                    // "" keeps ours
    std::optional<std::string> input;                   // written to standard input; nullopt: /dev/null
    size_t outputLimit = 16 << 20;                      // per stream; the rest is drained and dropped
    // How long the streams are still read after the child has exited (a grandchild
    // may hold them open); what is already buffered is read in any case.
    clock::duration streamGrace = std::chrono::seconds(3);
    // Called with the child's process id right after it started (runProcess only).
    std::function<void(pid_t)> started;
    // Blocked in the child from its first instruction, for a program that
    // unblocks a signal once it has a handler for it (all others unblocked).
    std::vector<int> blockedSignals;

    // Standard input is a new pseudo-terminal instead (`input` is not used), for
    // a program that reads a secret from its terminal: it sees a terminal with
    // echo off, while standard output and error stay pipes. Nothing reaches the
    // terminal but what onOutput answers.
    bool terminalInput = false;
    // Called on the caller's thread with each piece of standard output as it
    // arrives. The text it returns is typed on the terminal; nullopt ends the
    // child (the process group is killed). It may block, e.g. to wait for a
    // user's answer; the context still kills the child meanwhile.
    std::function<std::optional<std::string>(std::string_view out)> onOutput;
};

struct processOutput {
    int exitCode = -1;   // -1 when killed by a signal
    int signal = 0;
    bool killed = false; // we killed it because the context ended or onOutput asked for it
    std::string out, err;
};

// Runs to the end (or until ctx ends, which kills the whole process group).
// After the child exits, the streams are read for at most spec.streamGrace more. The error is set only when the process could
// not be started; a non-zero exit is reported in exitCode.
result<processOutput> runProcess(const context& ctx, const processSpec& spec);

// Starts a process and does not wait for it (it is reaped in the background).
error spawnDetached(const processSpec& spec);

// The same, and onExit gets its exit code (-1 when a signal ended it) and that
// signal, on a background thread, once it has ended. Its output goes nowhere.
error spawnWatched(const processSpec& spec, std::function<void(int exitCode, int signal)> onExit);

// Our environment as "KEY=value" entries, and helpers to edit such a list.
std::vector<std::string> currentEnvironment();
void setEnvVar(std::vector<std::string>& env, const std::string& key, const std::string& value);
void unsetEnvVar(std::vector<std::string>& env, const std::string& key);

// Environment variable or "" when unset.
std::string getenvStr(const char* name);

}  // namespace velmora
