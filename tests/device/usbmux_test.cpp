/*
 * Drives the usbmux client against a scripted daemon and checks what the client returns and, in
 * several tests, what it sent. A typical test gives fakeMux a handler that writes the replies,
 * points USBMUXD_SOCKET_ADDRESS at the fake through an envVar and then calls the client. The
 * variable has to be set before the call, because the client functions take no address argument.
 * What the daemon received comes back through requests(), so headers, tags and keys can be checked
 * afterwards. Handlers run alongside the test body, so what they share with it must outlive the
 * fake or be copied into the handler.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "device/usbmux.h"
#include "support/fakemux.h"

using namespace velmora;
using velmora::testing::envVar;
using velmora::testing::fakeMux;
using namespace std::chrono_literals;

namespace {

// The id stands both at the top and inside "Properties", with the same value. An empty serial
// leaves the key out altogether, so the filtering test sees a missing "SerialNumber", not an empty
// one.
plist::dict deviceEntry(int64_t id, const std::string& serial, const std::string& conn) {
    plist::dict props{{"DeviceID", plist::value::integer(id)}, {"ConnectionType", conn}};
    if (!serial.empty()) props["SerialNumber"] = serial;
    return {{"DeviceID", plist::value::integer(id)}, {"MessageType", "Attached"}, {"Properties", props}};
}

// A daemon that answers ListDevices with the given list.
fakeMux::handler listing(plist::array list) {
    // The list is captured by value: the handler is called after listing() has returned and its
    // parameter is gone.
    return [list](int fd, const fakeMux::request&) { fakeMux::send(fd, fakeMux::reply({{"DeviceList", list}})); };
}

std::vector<std::string> udids(const std::vector<usbDevice>& devs) {
    std::vector<std::string> out;
    for (auto& d : devs) out.push_back(d.UDID);
    return out;
}

}  // namespace

// Unset and empty both give the default socket path. A "UNIX:" prefix is cut off, and a host:port
// address comes back unchanged.
TEST(Usbmux, AddressFromEnvironment) {
    struct tc {
        const char* env;  // nullptr: unset
        std::string want;
    };
    for (const auto& c : {tc{nullptr, "/var/run/usbmuxd"}, tc{"", "/var/run/usbmuxd"},
                          tc{"UNIX:/tmp/mux.sock", "/tmp/mux.sock"}, tc{"127.0.0.1:27015", "127.0.0.1:27015"}}) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        std::optional<envVar> e;
        if (c.env) {
            e.emplace("USBMUXD_SOCKET_ADDRESS", c.env);
        } else {
            // The guard goes in before the variable is removed. Built after unsetenv, it would put
            // the variable back as an empty string, and this case would only repeat the one with
            // "".
            e.emplace("USBMUXD_SOCKET_ADDRESS", "");
            unsetenv("USBMUXD_SOCKET_ADDRESS");
        }
        EXPECT_EQ(usbmuxdAddress(), c.want);
    }
}

TEST(Usbmux, ReachesDaemonOverEveryAddressForm) {
    plist::array one{deviceEntry(7, "AAA", "USB")};
    fakeMux tcp(listing(one), true);
    // A socket name with colons in it checks that a path is not taken for host:port.
    fakeMux colon(listing(one), false, "mux:with:colons");
    fakeMux plain(listing(one));
    for (const auto& addr : {tcp.address(), colon.address(), "UNIX:" + plain.address()}) {
        SCOPED_TRACE(addr);
        envVar e("USBMUXD_SOCKET_ADDRESS", addr);
        auto devs = listDevices();
        ASSERT_TRUE(devs.ok()) << devs.err.message();
        ASSERT_EQ(devs.value.size(), 1u);
        EXPECT_EQ(devs.value[0], (usbDevice{7, "AAA", "USB"}));
    }
    // Every message carries the client keys in a version 1, type 8 header, with growing tags.
    auto reqs = plain.requests();
    auto reqs2 = tcp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs2.size(), 1u);
    EXPECT_EQ(reqs[0].version, 1u);
    EXPECT_EQ(reqs[0].type, 8u);
    // The TCP fake was asked first and the plain one last, over separate connections. The later
    // tag must still be the larger one, so numbering cannot start again with each connection.
    EXPECT_GT(reqs[0].tag, reqs2[0].tag);
    EXPECT_EQ(plist::pString(reqs[0].msg, "MessageType"), "ListDevices");
    EXPECT_EQ(plist::pString(reqs[0].msg, "ProgName"), "Velmora");
    EXPECT_EQ(plist::pString(reqs[0].msg, "ClientVersionString"), "Velmora");
    EXPECT_EQ(plist::pInt(reqs[0].msg, "kLibUSBMuxVersion"), std::make_pair(int64_t(3), true));
}

TEST(Usbmux, NoDaemonIsNoUsbmuxd) {
    velmora::testing::scratchDir dir;
    // One address of each kind that nobody serves: a socket path that does not exist and a
    // loopback port where no listener is expected.
    for (const auto& addr : {(dir / "absent").string(), std::string("127.0.0.1:1")}) {
        SCOPED_TRACE(addr);
        envVar e("USBMUXD_SOCKET_ADDRESS", addr);
        auto start = clock::now();
        auto devs = listDevices();
        EXPECT_TRUE(is(devs.err, errNoUsbmuxd)) << devs.err.message();
        EXPECT_EQ(devs.err.message(), "no_usbmuxd");
        EXPECT_TRUE(is(readPairRecord("X").err, errNoUsbmuxd));
        EXPECT_TRUE(is(connectPort({1, "X", "USB"}, 62078).err, errNoUsbmuxd));
        // The clock started before the first call, so the four seconds cover the three failed
        // connects together.
        EXPECT_LT(clock::now() - start, 4s);
    }
}

TEST(Usbmux, DeviceListOrderAndFiltering) {
    struct tc {
        const char* name;
        plist::array list;
        std::vector<std::string> want;
    };
    // The expected order is what swapping a cable device with the front entry gives, not a stable
    // sort. With A on cable, B on network and C on cable, C changes places with A and B stays in
    // the middle: C, B, A. A cable device that is already first stays there.
    const std::vector<tc> cases = {
        {"network then cable", {deviceEntry(1, "A", "Network"), deviceEntry(2, "B", "USB")}, {"B", "A"}},
        {"cable, network, cable",
         {deviceEntry(1, "A", "USB"), deviceEntry(2, "B", "Network"), deviceEntry(3, "C", "USB")},
         {"C", "B", "A"}},
        {"cable first stays", {deviceEntry(1, "A", "USB"), deviceEntry(2, "B", "Network")}, {"A", "B"}},
        {"no serial dropped", {deviceEntry(1, "", "USB"), deviceEntry(2, "B", "Network")}, {"B"}},
        {"odd entries skipped",
         {plist::value("junk"), plist::dict{{"DeviceID", plist::value::integer(4)}}, deviceEntry(5, "E", "USB")},
         {"E"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMux mux(listing(c.list));
        envVar e("USBMUXD_SOCKET_ADDRESS", mux.address());
        auto devs = listDevices();
        ASSERT_TRUE(devs.ok()) << devs.err.message();
        EXPECT_EQ(udids(devs.value), c.want);
    }
    // A reply without an array under "DeviceList" is an empty list.
    fakeMux odd([](int fd, const fakeMux::request&) { fakeMux::send(fd, fakeMux::reply({{"DeviceList", "none"}})); });
    envVar e("USBMUXD_SOCKET_ADDRESS", odd.address());
    auto devs = listDevices();
    ASSERT_TRUE(devs.ok());
    EXPECT_TRUE(devs.value.empty());
}

// The length field counts the 16-byte header too, so 15 is one too small for any message. 16777217
// is one more than 2^24, and 0xffffffff must be reported as 4294967295, not as a negative number.
TEST(Usbmux, ReplyLengthLimits) {
    struct tc {
        uint32_t length;
        std::string want;
    };
    for (const auto& c : {tc{15, "usbmux: bad length 15"}, tc{16777217, "usbmux: bad length 16777217"},
                          tc{0xffffffff, "usbmux: bad length 4294967295"}}) {
        SCOPED_TRACE(c.length);
        // Only the header is sent: reading a payload would block until the 30-second deadline.
        fakeMux mux([len = c.length](int fd, const fakeMux::request&) {
            std::string hdr;
            // The header is four 32-bit words, lowest byte first: length, version, type, tag. A
            // length of 15 goes out as 0f 00 00 00.
            for (uint32_t v : {len, 1u, 8u, 1u})
                for (int i = 0; i < 4; i++) hdr.push_back(char((v >> (8 * i)) & 0xff));
            fakeMux::send(fd, hdr);
            // Holding the connection until the client hangs up keeps an end of stream out of the
            // picture: only the length check can end the request this early.
            fakeMux::waitClosed(fd);
        });
        envVar e("USBMUXD_SOCKET_ADDRESS", mux.address());
        auto start = clock::now();
        auto r = usbmuxRequest({{"MessageType", "ListDevices"}});
        EXPECT_EQ(r.err.message(), c.want);
        EXPECT_LT(clock::now() - start, 5s);
    }
    // Length 16 passes the check; the empty payload then fails in the codec.
    fakeMux empty([](int fd, const fakeMux::request&) {
        std::string hdr;
        for (uint32_t v : {16u, 1u, 8u, 1u})
            for (int i = 0; i < 4; i++) hdr.push_back(char((v >> (8 * i)) & 0xff));
        fakeMux::send(fd, hdr);
    });
    envVar e("USBMUXD_SOCKET_ADDRESS", empty.address());
    auto r = usbmuxRequest({{"MessageType", "ListDevices"}});
    ASSERT_FALSE(r.ok());
    // The codec's wording is left open here. The test only asks that the request fails and that
    // the length is not what it complains about.
    EXPECT_EQ(r.err.message().find("bad length"), std::string::npos) << r.err.message();
}

namespace {

// Without SystemBUID in the record the client has to ask the daemon for it with a second request,
// which is what withBUID switches on and off.
plist::dict recordDict(bool withBUID) {
    plist::dict d{{"HostCertificate", plist::value::data("HOSTCERT")},
                  {"HostPrivateKey", plist::value::data("HOSTKEY")},
                  {"RootCertificate", plist::value::data("ROOTCERT")},
                  {"HostID", "HOST-1"}};
    if (withBUID) d["SystemBUID"] = "BUID-IN-RECORD";
    return d;
}

// A pairing record travels as a plist within a plist: these encoded bytes become the value of
// "PairRecordData" in the outer reply.
std::string encoded(const plist::dict& d) { return plist::encodePlist(plist::value(d)).value; }

}  // namespace

TEST(Usbmux, PairRecordForms) {
    struct tc {
        const char* name;
        plist::value recordData;  // the "PairRecordData" reply value; null: absent
        bool buidAnswers;         // ReadBUID gets a reply (else the connection is closed)
        std::string wantErr;      // prefix; empty: success
        std::string wantBUID;
        int wantBUIDRequests;
    };
    // Starts from a complete record and takes out one key, so that key alone decides the outcome
    // of the case.
    auto without = [](const char* key) {
        auto d = recordDict(true);
        d.erase(key);
        return plist::value::data(encoded(d));
    };
    // A missing or empty record, or one without HostID or HostPrivateKey, counts as not paired,
    // while bytes that do not parse give a "pair record: " error. A failed BUID request is no
    // error: the record is still returned, with an empty SystemBUID.
    const std::vector<tc> cases = {
        {"data with BUID", plist::value::data(encoded(recordDict(true))), true, "", "BUID-IN-RECORD", 0},
        {"string record", plist::value(encoded(recordDict(true))), true, "", "BUID-IN-RECORD", 0},
        {"BUID asked for", plist::value::data(encoded(recordDict(false))), true, "", "BUID-FROM-DAEMON", 1},
        {"BUID request fails", plist::value::data(encoded(recordDict(false))), false, "", "", 1},
        {"no record", plist::value(), true, "not_paired", "", 0},
        {"empty record", plist::value::data(""), true, "not_paired", "", 0},
        {"no host id", without("HostID"), true, "not_paired", "", 0},
        {"no host key", without("HostPrivateKey"), true, "not_paired", "", 0},
        {"no root is fine", without("RootCertificate"), true, "", "BUID-IN-RECORD", 0},
        {"not a plist", plist::value::data("<plist><dict><key>a</key>"), true, "pair record: ", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMux mux([&c](int fd, const fakeMux::request& req) {
            auto type = plist::pString(req.msg, "MessageType");
            // The record is handed out only for the id the test asks with, so a request carrying a
            // wrong PairRecordID gets no reply and fails the case.
            if (type == "ReadPairRecord" && plist::pString(req.msg, "PairRecordID") == "UDID-1") {
                plist::dict r;
                // With a null value the reply is still sent, only without the key. The client must
                // tell that answer apart from a daemon that says nothing.
                if (!c.recordData.isNull()) r["PairRecordData"] = c.recordData;
                fakeMux::send(fd, fakeMux::reply(r));
            } else if (type == "ReadBUID" && c.buidAnswers) {
                fakeMux::send(fd, fakeMux::reply({{"BUID", "BUID-FROM-DAEMON"}}));
            }
        });
        envVar e("USBMUXD_SOCKET_ADDRESS", mux.address());
        auto pr = readPairRecord("UDID-1");
        int buidRequests = 0;
        for (auto& r : mux.requests()) buidRequests += plist::pString(r.msg, "MessageType") == "ReadBUID";
        EXPECT_EQ(buidRequests, c.wantBUIDRequests);
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(pr.ok());
            // rfind with position 0 matches only at the start, which makes this a prefix test. The
            // text after "pair record: " belongs to the plist parser and is not fixed here.
            EXPECT_EQ(pr.err.message().rfind(c.wantErr, 0), 0u) << pr.err.message();
            if (c.wantErr == "not_paired") {
                EXPECT_TRUE(is(pr.err, errNotPaired));
            }
            continue;
        }
        ASSERT_TRUE(pr.ok()) << pr.err.message();
        EXPECT_EQ(pr.value.HostCertificate, "HOSTCERT");
        EXPECT_EQ(pr.value.HostPrivateKey, "HOSTKEY");
        EXPECT_EQ(pr.value.HostID, "HOST-1");
        EXPECT_EQ(pr.value.SystemBUID, c.wantBUID);
    }
}

TEST(Usbmux, ConnectPortTunnelAndRefusal) {
    // Number 0 opens the tunnel (echoed here); anything else is a refusal.
    struct tc {
        const char* name;
        plist::value number;  // null: absent
        std::string wantErr;
    };
    // Only a real integer 0 is acceptance. A missing number and the string "0" are both reported
    // as 0 and still refused, so the client cannot go by the value alone.
    for (const auto& c : {tc{"accepted", plist::value::integer(0), ""},
                          tc{"refused", plist::value::integer(3), "usbmux connect refused (3)"},
                          tc{"no number", plist::value(), "usbmux connect refused (0)"},
                          tc{"not a number", plist::value("0"), "usbmux connect refused (0)"}}) {
        SCOPED_TRACE(c.name);
        // Declared before the fake because the handler holds a reference to it: locals are
        // destroyed in reverse order, so the flag outlives the fake.
        std::atomic<bool> clientClosed{false};
        fakeMux mux([&](int fd, const fakeMux::request&) {
            plist::dict r{{"MessageType", "Result"}};
            if (!c.number.isNull()) r["Number"] = c.number;
            fakeMux::send(fd, fakeMux::reply(r));
            char buf[64];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) fakeMux::send(fd, std::string(buf, size_t(n)));
            clientClosed = true;
        });
        envVar e("USBMUXD_SOCKET_ADDRESS", mux.address());
        auto conn = connectPort({42, "UDID", "USB"}, 62078);
        auto reqs = mux.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(plist::pString(reqs[0].msg, "MessageType"), "Connect");
        EXPECT_EQ(plist::pInt(reqs[0].msg, "DeviceID").first, 42);
        // 62078 is 0xF27E; with its two bytes swapped it is 0x7EF2, which is 32498.
        EXPECT_EQ(plist::pInt(reqs[0].msg, "PortNumber").first, 32498);  // 62078 in network byte order
        if (c.wantErr.empty()) {
            ASSERT_TRUE(conn.ok()) << conn.err.message();
            // write and readFull return an error that converts to false on success, hence
            // ASSERT_FALSE.
            ASSERT_FALSE(conn.value->write("ping"));
            char buf[4];
            ASSERT_FALSE(conn.value->readFull(buf, 4));
            EXPECT_EQ(std::string(buf, 4), "ping");
            conn.value->close();
        } else {
            EXPECT_EQ(conn.err.message(), c.wantErr);
        }
        // The socket is closed on refusal and after close.
        for (int i = 0; i < 200 && !clientClosed; i++) std::this_thread::sleep_for(10ms);
        // The loop above allows 200 waits of 10 ms, about two seconds, for the handler to notice.
        // In the refused cases nothing here closes the connection, so connectPort must have done
        // it itself.
        EXPECT_TRUE(clientClosed);
    }
}
