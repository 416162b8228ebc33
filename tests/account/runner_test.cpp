// The ipatool runner: output reading, the choice of error, the child's
// environment, retries, and the protected passphrase.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "account/errors.h"
#include "account/keyring.h"
#include "account/runner.h"
#include "base/process.h"
#include "base/fsutil.h"
#include "platform/secret.h"
#include "support/fake_ipatool.h"
#include "support/fake_secret_tool.h"
#include "support/scratch.h"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keeps the key store inside the scratch folder and away from any desktop keyring.
class runnerTest : public ::testing::Test {
protected:
    // These settings go into the test process's own environment, so code that reads it later in
    // the test sees the scratch config folder and the fake's variables. With no session bus
    // address the key lands in a file under that config folder, where the passphrase test looks
    // for it.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (auto& e : fake.env()) {
            auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        s.dataDir = (dir / "data").string();
        s.home = s.dataDir + "/profiles/p1";
        s.exe = [] { return fakeIpatool::exe(); };
        // Three waits allow three repeats after the first run, so a command that keeps failing
        // with a storefront error runs four times. StorefrontRetries counts on that number.
        s.retryDelays = {1ms, 1ms, 1ms};
    }
    void TearDown() override {
        unsetenv("FAKE_IPATOOL_SCENARIO");
        unsetenv("FAKE_IPATOOL_LOG");
    }
    // Gives a test a stored sign-in to start from. It sets a scenario of its own, so a test that
    // needs another one sets it after this call, as ProxyCutOffFromAppleRetriesDirect does.
    void signIn() {
        fake.scenario({{"password", "hunter2hunter"}});
        auto [r, e] = s.run(context::background(), {"auth", "login", "--email", "a@b.c"}, ipaAnswers{"hunter2hunter", {}, {}});
        ASSERT_FALSE(e) << e.message();
    }
    // Must stay above the fake: members are built in the order declared, and the fake takes this
    // path. Destruction runs the other way, so the folder outlives the rest.
    scratchDir dir;
    fakeIpatool fake{dir.path().string()};
    ipatoolRunner s;
};

// Builds a result from text without starting a process. Lines from stdout come first and those
// from stderr after them; the chooseError case with an error on both streams depends on that
// order. The raw stderr text is kept as well, since a plain message yields no line.
ipaResult linesOf(const std::string& out, const std::string& err = "") {
    ipaResult r;
    r.lines = parseLines(out);
    auto e = parseLines(err);
    r.lines.insert(r.lines.end(), e.begin(), e.end());
    r.stderrText = err;
    return r;
}

}  // namespace

// Eight printed lines go in and five objects come out, in the order printed. Plain text and broken
// JSON are dropped without an error. An object behind other text is still found, even after a
// brace that opens nothing valid, as in the last line.
TEST(Runner, ParseLines) {
    auto lines = parseLines(
        "  {\"a\":1}\r\n"
        "[=====>    ] 50%\n"
        "plain text\n"
        "{broken\n"
        "\rdownloading  40% |########            | \r                              \r{\"c\":2}\n"
        "{\"b\":\"x\"}\n"
        // The bar's last drawing, then the error on the same line (ipatool's
        // bar writes no line end of its own).
        "\rdownloading   0% |          | ( 0/ 1 B) {\"level\":\"error\",\"error\":\"license is required\"}\n"
        "note {not json} {\"d\":4}\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].v["a"], 1);
    EXPECT_EQ(lines[1].v["c"], 2);  // after the progress bar cleared its line
    EXPECT_EQ(lines[2].str("b"), "x");
    EXPECT_EQ(lines[0].str("a"), "");  // a number is not a string
    EXPECT_EQ(lines[3].str("error"), "license is required");
    EXPECT_EQ(lines[4].v["d"], 4);
}

// has() ignores case. last() gives the latest line that carries no error: of these three it picks
// the second, because the third has an "error" key. When nothing but an error was printed it gives
// an empty object.
TEST(Runner, ResultAccessors) {
    auto r = linesOf(
        "{\"message\":\"2FA Code Is Required\"}\n"
        "{\"email\":\"x@y\"}\n"
        "{\"error\":\"late\"}\n");
    EXPECT_TRUE(r.has("2fa code is required"));
    EXPECT_FALSE(r.has("password"));
    EXPECT_EQ(r.last().str("email"), "x@y");
    EXPECT_TRUE(linesOf("{\"error\":\"only\"}").last().v.empty());
}

TEST(Runner, PurchaseListNumbers) {
    struct tc {
        const char* id;  // the "id" and "totalCount" as printed
        int64_t want;
    };
    for (const auto& c : {tc{"7", 7}, tc{"7.9", 7}, tc{"-3", -3}, tc{"9223372036854775807", INT64_MAX},
                          tc{"18446744073709551615", 0}, tc{"1e300", 0}, tc{"-1e300", 0}, tc{"\"7\"", 0}}) {
        SCOPED_TRACE(c.id);
        auto r = linesOf(std::string("{\"apps\":[{\"ID\":") + c.id + "}],\"totalCount\":" + c.id + "}\n");
        auto list = purchasesFrom(r);
        ASSERT_TRUE(list.apps.has_value());
        ASSERT_EQ(list.apps->size(), 1u);
        EXPECT_EQ((*list.apps)[0].ID, c.want);
        EXPECT_EQ(list.total, c.want);
    }
    // Only the first line with "apps" counts; entries that are not objects are skipped.
    auto r = linesOf("{\"x\":1}\n{\"apps\":[1,{\"name\":\"A\"}]}\n{\"apps\":[]}\n");
    // The first line has no "apps" and is passed over; the second gives one entry, because the
    // bare 1 is skipped; the empty list on the third does not replace it.
    auto list = purchasesFrom(r);
    ASSERT_TRUE(list.apps.has_value());
    ASSERT_EQ(list.apps->size(), 1u);
    EXPECT_EQ((*list.apps)[0].Name, "A");
    EXPECT_FALSE(purchasesFrom(linesOf("{\"x\":1}\n")).apps.has_value());
}

// The rows fix an order of precedence. A JSON error wins, the earlier one where a row has two.
// Then comes the reason the child did not start or, after a failed exit, the trimmed text of
// stderr; if that is empty, the exit status or signal. After a good exit plain stderr text is no
// error.
TEST(Runner, ErrorChoice) {
    auto bg = context::background();
    struct tc {
        const char* name;
        std::string out, err;
        // In order: whether the child started, why it did not, its exit code, and the signal that
        // ended it. {true, "", -1, 9} thus reads "signal: killed", and {} is a run that ended
        // well.
        runOutcome o;
        std::string want;  // "" = no error
    } cases[] = {
        {"level error with exit 0", "{\"level\":\"error\",\"message\":\"boom\"}", "", {}, "boom"},
        {"error key wins over a later level line", "{\"error\":\"a\"}\n{\"level\":\"error\",\"message\":\"b\"}", "", {}, "a"},
        {"error on stderr", "", "{\"error\":\"e2\"}\n", {}, "e2"},
        {"stdout line before stderr line", "{\"error\":\"first\"}", "{\"error\":\"second\"}", {}, "first"},
        {"json error beats exit status", "{\"error\":\"x\"}", "noise\n", {true, "", 1, 0}, "x"},
        {"plain stderr with exit 1", "", "boom\n", {true, "", 1, 0}, "boom"},
        {"panic exit 2", "", "panic: cannot load cookies\n\ngoroutine 1\n", {true, "", 2, 0},
         "panic: cannot load cookies\n\ngoroutine 1"},
        {"empty stderr", "", "", {true, "", 1, 0}, "exit status 1"},
        {"killed", "", "", {true, "", -1, 9}, "signal: killed"},
        {"not started", "", "", {false, "exec /x: No such file or directory", 0, 0}, "exec /x: No such file or directory"},
        {"success", "{\"success\":true}", "warning\n", {}, ""},
        {"level error without message", "{\"level\":\"error\"}", "", {}, ""},
    };
    for (auto& c : cases) {
        auto e = chooseError(bg, linesOf(c.out, c.err), c.o);
        EXPECT_EQ(e ? e.message() : "", c.want) << c.name;
        // Whatever ipatool said is outside text, marked as such.
        EXPECT_EQ(e ? as<ipatoolFailure>(e) != nullptr : false, !c.want.empty()) << c.name;
    }
    // The text is recognised once, here, and decided on by identity later.
    struct kind {
        std::string text;
        error want;
    } kinds[] = {
        {"failed to download: license is required", errLicenseRequired},
        {"failed to get account: password token is expired", errSignInRequired},
        {"failed to get item: The specified item could not be found in the keyring", errSignInRequired},
        {"failed to get bag: failed to send http request: Get \"https://init.itunes.apple.com/bag.xml?guid=1\": dial "
         "tcp 127.0.0.1:9: connect: connection refused",
         errStoreUnreachable},
        {"\x1b[31munknown command \"list-purchases\" for \"ipatool\"\x1b[0m", error()},
    };
    for (auto& k : kinds) {
        // dump() escapes the quotes and colour codes in these texts. Pasted in raw they would not
        // be valid JSON, and parseLines would find no error to classify.
        auto e = chooseError(bg, linesOf(json{{"error", k.text}}.dump()), {});
        // Each text is held against all three kinds, so one that matched a second kind as well
        // would fail. The last row wants error(), which equals none of them.
        for (auto s : {errLicenseRequired, errSignInRequired, errStoreUnreachable})
            EXPECT_EQ(is(e, s), k.want == s) << k.text << " / " << s.message();
    }
    // A cancelled context outranks what the child printed; otherwise the result here would be "x".
    auto [ctx, cancel] = withCancel(bg);
    cancel();
    EXPECT_TRUE(is(chooseError(ctx, linesOf("{\"error\":\"x\"}"), {}), contextCanceled));
}

// The first argument stands for the parent's environment. Names are compared without regard to
// case, so "Home=" and "homedrive=" go too, and HOME and USERPROFILE both get the new folder. With
// an empty proxy the inherited proxy settings are dropped and none is added.
TEST(Runner, ChildEnvironment) {
    auto env = childEnvironment({"PATH=/bin", "Home=/old", "http_proxy=x", "HTTPS_PROXY=y", "XDG_DATA_HOME=/d",
                                 "homedrive=C:", "KEEP=1"},
                                "/p", "");
    // Compares prefixes with case, so a leftover "Home=" is not taken for the new "HOME=". It
    // holds env by reference and therefore also counts in the second list assigned below.
    auto count = [&](const std::string& prefix) {
        return std::count_if(env.begin(), env.end(), [&](auto& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("HOME=/p"), 1);
    EXPECT_EQ(count("USERPROFILE=/p"), 1);
    EXPECT_EQ(count("PATH=/bin"), 1);
    EXPECT_EQ(count("KEEP=1"), 1);
    for (auto p : {"Home=", "http_proxy=", "HTTPS_PROXY=", "HTTP_PROXY=", "XDG_DATA_HOME=", "homedrive="})
        EXPECT_EQ(count(p), 0) << p;
    env = childEnvironment({"https_proxy=old"}, "/p", "http://127.0.0.1:3128");
    EXPECT_EQ(count("HTTPS_PROXY=http://127.0.0.1:3128"), 1);
    EXPECT_EQ(count("HTTP_PROXY=http://127.0.0.1:3128"), 1);
    EXPECT_EQ(count("https_proxy="), 0);
}

// The two error checks match part of a message in either case; "cookies" alone is not enough, and
// an empty error is no storefront failure. scrub replaces a secret wherever it stands, not just
// behind its flag.
TEST(Runner, ErrorClasses) {
    EXPECT_TRUE(brokenCookies(newError("panic: Cannot Load Cookies: eof")));
    EXPECT_FALSE(brokenCookies(newError("cookies")));
    EXPECT_TRUE(storefrontFailure(newError("failed to get StoreFront")));
    EXPECT_FALSE(storefrontFailure({}));
    EXPECT_EQ(durationText(5s), "5s");
    EXPECT_EQ(durationText(60s), "1m0s");
    EXPECT_EQ(scrub("x --password hunter2 y hunter2", {"hunter2"}), "x --password *** y ***");
}

TEST_F(runnerTest, PassphraseIsProtectedAndRenewedWhenUnreadable) {
    auto p = passphrase(s.dataDir);
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_EQ(p.value.size(), 48u);
    EXPECT_EQ(p.value.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string file = s.dataDir + "/keychain.key";
    auto stored = readFile(file);
    ASSERT_TRUE(stored.ok());
    // Neither the whole passphrase nor its first eight characters may be readable in the file, so
    // a form that leaves a part in plain text fails too.
    EXPECT_EQ(stored.value.find(p.value), std::string::npos);
    EXPECT_EQ(stored.value.find(p.value.substr(0, 8)), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key lives outside the data folder, private to the user.
    auto keys = dir / "config" / "velmora-keys";
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = passphrase(s.dataDir);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value, p.value);

    auto sealed = protect(s.dataDir, "round trip");
    ASSERT_TRUE(sealed.ok());
    auto opened = unprotect(s.dataDir, sealed.value);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value, "round trip");
    std::string tampered = sealed.value;
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(unprotect(s.dataDir, tampered).ok());

    // A plain-text or damaged file counts as missing: a new passphrase, and the
    // keyrings made with the old one are removed.
    for (std::string content : {p.value, std::string("garbage")}) {
        // Put back on each round, as the round before removed them. Two profiles are used because
        // one passphrase serves the whole data folder, so losing it affects the keyrings of both.
        fs::create_directories(s.home + "/.ipatool");
        fs::create_directories(s.dataDir + "/profiles/p2/.ipatool");
        std::ofstream(file, std::ios::trunc) << content;
        auto fresh = passphrase(s.dataDir);
        ASSERT_TRUE(fresh.ok());
        EXPECT_NE(fresh.value, p.value);
        EXPECT_FALSE(fs::exists(s.home + "/.ipatool"));
        EXPECT_FALSE(fs::exists(s.dataDir + "/profiles/p2/.ipatool"));
        EXPECT_TRUE(fs::exists(s.dataDir + "/profiles/p2"));
    }
}

// Walks one data folder through a key service that works, fails, returns and finally loses the
// key. A key that cannot be reached may come back, so nothing is deleted; a key shown to be gone
// leads to a new passphrase and the removal of the keyrings. The steps build on each other and
// cannot be reordered.
TEST_F(runnerTest, KeyStoreThatDoesNotAnswerKeepsTheKeyrings) {
    fakeSecretTool store((dir / "secrets").string());
    for (auto& e : store.env(std::getenv("PATH"))) {
        auto eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::string file = s.dataDir + "/keychain.key";
    std::string fileKeys = (dir / "config" / "velmora-keys").string();
    auto keyrings = [&] {
        fs::create_directories(s.home + "/.ipatool");
        fs::create_directories(s.dataDir + "/profiles/p2/.ipatool");
    };

    // Up: the key goes to the service, none to the fallback file.
    auto first = passphrase(s.dataDir);
    ASSERT_TRUE(first.ok()) << first.err.message();
    EXPECT_NE(store.items(), "{}");
    EXPECT_FALSE(fs::exists(fileKeys));
    keyrings();
    auto sealed = readFile(file).value;

    // Down (an error, or no answer at all): a temporary failure; nothing is deleted or replaced.
    for (const char* m : {"down", "hang"}) {
        store.mode(m);
        auto t0 = clock::now();
        auto down = passphrase(s.dataDir);
        // In "hang" mode no answer comes, so the lookup must give up by itself; 20s is a generous
        // bound, not the expected time.
        EXPECT_LT(clock::now() - t0, 20s);
        ASSERT_FALSE(down.ok()) << m;
        EXPECT_TRUE(is(down.err, platform::errSecretStoreUnavailable)) << down.err.message();
        EXPECT_TRUE(fs::exists(s.home + "/.ipatool")) << m;
        EXPECT_TRUE(fs::exists(s.dataDir + "/profiles/p2/.ipatool")) << m;
        EXPECT_EQ(readFile(file).value, sealed) << m;
    }

    // Up again: the same passphrase, the keyrings still there.
    store.mode("up");
    auto again = passphrase(s.dataDir);
    ASSERT_TRUE(again.ok()) << again.err.message();
    EXPECT_EQ(again.value, first.value);
    EXPECT_TRUE(fs::exists(s.home + "/.ipatool"));

    // Made while the service was down: the key lies in the file, and still opens
    // once the service answers (without that key).
    fs::remove(file);
    store.mode("down");
    auto fallback = passphrase(s.dataDir);
    ASSERT_TRUE(fallback.ok()) << fallback.err.message();
    EXPECT_TRUE(fs::exists(fileKeys));
    store.mode("up");
    // Makes sure the keyrings exist before the read, so the check after it shows that opening by
    // the file key leaves them alone.
    keyrings();
    auto viaFile = passphrase(s.dataDir);
    ASSERT_TRUE(viaFile.ok()) << viaFile.err.message();
    EXPECT_EQ(viaFile.value, fallback.value);
    EXPECT_TRUE(fs::exists(s.home + "/.ipatool"));

    // Provably gone: the service answers without the item and no file key opens it.
    fs::remove_all(fileKeys);
    store.clear();
    auto fresh = passphrase(s.dataDir);
    ASSERT_TRUE(fresh.ok()) << fresh.err.message();
    EXPECT_NE(fresh.value, fallback.value);
    EXPECT_FALSE(fs::exists(s.home + "/.ipatool"));
    EXPECT_FALSE(fs::exists(s.dataDir + "/profiles/p2/.ipatool"));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("FAKE_SECRET_DIR");
}

TEST_F(runnerTest, CommandLineEnvironmentAndFolder) {
    // Set in the parent to give the later check a meaning: the empty proxy handed to runVia asks
    // for a direct connection, and this variable must not slip through.
    setenv("https_proxy", "http://127.0.0.1:1", 1);
    fake.scenario({{"password", "hunter2hunter"}});
    auto [r, e] = s.runVia(context::background(), "", {"auth", "login", "--email", "a@b.c"}, ipaAnswers{"hunter2hunter", {}, {}});
    unsetenv("https_proxy");
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(r.lines.back().str("email"), "a@b.c");
    // The prompts are not results.
    for (auto& l : r.lines) EXPECT_EQ(l.str("message").rfind("enter ", 0), std::string::npos) << l.v.dump();
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    // The runner adds "--format json" itself. The password is absent because it is typed at a
    // prompt; other processes can read arguments.
    std::vector<std::string> want = {"auth", "login", "--email", "a@b.c", "--format", "json"};
    EXPECT_EQ(argv, want);
    EXPECT_EQ(calls[0]["prompts"].size(), 2u);
    EXPECT_EQ(fs::canonical(calls[0]["cwd"].get<std::string>()), fs::canonical(s.home));
    std::map<std::string, std::string> env;
    for (auto& kv : calls[0]["env"]) env[kv[0]] = kv[1];
    EXPECT_EQ(env["HOME"], s.home);
    EXPECT_EQ(env["USERPROFILE"], s.home);
    EXPECT_EQ(env.count("HTTPS_PROXY") + env.count("https_proxy") + env.count("HTTP_PROXY"), 0u);
    EXPECT_TRUE(calls[0]["stdinTTY"].get<bool>());
    struct stat st{};
    ASSERT_EQ(::stat(s.home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    s.exe = [] { return std::string(); };
    EXPECT_EQ(s.runVia(context::background(), "", {"auth", "info"}).second.message(), "ipatool не найден");
}

// The fake is told to echo its arguments, so the text of the failure is where a secret passed on
// the command line would turn up. The error, the stderr text and the parsed lines are searched
// separately.
TEST_F(runnerTest, SecretsNeverInErrors) {
    fake.scenario({{"echoArgs", true}});
    auto [r, e] = s.run(context::background(), {"auth", "login", "--email", "a@b.c"}, ipaAnswers{"hunter2hunter", {}, {}});
    ASSERT_TRUE(e);
    auto pass = passphrase(s.dataDir).value;
    // Shows that the failure text did arrive; an empty message would pass the searches below
    // without proving anything.
    EXPECT_NE(e.message().find("failed to run"), std::string::npos) << e.message();
    for (auto& secret : {std::string("hunter2hunter"), pass}) {
        EXPECT_EQ(e.message().find(secret), std::string::npos);
        EXPECT_EQ(r.stderrText.find(secret), std::string::npos);
        for (auto& l : r.lines) EXPECT_EQ(l.v.dump().find(secret), std::string::npos);
    }
}

TEST_F(runnerTest, PromptsAreAnsweredOnATerminal) {
    auto bg = context::background();
    std::vector<std::string> login = {"auth", "login", "--email", "a@b.c"};
    fake.scenario({{"password", "hunter2hunter"}, {"code", "123456"}});

    // The code is asked for while ipatool waits, and typed at its prompt.
    int asked = 0;
    auto code = [&]() -> result<std::string> {
        asked++;
        return std::string("123456");
    };
    auto [r, e] = s.run(bg, login, ipaAnswers{"hunter2hunter", code, {}});
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(r.codeGiven);
    auto prompts = fake.calls().back()["prompts"];
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0], "enter password:");
    EXPECT_EQ(prompts[1], "enter 2FA code:");
    EXPECT_EQ(prompts[2], "enter passphrase to unlock \"" + s.home + "/.ipatool\" (this is separate from your Apple ID password): ");

    // No one to ask: the run ends at the prompt instead of waiting.
    auto t0 = clock::now();
    // No code callback is given, so the run ends with errNeed2FA at the prompt; codeGiven stays
    // false, as nothing was typed there.
    auto [r2, e2] = s.runVia(bg, "", login, ipaAnswers{"hunter2hunter", {}, {}});
    EXPECT_TRUE(is(e2, errNeed2FA)) << e2.message();
    EXPECT_FALSE(r2.codeGiven);
    EXPECT_LT(clock::now() - t0, 10s);
    // The answer to the code may be an error of its own, which ends the run.
    auto refused = newError("user went away");
    auto [r3, e3] = s.runVia(bg, "", login, ipaAnswers{"hunter2hunter", [&]() -> result<std::string> { return refused; }, {}});
    EXPECT_EQ(e3, refused);
    // A password a terminal cannot carry, and a prompt nobody can answer.
    EXPECT_EQ(s.runVia(bg, "", login, ipaAnswers{"bad\x15word", {}, {}}).second.message(), "пароль содержит управляющие символы");
    // Without answers there is no password to type. The call above is refused for its \x15, which
    // is Ctrl-U: a terminal would erase the line typed so far.
    EXPECT_EQ(s.runVia(bg, "", login).second.message(), "ipatool asked for a password");
    // The passphrase is typed for stored sign-ins too.
    auto [r4, e4] = s.runVia(bg, "", {"auth", "info"});
    ASSERT_FALSE(e4) << e4.message();
    EXPECT_EQ(r4.last().str("email"), "a@b.c");

    // The stand-in behaves like ipatool: a secret argument is refused, and so
    // is reading one without a terminal or without being allowed to ask.
    EXPECT_NE(s.runVia(bg, "", {"auth", "login", "--email", "a@b.c", "--password", "hunter2hunter"})
                  .second.message()
                  .find("refusing --password"),
              std::string::npos);
    EXPECT_NE(s.runVia(bg, "", {"--keychain-passphrase", "x", "auth", "info"}).second.message().find("refusing"),
              std::string::npos);
    EXPECT_NE(s.runVia(bg, "", {"auth", "info", "--non-interactive"}).second.message().find(
                  "keychain passphrase is required when not running in interactive mode"),
              std::string::npos);
    // Goes round the runner and starts the fake without a terminal, so "--format json" has to be
    // written out. ok() says just that the process ran; the refusal is in its output.
    processSpec plain;
    plain.argv = {fakeIpatool::exe(), "auth", "login", "--email", "a@b.c", "--format", "json"};
    auto p = runProcess(bg, plain);
    ASSERT_TRUE(p.ok());
    EXPECT_NE(p.value.out.find("failed to read password: inappropriate ioctl for device"), std::string::npos)
        << p.value.out;
}

TEST_F(runnerTest, BrokenCookiesAreSetAsideOnce) {
    signIn();
    std::ofstream(s.home + "/.ipatool/cookies", std::ios::trunc) << "{not json";
    auto [r, e] = s.runOnce(context::background(), {"auth", "info"});
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(r.last().str("email"), "a@b.c");
    // Two runs although the method is runOnce: the first fails on the damaged cookies, the file is
    // renamed, and the command is repeated.
    EXPECT_EQ(fake.callsOf("auth info").size(), 2u);
    int broken = 0;
    for (auto& f : fs::directory_iterator(s.home + "/.ipatool"))
        if (f.path().filename().string().rfind("cookies.broken-", 0) == 0) broken++;
    EXPECT_EQ(broken, 1);
}

TEST_F(runnerTest, ProxyCutOffFromAppleRetriesDirect) {
    signIn();
    s.proxy = [] { return std::string("http://127.0.0.1:9"); };
    // The fake gives this error while a proxy is set. It names an Apple host and a timeout, so the
    // proxy answers but cannot reach Apple, and one direct attempt follows.
    fake.scenario({{"proxyError", "Get \"https://p25-buy.itunes.apple.com\": dial tcp 17.0.0.1:443: i/o timeout"}});
    auto [r, e] = s.runOnce(context::background(), {"auth", "info"});
    ASSERT_FALSE(e) << e.message();
    auto calls = fake.callsOf("auth info");
    ASSERT_EQ(calls.size(), 2u);
    auto proxyOf = [](const nlohmann::json& c) {
        std::string v;
        for (auto& kv : c["env"])
            if (kv[0] == "HTTPS_PROXY") v = kv[1];
        return v;
    };
    EXPECT_EQ(proxyOf(calls[0]), "http://127.0.0.1:9");
    EXPECT_EQ(proxyOf(calls[1]), "");

    // Other errors through the proxy are not retried.
    fake.scenario({{"proxyError", "license is required"}});
    EXPECT_TRUE(s.runOnce(context::background(), {"auth", "info"}).second);
    EXPECT_EQ(fake.callsOf("auth info").size(), 3u);
}

TEST_F(runnerTest, StorefrontRetries) {
    signIn();
    // With three waits there are at most four runs. Two failures need three runs and succeed; nine
    // use up all four; a license error is not a storefront one and ends after the first.
    struct tc {
        int failures;
        std::string error;
        bool ok;
        size_t runs;
    } cases[] = {
        {2, "failed to get StoreFront", true, 3},
        {9, "storefront missing", false, 4},
        {9, "license is required", false, 1},
    };
    size_t before = 0;
    for (auto& c : cases) {
        // The fake's count of failures so far goes with this file, so each row starts with its
        // full number of failures to come.
        fs::remove(fake.logPath + ".counts");
        fake.scenario({{"failFirst", {{"auth info", {{"n", c.failures}, {"error", c.error}}}}}});
        auto [r, e] = s.run(context::background(), {"auth", "info"});
        EXPECT_EQ(!e, c.ok) << c.error;
        size_t runs = fake.callsOf("auth info").size();
        EXPECT_EQ(runs - before, c.runs) << c.error;
        before = runs;
    }
    // The wait between attempts ends with the context.
    s.retryDelays = {1h};
    fs::remove(fake.logPath + ".counts");
    fake.scenario({{"failFirst", {{"auth info", {{"n", 9}, {"error", "storefront"}}}}}});
    auto [ctx, cancel] = withTimeout(context::background(), 3s);
    auto t0 = clock::now();
    auto [r, e] = s.run(ctx, {"auth", "info"});
    EXPECT_LT(clock::now() - t0, 10s);
    EXPECT_TRUE(e);
    EXPECT_EQ(fake.callsOf("auth info").size(), before + 1);
}

TEST_F(runnerTest, ContextEndKillsTheChild) {
    // The child would sleep for 30 seconds and the limit is 300ms. Coming back within 10s shows it
    // was not waited for, and the error must be the expired deadline, not the child's end.
    fake.scenario({{"sleep", 30}});
    auto [ctx, cancel] = withTimeout(context::background(), 300ms);
    auto t0 = clock::now();
    auto [r, e] = s.runVia(ctx, "", {"auth", "info"});
    EXPECT_LT(clock::now() - t0, 10s);
    EXPECT_TRUE(is(e, deadlineExceeded)) << e.message();
}
