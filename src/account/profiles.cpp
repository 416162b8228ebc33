/*
 * Runs sign-ins, account checks and the page's profile routes. "/api/login" starts runLogin, which
 * works on its own thread and reports through the login field; when ipatool asks for a code, that
 * thread waits on a shared codeWait until handCode or a cancel wakes it. refreshAccount asks
 * ipatool who is signed in and updates the active profile. opMu covers an ipatool run and mu
 * covers the fields; where both are needed opMu is taken first, and mu is not held while ipatool
 * runs. loginGen tells a finished thread whether its sign-in is still the current one.
 */
#include "account/profiles.h"

#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <regex>
#include <thread>

#include "account/downloads.h"
#include "account/errors.h"
#include "account/ipatool.h"
#include "account/messages.h"
#include "account/names.h"
#include "account/setup.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/messages.h"
#include "core/router.h"
#include "net/proxy.h"
#include "platform/secret.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {

namespace {

// How long a running sign-in waits for the user's two-factor code.
constexpr auto codeWaitLimit = std::chrono::minutes(10);

// While the key store does not answer, the check runs again this often, at most this many times.
constexpr auto keyStoreRetryEvery = std::chrono::seconds(30);
// Twenty rounds of 30 seconds make about ten minutes; after that refreshAccount reports the
// account as signed out but keeps the profile.
constexpr int keyStoreRetries = 20;

bool sameEmail(const std::string& a, const std::string& b) { return lowerUnicode(a) == lowerUnicode(b); }

json profileJSON(const profile& p, bool masked) {
    json o = json::object();
    o["id"] = p.ID;
    if (!p.Label.empty()) o["label"] = p.Label;
    o["name"] = masked ? maskName(p.Name) : p.Name;
    o["email"] = masked ? maskEmail(p.Email) : p.Email;
    return o;
}

}  // namespace

// ---- store commands ----

result<account> ipatoolRunner::login(const context& ctx, const std::string& email, const std::string& password,
                                     const std::function<result<std::string>()>& code,
                                     const std::function<void()>& activity) const {
    // The password and the code are typed at ipatool's prompts, never passed as arguments.
    auto [r, e] = run(ctx, {"auth", "login", "--email", email}, ipaAnswers{password, code, activity});
    if (e) {
        // Returned bare, since runLogin treats it as a request for a code and not as a failure.
        if (is(e, errNeed2FA)) return errNeed2FA;
        // Apple refuses a wrong code with the same words as a wrong password.
        std::string t = lowerASCII(e.message());
        // Only text that came from ipatool is searched; an error of another type that contains
        // "incorrect" is passed on as it is.
        bool refused = as<ipatoolFailure>(e) && (t.find("incorrect") != std::string::npos ||
                                                 t.find("password_rejected") != std::string::npos ||
                                                 t.find("code_rejected") != std::string::npos);
        // codeGiven decides the meaning: "password_rejected" after a code was typed becomes
        // errCodeRejected, and before that errBadPassword. runLogin allows another try only for
        // the first.
        if (refused) return ipatoolError(e.message(), r.codeGiven ? errCodeRejected : errBadPassword);
        return e;
    }
    // ipatool can also end without an error and merely print that it needs a code.
    if (r.has("2FA code is required")) return errNeed2FA;
    // Success needs a line with a boolean "success": true and an e-mail. Other output is skipped,
    // and a run without such a line counts as not confirmed.
    for (auto& l : r.lines) {
        auto s = l.v.find("success");
        if (s == l.v.end() || !s->is_boolean() || !s->get<bool>() || l.str("email").empty()) continue;
        return account{l.str("name"), l.str("email")};
    }
    return newError("Apple не подтвердил вход");
}

result<account> ipatoolRunner::info(const context& ctx) const {
    auto [r, e] = run(ctx, {"auth", "info"});
    if (e) return e;
    auto l = r.last();
    // No e-mail in the last line means no account; the error text matches one of the phrases in
    // textRow that ask the user to sign in again.
    if (l.str("email").empty()) return newError("not logged in");
    return account{l.str("name"), l.str("email")};
}

// ---- profiles ----

std::string profileHome(const app& a, const std::string& id) { return a.dataDir + "/profiles/" + id; }

ipatoolRunner runnerFor(app& a, const std::string& id) {
    ipatoolRunner s;
    s.dataDir = a.dataDir;
    s.home = profileHome(a, id);
    auto tool = toolOf(a);
    // The lambda holds its own copy of tool, so it does not depend on the local variable after the
    // return.
    s.exe = [tool] { return tool && tool->ready() ? tool->path() : std::string(); };
    s.proxy = [] { return liveProxy(); };
    return s;
}

profile* findProfile(app& a, const std::string& id) {
    for (auto& p : accountOf(a).profiles)
        if (p.ID == id) return &p;
    return nullptr;
}

profile* profileByEmail(app& a, const std::string& email) {
    for (auto& p : accountOf(a).profiles)
        if (!p.Email.empty() && sameEmail(p.Email, email)) return &p;
    return nullptr;
}

// Writes the whole list every time, with real names and addresses, hence mode 0600 for the file
// and 0700 for the folder.
void saveProfiles(app& a) {
    const accountFields& f = accountOf(a);
    json list = json::array();
    for (auto& p : f.profiles) list.push_back(profileJSON(p, false));
    json doc = json::object();
    doc["active"] = f.activeID;
    // The file is replaced as a whole through a ".new" file, so an interrupted write does not
    // leave half a list behind.
    doc["list"] = list;
    (void)makeDirs(a.dataDir, 0700);
    if (auto e = writeFileAtomic(a.dataDir + "/profiles.json", doc.dump(2) + "\n", 0600, ".new"))
        logf("profiles: {}", e.message());
}

void loadProfiles(app& a) {
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    f.profiles.clear();
    f.activeID.clear();
    if (auto data = readFile(a.dataDir + "/profiles.json", 4 << 20); data.ok()) {
        try {
            auto doc = json::parse(data.value);
            if (doc.is_object()) {
                if (doc.contains("active") && doc["active"].is_string()) f.activeID = doc["active"];
                if (doc.contains("list") && doc["list"].is_array())
                    for (auto& o : doc["list"]) {
                        if (!o.is_object()) continue;
                        auto str = [&](const char* k) {
                            // A missing field or one of another type becomes an empty string; only
                            // a bad id drops the entry.
                            return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
                        };
                        profile p{str("id"), str("label"), str("name"), str("email")};
                        // The id names a folder: only our own form is accepted.
                        if (!std::regex_match(p.ID, std::regex("^[0-9a-f]{1,64}$"))) continue;
                        f.profiles.push_back(p);
                    }
            }
        } catch (const std::exception&) {
            logLine("profiles: unreadable profiles.json");
        }
    }
    std::error_code ec;
    std::string old = a.dataDir + "/ipatool-home";
    // Also reached when profiles.json was unreadable, as the list is empty then too.
    if (f.profiles.empty() && fs::is_directory(old + "/.ipatool", ec)) {
        std::string id = newProfileID();
        if (!id.empty() && !makeDirs(a.dataDir + "/profiles", 0700)) {
            fs::rename(old, profileHome(a, id), ec);
            if (!ec) {
                f.profiles.push_back(profile{id, "", "", ""});
                f.activeID = id;
                saveProfiles(a);
            } else {
                logf("profiles: moving ipatool-home: {}", ec.message());
            }
        }
    }
    if (!findProfile(a, f.activeID)) f.activeID = f.profiles.empty() ? "" : f.profiles.front().ID;
}

void activate(app& a, const profile& p) {
    accountFields& f = accountOf(a);
    f.activeID = p.ID;
    // Shows the stored name and address at once; callers that want them confirmed start
    // refreshAccount afterwards.
    f.acct = account{p.Name, p.Email};
    f.acctKnown = true;
    saveProfiles(a);
    if (f.onActivate) f.onActivate(a);
}

error forget(app& a, const std::string& id) {
    std::error_code ec;
    fs::remove_all(profileHome(a, id), ec);
    if (ec) return newError("remove " + profileHome(a, id) + ": " + ec.message());
    std::erase_if(accountOf(a).profiles, [&](const profile& p) { return p.ID == id; });
    return {};
}

// Keeps one profile per address: when another profile has the same e-mail, it is forgotten and its
// label moves to this one, unless this one has a label already.
void rememberLogin(app& a, const std::string& id, const account& acc) {
    std::string label;
    if (profile* other = profileByEmail(a, acc.Email); other && other->ID != id) {
        label = other->Label;
        (void)forget(a, other->ID);
    }
    // Looked up only after forget, because erasing moves the entries that follow in the vector.
    profile* p = findProfile(a, id);
    if (!p) {
        auto& profiles = accountOf(a).profiles;
        profiles.push_back(profile{id, "", "", ""});
        p = &profiles.back();
    }
    if (p->Label.empty()) p->Label = label;
    p->Name = acc.Name;
    p->Email = acc.Email;
    activate(a, *p);
}

void dropPending(app& a) {
    auto& pending = accountOf(a).pending;
    // Removes the folder only for an id that never became a profile; signing in again to a saved
    // account leaves its folder in place.
    if (pending && !findProfile(a, pending->id)) {
        std::error_code ec;
        fs::remove_all(profileHome(a, pending->id), ec);
    }
    pending.reset();
}

bool sweepForgotten(app& a, const std::string& id) {
    {
        std::lock_guard l(a.mu);
        const accountFields& f = accountOf(a);
        if (findProfile(a, id) || (f.pending && f.pending->id == id)) return false;
    }
    // The delete already removed the home under mu; only a run that started
    // after it can have made it again, and no new run picks a deleted id.
    std::error_code ec;
    // mu is already released here, so the disk work does not hold up the rest of the program.
    fs::remove_all(profileHome(a, id), ec);
    return true;
}

// Tells the caller whether err means that the sign-in is gone. The shown account is cleared only
// if id is still the active one; the profile and its folder stay for a new sign-in. Takes mu, so
// call it without the lock.
bool signInLost(app& a, const std::string& id, const error& err) {
    if (!is(err, errSignInRequired)) return false;
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    if (f.activeID == id) f.acct.reset();
    return true;
}

std::unique_lock<std::mutex> lockOp(app& a, const context& ctx) {
    std::unique_lock l(a.opMu, std::defer_lock);
    while (!l.try_lock()) {
        // sleep returns false once ctx has ended; the lock returned then is not owned.
        if (!ctx.sleep(50ms)) break;
    }
    return l;
}

// Waits for opMu and may run ipatool for up to two minutes, so it belongs on a background thread
// and must not be called with mu held.
void refreshAccount(app& a) {
    auto tool = toolOf(a);
    if (!tool || !tool->ready()) return;
    std::lock_guard op(a.opMu);
    accountFields& f = accountOf(a);
    std::string id;
    {
        std::lock_guard l(a.mu);
        id = f.activeID;
        if (id.empty()) {
            // With no profile there is nothing to ask, so the answer "not signed in" is already
            // certain.
            f.acctKnown = true;
            return;
        }
    }
    auto [ctx, cancel] = withTimeout(context::background(), 120s);
    auto res = runnerFor(a, id).info(ctx);
    cancel();
    // The profile may have been deleted while ipatool ran without mu; what the run wrote is then
    // removed and its answer dropped.
    if (sweepForgotten(a, id)) return;
    std::unique_lock l(a.mu);
    profile* p = findProfile(a, id);
    // The user may have switched meanwhile. The answer belongs to id and must not be stored for
    // another account.
    if (f.activeID != id || !p) return;
    if (!res.ok() && is(res.err, platform::errSecretStoreUnavailable) && f.keyStoreWaits < keyStoreRetries) {
        // The sign-in is not lost, only out of reach: the state says "checking"
        // and the check runs again later.
        f.keyStoreWaits++;
        f.acctKnown = false;
        logf("account: {}; checking again in {}", res.err.message(), durationText(keyStoreRetryEvery));
        // Unlocked early because this branch only has to start the waiting thread. The wait
        // happens there, so opMu is free for other runs during those 30 seconds.
        l.unlock();
        std::thread([&a] {
            // The check is repeated only if the sleep ran its full time; when the program quits it
            // returns false and the thread ends.
            if (a.quitSignal.sleep(keyStoreRetryEvery)) refreshAccount(a);
        }).detach();
        return;
    }
    f.acctKnown = true;
    // A later key store outage gets the full number of retries again.
    if (res.ok()) f.keyStoreWaits = 0;
    if (res.ok()) {
        f.acct = res.value;
        // This also fills in a migrated profile, which starts with an empty name and e-mail.
        p->Name = res.value.Name;
        p->Email = res.value.Email;
        saveProfiles(a);
    } else if (!p->Email.empty() || is(res.err, platform::errSecretStoreUnavailable)) {
        // The account is shown as signed out, but the profile stays listed so that the user can
        // sign in to it again.
        f.acct.reset();
    } else {
        f.acct.reset();
        // forget returns an empty error on success, so the negation means the profile is really
        // gone; only then may activeID be cleared.
        if (!forget(a, id)) {
            f.activeID.clear();
            saveProfiles(a);
        }
    }
}

void startRefreshAccount(app& a) {
    // Callers such as the switch route hold mu, while refreshAccount takes opMu and then mu, so it
    // has to run on another thread.
    std::thread([&a] { refreshAccount(a); }).detach();
}

// These words go into the state the page receives, so changing one changes that interface.
const char* phaseName(loginPhase p) {
    switch (p) {
        case loginPhase::working: return "working";
        case loginPhase::needCode: return "need_code";
        case loginPhase::error: return "error";
        case loginPhase::idle: break;
    }
    return "idle";
}

namespace {

clock::duration signInStepLimit() {
    // Tests shorten it; the program waits two minutes.
    if (std::string v = getenvStr("VELMORA_TEST_SIGNIN_STEP"); !v.empty()) {
        char* end = nullptr;
        double sec = std::strtod(v.c_str(), &end);
        // The whole value must be a positive number: "1.5" gives 1500 ms, while "2s" and "0" fall
        // back to two minutes.
        if (end && *end == 0 && sec > 0) return std::chrono::milliseconds(static_cast<int64_t>(sec * 1000));
    }
    return 2min;
}

// Ends a sign-in whose ipatool says nothing for longer than limit while it is
// not waiting for the user.
class stepWatch {
public:
    // The thread runs from construction on and cancels ctx when limit passes without a resume. It
    // looks every 100 ms, so it can fire slightly late.
    stepWatch(const context& ctx, cancelFunc cancel, clock::duration limit)
        : limit_(limit), thread_([this, ctx, cancel] {
              std::unique_lock l(mu_);
              while (!stopped_) {
                  if (!paused_ && clock::now() >= last_ + limit_) {
                      fired_ = true;
                      // Unlocked before cancel, so that whatever cancel wakes can call resume or
                      // pause without waiting for this thread.
                      l.unlock();
                      cancel();
                      return;
                  }
                  cv_.wait_for(l, 100ms);
                  // ctx ended for another reason: fired_ stays false, and the caller does not take
                  // it for a timeout.
                  if (ctx.done()) return;
              }
          }) {}
    ~stepWatch() { stop(); }
    void pause() {
        // While paused the limit is not checked, and resume sets last_ anew, so the time in
        // between does not count.
        std::lock_guard l(mu_);
        paused_ = true;
    }
    // Also: ipatool said something, the step starts again.
    void resume() {
        std::lock_guard l(mu_);
        paused_ = false;
        last_ = clock::now();
    }
    // True when the watch ended the run.
    bool stop() {
        {
            std::lock_guard l(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        // Can be called twice, by runLogin and again by the destructor; the second time there is
        // no thread left to join. After the join fired_ can no longer change.
        if (thread_.joinable()) thread_.join();
        std::lock_guard l(mu_);
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    clock::duration limit_;
    clock::time_point last_ = clock::now();
    bool paused_ = false, stopped_ = false, fired_ = false;
    // Must stay the last member: members are built in the order they are declared, and the thread
    // uses all the others as soon as it starts.
    std::thread thread_;
};

}  // namespace

// Returns at once; progress and result appear in the login field. Takes mu, so the caller must not
// hold it. The 90 minutes bound the whole sign-in, including waits for the lock and for the code.
void runLogin(app& a, const std::string& email, const std::string& password, const std::string& code) {
    auto [ctx, cancel] = withTimeout(context::background(), 90min);
    std::string id;
    uint64_t gen;
    {
        std::lock_guard l(a.mu);
        accountFields& f = accountOf(a);
        // Each sign-in gets a new number; the thread compares it at the end to see whether it was
        // superseded.
        gen = ++f.loginGen;
        f.login = loginState{loginPhase::working, ""};
        f.loginStop = cancel;
        // The id picks the folder ipatool works in. A pending sign-in goes on in its own folder, a
        // known e-mail reuses that profile's folder, and otherwise a new id is made, which becomes
        // a profile only on success.
        if (f.pending)
            id = f.pending->id;
        else if (profile* p = profileByEmail(a, email))
            id = p->ID;
        else
            id = newProfileID();
    }
    // Everything but the app is captured by value, since the thread outlives this call.
    std::thread([&a, ctx = ctx, cancel = cancel, id, email, password, code, gen] {
        result<account> res = account{};
        bool codeTyped = false;
        // ipatool asks for the code after Apple asked for one. A code sent with
        // this sign-in answers at once; otherwise ipatool waits while the page
        // asks the user ("need_code") and the code comes through "/api/login".
        std::optional<std::string> given = code.empty() ? std::nullopt : std::optional<std::string>(code);
        auto askCode = [&]() -> result<std::string> {
            // A code is kept once it is known, so a second prompt in the same run gets the same
            // code without asking the user again.
            if (given) {
                codeTyped = true;
                return *given;
            }
            // Shared by this thread, the ctx callback and handCode, so it lives until the last of
            // them lets go of it.
            auto w = std::make_shared<codeWait>();
            {
                std::lock_guard l(a.mu);
                accountFields& f = accountOf(a);
                // Keeps the e-mail and password so that the page can send the code alone. An
                // existing entry is left as it is, which preserves its attempts count.
                if (!f.pending) f.pending = pendingLogin{id, email, password, 0};
                f.login = loginState{loginPhase::needCode, ""};
                f.codeWaiting = w;
            }
            auto wake = ctx.onDone([w] {
                // Taking the lock before notifying closes the gap between the waiter's test of
                // ctx.done() and its going to sleep; without it the wake-up could be lost.
                std::lock_guard l(w->mu);
                w->cv.notify_all();
            });
            std::optional<std::string> got;
            {
                std::unique_lock wl(w->mu);
                w->cv.wait_until(wl, clock::now() + codeWaitLimit, [&] { return w->code.has_value() || ctx.done(); });
                got = w->code;
            }
            {
                std::lock_guard l(a.mu);
                accountFields& f = accountOf(a);
                // Clears only its own entry, because a newer sign-in may have put another one
                // there.
                if (f.codeWaiting == w) f.codeWaiting.reset();
            }
            // A cancel wins even if a code arrived at the same moment.
            if (auto e = ctx.err()) return e;
            // Waited too long: ipatool ends; a code sent later starts a new sign-in.
            if (!got) return errNeed2FA;
            given = got;
            codeTyped = true;
            return *got;
        };
        {
            // Taken before the watch starts, so waiting for another ipatool run does not use up
            // the step limit.
            auto op = lockOp(a, ctx);
            // Each step (up to the code prompt, then after the code) gets a
            // bounded time without a word from ipatool; the wait for the user's
            // code is not such a step.
            stepWatch watch(ctx, cancel, signInStepLimit());
            auto typeCode = [&]() -> result<std::string> {
                // The user may take up to ten minutes, far more than the two-minute step limit, so
                // the watch pauses for that time.
                watch.pause();
                auto c = askCode();
                watch.resume();
                return c;
            };
            // If ctx ended while waiting for opMu, the lock is not owned and ipatool must not be
            // started.
            if (auto e = ctx.err())
                res = e;
            else
                res = runnerFor(a, id).login(ctx, email, password, typeCode, [&watch] { watch.resume(); });
            bool timedOut = watch.stop();
            if (timedOut) res = wrap("ipatool: %w", errStepTimeout);
            // Read before the cancel() below, after which ctx would always look cancelled. The
            // watch ends ctx through the same cancel, so a timeout has to be ruled out first.
            bool canceled = !timedOut && is(ctx.err(), contextCanceled);
            cancel();
            // Gives opMu back before mu is taken, so the next ipatool run need not wait for the
            // bookkeeping.
            op = {};
            // A run ended by a cancel may have written its folder after the
            // cancel removed it: what no profile and no waiting sign-in owns goes.
            struct sweepAtEnd {
                app& a;
                const std::string& id;
                ~sweepAtEnd() { sweepForgotten(a, id); }
            } sweep{a, id};
            // Declared after sweep and so released before it: sweepForgotten takes mu itself, and
            // it must see the final fields.
            std::lock_guard l(a.mu);
            accountFields& f = accountOf(a);
            // Cancelled while waiting for the code: the route already ended it,
            // and a newer sign-in may own the fields by now.
            if (f.loginGen != gen) return;
            f.loginStop = nullptr;
            f.codeWaiting.reset();
            if (canceled) {
                dropPending(a);
                f.login = loginState{};
            } else if (!res.ok() && is(res.err, errNeed2FA)) {
                // Keeps the folder and the login data, so that a code sent later starts a new run
                // under the same id.
                if (!f.pending) f.pending = pendingLogin{id, email, password, 0};
                f.login = loginState{loginPhase::needCode, ""};
            } else if (!res.ok()) {
                std::string msg = friendly(res.err);
                bool retry = false;
                if (codeTyped && f.pending) {
                    // Counts failed runs in which a code was typed. Rejections one and two give 1
                    // and 2, both below 3, so the page asks again; the third gives 3 and ends the
                    // sign-in.
                    f.pending->attempts++;
                    retry = f.pending->attempts < 3 && is(res.err, errCodeRejected);
                }
                if (retry) {
                    f.login = loginState{loginPhase::needCode, msg};
                } else {
                    // dropPending finds the folder through f.pending, so an entry with just the id
                    // is made when there is none. The folder of a saved profile still stays.
                    if (!f.pending) f.pending = pendingLogin{id, "", "", 0};
                    dropPending(a);
                    f.login = loginState{loginPhase::error, msg};
                }
            } else {
                // Adds the profile before pending is cleared, so the folder has an owner
                // throughout. A plain reset is enough here because nothing is to be deleted.
                rememberLogin(a, id, res.value);
                f.pending.reset();
                f.logins++;
                f.login = loginState{};
            }
        }
    }).detach();
}

namespace {

// A code for the sign-in whose ipatool is waiting for one; false when none waits.
bool handCode(app& a, const std::string& code) {
    // mu is held while w->mu is taken. askCode does not hold the two together, so they cannot
    // block each other.
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    auto w = f.codeWaiting;
    if (!w) return false;
    {
        std::lock_guard wl(w->mu);
        w->code = code;
    }
    w->cv.notify_all();
    // A second code finds no waiter and is not written over the first. The phase becomes "working"
    // at once, without waiting for the thread to wake.
    f.codeWaiting.reset();
    f.login = loginState{loginPhase::working, ""};
    return true;
}

}  // namespace

// ---- state ----

namespace {

// Carries the answer from the before hook to the locked hook of the same state build.
struct accountScratch {
    bool ipatoolReady = false;
};

}  // namespace

void addAccountState(app& a) {
    app::stateHook h;
    // The tool is asked here and not in the locked hook, which reads the account fields.
    h.before = [](app& a, stateBuild& b) {
        auto tool = toolOf(a);
        b.scratch<accountScratch>().ipatoolReady = tool && tool->ready();
    };
    h.locked = [](app& a, stateBuild& b) {
        const accountFields& f = accountOf(a);
        bool ready = b.scratch<accountScratch>().ipatoolReady;
        json info = nullptr;
        if (f.acct) info = json{{"name", maskName(f.acct->Name)}, {"email", maskEmail(f.acct->Email)}};
        // Without a ready ipatool refreshAccount returns early and leaves acctKnown unset, so the
        // page would show a check that never ends; !ready prevents that.
        b.doc["account"] = json{{"known", f.acctKnown || !ready}, {"loggedIn", f.acct.has_value()}, {"info", info}};
        json list = json::array();
        // Two of the user's own Apple IDs must not look alike.
        std::vector<std::string> emails;
        for (auto& p : f.profiles) emails.push_back(p.Email);
        // The masked addresses are matched to the profiles by index, so emails has one entry per
        // profile, even where the address is empty.
        auto shown = maskEmailsApart(emails);
        for (size_t i = 0; i < f.profiles.size(); i++) {
            json o = profileJSON(f.profiles[i], true);
            // Replaces the address masked on its own by profileJSON with the one that stays
            // distinct within the list.
            o["email"] = shown[i];
            list.push_back(std::move(o));
        }
        b.doc["profiles"] = json{{"active", f.activeID}, {"list", list}};
        json login = json{{"phase", phaseName(f.login.Phase)}};
        if (!f.login.Message.empty()) login["message"] = f.login.Message;
        b.doc["login"] = login;
        b.doc["logins"] = f.logins;
    };
    a.stateHooks.push_back(std::move(h));
}

// ---- routes ----

void addProfileRoutes(router& r) {
    r.add("/api/login", guard::header, [](app& a, const request& req, response& res) {
        std::string email, password, code;
        if (decode(req, {{"email", &email}, {"password", &password}, {"code", &code}})) {
            writeError(res, refusal::badRequest);
            return;
        }
        // The password is left untrimmed, as spaces can be part of it.
        email = trimSpace(email);
        code = trimSpace(code);
        {
            std::lock_guard l(a.mu);
            const accountFields& f = accountOf(a);
            if (f.login.Phase == loginPhase::working) {
                writeError(res, refusal::failed, "Вход уже выполняется");
                return;
            }
            // For a code that belongs to a pending sign-in the stored e-mail and password replace
            // whatever the page sent, so it may send the code alone.
            if (!code.empty() && f.pending) {
                email = f.pending->email;
                password = f.pending->password;
            }
        }
        if (email.empty() || password.empty()) {
            writeError(res, refusal::failed, "Введите почту и пароль");
            return;
        }
        // An empty code is fine and means that ipatool may still ask; anything else must be
        // exactly six digits, such as "012345".
        if (!code.empty() && !std::regex_match(code, std::regex("^[0-9]{6}$"))) {
            writeError(res, refusal::failed, "Код — 6 цифр");
            return;
        }
        // A waiting ipatool takes the code and goes on. If none waits, runLogin starts a run that
        // answers the prompt with this code. Both take mu, which is why the block above has
        // released it.
        if (code.empty() || !handCode(a, code)) runLogin(a, email, password, code);
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/login/cancel", guard::header, [](app& a, const request&, response& res) {
        std::lock_guard l(a.mu);
        accountFields& f = accountOf(a);
        if (f.login.Phase == loginPhase::working) {
            // Only ends ctx; the sign-in thread then clears the fields itself, so the page may
            // still see "working" for a moment.
            if (f.loginStop) f.loginStop();
        } else {
            // A sign-in whose ipatool waits for the code ends here and now; its
            // task finds it superseded and leaves the fields alone.
            if (f.codeWaiting) {
                // Raised before the stop, so the thread finds another number when it gets mu and
                // leaves the reset below untouched.
                f.loginGen++;
                if (f.loginStop) f.loginStop();
                f.loginStop = nullptr;
                f.codeWaiting.reset();
            }
            dropPending(a);
            f.login = loginState{};
        }
        writeJSON(res, json{{"ok", true}});
    });

    using action = std::function<std::string(app&, profile&, const std::string& label, error& err)>;
    // Shared frame of the profile routes: it finds the profile and calls act with mu held, so an
    // action must not take mu. An empty message means success; an error set in err replaces the
    // message.
    auto profileRoute = [&r](const std::string& path, action act) {
        r.add(path, guard::header, [act](app& a, const request& req, response& res) {
            std::string id, label;
            if (decode(req, {{"id", &id}, {"label", &label}})) {
                writeError(res, refusal::badRequest);
                return;
            }
            std::lock_guard l(a.mu);
            profile* p = findProfile(a, id);
            if (!p) {
                writeError(res, refusal::failed, "Профиль не найден");
                return;
            }
            const loginState& login = accountOf(a).login;
            // A running or waiting sign-in may be using this very profile's folder, and it changes
            // the active profile when it succeeds.
            if (login.Phase == loginPhase::working || login.Phase == loginPhase::needCode) {
                writeError(res, refusal::failed, "Дождитесь окончания входа");
                return;
            }
            error err;
            std::string msg = act(a, *p, label, err);
            if (err) msg = friendly(err);
            if (!msg.empty())
                writeError(res, refusal::failed, msg);
            else
                writeJSON(res, json{{"ok", true}});
        });
    };

    profileRoute("/api/profile/switch", [](app& a, profile& p, const std::string&, error&) {
        // Clears an error message left from an earlier sign-in, which has nothing to do with the
        // chosen profile.
        accountOf(a).login = loginState{};
        activate(a, p);
        startRefreshAccount(a);
        return std::string();
    });
    profileRoute("/api/profile/rename", [](app& a, profile& p, const std::string& label, error&) {
        // An empty label is allowed and removes the name, since profileJSON leaves it out.
        p.Label = firstCodePoints(trimSpace(label), 40);
        saveProfiles(a);
        return std::string();
    });
    profileRoute("/api/profile/delete", [](app& a, profile& p, const std::string&, error& err) {
        // A download that is not done still works with this profile, so its folder has to stay.
        for (auto& j : a.jobs)
            if (!j->Done && j->Profile == p.ID) return std::string("Дождитесь окончания скачивания с этого аккаунта");
        // forget erases the entry p refers to, so the id is copied first and p is not used
        // afterwards.
        std::string id = p.ID;
        if ((err = forget(a, id))) return std::string();
        accountFields& f = accountOf(a);
        if (f.activeID == id) {
            f.activeID.clear();
            f.acct.reset();
            if (!f.profiles.empty()) {
                // The first remaining profile takes over, shown from its stored data until the
                // check answers.
                activate(a, f.profiles.front());
                startRefreshAccount(a);
            }
        }
        // Needed when the deleted profile was not the active one or was the last, since activate
        // has not saved the list then.
        saveProfiles(a);
        return std::string();
    });
}

void registerAccount(app& a, router& r) {
    registerAccountMessages();
    addProfileRoutes(r);
    addDownloadRoutes(r);
    addAccountState(a);
    addDownloadState(a);
    std::lock_guard l(a.mu);
    // Called without mu, as it takes the lock itself. Clearing acctKnown makes the state say
    // "checking" until refreshAccount has asked the newly fetched ipatool.
    accountOf(a).onIpatoolFetched = [](app& a) {
        {
            std::lock_guard l(a.mu);
            accountOf(a).acctKnown = false;
        }
        startRefreshAccount(a);
    };
}

// Loads only what is stored on disk; asking ipatool about the account is left to
// startRefreshAccount.
void loadAccount(app& a) {
    loadProfiles(a);
    removeIncoming(a);
}

}  // namespace velmora
