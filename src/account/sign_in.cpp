#include "account/sign_in.h"

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "account/errors.h"
#include "account/names.h"
#include "account/profile_store.h"
#include "base/process.h"
#include "core/messages.h"

using namespace std::chrono_literals;

namespace velmora {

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

// How long a running sign-in waits for the user's two-factor code.
constexpr auto codeWaitLimit = std::chrono::minutes(10);

clock::duration signInStepLimit() {
    // Tests shorten it; the program waits two minutes.
    if (std::string v = getenvStr("VELMORA_TEST_SIGNIN_STEP"); !v.empty()) {
        char* end = nullptr;
        double sec = std::strtod(v.c_str(), &end);
        if (end && *end == 0 && sec > 0) return std::chrono::milliseconds(static_cast<int64_t>(sec * 1000));
    }
    return 2min;
}

// Ends a sign-in whose ipatool says nothing for longer than limit while it is
// not waiting for the user.
class stepWatch {
public:
    stepWatch(const context& ctx, cancelFunc cancel, clock::duration limit)
        : limit_(limit), thread_([this, ctx, cancel] {
              std::unique_lock l(mu_);
              while (!stopped_) {
                  if (!paused_ && clock::now() >= last_ + limit_) {
                      fired_ = true;
                      l.unlock();
                      cancel();
                      return;
                  }
                  cv_.wait_for(l, 100ms);
                  if (ctx.done()) return;
              }
          }) {}
    ~stepWatch() { stop(); }
    void pause() {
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
    std::thread thread_;
};

}  // namespace

void runLogin(app& a, const std::string& email, const std::string& password, const std::string& code) {
    auto [ctx, cancel] = withTimeout(context::background(), 90min);
    std::string id;
    uint64_t gen;
    {
        std::lock_guard l(a.mu);
        accountFields& f = accountOf(a);
        gen = ++f.loginGen;
        f.login = loginState{loginPhase::working, ""};
        f.loginStop = cancel;
        if (f.pending)
            id = f.pending->id;
        else if (profile* p = profileByEmail(a, email))
            id = p->ID;
        else
            id = newProfileID();
    }
    std::thread([&a, ctx = ctx, cancel = cancel, id, email, password, code, gen] {
        result<account> res = account{};
        bool codeTyped = false;
        // ipatool asks for the code after Apple asked for one. A code sent with
        // this sign-in answers at once; otherwise ipatool waits while the page
        // asks the user ("need_code") and the code comes through "/api/login".
        std::optional<std::string> given = code.empty() ? std::nullopt : std::optional<std::string>(code);
        auto askCode = [&]() -> result<std::string> {
            if (given) {
                codeTyped = true;
                return *given;
            }
            auto w = std::make_shared<codeWait>();
            {
                std::lock_guard l(a.mu);
                accountFields& f = accountOf(a);
                if (!f.pending) f.pending = pendingLogin{id, email, password, 0};
                f.login = loginState{loginPhase::needCode, ""};
                f.codeWaiting = w;
            }
            auto wake = ctx.onDone([w] {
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
                if (f.codeWaiting == w) f.codeWaiting.reset();
            }
            if (auto e = ctx.err()) return e;
            // Waited too long: ipatool ends; a code sent later starts a new sign-in.
            if (!got) return errNeed2FA;
            given = got;
            codeTyped = true;
            return *got;
        };
        {
            auto op = lockOp(a, ctx);
            // Each step (up to the code prompt, then after the code) gets a
            // bounded time without a word from ipatool; the wait for the user's
            // code is not such a step.
            stepWatch watch(ctx, cancel, signInStepLimit());
            auto typeCode = [&]() -> result<std::string> {
                watch.pause();
                auto c = askCode();
                watch.resume();
                return c;
            };
            if (auto e = ctx.err())
                res = e;
            else
                res = runnerFor(a, id).login(ctx, email, password, typeCode, [&watch] { watch.resume(); });
            bool timedOut = watch.stop();
            if (timedOut) res = wrap("ipatool: %w", errStepTimeout);
            bool canceled = !timedOut && is(ctx.err(), contextCanceled);
            cancel();
            op = {};
            // A run ended by a cancel may have written its folder after the
            // cancel removed it: what no profile and no waiting sign-in owns goes.
            struct sweepAtEnd {
                app& a;
                const std::string& id;
                ~sweepAtEnd() { sweepForgotten(a, id); }
            } sweep{a, id};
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
                if (!f.pending) f.pending = pendingLogin{id, email, password, 0};
                f.login = loginState{loginPhase::needCode, ""};
            } else if (!res.ok()) {
                std::string msg = friendly(res.err);
                bool retry = false;
                if (codeTyped && f.pending) {
                    f.pending->attempts++;
                    retry = f.pending->attempts < 3 && is(res.err, errCodeRejected);
                }
                if (retry) {
                    f.login = loginState{loginPhase::needCode, msg};
                } else {
                    if (!f.pending) f.pending = pendingLogin{id, "", "", 0};
                    dropPending(a);
                    f.login = loginState{loginPhase::error, msg};
                }
            } else {
                rememberLogin(a, id, res.value);
                f.pending.reset();
                f.logins++;
                f.login = loginState{};
            }
        }
    }).detach();
}

bool handCode(app& a, const std::string& code) {
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    auto w = f.codeWaiting;
    if (!w) return false;
    {
        std::lock_guard wl(w->mu);
        w->code = code;
    }
    w->cv.notify_all();
    f.codeWaiting.reset();
    f.login = loginState{loginPhase::working, ""};
    return true;
}

}  // namespace velmora
