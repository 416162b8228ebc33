/*
 * Runs ipatool as a child process for one profile's home folder and turns its JSON output into a
 * result and one error. Control goes inward from run, which repeats storefront failures after a
 * wait, through runOnce, which recovers from bad cookies or a failing proxy, to runVia, which
 * starts a single process. While that process runs, promptAnswerer reads the output and supplies
 * the typed secrets; afterwards parseLines splits the same output into objects, scrubResult masks
 * the secrets, and chooseError picks the error. The retries recognise failures by their text or
 * cause, so the wording matched here and the order of the error choice decide what gets repeated.
 */
#include "account/runner.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "account/errors.h"
#include "account/keyring.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace velmora {

namespace {

// 67,108,864 bytes. parseLines stops at a longer line, and runVia sizes its output limit from the
// same constant, so the two must change together.
constexpr size_t maxLine = 64u << 20;

}  // namespace

// A missing key, a value of another type and an empty string all read as "", so callers need no
// type checks but cannot tell these cases apart.
std::string ipaLine::str(const std::string& key) const {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Two full passes, so a non-empty "error" on a late line wins over an error-level "message" on an
// earlier one.
std::string ipaResult::errText() const {
    for (auto& l : lines)
        if (auto e = l.str("error"); !e.empty()) return e;
    for (auto& l : lines) {
        auto lv = l.v.find("level");
        if (lv == l.v.end() || !lv->is_string() || lv->get<std::string>() != "error") continue;
        if (auto m = l.str("message"); !m.empty()) return m;
    }
    return "";
}

// Folding covers ASCII letters only. An empty text matches as soon as there is one line, because
// lines without a "message" read as "".
bool ipaResult::has(std::string_view text) const {
    std::string want = lowerASCII(std::string(text));
    for (auto& l : lines)
        if (lowerASCII(l.str("message")).find(want) != std::string::npos) return true;
    return false;
}

ipaLine ipaResult::last() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->str("error").empty()) return *it;
    return {};
}

std::vector<ipaLine> parseLines(std::string_view text) {
    std::vector<ipaLine> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        // Ends the whole reading, not just this line: objects found before it are kept, everything
        // after it is dropped. A line of exactly maxLine bytes still passes.
        if (end - pos > maxLine) break;
        std::string_view line = text.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // The "\r" of a CRLF ending has to go before the search for the last carriage return;
        // otherwise that search would find the ending itself and cut away the whole line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
        // A progress bar drawn without a line end may stand before the object
        // on the same line: the object starts at the first "{" that parses.
        for (size_t b = line.find('{'); b != std::string_view::npos; b = line.find('{', b + 1)) {
            // The parser needs the rest of the line to be one complete value. For `{x {"a":1}` the
            // first brace fails to parse, the loop moves to the second, and `{"a":1}` is taken.
            std::string t(trimASCII(line.substr(b)));
            json v = json::parse(t, nullptr, false);
            if (v.is_discarded() || !v.is_object()) continue;
            out.push_back(ipaLine{std::move(v)});
            break;
        }
    }
    return out;
}

namespace {

// A JSON number as a whole number (a fraction cut off); 0 when it has no
// 64-bit value, so that a wild number cannot become a wrong one.
int64_t wholeNumber(const json& v) {
    // The upper bound is exclusive because 2^63 is exact as a double but one too large for
    // int64_t, and casting an out-of-range double is undefined. NaN fails both comparisons and
    // gives 0; 12.9 gives 12.
    if (v.is_number_float()) {
        double d = v.get<double>();
        return d >= -0x1p63 && d < 0x1p63 ? static_cast<int64_t>(d) : 0;
    }
    // Has to come before the is_number_integer test, which is also true for unsigned values:
    // 9223372036854775808 must end as 0 here and not wrap to a negative number.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    }
    return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// Keys compared without regard to letter case; values of the wrong type skipped.
ownedApp toOwnedApp(const json& o) {
    ownedApp app;
    for (auto& [k, v] : o.items()) {
        std::string key = lowerASCII(k);
        if (key == "id" && v.is_number()) app.ID = wholeNumber(v);
        else if (key == "bundleid" && v.is_string()) app.BundleID = v;
        else if (key == "name" && v.is_string()) app.Name = v;
        else if (key == "version" && v.is_string()) app.Version = v;
        else if (key == "purchasedate" && v.is_string()) app.Date = v;
        else if (key == "icon" && v.is_string()) app.Icon = v;
    }
    return app;
}

}  // namespace

// Tells "no list" from "empty list": apps stays nullopt only when no line has the key, while a
// null or otherwise non-array "apps" gives an empty vector. The total stays 0 when "totalCount" is
// missing or not a number.
ipatoolRunner::purchaseList purchasesFrom(const ipaResult& r) {
    ipatoolRunner::purchaseList out;
    for (auto& l : r.lines) {
        auto it = l.v.find("apps");
        if (it == l.v.end()) continue;
        std::vector<ownedApp> apps;
        if (it->is_array())
            for (auto& o : *it)
                if (o.is_object()) apps.push_back(toOwnedApp(o));
        out.apps = std::move(apps);
        auto t = l.v.find("totalCount");
        if (t != l.v.end() && t->is_number()) out.total = wholeNumber(*t);
        break;
    }
    return out;
}

// The needles are lower-case, so the caller must lower the text first. The first matching group
// wins: text that mentions both a license and a network failure counts as a license error.
error ipatoolKind(std::string_view lowered) {
    auto any = [&](std::initializer_list<std::string_view> parts) {
        for (auto p : parts)
            if (lowered.find(p) != std::string_view::npos) return true;
        return false;
    };
    if (any({"license is required"})) return errLicenseRequired;
    if (any({"password token", "not logged in", "failed to get account", "sign-in required",
             "could not be found in the keyring", "your password has changed"}))
        return errSignInRequired;
    if (networkFailure(lowered)) return errStoreUnreachable;
    return {};
}

// An error text in the output makes the run a failure even when the exit code is 0. With no such
// text and an empty standard error, exit code 3 reads "exit status 3" and signal 9 reads "signal:
// killed".
error chooseError(const context& ctx, const ipaResult& r, const runOutcome& o) {
    if (auto e = ctx.err()) return e;
    std::string text;
    if (auto t = r.errText(); !t.empty()) text = t;
    else if (!o.started) text = o.startError;
    else if (o.exitCode != 0 || o.signal != 0) {
        text = std::string(trimASCII(r.stderrText));
        if (text.empty())
            text = o.signal != 0 ? fmt::format("signal: {}", o.signal == 9 ? "killed" : std::to_string(o.signal))
                                 : fmt::format("exit status {}", o.exitCode);
    } else {
        return {};
    }
    // Only the copy used for matching is lower-cased; the error keeps ipatool's own spelling.
    return ipatoolError(text, ipatoolKind(lowerASCII(text)));
}

std::vector<std::string> homeEnv(const std::string& home) { return {"HOME=" + home, "USERPROFILE=" + home}; }

std::vector<std::string> childEnvironment(std::vector<std::string> base, const std::string& home,
                                          const std::string& proxy) {
    static const char* drop[] = {"home",          "userprofile",   "homedrive",   "homepath",
                                 "xdg_state_home", "xdg_data_home", "https_proxy", "http_proxy"};
    // Inherited values go before the new ones are appended, so the child does not see two entries
    // for one name. Names are lowered first because Windows ignores their case and proxy variables
    // are common in both cases.
    std::erase_if(base, [](const std::string& e) {
        std::string name = lowerASCII(e.substr(0, e.find('=')));
        return std::find(std::begin(drop), std::end(drop), name) != std::end(drop);
    });
    // ipatool would otherwise store the credentials in the desktop's keyring,
    // shared by every profile and outside our passphrase.
    platform::withoutDesktopKeyring(base);
    for (auto& h : homeEnv(home)) base.push_back(h);
    // With an empty proxy neither variable is set, and the inherited ones are already gone; the
    // direct retry in runOnce depends on this.
    if (!proxy.empty()) {
        base.push_back("HTTPS_PROXY=" + proxy);
        base.push_back("HTTP_PROXY=" + proxy);
    }
    return base;
}

bool brokenCookies(const error& err) {
    return err && lowerASCII(err.message()).find("cannot load cookies") != std::string::npos;
}

bool storefrontFailure(const error& err) {
    return err && lowerASCII(err.message()).find("storefront") != std::string::npos;
}

// The file is renamed rather than deleted, so its content survives. A missing file counts as
// success, so runOnce then still makes its second attempt.
error setCookiesAside(const std::string& home) {
    std::string path = home + "/.ipatool/cookies";
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::string to = fmt::format("{}.broken-{}", path, static_cast<long long>(std::time(nullptr)));
    fs::rename(path, to, ec);
    if (ec) return newError("rename " + path + ": " + ec.message());
    return {};
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (auto& s : secrets) {
        // Very short strings would match by chance all over the text. The check also keeps out the
        // empty string, which is found at every position and would keep the loop below from
        // ending.
        if (s.size() < 4) continue;
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 3)) text.replace(p, s.size(), "***");
    }
    return text;
}

// Parts below a millisecond are cut off. 1500 ms gives s = 1 and ".500", trimmed to "1.5s"; 60000
// ms gives "1m0s"; 3661000 ms gives "1h1m1s".
std::string durationText(clock::duration d) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(d).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    auto s = ms / 1000;
    std::string frac = ms % 1000 ? fmt::format(".{:03}", ms % 1000) : "";
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (s < 60) return fmt::format("{}{}s", s, frac);
    if (s < 3600) return fmt::format("{}m{}{}s", s / 60, s % 60, frac);
    return fmt::format("{}h{}m{}{}s", s / 3600, (s / 60) % 60, s % 60, frac);
}

// ---- running ----

namespace {

void scrubResult(ipaResult& r, const std::vector<std::string>& secrets) {
    r.stderrText = scrub(std::move(r.stderrText), secrets);
    for (auto& l : r.lines)
        for (auto& [k, v] : l.v.items())
            if (v.is_string()) v = scrub(v.get<std::string>(), secrets);
}

bool isPrompt(const std::string& m) {
    return m == promptPassword || m == promptCode || m.rfind(promptPassphrase, 0) == 0;
}

// A secret that a terminal would not pass through unchanged: a control
// character would edit the line or end it early.
bool typable(std::string_view s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
    // count as below 0x20, and reject passwords with non-ASCII letters.
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Watches ipatool's output for its prompts and types the answers.
struct promptAnswerer {
    // Both are references, so the passphrase and the answers must outlive this object; runVia
    // keeps them until the process has ended.
    const std::string& passphrase;
    const ipaAnswers& answers;
    std::string partial;   // output after the last line break
    error failed;          // why the run was ended here
    bool codeGiven = false;

    // Output arrives in arbitrary pieces, so a prompt is recognised only once its line break is
    // in: "enter 2FA c" waits in partial for the rest. Returns the text to type, "" when nothing
    // was asked, or nullopt with failed set to end the run.
    std::optional<std::string> feed(std::string_view out) {
        if (answers.activity && !out.empty()) answers.activity();
        partial.append(out);
        std::string typed;
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            auto lines = parseLines(std::string_view(partial).substr(0, nl));
            partial.erase(0, nl + 1);
            if (lines.empty()) continue;
            std::string m = lines[0].str("message");
            if (m == promptPassword) {
                if (answers.password.empty() || !typable(answers.password)) {
                    failed = newError(answers.password.empty() ? "ipatool asked for a password"
                                                               : "пароль содержит управляющие символы");
                    return std::nullopt;
                }
                typed += answers.password + "\n";
            } else if (m.rfind(promptPassphrase, 0) == 0) {
                typed += passphrase + "\n";
            } else if (m == promptCode) {
                if (!answers.code) {
                    failed = errNeed2FA;
                    return std::nullopt;
                }
                // May block until the user answers, and the output callback blocks with it.
                auto code = answers.code();
                if (!code.ok() || !typable(code.value)) {
                    failed = code.ok() ? newError("bad code") : code.err;
                    return std::nullopt;
                }
                codeGiven = true;
                typed += code.value + "\n";
            }
        }
        // Guards against a line without end growing without bound.
        if (partial.size() > (1u << 20)) partial.erase(0, partial.size() - 4096);
        // Answers to several prompts in one piece of output are joined in the order the prompts
        // came.
        return typed;
    }
};

}  // namespace

// Failures before the start (no executable, no passphrase, no home folder) return directly with an
// empty result; from the launch on, errors go through the choice near the end.
std::pair<ipaResult, error> ipatoolRunner::runVia(const context& ctx, const std::string& proxyURL,
                                            const std::vector<std::string>& args, const ipaAnswers& answers) const {
    ipaResult r;
    std::string exePath = exe ? exe() : "";
    if (exePath.empty()) return {r, newError("ipatool не найден")};
    auto pass = passphrase(dataDir);
    if (!pass.ok()) return {r, wrap("ключ сессии: %w", pass.err)};
    if (auto e = makeDirs(home, 0700)) return {r, e};

    processSpec spec;
    spec.argv = {exePath};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Interactive on purpose: the secrets are typed at ipatool's prompts on a
    // terminal of its own, never passed as arguments.
    spec.argv.push_back("--format");
    spec.argv.push_back("json");
    spec.cwd = home;
    spec.env = childEnvironment(currentEnvironment(), home, proxyURL);
    // One MiB above maxLine, so that the longest line parseLines accepts fits with room for other
    // output.
    spec.outputLimit = maxLine + (1u << 20);
    spec.terminalInput = true;
    promptAnswerer prompts{pass.value, answers, {}, {}, false};
    spec.onOutput = [&prompts](std::string_view out) { return prompts.feed(out); };

    runOutcome o;
    auto p = runProcess(ctx, spec);
    if (!p.ok()) {
        o.started = false;
        o.startError = p.err.message();
    } else {
        r.lines = parseLines(p.value.out);
        auto errLines = parseLines(p.value.err);
        r.lines.insert(r.lines.end(), errLines.begin(), errLines.end());
        // Prompts are ordinary message lines; left in, one could be returned by last() as if it
        // were the command's answer.
        std::erase_if(r.lines, [](const ipaLine& l) { return isPrompt(l.str("message")); });
        r.stderrText = p.value.err;
        o.exitCode = p.value.exitCode;
        o.signal = p.value.signal;
    }
    r.codeGiven = prompts.codeGiven;
    std::vector<std::string> secrets = {pass.value};
    if (!answers.password.empty()) secrets.push_back(answers.password);
    // Has to come before the choice of error, which builds its text from these fields.
    scrubResult(r, secrets);
    // A run ended by promptAnswerer may also leave a bad exit status or an error text; taking its
    // own error first keeps errNeed2FA from being hidden by them.
    error e = ctx.err() ? ctx.err() : prompts.failed ? prompts.failed : chooseError(ctx, r, o);
    // Only chooseError's errors are rebuilt; the other two pass through unchanged. The second
    // scrub covers the start error, which scrubResult does not touch, and passing on the cause
    // lets runOnce still detect errStoreUnreachable.
    if (e && e != ctx.err() && e != prompts.failed) {
        e = ipatoolError(scrub(e.message(), secrets), e.cause());
        // The user gets a sentence; what ipatool said stays here.
        logf("ipatool {}: {}", args.empty() ? "" : args[0], e.message());
    }
    return {r, e};
}

// Starts at most three processes: the first, one after the cookies are set aside, and one without
// the proxy. The proxy URL is read once, so the cookie retry takes the same route as the first
// attempt.
std::pair<ipaResult, error> ipatoolRunner::runOnce(const context& ctx, const std::vector<std::string>& args,
                                                   const ipaAnswers& answers) const {
    std::string px = proxy ? proxy() : "";
    auto out = runVia(ctx, px, args, answers);
    if (out.second && !ctx.done() && brokenCookies(out.second) && !setCookiesAside(home)) {
        logLine("ipatool: unreadable cookie file set aside");
        out = runVia(ctx, px, args, answers);
    }
    // Without a proxy the first attempt was already direct, so a repeat would change nothing.
    if (out.second && !px.empty() && !ctx.done() && is(out.second, errStoreUnreachable)) {
        logf("ipatool via proxy: {}; retrying direct", out.second.message());
        out = runVia(ctx, "", args, answers);
    }
    return out;
}

// Each delay allows one more runOnce. The default delays give up to four attempts and 85 seconds
// of waiting; an empty list means a single attempt.
std::pair<ipaResult, error> ipatoolRunner::run(const context& ctx, const std::vector<std::string>& args,
                                               const ipaAnswers& answers) const {
    auto out = runOnce(ctx, args, answers);
    for (auto delay : retryDelays) {
        // Checked before each wait, so a success or a failure of another kind returns at once.
        if (!out.second || ctx.done() || !storefrontFailure(out.second)) break;
        logf("ipatool {}: {}; retrying in {}", args.empty() ? "" : args[0], out.second.message(), durationText(delay));
        // When the wait does not complete, the result of the last attempt is returned, not a new
        // error.
        if (!ctx.sleep(delay)) break;
        out = runOnce(ctx, args, answers);
    }
    return out;
}

}  // namespace velmora
