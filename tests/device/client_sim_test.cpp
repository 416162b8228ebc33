// The usbmuxd client, lockdown and TLS end to end against the simulated iPhone.
#include <gtest/gtest.h>

#include "core/messages.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "device/lockdown.h"
#include "device/messages.h"
#include "device/usbmux.h"
#include "device/watcher.h"
#include "support/simdevice.h"
#include "support/testcerts.h"

using namespace velmora;
using velmora::testing::simDevice;

namespace {

// Must equal the serial number the simulator reports by default, because the tests compare the two
// and use it to look up the pair record.
const std::string simUDID = "00008101-000A1B2C3D4E001E";

// The simulator's default phone as the client should list it. Tests that open a session pass it
// directly and skip the listing.
usbDevice simPhone() { return {7, simUDID, "USB"}; }

// rfind with position 0 can match only at the start, so it does not search the rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Covers the two questions put to the daemon before any session: which devices are there, and what
// the pair record of one of them holds.
TEST(ClientSim, DevicesAndPairRecord) {
    simDevice sim;
    auto devs = listDevices();
    ASSERT_TRUE(devs.ok()) << devs.err.message();
    ASSERT_EQ(devs.value.size(), 1u);
    EXPECT_EQ(devs.value[0], simPhone());

    auto pr = readPairRecord(simUDID);
    ASSERT_TRUE(pr.ok()) << pr.err.message();
    // The expected values are read from the simulator's own state files, so they hold whatever
    // identity and certificates it uses.
    auto identity = json::parse(sim.stateFile("identity.json"));
    EXPECT_EQ(pr.value.HostID, identity["HostID"].get<std::string>());
    EXPECT_EQ(pr.value.SystemBUID, identity["SystemBUID"].get<std::string>());
    EXPECT_EQ(pr.value.HostCertificate, sim.stateFile("host.pem"));
    EXPECT_EQ(pr.value.RootCertificate, sim.stateFile("root.pem"));
    EXPECT_NE(pr.value.HostPrivateKey.find("PRIVATE KEY"), std::string::npos);

    // Record forms the daemon may use: binary, as a string, without BUID (asked for separately).
    struct form {
        // One way the daemon may deliver the record: the settings that produce it and the
        // SystemBUID the client should end up with.
        const char* name;
        json patch;
        std::string wantBUID;
    };
    for (const auto& f : {form{"binary", {{"pair_record_format", "binary"}}, identity["SystemBUID"]},
                          form{"string", {{"pair_record_data_as_string", true}}, identity["SystemBUID"]},
                          form{"no BUID", {{"pair_record_omit", {"SystemBUID"}}, {"buid", "DAEMON-BUID"}}, "DAEMON-BUID"},
                          form{"no BUID, ReadBUID fails",
                               {{"pair_record_omit", {"SystemBUID"}}, {"buid_result", 1}},
                               ""}}) {
        SCOPED_TRACE(f.name);
        // Settings persist between rounds, so each round first puts back every key that any form
        // changes and only then applies its own patch.
        sim.set({{"pair_record_format", "xml"}, {"pair_record_data_as_string", false}, {"pair_record_omit", json::array()},
                 {"buid", nullptr}, {"buid_result", 0}});
        sim.set(f.patch);
        auto r = readPairRecord(simUDID);
        // A failed ReadBUID does not fail the whole record: the last form still succeeds, with an
        // empty SystemBUID.
        ASSERT_TRUE(r.ok()) << r.err.message();
        EXPECT_EQ(r.value.HostID, identity["HostID"].get<std::string>());
        EXPECT_EQ(r.value.SystemBUID, f.wantBUID);
    }
    // Two of the four forms omit SystemBUID, and the failing request counts as well. The first
    // read and the other two forms find it in the record and must not ask.
    EXPECT_EQ(sim.events("usbmux", "ReadBUID").size(), 2u);  // exactly one per record without BUID

    // Cable preference over the daemon's order.
    sim.set({{"devices", {{{"DeviceID", 3}, {"SerialNumber", "NET"}, {"ConnectionType", "Network"}},
                          {{"DeviceID", 4}, {"ConnectionType", "USB"}},
                          {{"DeviceID", 5}, {"SerialNumber", "CABLE"}, {"ConnectionType", "USB"}}}}});
    devs = listDevices();
    ASSERT_TRUE(devs.ok());
    // Device 4 has no serial number and is dropped. Device 5 is on a cable, so it comes before
    // device 3 although the daemon named 3 first.
    ASSERT_EQ(devs.value.size(), 2u);
    EXPECT_EQ(devs.value[0], (usbDevice{5, "CABLE", "USB"}));
    EXPECT_EQ(devs.value[1], (usbDevice{3, "NET", "Network"}));
}

// Each case breaks one thing in the simulator and checks the exact error text and the problem code
// derived from it.
TEST(ClientSim, DeviceErrors) {
    simDevice sim;
    struct tc {
        const char* name;
        json patch;
        bool viaService;  // the error comes from StartService rather than from opening the session
        // An empty error means that no known device error applies; then the code must be "other".
        error want;       // a device error, or none
        std::string wantText;
    };
    const std::vector<tc> cases = {
        {"not paired", {{"paired", false}}, false, errNotPaired, "not_paired"},
        {"record without host id", {{"pair_record_omit", {"HostID"}}}, false, errNotPaired, "not_paired"},
        {"locked at session", {{"lockdown_errors", {{"StartSession", "PasswordProtected"}}}}, false, errLocked, "locked"},
        {"locked at service", {{"lockdown_errors", {{"StartService", "PasswordProtected"}}}}, true, errLocked, "locked"},
        {"untrusted host", {{"device_host_id", "SOMEONE-ELSE"}}, false, errNotTrusted, "not_trusted"},
        {"trust dialog", {{"lockdown_errors", {{"StartSession", "PairingDialogResponsePending"}}}}, false, errNotTrusted,
         "not_trusted"},
        {"other lockdown error", {{"lockdown_errors", {{"QueryType", "Unexpected"}}}}, false, error(),
         "lockdown: Unexpected"},
        {"tunnel refused", {{"connect_refuse_ports", {62078}}}, false, error(), "usbmux connect refused (3)"},
        {"service refused", {{"service_errors", {{"com.apple.afc", "InvalidService"}}}}, true, error(),
         "lockdown: InvalidService"},
        {"service without port", {{"service_ports", {{"com.apple.afc", 0}}}}, true, error(), "service com.apple.afc: no port"},
    };
    // Holds the default of every setting the cases touch. A case that patches a new key needs it
    // added here, or its change leaks into the cases after it.
    const json reset = {{"paired", true},        {"pair_record_omit", json::array()}, {"lockdown_errors", json::object()},
                        {"device_host_id", nullptr}, {"connect_refuse_ports", json::array()},
                        {"service_errors", json::object()}, {"service_ports", json::object()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.set(reset);
        sim.set(c.patch);
        auto ld = openLockdown(simPhone());
        error got = ld.err;
        if (c.viaService) {
            // For these cases the session itself must open, which shows that the error comes from
            // starting the service.
            ASSERT_TRUE(ld.ok()) << ld.err.message();
            got = ld.value.connectService("com.apple.afc").err;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got.message(), c.wantText);
        if (c.want) {
            // The error is wrapped first because callers add context: both the comparison and the
            // code must see through the wrapping to the device error inside.
            EXPECT_TRUE(is(wrap("context: %w", got), c.want));
            EXPECT_EQ(problemCode(wrap("context: %w", got)), c.wantText);
        } else {
            EXPECT_EQ(problemCode(got), "other");
        }
    }
    // Every tunnel that failed was closed again.
    sim.set(reset);
    auto ld = openLockdown(simPhone());
    ASSERT_TRUE(ld.ok()) << ld.err.message();
}

// Tells a running daemon with no phone from no daemon at all. The block ends the first simulator
// before the second half looks for a daemon.
TEST(ClientSim, NoDaemonAndNoDevice) {
    {
        simDevice sim;
        sim.set({{"devices", json::array()}});
        auto d = firstDevice();
        // Asking for one device turns the empty list into an error, unlike the listing below.
        EXPECT_TRUE(is(d.err, errNoDevice)) << d.err.message();
        auto list = listDevices();
        ASSERT_TRUE(list.ok());  // an empty list is not an error of the listing
        EXPECT_TRUE(list.value.empty());
    }
    velmora::testing::scratchDir dir;
    // Points the client at a socket path in a new scratch folder where nothing listens.
    velmora::testing::envVar env("USBMUXD_SOCKET_ADDRESS", (dir / "usbmuxd.sock").string());
    EXPECT_EQ(firstDevice().err.message(), "no_usbmuxd");
    EXPECT_TRUE(is(openLockdown(simPhone()).err, errNoUsbmuxd));
}

// One kind of session: the certificates and settings the simulator starts with, and the TLS
// version that must result.
struct sessionCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* certs;
    json patch;
    std::string wantVersion;  // of the lockdown handshake; empty: a plain session
};

// Needs no state of its own: it only ties the parameter type to the suite, and each test starts
// its own simulator.
class SessionSim : public ::testing::TestWithParam<sessionCase> {};

// Follows a session from opening through reading values to using a service, then checks the
// simulator's log to see that the phone's side saw the same encryption.
TEST_P(SessionSim, ValuesAndServices) {
    const auto& tc = GetParam();
    simDevice::options o;
    o.certs = tc.certs;
    // Given at construction, so the settings are in force before the first connection.
    o.config = tc.patch;
    simDevice sim(o);
    auto ld = openLockdown(simPhone());
    ASSERT_TRUE(ld.ok()) << ld.err.message();
    EXPECT_EQ(ld.value.conn->isTLS(), !tc.wantVersion.empty());

    struct val {
        const char* key;
        std::string want;
    };
    for (const auto& v : {val{"DeviceName", "Velmora Test iPhone"}, val{"ProductVersion", "17.5.1"},
                          val{"ProductType", "iPhone14,5"}, val{"UniqueDeviceID", simUDID}}) {
        auto r = ld.value.getValue(v.key);
        ASSERT_TRUE(r.ok()) << v.key << ": " << r.err.message();
        ASSERT_NE(r.value.asString(), nullptr) << v.key;
        EXPECT_EQ(*r.value.asString(), v.want);
    }
    // An unknown key is an error with lockdown's own text, not an empty value.
    EXPECT_EQ(ld.value.getValue("NoSuchKey").err.message(), "lockdown: MissingValue");

    // The installation service, in TLS exactly when the session is (the simulator's default).
    auto svc = ld.value.connectService("com.apple.mobile.installation_proxy");
    // Closed before the service is used: the service has a connection of its own and must go on
    // working without the lockdown session.
    ld.value.close();
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    EXPECT_EQ(svc.value->isTLS(), !tc.wantVersion.empty());
    auto apps = browseInstalled(*svc.value);
    ASSERT_TRUE(apps.ok()) << apps.err.message();
    EXPECT_TRUE(apps.value.count("ru.example.bank")) << "default app listed";

    auto hs = sim.events("tls", "handshake");
    if (tc.wantVersion.empty()) {
        EXPECT_TRUE(hs.empty());
    } else {
        // Events come in order, so the first is the lockdown handshake, whose version is checked
        // below.
        ASSERT_EQ(hs.size(), 2u);  // lockdown and the service
        EXPECT_EQ(hs[0].value("version", ""), tc.wantVersion);
    }
    for (const auto& ev : sim.events("lockdown", "GetValue")) {
        // No value may be requested in plain text in a TLS session, nor the reverse.
        EXPECT_EQ(ev.value("tls", false), !tc.wantVersion.empty());
        EXPECT_EQ(ev.value("Label", ""), "Velmora");
    }
}

// The first two rows share old certificates: capped at 1.0 the session uses TLSv1, uncapped it
// reaches TLSv1.3, so it is the cap and not the certificates that sets the version. The last row
// turns session TLS off.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionSim,
    ::testing::Values(sessionCase{"OldCertsTls10", "old", {{"tls_max_version", "1.0"}}, "TLSv1"},
                      sessionCase{"OldCerts", "old", json::object(), "TLSv1.3"},
                      sessionCase{"ModernCerts", "modern", json::object(), "TLSv1.3"},
                      sessionCase{"ModernTls12", "modern", {{"tls_max_version", "1.2"}}, "TLSv1.2"},
                      sessionCase{"PlainSession", "modern", {{"session_ssl", false}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientSim, DeviceCertificateMustBeSignedByPairRoot) {
    simDevice sim;
    auto identity = json::parse(sim.stateFile("identity.json"));
    // A complete set of certificates unrelated to the simulator's; only its root is used.
    auto stranger = velmora::testing::makePairCerts(2048, false);
    // The daemon hands out a record whose root did not sign the phone's certificate.
    auto record = [&](const std::string& root) {
        // Everything but the root is the simulator's real data, so a failure can only come from
        // checking the phone's certificate against that root.
        return json{{"PairRecordData",
                     {{"$plist",
                       {{"HostCertificate", sim.stateFile("host.pem")},
                        {"HostPrivateKey", sim.stateFile("host.key")},
                        {"RootCertificate", root},
                        {"HostID", identity["HostID"]},
                        {"SystemBUID", identity["SystemBUID"]}}}}}};
    };
    for (const auto& root : {stranger.root.cert, std::string()}) {
        sim.set({{"usbmux_overrides", {{"ReadPairRecord", record(root)}}}});
        auto ld = openLockdown(simPhone());
        ASSERT_FALSE(ld.ok());
        // The refusal must come during the handshake, before any session exists, and it has no
        // problem code of its own.
        EXPECT_TRUE(startsWith(ld.err.message(), "tls handshake: ")) << ld.err.message();
        EXPECT_EQ(problemCode(ld.err), "other");
    }
    // Counted over both rounds: neither may leave a completed handshake in the simulator's log.
    EXPECT_EQ(sim.events("tls", "handshake").size(), 0u);
    // With the right root the same record works.
    sim.set({{"usbmux_overrides", {{"ReadPairRecord", record(sim.stateFile("root.pem"))}}}});
    auto ld = openLockdown(simPhone());
    ASSERT_TRUE(ld.ok()) << ld.err.message();
    EXPECT_TRUE(ld.value.conn->isTLS());
}

// One open session serves both halves, since the simulator applies new settings to the next
// request.
TEST(ClientSim, StartServicePortForms) {
    simDevice sim;
    auto ld = openLockdown(simPhone());
    ASSERT_TRUE(ld.ok()) << ld.err.message();
    // The port is sent as a floating-point number and must still come out as the integer 49152.
    sim.set({{"service_ports", {{"com.apple.afc", 49152.0}}}});
    auto s = ld.value.startService("com.apple.afc");
    ASSERT_TRUE(s.ok()) << s.err.message();
    EXPECT_EQ(s.value.port, 49152);
    EXPECT_TRUE(s.value.tls);
    sim.set({{"service_ports", {{"com.apple.afc", nullptr}}}});
    EXPECT_EQ(ld.value.startService("com.apple.afc").err.message(), "service com.apple.afc: no port");
}

// The phone never ends its list here, so browseInstalled has to stop by itself. Each limit is
// lowered in turn to show that it works and names itself in the error.
TEST(ClientSim, EndlessAppListIsCutAtItsLimits) {
    simDevice sim;
    auto browse = [&](const browseLimits& lim) {
        auto ld = openLockdown(simPhone());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a lambda that returns one.
        EXPECT_TRUE(ld.ok()) << ld.err.message();
        auto svc = ld.value.connectService(installationService);
        ld.value.close();
        EXPECT_TRUE(svc.ok()) << svc.err.message();
        // The clock starts once the service is connected, so the time covers only the browsing.
        auto t0 = clock::now();
        auto apps = browseInstalled(*svc.value, lim);
        svc.value->close();
        return std::make_pair(apps.err, clock::now() - t0);
    };
    sim.set({{"browse_endless", true}, {"browse_chunk", 100}});
    // The default limits end it, whichever comes first.
    registerDeviceMessages();
    auto [err, took] = browse(browseLimits{});
    EXPECT_TRUE(is(err, errAppListTooLong)) << err.message();
    EXPECT_LT(took, std::chrono::seconds(60));
    // The readable text is found only because the device messages were registered above.
    EXPECT_EQ(friendly(err), "iPhone прислал список приложений без конца. Отключите iPhone, подключите снова и повторите.");

    browseLimits few;
    few.entries = 500;
    EXPECT_EQ(browse(few).first.message(), "app_list_too_long: more entries than the limit");
    browseLimits small;
    // 64 << 10 is 65536 bytes; the entry and time limits keep their defaults, so the byte limit
    // has to be the one that ends it.
    small.bytes = 64 << 10;
    EXPECT_EQ(browse(small).first.message(), "app_list_too_long: more than the byte limit");
    // Replies that each come in time, but never an end.
    sim.set({{"browse_endless", true}, {"browse_chunk", 1}, {"browse_endless_delay_ms", 100}});
    browseLimits brief;
    // With 100 ms before each reply, about ten fit into this second. No single wait is long, so a
    // timeout per reply would never fire; the total must. The five seconds allowed below leave
    // room for a slow machine.
    brief.total = std::chrono::seconds(1);
    auto [late, lateTook] = browse(brief);
    EXPECT_EQ(late.message(), "app_list_too_long: no end within the time limit");
    EXPECT_LT(lateTook, std::chrono::seconds(5));

    // A normal list stays within every limit.
    sim.set({{"browse_endless", false}});
    auto ld = openLockdown(simPhone());
    ASSERT_TRUE(ld.ok());
    auto svc = ld.value.connectService(installationService);
    ld.value.close();
    ASSERT_TRUE(svc.ok());
    // Uses the same 500-entry limit that cut the endless list, so the limit is shown to let an
    // ordinary list through whole.
    auto apps = browseInstalled(*svc.value, few);
    ASSERT_TRUE(apps.ok()) << apps.err.message();
    EXPECT_TRUE(apps.value.count("ru.example.bank"));
}
