#pragma once
// Errors are values. An error may wrap a cause; identity tests (is, as) look
// through every level of wrapping. The empty error means success.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// Shared body of an error. Typed errors derive from it and are found with as<T>().
struct errorRep {
    explicit errorRep(std::string m) : msg(std::move(m)) {}
    virtual ~errorRep() = default;
    std::string msg;
    std::shared_ptr<const errorRep> cause;
};

class error {
public:
    error() = default;
    explicit error(std::shared_ptr<const errorRep> rep) : rep_(std::move(rep)) {}

    explicit operator bool() const { return rep_ != nullptr; }
    // The full text, including the text of wrapped causes where the wrapper put it.
    const std::string& message() const;
    error cause() const { return rep_ ? error(rep_->cause) : error(); }
    const errorRep* rep() const { return rep_.get(); }
    const std::shared_ptr<const errorRep>& shared() const { return rep_; }

    // Same error object (what sentinel comparison needs).
    bool operator==(const error& o) const { return rep_ == o.rep_; }

private:
    std::shared_ptr<const errorRep> rep_;
};

// A plain error with this text.
error newError(std::string msg);

// Wraps cause: every "%w" in format is replaced by the cause's message (like
// Go's fmt.Errorf with %w); without "%w" the cause's text is not repeated.
error wrap(std::string_view format, const error& cause);
// The text wrap would give.
std::string wrapText(std::string_view format, const error& cause);

// True when target is err or any error err wraps.
bool is(const error& err, const error& target);

// The first error in the chain of dynamic type T, or nullptr.
template <class T>
const T* as(const error& err) {
    for (const errorRep* r = err.rep(); r; r = r->cause.get())
        if (auto t = dynamic_cast<const T*>(r)) return t;
    return nullptr;
}

// Makes a typed error: makeError<installError>(args...).
template <class T, class... A>
error makeError(A&&... args) {
    return error(std::make_shared<const T>(std::forward<A>(args)...));
}

// Wraps cause in a typed error, so that the wrapper itself has an identity
// (as<T>) while the text reads as with wrap. T is made from the text.
template <class T>
error wrapAs(std::string_view format, const error& cause) {
    auto rep = std::make_shared<T>(wrapText(format, cause));
    rep->cause = cause.shared();
    return error(std::shared_ptr<const errorRep>(std::move(rep)));
}

// A value or an error.
template <class T>
struct result {
    result(T v) : value(std::move(v)) {}
    result(error e) : err(std::move(e)) {}
    T value{};
    error err;
    bool ok() const { return !err; }
};

}  // namespace velmora
