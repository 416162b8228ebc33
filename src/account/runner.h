#pragma once
// Running ipatool for one profile: the command line and environment that keep
// each profile's sign-in in its own folder, JSON output, the choice of error,
// and the retries the program knows how to recover from.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora {

// One JSON object printed by ipatool.
struct ipaLine {
    json v = json::object();
    // The value when it is a string, "" otherwise.
    std::string str(const std::string& key) const;
};

struct ipaResult {
    std::vector<ipaLine> lines;  // standard output first, then standard error (prompts left out)
    std::string stderrText;
    bool codeGiven = false;      // a two-factor code was typed at ipatool's prompt

    // The first non-empty "error"; else the "message" of the first line whose
    // "level" is "error"; else "".
    std::string errText() const;
    // Some line's "message" contains text (both lower-cased).
    bool has(std::string_view text) const;
    // The last line without a non-empty "error" (empty when none).
    ipaLine last() const;
};

// The lines of ipatool's output: in every line, the object that starts at the
// first "{" that decodes as one. Within a line only the text after its last
// carriage return counts (a progress bar redraws itself that way, and the last
// drawing of the bar may stand before an error on the same line). Lines longer
// than 64 MiB end the reading.
std::vector<ipaLine> parseLines(std::string_view text);

// ipatool asks for secrets on its terminal and never gets them on its command
// line, where every local user could read them. Its prompts, as the "message"
// of an info line.
inline constexpr std::string_view promptPassword = "enter password:";
inline constexpr std::string_view promptPassphrase = "enter passphrase to unlock ";  // start of the text
inline constexpr std::string_view promptCode = "enter 2FA code:";

// Answers to those prompts besides the keyring passphrase (which the runner knows).
struct ipaAnswers {
    std::string password;  // the Apple ID password, for "auth login"
    // The two-factor code; it may wait (for the user). An error ends the run with
    // that error. Unset: the run ends with errNeed2FA when ipatool asks.
    std::function<result<std::string>()> code;
    // Called whenever ipatool writes something (unset: nothing).
    std::function<void()> activity;
};

// The error of one run, in order: the context's end, ipatool's own error
// text, a failed start or non-zero exit (standard error, or the failure itself).
// Other than the context's end it is an ipatoolFailure whose cause is the
// sentinel ipatoolKind finds in the text.
struct runOutcome {
    bool started = true;
    std::string startError;  // when the process could not be started
    int exitCode = 0;
    int signal = 0;
};
error chooseError(const context& ctx, const ipaResult& r, const runOutcome& o);
// errLicenseRequired, errSignInRequired, errStoreUnreachable, or none, for
// ipatool's lower-cased error text.
error ipatoolKind(std::string_view lowered);

// The child's environment: ours without HOME, USERPROFILE, HOMEDRIVE, HOMEPATH,
// XDG_STATE_HOME, XDG_DATA_HOME, HTTPS_PROXY, HTTP_PROXY (any letter case),
// kept off the desktop's keyring (platform::withoutDesktopKeyring, so ipatool
// keeps its credentials in the profile's folder), then the profile's home,
// then the proxy when one is used.
std::vector<std::string> childEnvironment(std::vector<std::string> base, const std::string& home,
                                          const std::string& proxy);
std::vector<std::string> homeEnv(const std::string& home);

bool brokenCookies(const error& err);
bool storefrontFailure(const error& err);
// Renames home/.ipatool/cookies to "<path>.broken-<unix seconds>"; nothing to do when absent.
error setCookiesAside(const std::string& home);

// Replaces secrets (passwords, the passphrase) in text with "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// ipatool for one profile's home folder.
struct ipatoolRunner {
    std::string dataDir;  // the data folder (keychain.key)
    std::string home;     // the profile's folder
    // The executable when one is ready, "" otherwise.
    std::function<std::string()> exe;
    // The live proxy URL, "" for none (unset: never a proxy).
    std::function<std::string()> proxy;
    // Waits between storefront retries.
    std::vector<clock::duration> retryDelays = {std::chrono::seconds(5), std::chrono::seconds(20),
                                                std::chrono::seconds(60)};

    // With the storefront retries.
    std::pair<ipaResult, error> run(const context& ctx, const std::vector<std::string>& args,
                                    const ipaAnswers& answers = {}) const;
    // One attempt: the cookie set-aside retry and the proxy-to-direct retry.
    std::pair<ipaResult, error> runOnce(const context& ctx, const std::vector<std::string>& args,
                                        const ipaAnswers& answers = {}) const;
    // Exactly one process, its standard input a terminal on which the prompts are answered.
    std::pair<ipaResult, error> runVia(const context& ctx, const std::string& proxyURL,
                                       const std::vector<std::string>& args, const ipaAnswers& answers = {}) const;

    // Store commands. code answers the two-factor prompt (see ipaAnswers).
    result<account> login(const context& ctx, const std::string& email, const std::string& password,
                          const std::function<result<std::string>()>& code,
                          const std::function<void()>& activity = {}) const;
    result<account> info(const context& ctx) const;
    struct purchaseList {
        std::optional<std::vector<ownedApp>> apps;  // nullopt when no line had "apps"
        int64_t total = 0;
    };
    result<purchaseList> purchases(const context& ctx, int page, int limit) const;
    // The path of the downloaded file; versionID "" is the newest version.
    result<std::string> download(const context& ctx, int64_t appID, const std::string& output,
                                 const std::string& versionID = "") const;
};

// The purchase list in the output of "list-purchases": the first line with "apps".
ipatoolRunner::purchaseList purchasesFrom(const ipaResult& r);

// Go-style duration text for log lines ("5s", "1m0s", "250ms").
std::string durationText(clock::duration d);

}  // namespace velmora
