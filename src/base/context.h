#pragma once
// Cancellation with deadlines, in the manner of Go's context package. A context
// is cheap to copy; cancelling a parent cancels every child.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora {

using clock = std::chrono::steady_clock;

extern const error contextCanceled;   // "context canceled"
extern const error deadlineExceeded;  // "context deadline exceeded"

struct contextState;

class context {
public:
    // The root: never cancelled, no deadline.
    static context background();

    bool done() const;
    // contextCanceled, deadlineExceeded, or no error while running.
    error err() const;
    std::optional<clock::time_point> deadline() const;
    // Time left before the deadline (nullopt without one; zero when past).
    std::optional<clock::duration> remaining() const;

    // Sleeps for d or until the context ends; true when the full time passed.
    bool sleep(clock::duration d) const;
    // Blocks until the context ends or the deadline tp; true when the context ended.
    bool waitUntil(clock::time_point tp) const;

    // Runs fn once when the context ends (at once, on this thread, if it already has).
    // Keep the returned handle: dropping it unregisters fn. fn must be short and must
    // not take locks that the cancelling thread may hold.
    class registration {
    public:
        registration() = default;
        registration(std::shared_ptr<contextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
        registration(registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
        registration& operator=(registration&& o) noexcept;
        ~registration();
        registration(const registration&) = delete;
        registration& operator=(const registration&) = delete;
    private:
        std::shared_ptr<contextState> s_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] registration onDone(std::function<void()> fn) const;

    const std::shared_ptr<contextState>& state() const { return s_; }

private:
    friend struct contextMaker;
    explicit context(std::shared_ptr<contextState> s) : s_(std::move(s)) {}
    std::shared_ptr<contextState> s_;
};

// Cancels its context; safe to call many times and from any thread.
using cancelFunc = std::function<void()>;

std::pair<context, cancelFunc> withCancel(const context& parent);
std::pair<context, cancelFunc> withTimeout(const context& parent, clock::duration d);
std::pair<context, cancelFunc> withDeadline(const context& parent, clock::time_point tp);

}  // namespace velmora
