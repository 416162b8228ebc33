// The application object's jobs and the main loop's rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "core/app.h"
#include "core/pages.h"
#include "core/startup.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(MainLoop, QuitRules) {
    auto t0 = clock::now();
    auto s = [&](int sec) { return t0 + std::chrono::seconds(sec); };
    struct tc {
        const char* name;
        int now;
        std::optional<int> ping, bye;
        bool installing;
        tickAction want;
        bool windowClosed;
    };
    std::vector<tc> cases = {
        {"fresh start", 10, {}, {}, false, tickAction::stay, false},
        {"never pinged, exactly 600 s", 600, {}, {}, false, tickAction::stay, false},
        {"never pinged, 601 s", 601, {}, {}, false, tickAction::quit, false},
        {"ping 90 s ago", 190, 100, {}, false, tickAction::stay, false},
        {"ping 91 s ago", 191, 100, {}, false, tickAction::quit, false},
        {"goodbye 3 s ago", 103, 100, 100, false, tickAction::stay, false},
        {"goodbye 4 s ago", 104, 100, 100, false, tickAction::quit, false},
        {"goodbye during install", 150, 100, 100, true, tickAction::stay, false},
        {"no ping for 91 s during install", 191, 100, {}, true, tickAction::stay, false},
        {"never pinged for 601 s during install", 601, {}, {}, true, tickAction::stay, false},
        {"window closed", 20, 10, {}, false, tickAction::quit, true},
        {"window closed during install", 20, 10, {}, true, tickAction::stay, true},
    };
    for (auto& c : cases) {
        tickInput in;
        in.start = t0;
        in.now = s(c.now);
        if (c.ping) in.lastPing = s(*c.ping);
        if (c.bye) in.closedAt = s(*c.bye);
        in.installing = c.installing;
        in.windowClosed = c.windowClosed;
        EXPECT_EQ(decideTick(in), c.want) << c.name;
    }
}

TEST(Jobs, LimitClearAndCancel) {
    app a;
    auto first = a.addJob("download", "A");
    EXPECT_EQ(first->ID, 1);
    EXPECT_EQ(first->Pct, -1);
    EXPECT_EQ(first->Stage, "queued");
    EXPECT_NEAR(static_cast<double>(first->Started), static_cast<double>(std::time(nullptr)), 2);
    for (int i = 0; i < 30; i++) a.addJob("install", "x");
    ASSERT_EQ(a.jobs.size(), 31u);
    EXPECT_EQ(a.jobs.front(), first);  // running jobs are never dropped, however many come after
    EXPECT_EQ(a.jobs.back()->ID, 31);

    // A running download with a cancel function.
    bool cancelled = false;
    auto dl = a.addJob("download", "B", [&] { cancelled = true; });
    EXPECT_FALSE(a.cancelByID(dl->ID));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(dl->Done);
    EXPECT_TRUE(dl->Canceled);
    EXPECT_EQ(dl->Stage, "canceled");
    EXPECT_EQ(a.cancelByID(dl->ID).message(), "Скачивание уже закончилось, отменить нельзя");
    // An install job (no cancel function) and an unknown number: nothing happens, no error.
    auto inst = a.jobs.front();
    EXPECT_FALSE(a.cancelByID(inst->ID));
    EXPECT_FALSE(inst->Done);
    EXPECT_FALSE(a.cancelByID(9999));

    // Jobs marked to stay (the set-up) survive clearing once done; other finished ones go.
    auto setup = a.addJob("setup", "Установка компонентов");
    setup->KeepOnClear = true;
    a.finishJob(setup);
    a.failJob(inst, "x");
    a.clearJobs();
    for (auto& j : a.jobs) EXPECT_TRUE(!j->Done || j->KeepOnClear);
    EXPECT_NE(std::find(a.jobs.begin(), a.jobs.end(), setup), a.jobs.end());
    EXPECT_EQ(std::find(a.jobs.begin(), a.jobs.end(), dl), a.jobs.end());
    EXPECT_EQ(std::find(a.jobs.begin(), a.jobs.end(), inst), a.jobs.end());
    EXPECT_TRUE(a.busy());

    json j = jobJSON(*dl);
    EXPECT_EQ(j.dump(), R"({"id":32,"kind":"download","title":"B","stage":"canceled","pct":-1,"bytes":0,"done":true,"started":)" +
                            std::to_string(dl->Started) + R"(,"canceled":true})");
}

TEST(Jobs, ListDropsOnlyTheOldestFinished) {
    app a;
    for (int i = 0; i < 30; i++) a.addJob("download", "x");
    // Finished, failed and cancelled jobs stay listed until room is needed.
    a.finishJob(a.jobs[1]);
    a.failJob(a.jobs[3], "x");
    a.cancelJob(a.jobs[5]);
    a.finishJob(a.jobs[29]);
    a.addJob("install", "y");
    a.addJob("install", "z");
    ASSERT_EQ(a.jobs.size(), 30u);
    std::vector<int64_t> gone;
    for (int64_t id = 1; id <= 32; id++)
        if (std::none_of(a.jobs.begin(), a.jobs.end(), [&](auto& j) { return j->ID == id; })) gone.push_back(id);
    EXPECT_EQ(gone, (std::vector<int64_t>{2, 4}));  // the two oldest finished ones, not the running job 1
    // Nothing finished: the list grows rather than drop work in progress.
    a.jobs.erase(std::remove_if(a.jobs.begin(), a.jobs.end(), [](auto& j) { return j->Done; }), a.jobs.end());
    while (a.jobs.size() < 30) a.addJob("download", "x");
    a.addJob("download", "x");
    EXPECT_EQ(a.jobs.size(), 31u);
}

TEST(Jobs, RetryIsOfferedOnlyForFailedOrCancelledWork) {
    app a;
    json again = {{"route", "download"}, {"body", {{"id", 7}, {"name", "A"}, {"install", true}}}};
    auto mk = [&] {
        auto j = a.addJob("download", "A");
        setRetryLocked(a, j->ID, again);
        return j;
    };
    auto running = mk(), ok = mk(), bad = mk(), canceled = mk();
    a.finishJob(ok);
    a.failJob(bad, "Нет сети");
    a.cancelJob(canceled);
    EXPECT_TRUE(retryLocked(a, *running).is_null());
    EXPECT_TRUE(retryLocked(a, *ok).is_null());
    EXPECT_EQ(retryLocked(a, *bad), again);
    EXPECT_EQ(retryLocked(a, *canceled), again);
    auto plain = a.addJob("setup", "S");  // a job that cannot be repeated this way
    a.failJob(plain, "x");
    EXPECT_TRUE(retryLocked(a, *plain).is_null());
    // The state document carries it; clearing the list forgets it.
    json doc = buildState(a);
    int offered = 0;
    for (auto& j : doc["jobs"]) offered += j.contains("retry");
    EXPECT_EQ(offered, 2);
    a.clearJobs();
    auto next = a.addJob("download", "B");
    a.failJob(next, "x");
    EXPECT_TRUE(retryLocked(a, *bad).is_null());
    EXPECT_TRUE(retryLocked(a, *next).is_null());
}

TEST(MainLoop, GoodbyeWaitsForTheOtherPages) {
    auto t0 = clock::now();
    auto s = [&](int sec) { return t0 + std::chrono::seconds(sec); };
    // One tick of the main loop on what app x has recorded.
    auto tickOf = [&](app& x, int now, bool windowClosed = false) {
        tickInput in;
        in.start = t0;
        in.now = s(now);
        in.lastPing = x.lastPing;
        in.closedAt = x.closedAt;
        in.windowClosed = windowClosed;
        in.otherPages = pagesAliveLocked(x, in.now, pageLifetime);
        return decideTick(in);
    };
    app a;
    auto tick = [&](int now) { return tickOf(a, now); };
    notePageLocked(a, "window", s(0));
    notePageLocked(a, "tab", s(1));
    pageGoneLocked(a, "tab", s(10));
    notePageLocked(a, "tab", s(11));  // its last poll, answered after the goodbye
    EXPECT_EQ(tick(20), tickAction::stay) << "the window still polls";
    EXPECT_FALSE(leavingLocked(a, s(20)));
    // The window's timers slow down while it is hidden: a minute without a sign is still alive.
    EXPECT_EQ(tick(80), tickAction::stay);
    // A page that vanished without a goodbye stops counting after the page lifetime; the
    // tab's goodbye then ends the program, as the silence does.
    EXPECT_EQ(tick(91), tickAction::quit);
    EXPECT_TRUE(leavingLocked(a, s(91)));

    // The last page's goodbye ends it 3 s later; a page that opens meanwhile (a reload) keeps it.
    app b;
    notePageLocked(b, "one", s(0));
    pageGoneLocked(b, "one", s(5));
    EXPECT_TRUE(leavingLocked(b, s(5)));
    notePageLocked(b, "two", s(6));
    EXPECT_FALSE(b.closedAt.has_value());
    pageGoneLocked(b, "two", s(7));
    EXPECT_EQ(tickOf(b, 11), tickAction::quit);
    // A page that said goodbye and is shown again (back from the page cache) counts once more.
    notePageLocked(b, "two", s(10));
    EXPECT_FALSE(leavingLocked(b, s(10)));

    // The window's page ends with its window, goodbye or not: a tab keeps the program, and
    // the tab's goodbye then quits at once.
    app c;
    notePageLocked(c, std::string(windowPagePrefix) + "1", s(0));
    notePageLocked(c, "tab", s(1));
    windowGoneLocked(c, s(5));
    EXPECT_EQ(tickOf(c, 6, true), tickAction::stay);
    EXPECT_EQ(tickOf(c, 60, true), tickAction::stay);
    pageGoneLocked(c, "tab", s(61));
    EXPECT_EQ(tickOf(c, 61, true), tickAction::quit);
}

TEST(Jobs, EndingsAndQuit) {
    app a;
    auto ok = a.addJob("install", "A");
    a.update(ok, [](job& j) { j.Stage = "install"; j.Pct = 40; });
    a.finishJob(ok, [](job& j) { j.File = "/x.ipa"; });
    EXPECT_TRUE(ok->Done);
    EXPECT_EQ(ok->Stage, "done");
    EXPECT_EQ(ok->Pct, 100);
    EXPECT_EQ(ok->File, "/x.ipa");

    auto bad = a.addJob("install", "B");
    a.update(bad, [](job& j) { j.Stage = "upload"; j.Pct = 12; });
    a.failJob(bad, "Связь с iPhone прервалась.");
    EXPECT_TRUE(bad->Done);
    EXPECT_EQ(bad->Stage, "upload");  // where it failed
    EXPECT_EQ(bad->Pct, 12);
    EXPECT_EQ(bad->Error, "Связь с iPhone прервалась.");
    EXPECT_FALSE(bad->Canceled);

    // Quitting cancels what can be cancelled and still runs; the rest is left alone.
    int calls = 0;
    auto running = a.addJob("download", "C", [&] { calls++; });
    auto finished = a.addJob("download", "D", [&] { calls += 10; });
    a.finishJob(finished);
    auto other = a.addJob("install", "E");
    a.cancelAll();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(running->Canceled);
    EXPECT_EQ(running->Stage, "canceled");
    EXPECT_FALSE(finished->Canceled);
    EXPECT_FALSE(other->Done);
    EXPECT_TRUE(a.busy());  // the install still runs
    a.cancelJob(other);     // as an install does on a goodbye: no cancel function needed
    EXPECT_TRUE(other->Canceled);
    EXPECT_FALSE(a.busy());
}

TEST(App, FeatureSlotsAreOnePerType) {
    struct partA {
        int n = 0;
    };
    struct partB {
        std::string s = "b";
    };
    app a, other;
    a.slot<partA>().n = 7;
    EXPECT_EQ(a.slot<partA>().n, 7);
    EXPECT_EQ(&a.slot<partA>(), &a.slot<partA>());
    EXPECT_EQ(a.slot<partB>().s, "b");
    EXPECT_EQ(other.slot<partA>().n, 0);  // each app has its own
}
