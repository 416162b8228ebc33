/*
 * Exercises the base helpers against the real system: child processes, JSON encoding and decoding,
 * atomic file writes and the log. The process tests fill a processSpec, pass it with a context to
 * runProcess and then examine the captured streams, exit code and kill state; a non-zero exit is a
 * result, while failure to start is an error. Time limits in them sit well below the children's
 * sleeps, so waiting for a leftover process shows up as a failure. The file and log tests work in
 * scratch directories.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/scratch.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Process, SeparatesStreamsAndHonoursEnvAndCwd) {
    velmora::testing::scratchDir dir;
    processSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo out:$VM_X; echo err:$(pwd) >&2; exit 3"};
    // The given environment has no PWD, so the shell works out its directory itself, and the match
    // below needs a scratch path without symbolic links.
    spec.env = std::vector<std::string>{"VM_X=42", "PATH=/usr/bin:/bin"};
    spec.cwd = dir.path().string();
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.out, "out:42\n");
    EXPECT_EQ(r.value.err, "err:" + dir.path().string() + "\n");
    EXPECT_EQ(r.value.exitCode, 3);
    EXPECT_FALSE(r.value.killed);
}

TEST(Process, ArgumentsAreNotParsedByAShell) {
    processSpec spec;
    // echo joins its arguments with single spaces, so the output shows that the semicolon, the
    // variable and the backquotes arrived literally.
    spec.argv = {"/bin/echo", "a; rm -rf /nothing", "$HOME", "`x`"};
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.out, "a; rm -rf /nothing $HOME `x`\n");
}

// The child's mask is what processSpec asks for, not what the starting thread had.
TEST(Process, BlockedSignalsAreTheChildsOnly) {
    // SIGUSR2 is blocked in this thread as bait: if the child inherited the mask, its bit would
    // show up in every case.
    sigset_t mine, old;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mine, &old), 0);
    // Signal n is bit n - 1 of the mask. On Linux x86 and ARM SIGUSR1 is 10, giving 0x200, and
    // SIGTERM is 15, giving 0x4000; together they make 0x4200.
    struct {
        std::vector<int> blocked;
        const char* want;  // SigBlk of /proc/<pid>/status
    } cases[] = {{{}, "0000000000000000"}, {{SIGUSR1}, "0000000000000200"}, {{SIGUSR1, SIGTERM}, "0000000000004200"}};
    for (const auto& c : cases) {
        processSpec spec;
        spec.argv = {"/bin/grep", "^SigBlk:", "/proc/self/status"};
        spec.blockedSignals = c.blocked;
        auto r = runProcess(context::background(), spec);
        ASSERT_TRUE(r.ok()) << r.err.message();
        EXPECT_EQ(r.value.out, std::string("SigBlk:\t") + c.want + "\n");
    }
    // Restores the mask, since later tests run on this same thread.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, ContextEndKillsTheWholeGroup) {
    auto [ctx, cancel] = withTimeout(context::background(), 200ms);
    processSpec spec;
    // The grandchild keeps stdout open; both must die.
    spec.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
    auto start = clock::now();
    auto r = runProcess(ctx, spec);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.killed);
    EXPECT_EQ(r.value.signal, SIGKILL);
    // Far less than the 30 second sleeps, so neither of them was waited for.
    EXPECT_LT(clock::now() - start, 5s);
    cancel();
}

TEST(Process, StreamsHeldByAGrandchildAreReadAtMostThreeSeconds) {
    processSpec spec;
    // The shell exits at once, but the background sleep inherits its output and holds the pipe
    // open for 20 seconds. Reading until end of file alone would take that long; the limit of 6
    // seconds leaves slack over the three allowed.
    spec.argv = {"/bin/sh", "-c", "echo hi; (sleep 20 &) ; exit 0"};
    auto start = clock::now();
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.out, "hi\n");
    EXPECT_EQ(r.value.exitCode, 0);
    EXPECT_LT(clock::now() - start, 6s);
}

// A window process whose helpers keep stderr open must still count as ended when it exits.
TEST(Process, NoGraceStillKeepsWhatWasWrittenAndReportsThePid) {
    processSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo last words >&2; (sleep 20 &) ; exit 4"};
    // With no grace, the run has to end as soon as the shell does, yet what is already in the pipe
    // must still be collected. The 2 second limit is below the default wait, so falling back to it
    // would fail.
    spec.streamGrace = 0s;
    pid_t seen = 0;
    spec.started = [&](pid_t p) { seen = p; };
    auto start = clock::now();
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(clock::now() - start, 2s);
    EXPECT_EQ(r.value.err, "last words\n");
    EXPECT_EQ(r.value.exitCode, 4);
    EXPECT_GT(seen, 0);
    // Signal 0 only asks whether the process exists. A zombie still counts as existing, so a
    // failure here means it was waited for.
    EXPECT_NE(::kill(seen, 0), 0);  // reaped
}

TEST(Process, FeedsStandardInput) {
    processSpec spec;
    spec.argv = {"/bin/sh", "-c", "tr a-z A-Z"};
    // tr writes while it is still reading, so input and output must be served together. Sending
    // all the input first would block both sides once the pipes filled up.
    spec.input = std::string(300000, 'k') + "end";  // more than a pipe holds at once
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.out, std::string(300000, 'K') + "END");

    // A child that never reads its input, and one that ends at once: no signal reaches us.
    spec.argv = {"/bin/sh", "-c", "exit 4"};
    // The spec still holds the large input. Writing to a child that has exited raises SIGPIPE,
    // which would by default end the test program.
    r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.exitCode, 4);

    // Without input the child reads an empty standard input.
    processSpec none;
    none.argv = {"/bin/sh", "-c", "wc -c"};
    r = runProcess(context::background(), none);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(trimASCII(r.value.out)), "0");
}

TEST(Process, TerminalInputAnswersPrompts) {
    // The child sees a terminal with echo off; its prompts arrive on standard
    // output, and the answers are typed on the terminal.
    processSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "[ -t 0 ] && echo tty; stty -a | tr ' ' '\\n' | grep -x -- -echo; "
                 "echo 'name?'; read -r a; echo 'secret?'; read -r b; echo \"got $a $b\"; echo oops >&2"};
    spec.terminalInput = true;
    std::string seen;
    // Receives output as it arrives. An empty string types nothing, and no value ends the child.
    // Answers are appended, so a chunk holding both prompts gets both replies in order.
    spec.onOutput = [&](std::string_view out) -> std::optional<std::string> {
        seen += out;
        std::string answer;
        if (out.find("name?") != std::string_view::npos) answer += "anna\n";
        if (out.find("secret?") != std::string_view::npos) answer += "hunter2\n";
        return answer;
    };
    auto r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.exitCode, 0);
    // The typed answers appear only in the last line; with echo on, the terminal would have
    // repeated them.
    EXPECT_EQ(r.value.out, "tty\n-echo\nname?\nsecret?\ngot anna hunter2\n");
    EXPECT_EQ(seen, r.value.out);
    EXPECT_EQ(r.value.err, "oops\n");

    // Declining to answer ends the child at once.
    spec.argv = {"/bin/sh", "-c", "echo 'code?'; read -r c; echo never"};
    spec.onOutput = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto t0 = clock::now();
    r = runProcess(context::background(), spec);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.killed);
    EXPECT_EQ(r.value.out, "code?\n");
    EXPECT_LT(clock::now() - t0, 5s);
}

// A program that can't be started gives an error, not a result with an exit code.
TEST(Process, MissingProgramIsAnError) {
    processSpec spec;
    spec.argv = {"/nonexistent/tool"};
    auto r = runProcess(context::background(), spec);
    EXPECT_FALSE(r.ok());
}

TEST(Json, EscapesAndKeyOrder) {
    // Keys keep the order of insertion, so "zeta" stays before "alpha". The encoder escapes angle
    // brackets, ampersands and the two Unicode line separators, and ends with a newline.
    json rec = json::object();
    rec["zeta"] = "<a href=\"x\">&amp;</a>";
    rec["alpha"] = "line\u2028para\u2029end";
    EXPECT_EQ(encodeJSON(rec),
              "{\"zeta\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
              "\"alpha\":\"line\\u2028para\\u2029end\"}\n");
    // Sorting is by byte value, so capital "B" (66) comes before "a" (97).
    json sorted = sortKeys(json{{"b", 1}, {"B", 2}, {"a", 3}});
    EXPECT_EQ(encodeJSON(sorted), "{\"B\":2,\"a\":3,\"b\":1}\n");
    EXPECT_EQ(encodeJSON(json("&&\u2028")), "\"\\u0026\\u0026\\u2028\"\n");
    // Invalid UTF-8 is replaced, never thrown.
    EXPECT_NO_THROW(encodeJSON(json{{"x", std::string("\xff\xfe")}}));
}

TEST(Json, DecodeRules) {
    struct tc {
        std::string body;
        bool ok;
    };
    std::string s;
    int64_t n = 0;
    bool b = false;
    std::vector<std::string> list;
    // Clears the targets before each body, so no case can pass on values from the one before, and
    // turns "no error" into true.
    auto run = [&](const std::string& body) {
        s.clear(), n = 0, b = false, list.clear();
        return !decodeJSON(body, {{"s", &s}, {"n", &n}, {"b", &b}, {"list", &list}});
    };
    // Types are strict: 1.5 is no integer and "5" no number. Unknown keys and null are accepted,
    // and so is text after the first complete value.
    std::vector<tc> cases = {
        {R"({"s":"x","n":5,"b":true,"list":["a"],"unknown":{"deep":[1]}})", true},
        {R"({"s":1})", false},
        {R"({"n":"5"})", false},
        {R"({"n":1.5})", false},
        {R"({"b":"true"})", false},
        {R"({"list":["a",2]})", false},
        {"", false},
        {"{", false},
        {"[1]", false},
        {R"({"s":"x"} trailing garbage)", true},
        {R"({"s":null})", true},
        // A NUL character anywhere fails the whole decode, unknown keys included.
        {R"({"s":"a\u0000b"})", false},
        {R"({"list":["ok","x\u0000"]})", false},
        {R"({"unknown":{"deep":["\u0000"]}})", false},
        {R"({"k\u0000":1})", false},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.body), c.ok) << c.body;
    ASSERT_TRUE(run(R"({"s":"x","n":5,"b":true,"list":["a"]})"));
    EXPECT_EQ(s, "x");
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(b);
    EXPECT_EQ(list, std::vector<std::string>{"a"});
    // s still holds "x" from the decode above, so the check below shows that the failed call left
    // it alone.
    EXPECT_EQ(decodeJSON(R"({"s":"notes.txt\u0000.ipa"})", {{"s", &s}}), errNulByte);
    EXPECT_EQ(s, "x");  // nothing was filled

    // Exactly the limit holds one value; a value running past it fails.
    std::string pad(maxBodyBytes - 12, ' ');
    std::string exact = "{\"s\":\"ab\"}" + pad;
    exact.resize(maxBodyBytes, ' ');
    EXPECT_TRUE(run(exact));
    std::string longer = "{\"s\":\"" + std::string(maxBodyBytes, 'a') + "\"}";
    EXPECT_FALSE(run(longer));
}

TEST(Files, AtomicPublishLeavesNothingHalfWritten) {
    velmora::testing::scratchDir dir;
    std::string target = (dir / "f.json").string();
    ASSERT_FALSE(writeFileAtomic(target, "one", 0600));
    // The callback writes some bytes and then fails. The target must keep its old content and
    // mode, and the temporary file beside it must be gone.
    error err = publishFile(target, 0600, [](int fd) {
        (void)writeAll(fd, "partial");
        return newError("disk full");
    });
    EXPECT_TRUE(err);
    EXPECT_EQ(readFile(target).value, "one");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    struct stat st{};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, LinesCarryLocalTimestamp) {
    velmora::testing::scratchDir dir;
    std::string path = (dir / "velmora.log").string();
    ASSERT_TRUE(openLogFile(path));
    logf("update: {}", "x");
    auto text = readFile(path).value;
    ASSERT_EQ(text.size(), 19u + 1 + 9 + 1);  // "2026/12/15 10:32:49 update: x\n"
    EXPECT_EQ(text.substr(20), "update: x\n");
    EXPECT_EQ(text[4], '/');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[13], ':');
    struct stat st{};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // logf takes no file, so the destination is shared; this moves it off the log in the scratch
    // directory before that goes away.
    openLogFile("/dev/stderr");
}
