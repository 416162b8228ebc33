/*
 * Checks that wrapped errors keep their cause and that contexts pass their end on to children,
 * waiters and callbacks. Errors are matched by identity or by type through layers of wrap(), not
 * by text. A context ends by cancel or deadline, and the registration returned by onDone must be
 * kept for its callback to fire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {
struct codeError : errorRep {
    // The base is initialized first, so the message is built from the parameter before it is moved
    // into the member.
    codeError(std::string code) : errorRep("code " + code), code(std::move(code)) {}
    std::string code;
};
const error sentinel = newError("not_paired");
}  // namespace

TEST(Error, IdentityAndTypeSurviveWrapping) {
    error deep = wrap("upload: %w", wrap("device: %w", sentinel));
    EXPECT_EQ(deep.message(), "upload: device: not_paired");
    EXPECT_TRUE(is(deep, sentinel));
    EXPECT_FALSE(is(deep, newError("not_paired")));  // same text, other identity
    EXPECT_FALSE(is(error(), sentinel));

    error typed = wrap("install: %w", makeError<codeError>("DeviceOSVersionTooLow"));
    ASSERT_NE(as<codeError>(typed), nullptr);
    EXPECT_EQ(as<codeError>(typed)->code, "DeviceOSVersionTooLow");
    EXPECT_EQ(as<codeError>(deep), nullptr);
    // Without %w the cause's text is dropped, but the cause itself stays in the chain.
    EXPECT_EQ(wrap("no cause text", sentinel).message(), "no cause text");
    EXPECT_TRUE(is(wrap("no cause text", sentinel), sentinel));
}

TEST(Context, CancelReachesChildrenAndWaits) {
    auto [parent, cancel] = withCancel(context::background());
    // One hour is far beyond the test, so only the parent's cancel can end the child.
    auto [child, cancelChild] = withTimeout(parent, 1h);
    EXPECT_FALSE(child.done());
    std::atomic<bool> fired{false};
    auto reg = child.onDone([&] { fired = true; });
    std::thread t([&, c = child] {
        auto start = clock::now();
        EXPECT_FALSE(c.sleep(10s));  // ends early
        EXPECT_LT(clock::now() - start, 5s);
    });
    std::this_thread::sleep_for(20ms);
    cancel();
    t.join();
    EXPECT_TRUE(fired);
    EXPECT_TRUE(is(child.err(), contextCanceled));
    EXPECT_EQ(child.err().message(), "context canceled");
    cancelChild();  // harmless after the fact
}

TEST(Context, DeadlineEndsWaitAndFiresCallbacks) {
    auto [ctx, cancel] = withTimeout(context::background(), 30ms);
    std::atomic<bool> fired{false};
    auto reg = ctx.onDone([&] { fired = true; });
    EXPECT_TRUE(ctx.waitUntil(clock::now() + 5s));
    EXPECT_TRUE(is(ctx.err(), deadlineExceeded));
    EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
    // The callback may run slightly after the wait returns, so it gets up to 100 polls of 5 ms.
    for (int i = 0; i < 100 && !fired; i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fired);
    // A child never outlives its parent's deadline.
    auto [child, c2] = withTimeout(ctx, 1h);
    EXPECT_TRUE(child.done());
    cancel();
}

TEST(Context, DroppedRegistrationDoesNotFire) {
    auto [ctx, cancel] = withCancel(context::background());
    // The registration dies with this block, before the cancel.
    bool fired = false;
    { auto reg = ctx.onDone([&] { fired = true; }); }
    cancel();
    EXPECT_FALSE(fired);
    bool late = false;
    auto reg = ctx.onDone([&] { late = true; });
    EXPECT_TRUE(late);  // runs at once on an ended context
}
