#pragma once
// `friendly`: the one function that turns any error into the Russian message
// shown to the user. The core knows only the cancellation of a context; each
// feature adds the rows for its own errors when it registers.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmora {

struct messageRows {
    // The message for one error of a chain, told by identity (the error object
    // itself or its type, never its text); nullopt when the rows do not know it.
    std::function<std::optional<std::string>(const errorRep& e)> byIdentity;
    // The message for the whole error's text, lower-cased (Unicode), when no
    // row knew any error of the chain; nullopt when no row matches. Only for
    // text that comes from outside the program.
    std::function<std::optional<std::string>(const std::string& lowered)> byText;
};

// Adds the rows of one owner ("device", "account", …), replacing the ones it
// added before. Rows are added at start-up, before any thread asks for a message.
void addMessageRows(const std::string& owner, messageRows rows);

// The message for err; "" when there is no error. Identity rows are asked
// about every error of the chain from the innermost one outwards, so the error
// that started the failure decides over the ones that wrapped it; then the text
// rows in the order their owners were added; else the error's own text.
std::string friendly(const error& err);

// True when e is the sentinel error s itself (not merely one with its text).
inline bool isSentinel(const errorRep& e, const error& s) { return &e == s.rep(); }

}  // namespace velmora
