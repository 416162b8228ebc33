// The application object's jobs and the main loop's rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "core/app.h"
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
    ASSERT_EQ(a.jobs.size(), 30u);
    EXPECT_EQ(a.jobs.front()->ID, 2);  // the running first job left the list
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
