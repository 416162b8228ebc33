/*
 * Implements cancellable contexts over a shared state block holding the ending error, an optional
 * deadline and the callbacks to run at the end. withDeadline links a child to its parent by a
 * callback, so an end travels down the tree, and one background thread ends contexts whose
 * deadline passes. Waiters sleep on the state's condition variable. The background context has a
 * null state, which the methods treat as one that does not end.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

const error contextCanceled = newError("context canceled");
const error deadlineExceeded = newError("context deadline exceeded");

// Shared by the copies of a context. err goes from empty to set at most once, and the callbacks
// leave the map at that moment.
struct contextState : std::enable_shared_from_this<contextState> {
    std::mutex m;
    std::condition_variable cv;
    error err;
    std::optional<clock::time_point> deadline;
    uint64_t nextID = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    context::registration parentReg;  // unregistered when this context goes away

    void cancel(const error& why) {
        std::map<uint64_t, std::function<void()>> fns;
        {
            std::lock_guard l(m);
            if (err) return;
            err = why;
            // The callbacks are moved out and run after the lock is released, because a callback
            // may drop a registration, which needs this mutex. Erasing an id that has already left
            // the map does nothing.
            fns.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : fns) fn();
    }
};

namespace {

// One thread fires every deadline, so deadlines end waits and I/O even when no
// one polls the context.
class timerThread {
public:
    static timerThread& get() {
        static timerThread* t = new timerThread();  // lives for the process
        return *t;
    }
    void add(clock::time_point tp, std::weak_ptr<contextState> s) {
        {
            std::lock_guard l(m_);
            q_.emplace(tp, std::move(s));
        }
        // Wakes the thread to look at the first entry again, as the new one may be earlier than
        // the one it sleeps for.
        cv_.notify_one();
    }

private:
    timerThread() { std::thread([this] { run(); }).detach(); }
    void run() {
        std::unique_lock l(m_);
        for (;;) {
            if (q_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto it = q_.begin();
            if (clock::now() < it->first) {
                cv_.wait_until(l, it->first);
                continue;
            }
            auto s = it->second.lock();
            q_.erase(it);
            if (s) {
                // Unlocked because cancel runs callbacks, and one that makes a context with a
                // deadline calls add, which takes m_.
                l.unlock();
                s->cancel(deadlineExceeded);
                l.lock();
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<clock::time_point, std::weak_ptr<contextState>> q_;
};

}  // namespace

struct contextMaker {
    static context make(std::shared_ptr<contextState> s) { return context(std::move(s)); }
};

context context::background() { return contextMaker::make(nullptr); }

bool context::done() const { return static_cast<bool>(err()); }

error context::err() const {
    if (!s_) return {};
    std::lock_guard l(s_->m);
    // The clock counts even before the timer thread has stored the error, so a poll right at the
    // deadline already sees the end.
    if (!s_->err && s_->deadline && clock::now() >= *s_->deadline) return deadlineExceeded;
    return s_->err;
}

std::optional<clock::time_point> context::deadline() const {
    if (!s_) return std::nullopt;
    return s_->deadline;
}

std::optional<clock::duration> context::remaining() const {
    auto d = deadline();
    if (!d) return std::nullopt;
    auto left = *d - clock::now();
    return left < clock::duration::zero() ? clock::duration::zero() : left;
}

bool context::waitUntil(clock::time_point tp) const {
    if (!s_) {
        std::this_thread::sleep_until(tp);
        return false;
    }
    std::unique_lock l(s_->m);
    s_->cv.wait_until(l, tp, [&] { return static_cast<bool>(s_->err); });
    return static_cast<bool>(s_->err);
}

bool context::sleep(clock::duration d) const { return !waitUntil(clock::now() + d); }

context::registration context::onDone(std::function<void()> fn) const {
    if (!s_) return {};
    {
        std::lock_guard l(s_->m);
        if (!s_->err) {
            uint64_t id = s_->nextID++;
            s_->callbacks.emplace(id, std::move(fn));
            return registration(s_, id);
        }
    }
    fn();
    return {};
}

context::registration& context::registration::operator=(registration&& o) noexcept {
    if (this != &o) {
        this->~registration();
        s_ = std::move(o.s_);
        id_ = o.id_;
    }
    return *this;
}

context::registration::~registration() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->callbacks.erase(id_);
    s_.reset();
}

std::pair<context, cancelFunc> withDeadline(const context& parent, clock::time_point tp) {
    auto s = std::make_shared<contextState>();
    auto pd = parent.deadline();
    // A child cannot outlast its parent: with 5 s left on the parent, a request for 30 s becomes 5
    // s.
    if (pd && *pd < tp) tp = *pd;
    s->deadline = tp;
    std::weak_ptr<contextState> weak = s;
    if (auto ps = parent.state()) {
        // The parent holds only a weak reference to the child, and the child's
        // registration leaves the parent's list when the child goes away.
        std::lock_guard l(ps->m);
        if (ps->err) {
            s->err = ps->err;
        } else {
            uint64_t id = ps->nextID++;
            ps->callbacks.emplace(id, [weak, p = std::weak_ptr<contextState>(ps)] {
                if (auto c = weak.lock()) {
                    auto pp = p.lock();
                    c->cancel(pp && pp->err ? pp->err : contextCanceled);
                }
            });
            s->parentReg = context::registration(ps, id);
        }
    }
    if (tp != clock::time_point::max()) timerThread::get().add(tp, weak);
    // Holds a weak reference, so keeping the function does not keep the context alive, and calling
    // it after the context is gone does nothing.
    cancelFunc cancel = [weak] {
        if (auto c = weak.lock()) c->cancel(contextCanceled);
    };
    return {contextMaker::make(s), cancel};
}

std::pair<context, cancelFunc> withCancel(const context& parent) {
    auto [c, cancel] = withDeadline(parent, clock::time_point::max());
    // The maximum time stood for "no deadline"; it is cleared so that deadline() and remaining()
    // report none. With a parent deadline the child keeps that one.
    if (!parent.deadline()) c.state()->deadline.reset();
    return {c, cancel};
}

std::pair<context, cancelFunc> withTimeout(const context& parent, clock::duration d) {
    return withDeadline(parent, clock::now() + d);
}

}  // namespace velmora
