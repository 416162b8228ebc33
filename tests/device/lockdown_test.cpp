/*
 * Checks how framed property lists are read and how lockdown requests are built on them, without a
 * phone. One end of a local socket pair is given to the code under test, and the test writes raw
 * bytes or scripted replies at the other. Frames are built by hand, so the announced length can
 * disagree with the body. In the session test the replies are handed out strictly in order, so the
 * client calls have to follow the order of that script. Error names are checked on dictionaries
 * alone, with no socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "device/errors.h"
#include "device/lockdown.h"

using namespace velmora;

namespace {

// Puts the length in front as four bytes, highest first: 300 becomes 00 00 01 2C. The length is a
// separate argument so that a case can announce more or less than it sends.
std::string frame(uint32_t n, const std::string& body) {
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + body;
}

std::string xml(const plist::dict& d) { return plist::encodePlist(plist::value(d)).value; }

}  // namespace

TEST(Lockdown, ErrorNames) {
    struct tc {
        const char* text;  // nullptr: no "Error" key
        velmora::error want;
        std::string wantText;
    };
    for (const auto& c : {tc{nullptr, error(), ""}, tc{"", error(), ""},
                          tc{"InvalidHostID", errNotTrusted, "not_trusted"},
                          tc{"InvalidPairRecord", errNotTrusted, "not_trusted"},
                          tc{"UserDeniedPairing", errNotTrusted, "not_trusted"},
                          tc{"PairingDialogResponsePending", errNotTrusted, "not_trusted"},
                          tc{"PasswordProtected", errLocked, "locked"},
                          tc{"SessionInactive", error(), "lockdown: SessionInactive"}}) {
        plist::dict reply{{"Request", "StartSession"}};
        if (c.text) reply["Error"] = c.text;
        error got = lockdownErr(reply);
        EXPECT_EQ(got.message(), c.wantText) << (c.text ? c.text : "(absent)");
        // An empty want stands both for no error and for a name without an error value of its own,
        // such as SessionInactive. Those rows are checked by their text alone.
        if (c.want) {
            EXPECT_TRUE(is(got, c.want));
        }
    }
    // Not a string: no error.
    EXPECT_FALSE(lockdownErr({{"Error", plist::value::integer(3)}}));
}

TEST(Lockdown, FrameLimits) {
    const std::string ok = xml({{"Ok", plist::value::boolean(true)}});
    const std::string arr = plist::encodePlist(plist::value(plist::array{})).value;
    struct tc {
        const char* name;
        std::string bytes;
        std::string wantErr;  // prefix; empty: the dictionary with "Ok"
    };
    // The limit is 32 MiB inclusive: 33554433 is one byte more and is refused by its length, while
    // exactly 32 MiB is accepted and fails only because the bytes run out. A stream that ends
    // before any byte gives "EOF"; one that ends inside a frame gives "unexpected EOF".
    const std::vector<tc> cases = {
        {"valid", frame(uint32_t(ok.size()), ok), ""},
        {"zero", frame(0, ok), "bad plist frame length 0"},
        {"over 32 MiB", frame(33554433, ok), "bad plist frame length 33554433"},
        {"top level array", frame(uint32_t(arr.size()), arr), "plist: top level is"},
        {"body cut short", frame(100, "<?xml"), "unexpected EOF"},
        {"32 MiB announced, little sent", frame(32u << 20, ok), "unexpected EOF"},
        {"body cut at a read step", frame(200000, std::string(65536, ' ')), "unexpected EOF"},
        {"nothing", "", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto conn = connFromFd(sv[0]);
        // Nothing reads until this write returns, so a case must fit in the socket's buffer; the
        // largest here is 65540 bytes.
        ASSERT_EQ(::write(sv[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        ::shutdown(sv[1], SHUT_WR);
        auto r = readFramedPlist(*conn);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r.ok()) << r.err.message();
            EXPECT_TRUE(plist::pBool(r.value, "Ok"));
        } else {
            ASSERT_FALSE(r.ok());
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(r.err.message().rfind(c.wantErr, 0), 0u) << r.err.message();
        }
        ::close(sv[1]);
    }
}

// A message larger than one read step, written in small pieces, reads back whole.
TEST(Lockdown, LargeFrameInPieces) {
    const std::string text(300000, 'x');
    const std::string body = xml({{"Big", text}});
    const std::string bytes = frame(uint32_t(body.size()), body);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto conn = connFromFd(sv[0]);
    // The writer needs its own thread: over 300000 bytes may not fit in the socket's buffer, and
    // then a write would block until the reader takes some.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, bytes.size() - at);
            if (::write(sv[1], bytes.data() + at, n) != ssize_t(n)) break;
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    size_t frameBytes = 0;
    auto r = readFramedPlist(*conn, deviceIOTimeout, &frameBytes);
    // The join comes before the assertions, since leaving the test with a running thread would end
    // the process.
    writer.join();
    ::close(sv[1]);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(plist::pString(r.value, "Big"), text);
    // The reported size is that of the body alone, without the four length bytes.
    EXPECT_EQ(frameBytes, body.size());
}

TEST(Lockdown, RequestsOnAPlainSession) {
    // A phone that answers in plain text: the label goes with every request, a
    // GetValue without "Value" is null, a real port number is taken whole.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lockdown ld;
    ld.conn = connFromFd(sv[0]);
    auto phone = connFromFd(sv[1]);
    // Filled by the phone's thread and read here only after the join, so it needs no lock.
    std::vector<plist::dict> seen;
    std::thread t([&] {
        const std::vector<plist::dict> replies = {
            {{"Request", "GetValue"}, {"Value", "Phone"}},
            {{"Request", "GetValue"}},
            {{"Request", "StartService"}, {"Port", plist::value::real(49152.0)}, {"EnableServiceSSL", plist::value::boolean(true)}},
            {{"Request", "StartService"}, {"Port", plist::value::integer(0)}},
            {{"Request", "StartService"}, {"Error", "PasswordProtected"}},
        };
        // One request is read for each reply, so the client's five calls below match these rows
        // one to one. If the client goes away, the read fails and the thread ends.
        for (const auto& r : replies) {
            auto req = readFramedPlist(*phone);
            if (!req.ok()) return;
            seen.push_back(req.value);
            sendFramedPlist(*phone, r);
        }
    });
    auto name = ld.getValue("DeviceName");
    ASSERT_TRUE(name.ok()) << name.err.message();
    EXPECT_EQ(*name.value.asString(), "Phone");
    auto none = ld.getValue("Nothing");
    ASSERT_TRUE(none.ok()) << none.err.message();
    EXPECT_TRUE(none.value.isNull());
    auto svc = ld.startService("com.apple.afc");
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    EXPECT_EQ(svc.value.port, 49152);
    EXPECT_TRUE(svc.value.tls);
    // This call and the next ask for the same service and differ only in the scripted reply: port
    // 0 counts as no port, and "Error" is turned into the matching error value.
    EXPECT_EQ(ld.startService("com.apple.afc").err.message(), "service com.apple.afc: no port");
    EXPECT_TRUE(is(ld.startService("com.apple.afc").err, errLocked));
    t.join();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& req : seen) EXPECT_EQ(plist::pString(req, "Label"), "Velmora");
    EXPECT_EQ(plist::pString(seen[1], "Key"), "Nothing");
    EXPECT_EQ(plist::pString(seen[2], "Service"), "com.apple.afc");
    ld.close();
    // After close() a request must return an error; no reply is left to read and nothing answers
    // any more.
    EXPECT_FALSE(ld.getValue("DeviceName").ok());
}
