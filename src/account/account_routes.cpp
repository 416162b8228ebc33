/*
 * Answers the requests that sign in and manage profiles, and adds the account sections to the
 * state document. Both sides meet in accountFields: the handlers change it with mu held, and the
 * locked state hook reads it for the page. The login route answers ok whatever comes of the
 * sign-in, whose phase and message then show in the "login" section. The profile routes share one
 * wrapper that finds the profile and refuses while a sign-in is under way.
 */
#include "account/account_routes.h"

#include "account/account_check.h"
#include "account/downloads.h"
#include "account/ipatool.h"
#include "account/messages.h"
#include "account/profile_store.h"
#include "account/setup.h"
#include "account/sign_in.h"
#include "base/strings.h"
#include "core/messages.h"
#include "core/router.h"

namespace velmora {

// ---- state ----

namespace {

// Carries the ipatool answer from the before hook to the locked hook of the same state document.
struct accountScratch {
    bool ipatoolReady = false;
};

}  // namespace

void addAccountState(app& a) {
    app::stateHook h;
    h.before = [](app& a, stateBuild& b) {
        // Without a tool object this counts as not ready.
        auto tool = toolOf(a);
        b.scratch<accountScratch>().ipatoolReady = tool && tool->ready();
    };
    h.locked = [](app& a, stateBuild& b) {
        const accountFields& f = accountOf(a);
        bool ready = b.scratch<accountScratch>().ipatoolReady;
        json info = nullptr;
        if (f.acct) info = json{{"name", maskName(f.acct->Name)}, {"email", maskEmail(f.acct->Email)}};
        // While ipatool is not ready the account counts as known even if it was never checked:
        // acctKnown false and ready false give known true, loggedIn false.
        b.doc["account"] = json{{"known", f.acctKnown || !ready}, {"loggedIn", f.acct.has_value()}, {"info", info}};
        json list = json::array();
        // Two of the user's own Apple IDs must not look alike.
        std::vector<std::string> emails;
        // One e-mail for each profile, in the same order, so shown[i] below belongs to
        // profiles[i].
        for (auto& p : f.profiles) emails.push_back(p.Email);
        auto shown = maskEmailsApart(emails);
        for (size_t i = 0; i < f.profiles.size(); i++) {
            json o = profileJSON(f.profiles[i], true);
            // Replaces the e-mail from profileJSON: telling masks apart takes the whole list,
            // which a single profile does not have.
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
        // Trimmed before the checks, so an e-mail of spaces counts as empty. The password stays as
        // typed, since spaces may belong to it.
        email = trimSpace(email);
        code = trimSpace(code);
        {
            std::lock_guard l(a.mu);
            const accountFields& f = accountOf(a);
            if (f.login.Phase == loginPhase::working) {
                writeError(res, refusal::failed, "Вход уже выполняется");
                return;
            }
            // A code belongs to the sign-in that asked for it, so the pending e-mail and password
            // replace those in the request, and the page can send the code alone.
            if (!code.empty() && f.pending) {
                email = f.pending->email;
                password = f.pending->password;
            }
        }
        if (email.empty() || password.empty()) {
            writeError(res, refusal::failed, "Введите почту и пароль");
            return;
        }
        if (!code.empty() && (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)) {
            writeError(res, refusal::failed, "Код — 6 цифр");
            return;
        }
        // When a waiting sign-in takes the code, nothing new is started. Otherwise a sign-in runs
        // from the beginning, with the code if there is one.
        if (code.empty() || !handCode(a, code)) runLogin(a, email, password, code);
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/login/cancel", guard::header, [](app& a, const request&, response& res) {
        std::lock_guard l(a.mu);
        accountFields& f = accountOf(a);
        if (f.login.Phase == loginPhase::working) {
            if (f.loginStop) f.loginStop();
        } else {
            // A sign-in whose ipatool waits for the code ends here and now; its
            // task finds it superseded and leaves the fields alone.
            if (f.codeWaiting) {
                f.loginGen++;
                if (f.loginStop) f.loginStop();
                f.loginStop = nullptr;
                f.codeWaiting.reset();
            }
            // Once the pending sign-in is dropped, a later code without e-mail and password is
            // refused by the login route.
            dropPending(a);
            f.login = loginState{};
        }
        writeJSON(res, json{{"ok", true}});
    });

    using action = std::function<std::string(app&, profile&, const std::string& label, error& err)>;
    // An action runs with mu held. It refuses by returning a text for the user or by setting err,
    // whose friendly text then replaces the returned one; an empty text means success.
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
        // Clears the message of an earlier failed sign-in, which has nothing to do with the
        // profile now chosen.
        accountOf(a).login = loginState{};
        activate(a, p);
        // On its own thread, because the check blocks and mu is held here.
        startRefreshAccount(a);
        return std::string();
    });
    profileRoute("/api/profile/rename", [](app& a, profile& p, const std::string& label, error&) {
        // Cut by code points, not bytes: 40 Cyrillic letters fit whole, and no letter is split.
        p.Label = firstCodePoints(trimSpace(label), 40);
        saveProfiles(a);
        return std::string();
    });
    profileRoute("/api/profile/delete", [](app& a, profile& p, const std::string&, error& err) {
        for (auto& j : a.jobs)
            if (!j->Done && j->Profile == p.ID) return std::string("Дождитесь окончания скачивания с этого аккаунта");
        // Copied because p may no longer be valid once forget has taken the profile out of the
        // list.
        std::string id = p.ID;
        if ((err = forget(a, id))) return std::string();
        accountFields& f = accountOf(a);
        // Deleting the active profile makes the first remaining one active: with A active and B
        // left, B takes over and is checked. With none left, activeID is empty and nobody is
        // signed in.
        if (f.activeID == id) {
            f.activeID.clear();
            f.acct.reset();
            if (!f.profiles.empty()) {
                activate(a, f.profiles.front());
                startRefreshAccount(a);
            }
        }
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
    // Runs with opMu held. The check takes opMu too, so it needs a thread of its own; calling it
    // directly here would wait for itself.
    accountOf(a).onIpatoolFetched = [](app& a) {
        {
            std::lock_guard l(a.mu);
            accountOf(a).acctKnown = false;
        }
        startRefreshAccount(a);
    };
}

// Call this before a download can start, since removeIncoming deletes the folder that running
// downloads write to.
void loadAccount(app& a) {
    loadProfiles(a);
    removeIncoming(a);
}

}  // namespace velmora
