// ipatool's store commands (ipatoolRunner): sign-in, account info, the
// purchase list and downloads, each one run with its output read.
#include "account/runner.h"

#include <string>
#include <vector>

#include "account/errors.h"
#include "base/strings.h"

namespace velmora {

// Sorts the outcomes into a missing code, a refused code, a refused password, any other error, and
// an account.
result<account> ipatoolRunner::login(const context& ctx, const std::string& email, const std::string& password,
                                     const std::function<result<std::string>()>& code,
                                     const std::function<void()>& activity) const {
    // The password and the code are typed at ipatool's prompts, never passed as arguments.
    auto [r, e] = run(ctx, {"auth", "login", "--email", email}, ipaAnswers{password, code, activity});
    if (e) {
        if (is(e, errNeed2FA)) return errNeed2FA;
        // Apple refuses a wrong code with the same words as a wrong password.
        std::string t = lowerASCII(e.message());
        // The words count only in a failure of the ipatoolFailure kind; the same words in another
        // error leave it as it is.
        bool refused = as<ipatoolFailure>(e) && (t.find("incorrect") != std::string::npos ||
                                                 t.find("password_rejected") != std::string::npos ||
                                                 t.find("code_rejected") != std::string::npos);
        // codeGiven decides between the two: once a code was entered, the refusal is put down to
        // the code, otherwise to the password.
        if (refused) return ipatoolError(e.message(), r.codeGiven ? errCodeRejected : errBadPassword);
        return e;
    }
    // A run that ended without an error may still have printed that a code is needed.
    if (r.has("2FA code is required")) return errNeed2FA;
    // Sign-in counts only with a line that has a boolean true "success" and an e-mail; "success"
    // as text is skipped, as are log lines without it.
    for (auto& l : r.lines) {
        auto s = l.v.find("success");
        if (s == l.v.end() || !s->is_boolean() || !s->get<bool>() || l.str("email").empty()) continue;
        return account{l.str("name"), l.str("email")};
    }
    return newError("Apple не подтвердил вход");
}

// Takes the account from the last line of output; no e-mail there means nobody is signed in.
result<account> ipatoolRunner::info(const context& ctx) const {
    auto [r, e] = run(ctx, {"auth", "info"});
    if (e) return e;
    auto l = r.last();
    if (l.str("email").empty()) return newError("not logged in");
    return account{l.str("name"), l.str("email")};
}

// Not every ipatool has this command; ipatoolAbilities::listPurchases tells, and it is not checked
// here.
result<ipatoolRunner::purchaseList> ipatoolRunner::purchases(const context& ctx, int page, int limit) const {
    auto [r, e] = run(ctx, {"list-purchases", "-p", std::to_string(page), "-l", std::to_string(limit)});
    if (e) return e;
    return purchasesFrom(r);
}

result<std::string> ipatoolRunner::download(const context& ctx, int64_t appID, const std::string& output,
                                            const std::string& versionID) const {
    std::vector<std::string> args = {"download", "-i", std::to_string(appID), "-o", output};
    // Without a version the option is left out altogether, not passed empty.
    if (!versionID.empty()) args.insert(args.end(), {"--external-version-id", versionID});
    auto [r, e] = run(ctx, args);
    if (e) return e;
    // The path ipatool reports wins over the one asked for; output is the fallback when no line
    // names one.
    for (auto& l : r.lines)
        if (auto o = l.str("output"); !o.empty()) return o;
    return output;
}

}  // namespace velmora
