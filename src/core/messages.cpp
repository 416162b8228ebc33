/*
 * Keeps a process-wide list of message rows, one entry per owner, and searches it for the text
 * shown to the user. Adding and searching share one mutex, which stays held while the row
 * functions run, so a row function must not call back into either.
 */
#include "core/messages.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/strings.h"

namespace velmora {

namespace {

std::mutex rowsMu;
std::vector<std::pair<std::string, messageRows>>& allRows() {
    static auto* rows = new std::vector<std::pair<std::string, messageRows>>();  // lives for the process
    return *rows;
}

std::optional<std::string> coreRow(const errorRep& e) {
    if (isSentinel(e, contextCanceled)) return "Отменено.";
    return std::nullopt;
}

}  // namespace

void addMessageRows(const std::string& owner, messageRows rows) {
    std::lock_guard l(rowsMu);
    for (auto& [name, r] : allRows())
        if (name == owner) {
            r = std::move(rows);
            return;
        }
    allRows().emplace_back(owner, std::move(rows));
}

std::string friendly(const error& err) {
    if (!err) return "";
    std::vector<const errorRep*> chain;
    // Collected from the outermost error inwards, then walked in reverse: when A was caused by B
    // the vector is A, B and B is asked first.
    for (const errorRep* r = err.rep(); r; r = r->cause.get()) chain.push_back(r);
    std::lock_guard l(rowsMu);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (auto m = coreRow(**it)) return *m;
        for (auto& [name, rows] : allRows())
            if (rows.byIdentity)
                if (auto m = rows.byIdentity(**it)) return *m;
    }
    const std::string t = lowerUnicode(err.message());
    for (auto& [name, rows] : allRows())
        if (rows.byText)
            if (auto m = rows.byText(t)) return *m;
    return err.message();
}

}  // namespace velmora
