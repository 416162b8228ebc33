#include "account/profiles.h"

#include <filesystem>
#include <regex>
#include <thread>

#include "account/downloads.h"
#include "account/errors.h"
#include "account/friendly.h"
#include "account/ipatool.h"
#include "account/names.h"
#include "account/proxy.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/server.h"
#include "core/strings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {

namespace {

bool sameEmail(const std::string& a, const std::string& b) { return lowerText(a) == lowerText(b); }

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

result<account> session::login(const context& ctx, const std::string& email, const std::string& password,
                               const std::string& code) const {
    std::vector<std::string> args = {"auth", "login", "--email", email, "--password", password};
    if (!code.empty()) {
        args.push_back("--auth-code");
        args.push_back(code);
    }
    auto [r, e] = run(ctx, args);
    if (e) {
        std::string t = lowerASCII(e.message());
        if (code.empty() && (t.find("incorrect") != std::string::npos || t.find("password_rejected") != std::string::npos))
            return errBadPassword;
        return e;
    }
    if (r.has("2FA code is required")) return errNeed2FA;
    for (auto& l : r.lines) {
        auto s = l.v.find("success");
        if (s == l.v.end() || !s->is_boolean() || !s->get<bool>() || l.str("email").empty()) continue;
        return account{l.str("name"), l.str("email")};
    }
    return newError("Apple не подтвердил вход");
}

result<account> session::info(const context& ctx) const {
    auto [r, e] = run(ctx, {"auth", "info"});
    if (e) return e;
    auto l = r.last();
    if (l.str("email").empty()) return newError("not logged in");
    return account{l.str("name"), l.str("email")};
}

// ---- profiles ----

std::string profileHome(const app& a, const std::string& id) { return a.dataDir + "/profiles/" + id; }

session sessionFor(app& a, const std::string& id) {
    session s;
    s.dataDir = a.dataDir;
    s.home = profileHome(a, id);
    auto tool = a.tool;
    s.exe = [tool] { return tool && tool->ready() ? tool->path() : std::string(); };
    s.proxy = [] { return liveProxy(); };
    return s;
}

profile* findProfile(app& a, const std::string& id) {
    for (auto& p : a.profiles)
        if (p.ID == id) return &p;
    return nullptr;
}

profile* profileByEmail(app& a, const std::string& email) {
    for (auto& p : a.profiles)
        if (!p.Email.empty() && sameEmail(p.Email, email)) return &p;
    return nullptr;
}

void saveProfiles(app& a) {
    json list = json::array();
    for (auto& p : a.profiles) list.push_back(profileJSON(p, false));
    json doc = json::object();
    doc["active"] = a.activeID;
    doc["list"] = list;
    (void)makeDirs(a.dataDir, 0700);
    if (auto e = writeFileAtomic(a.dataDir + "/profiles.json", doc.dump(2) + "\n", 0600, ".new"))
        logf("profiles: {}", e.message());
}

void loadProfiles(app& a) {
    std::lock_guard l(a.mu);
    a.profiles.clear();
    a.activeID.clear();
    if (auto data = readFile(a.dataDir + "/profiles.json", 4 << 20); data.ok()) {
        try {
            auto doc = json::parse(data.value);
            if (doc.is_object()) {
                if (doc.contains("active") && doc["active"].is_string()) a.activeID = doc["active"];
                if (doc.contains("list") && doc["list"].is_array())
                    for (auto& o : doc["list"]) {
                        if (!o.is_object()) continue;
                        auto str = [&](const char* k) {
                            return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
                        };
                        profile p{str("id"), str("label"), str("name"), str("email")};
                        // The id names a folder: only our own form is accepted.
                        if (!std::regex_match(p.ID, std::regex("^[0-9a-f]{1,64}$"))) continue;
                        a.profiles.push_back(p);
                    }
            }
        } catch (const std::exception&) {
            logLine("profiles: unreadable profiles.json");
        }
    }
    std::error_code ec;
    std::string old = a.dataDir + "/ipatool-home";
    if (a.profiles.empty() && fs::is_directory(old + "/.ipatool", ec)) {
        std::string id = newProfileID();
        if (!id.empty() && !makeDirs(a.dataDir + "/profiles", 0700)) {
            fs::rename(old, profileHome(a, id), ec);
            if (!ec) {
                a.profiles.push_back(profile{id, "", "", ""});
                a.activeID = id;
                saveProfiles(a);
            } else {
                logf("profiles: moving ipatool-home: {}", ec.message());
            }
        }
    }
    if (!findProfile(a, a.activeID)) a.activeID = a.profiles.empty() ? "" : a.profiles.front().ID;
}

void activate(app& a, const profile& p) {
    a.activeID = p.ID;
    a.acct = account{p.Name, p.Email};
    a.acctKnown = true;
    saveProfiles(a);
    a.catalogKick->signal();
}

error forget(app& a, const std::string& id) {
    std::error_code ec;
    fs::remove_all(profileHome(a, id), ec);
    if (ec) return newError("remove " + profileHome(a, id) + ": " + ec.message());
    std::erase_if(a.profiles, [&](const profile& p) { return p.ID == id; });
    return {};
}

void rememberLogin(app& a, const std::string& id, const account& acc) {
    std::string label;
    if (profile* other = profileByEmail(a, acc.Email); other && other->ID != id) {
        label = other->Label;
        (void)forget(a, other->ID);
    }
    profile* p = findProfile(a, id);
    if (!p) {
        a.profiles.push_back(profile{id, "", "", ""});
        p = &a.profiles.back();
    }
    if (p->Label.empty()) p->Label = label;
    p->Name = acc.Name;
    p->Email = acc.Email;
    activate(a, *p);
}

void dropPending(app& a) {
    if (a.pending && !findProfile(a, a.pending->id)) {
        std::error_code ec;
        fs::remove_all(profileHome(a, a.pending->id), ec);
    }
    a.pending.reset();
}

bool sessionLost(app& a, const std::string& id, const error& err) {
    if (!err || friendly(err).find("войти") == std::string::npos) return false;
    std::lock_guard l(a.mu);
    if (a.activeID == id) a.acct.reset();
    return true;
}

std::unique_lock<std::mutex> lockOp(app& a, const context& ctx) {
    std::unique_lock l(a.opMu, std::defer_lock);
    while (!l.try_lock()) {
        if (!ctx.sleep(50ms)) break;
    }
    return l;
}

void refreshAccount(app& a) {
    if (!a.tool || !a.tool->ready()) return;
    std::lock_guard op(a.opMu);
    std::string id;
    {
        std::lock_guard l(a.mu);
        id = a.activeID;
        if (id.empty()) {
            a.acctKnown = true;
            return;
        }
    }
    auto [ctx, cancel] = withTimeout(context::background(), 120s);
    auto res = sessionFor(a, id).info(ctx);
    cancel();
    std::unique_lock l(a.mu);
    profile* p = findProfile(a, id);
    if (!p && !(a.pending && a.pending->id == id)) {
        // Deleted while ipatool ran: what it wrote into the home since must go too.
        l.unlock();
        std::error_code ec;
        fs::remove_all(profileHome(a, id), ec);
        return;
    }
    if (a.activeID != id || !p) return;
    a.acctKnown = true;
    if (res.ok()) {
        a.acct = res.value;
        p->Name = res.value.Name;
        p->Email = res.value.Email;
        saveProfiles(a);
    } else if (!p->Email.empty()) {
        a.acct.reset();
    } else {
        a.acct.reset();
        if (!forget(a, id)) {
            a.activeID.clear();
            saveProfiles(a);
        }
    }
}

void startRefreshAccount(app& a) {
    std::thread([&a] { refreshAccount(a); }).detach();
}

void runLogin(app& a, const std::string& email, const std::string& password, const std::string& code) {
    auto [ctx, cancel] = withTimeout(context::background(), 90min);
    std::string id;
    {
        std::lock_guard l(a.mu);
        a.login = loginState{"working", ""};
        a.loginStop = cancel;
        if (a.pending)
            id = a.pending->id;
        else if (profile* p = profileByEmail(a, email))
            id = p->ID;
        else
            id = newProfileID();
    }
    std::thread([&a, ctx = ctx, cancel = cancel, id, email, password, code] {
        result<account> res = account{};
        {
            auto op = lockOp(a, ctx);
            if (auto e = ctx.err())
                res = e;
            else
                res = sessionFor(a, id).login(ctx, email, password, code);
            bool canceled = is(ctx.err(), contextCanceled);
            cancel();
            op = {};
            std::lock_guard l(a.mu);
            a.loginStop = nullptr;
            if (canceled) {
                dropPending(a);
                a.login = loginState{};
            } else if (!res.ok() && is(res.err, errNeed2FA)) {
                if (!a.pending) a.pending = pendingLogin{id, email, password, 0};
                a.login = loginState{"need_code", ""};
            } else if (!res.ok()) {
                std::string msg = friendly(res.err);
                bool retry = false;
                if (!code.empty() && a.pending) {
                    a.pending->attempts++;
                    retry = a.pending->attempts < 3 && msg.find("Код") != std::string::npos;
                }
                if (retry) {
                    a.login = loginState{"need_code", msg};
                } else {
                    if (!a.pending) a.pending = pendingLogin{id, "", "", 0};
                    dropPending(a);
                    a.login = loginState{"error", msg};
                }
            } else {
                rememberLogin(a, id, res.value);
                a.pending.reset();
                a.logins++;
                a.login = loginState{};
            }
        }
    }).detach();
}

// ---- state ----

void addAccountState(app& a) {
    app::stateHook h;
    h.before = [](app& a, stateBuild& b) { b.scratch["ipatoolReady"] = a.tool && a.tool->ready(); };
    h.locked = [](app& a, stateBuild& b) {
        bool ready = b.scratch["ipatoolReady"].get<bool>();
        json info = nullptr;
        if (a.acct) info = json{{"name", maskName(a.acct->Name)}, {"email", maskEmail(a.acct->Email)}};
        b.doc["account"] = json{{"known", a.acctKnown || !ready}, {"loggedIn", a.acct.has_value()}, {"info", info}};
        json list = json::array();
        for (auto& p : a.profiles) list.push_back(profileJSON(p, true));
        b.doc["profiles"] = json{{"active", a.activeID}, {"list", list}};
        json login = json{{"phase", a.login.Phase}};
        if (!a.login.Message.empty()) login["message"] = a.login.Message;
        b.doc["login"] = login;
        b.doc["logins"] = a.logins;
    };
    a.stateHooks.push_back(std::move(h));
}

// ---- routes ----

void addProfileRoutes(router& r) {
    r.add("/api/login", guard::header, [](app& a, const request& req, response& res) {
        std::string email, password, code;
        if (decode(req, {{"email", &email}, {"password", &password}, {"code", &code}})) {
            writeText(res, 400, "bad request");
            return;
        }
        email = trimSpace(email);
        code = trimSpace(code);
        {
            std::lock_guard l(a.mu);
            if (a.login.Phase == "working") {
                writeJSON(res, json{{"ok", false}, {"error", "Вход уже выполняется"}});
                return;
            }
            if (!code.empty() && a.pending) {
                email = a.pending->email;
                password = a.pending->password;
            }
        }
        if (email.empty() || password.empty()) {
            writeJSON(res, json{{"ok", false}, {"error", "Введите почту и пароль"}});
            return;
        }
        if (!code.empty() && !std::regex_match(code, std::regex("^[0-9]{6}$"))) {
            writeJSON(res, json{{"ok", false}, {"error", "Код — 6 цифр"}});
            return;
        }
        runLogin(a, email, password, code);
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/login/cancel", guard::header, [](app& a, const request&, response& res) {
        std::lock_guard l(a.mu);
        if (a.login.Phase == "working") {
            if (a.loginStop) a.loginStop();
        } else {
            dropPending(a);
            a.login = loginState{};
        }
        writeJSON(res, json{{"ok", true}});
    });

    using action = std::function<std::string(app&, profile&, const std::string& label, error& err)>;
    auto profileRoute = [&r](const std::string& path, action act) {
        r.add(path, guard::header, [act](app& a, const request& req, response& res) {
            std::string id, label;
            if (decode(req, {{"id", &id}, {"label", &label}})) {
                writeText(res, 400, "bad request");
                return;
            }
            std::lock_guard l(a.mu);
            profile* p = findProfile(a, id);
            if (!p) {
                writeJSON(res, json{{"ok", false}, {"error", "Профиль не найден"}});
                return;
            }
            if (a.login.Phase == "working" || a.login.Phase == "need_code") {
                writeJSON(res, json{{"ok", false}, {"error", "Дождитесь окончания входа"}});
                return;
            }
            error err;
            std::string msg = act(a, *p, label, err);
            if (err) msg = friendly(err);
            if (!msg.empty())
                writeJSON(res, json{{"ok", false}, {"error", msg}});
            else
                writeJSON(res, json{{"ok", true}});
        });
    };

    profileRoute("/api/profile/switch", [](app& a, profile& p, const std::string&, error&) {
        a.login = loginState{};
        activate(a, p);
        startRefreshAccount(a);
        return std::string();
    });
    profileRoute("/api/profile/rename", [](app& a, profile& p, const std::string& label, error&) {
        p.Label = firstCodePoints(trimSpace(label), 40);
        saveProfiles(a);
        return std::string();
    });
    profileRoute("/api/profile/delete", [](app& a, profile& p, const std::string&, error& err) {
        for (auto& j : a.jobs)
            if (!j->Done && j->Profile == p.ID) return std::string("Дождитесь окончания скачивания с этого аккаунта");
        std::string id = p.ID;
        if ((err = forget(a, id))) return std::string();
        if (a.activeID == id) {
            a.activeID.clear();
            a.acct.reset();
            if (!a.profiles.empty()) {
                activate(a, a.profiles.front());
                startRefreshAccount(a);
            }
        }
        saveProfiles(a);
        return std::string();
    });
}

}  // namespace velmora

namespace velmora {

void installAccount(app& a, router& r) {
    addProfileRoutes(r);
    addDownloadRoutes(r);
    addAccountState(a);
    a.onIpatoolInstalled = [](app& a) {
        {
            std::lock_guard l(a.mu);
            a.acctKnown = false;
        }
        startRefreshAccount(a);
    };
}

}  // namespace velmora
