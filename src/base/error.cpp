/*
 * Builds errors as shared, linked bodies: wrap stores the cause beside the new text, and is()
 * walks those links comparing addresses, so two errors with equal text stay distinct.
 */
#include "base/error.h"

namespace velmora {

const std::string& error::message() const {
    static const std::string none;
    return rep_ ? rep_->msg : none;
}

error newError(std::string msg) { return error(std::make_shared<const errorRep>(std::move(msg))); }

std::string wrapText(std::string_view format, const error& cause) {
    std::string out;
    out.reserve(format.size() + cause.message().size());
    for (size_t i = 0; i < format.size(); i++) {
        // Other percent signs are copied as they are, and the inserted cause text is not scanned
        // again.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
            out += cause.message();
            i++;
        } else {
            out += format[i];
        }
    }
    return out;
}

error wrap(std::string_view format, const error& cause) {
    auto rep = std::make_shared<errorRep>(wrapText(format, cause));
    rep->cause = cause.shared();
    return error(std::move(rep));
}

bool is(const error& err, const error& target) {
    // An empty target matches just an empty err.
    if (!target) return !err;
    for (const errorRep* r = err.rep(); r; r = r->cause.get())
        if (r == target.rep()) return true;
    return false;
}

}  // namespace velmora
