/*
 * Checks the client connection and its TLS wrapper against peers inside the test process, over
 * Unix socket pairs, so no phone is needed. The plain tests hold the raw peer descriptor and look
 * at deadlines, end of stream and cancellation. The TLS tests hand that descriptor to a
 * device-side OpenSSL server on a second thread, while the test thread calls tlsWrap with a record
 * built from generated certificates. What the server saw is read only after its thread is joined.
 * The refusal tests expect tlsWrap to fail on an unsuitable root or host certificate.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include "device/conn.h"
#include "device/tls.h"
#include "support/testcerts.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The device side below writes with plain write(); a client that hangs up must not kill the test.
const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The first end becomes the client connection; the second stays a raw blocking descriptor that the
// caller closes itself or hands to serve().
std::pair<connPtr, int> socketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    return {connFromFd(sv[0]), sv[1]};
}

// A device-side TLS endpoint on a blocking socket: asks for the client's
// certificate, answers "hello" with "world" and records what it saw.
struct deviceTLS {
    struct seen {
        bool handshake = false;
        int version = 0;
        std::string clientCert;
    };

    // Takes over fd and closes it even when the handshake fails. After a good handshake it blocks
    // until the client closes or sends more, so the client end must be closed before this thread
    // is joined. A maxVersion of 0 sets no upper limit.
    static seen serve(int fd, const velmora::testing::pemPair& dev, int maxVersion) {
        seen out;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // Stricter levels refuse the 1024-bit keys, SHA-1 signatures and TLS 1.0 that the older
        // cases need.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
        BIO* cb = BIO_new_mem_buf(dev.cert.data(), int(dev.cert.size()));
        BIO* kb = BIO_new_mem_buf(dev.key.data(), int(dev.key.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The callback accepts whichever certificate the client sends, since the test compares it
        // later; the flags still fail the handshake if none is sent.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            out.handshake = true;
            out.version = SSL_version(ssl);
            if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                BIO* b = BIO_new(BIO_s_mem());
                PEM_write_bio_X509(b, peer);
                char* p = nullptr;
                long n = BIO_get_mem_data(b, &p);
                // p points into the memory BIO, so the bytes must be copied before BIO_free.
                out.clientCert.assign(p, size_t(n));
                BIO_free(b);
                X509_free(peer);
            }
            char buf[5];
            if (SSL_read(ssl, buf, 5) == 5 && std::string(buf, 5) == "hello") SSL_write(ssl, "world", 5);
            // Stay silent until the client goes away (lets it test its read deadline).
            SSL_read(ssl, buf, 1);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
        ERR_clear_error();
        ::close(fd);
        return out;
    }
};

// A record that works with the device certificate of the same set. The refusal tests start from it
// and replace one or two fields.
pairRecord recordFor(const velmora::testing::pairCerts& c) {
    pairRecord pr;
    pr.HostCertificate = c.host.cert;
    pr.HostPrivateKey = c.host.key;
    pr.RootCertificate = c.root.cert;
    pr.HostID = "HOST";
    return pr;
}

}  // namespace

TEST(DeviceConn, DeadlineEofAndCancel) {
    auto [c, peer] = socketPair();
    char buf[8];

    c->setReadDeadline(clock::now() + 80ms);
    auto start = clock::now();
    auto r = c->read(buf, sizeof buf);
    EXPECT_TRUE(is(r.err, errTimeout)) << r.err.message();
    EXPECT_EQ(r.err.message(), "read: i/o timeout");
    // The lower bound sits 10 ms under the 80 ms deadline to allow for timer rounding; the upper
    // one is wide for a loaded machine.
    EXPECT_GE(clock::now() - start, 70ms);
    EXPECT_LT(clock::now() - start, 2s);

    // A deadline set and then cleared no longer applies; a partial message is unexpected EOF.
    c->clearDeadlines();
    ASSERT_EQ(::write(peer, "abc", 3), 3);
    ::shutdown(peer, SHUT_WR);
    EXPECT_TRUE(is(c->readFull(buf, 5), errUnexpectedEOF));
    // The call above used up the three bytes, so the stream now ends before the first wanted byte,
    // which is plain EOF.
    EXPECT_TRUE(is(c->readFull(buf, 1), errEOF));
    ::close(peer);

    // Cancelling the bound context wakes a read that has no deadline.
    auto [c2, peer2] = socketPair();
    auto [ctx, cancel] = withCancel(context::background());
    c2->bindContext(ctx);
    // The pause lets the main thread block in read first, so that the wake-up is tested and not
    // just a check on entry.
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    start = clock::now();
    auto r2 = c2->read(buf, sizeof buf);
    t.join();
    EXPECT_TRUE(is(r2.err, contextCanceled)) << r2.err.message();
    EXPECT_LT(clock::now() - start, 2s);
    // Cancellation sticks to the connection: a later write fails too, although the socket has room
    // for the byte.
    EXPECT_TRUE(is(c2->write("x"), contextCanceled));
    ::close(peer2);
}

TEST(DeviceConn, WriteLargerThanSocketBufferHonoursDeadline) {
    // Nobody reads: the write blocks once the socket buffer is full and must end at its deadline.
    auto [c, peer] = socketPair();
    std::string chunk(4 << 20, 'x');
    c->setWriteDeadline(clock::now() + 100ms);
    auto e = c->write(chunk);
    EXPECT_TRUE(is(e, errTimeout)) << e.message();
    EXPECT_EQ(e.message(), "write: i/o timeout");
    ::close(peer);
}

struct tlsCase {
    const char* name;
    int bits;
    bool sha1;
    int deviceMaxVersion;  // 0: the newest
    int wantVersion;
};

class TlsWrap : public ::testing::TestWithParam<tlsCase> {};

TEST_P(TlsWrap, HandshakeWithPairRecordAndStreams) {
    const auto& tc = GetParam();
    auto certs = velmora::testing::makePairCerts(tc.bits, tc.sha1);
    auto [c, peer] = socketPair();
    deviceTLS::seen seen;
    // The jthread joins in its destructor, so a failed ASSERT cannot destroy a running thread and
    // end the program. certs and seen are declared earlier because the thread uses them by
    // reference.
    std::jthread dev([&, fd = peer] { seen = deviceTLS::serve(fd, certs.device, tc.deviceMaxVersion); });
    // Declared after dev: on an early return the client side closes first, then dev is joined.
    auto t = tlsWrap(std::move(c), recordFor(certs));
    ASSERT_TRUE(t.ok()) << t.err.message();
    ASSERT_TRUE(t.value->isTLS());
    ASSERT_FALSE(t.value->write("hello"));
    char buf[5];
    ASSERT_FALSE(t.value->readFull(buf, 5));
    EXPECT_EQ(std::string(buf, 5), "world");

    // Deadlines hold inside TLS too.
    t.value->setReadDeadline(clock::now() + 80ms);
    // The server sends no data after "world", so only the deadline can end this read.
    auto r = t.value->read(buf, 1);
    EXPECT_TRUE(is(r.err, errTimeout)) << r.err.message();

    // Closing the client ends the server's last SSL_read; otherwise join would wait forever.
    t.value->close();
    dev.join();
    EXPECT_TRUE(seen.handshake);
    EXPECT_EQ(seen.version, tc.wantVersion);
    EXPECT_EQ(seen.clientCert, certs.host.cert);  // the pairing record's host certificate is the client certificate
}

INSTANTIATE_TEST_SUITE_P(PairRecords, TlsWrap,
                         ::testing::Values(tlsCase{"OldSha1Rsa1024Tls10", 1024, true, TLS1_VERSION, TLS1_VERSION},
                                           tlsCase{"Sha1Rsa2048Tls12", 2048, true, TLS1_2_VERSION, TLS1_2_VERSION},
                                           tlsCase{"ModernSha256Tls13", 2048, false, 0, TLS1_3_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsWrapRefusal, DeviceNotSignedByPairRoot) {
    auto certs = velmora::testing::makePairCerts(1024, true);
    auto stranger = velmora::testing::makePairCerts(1024, true);
    struct refusal {
        const char* name;
        std::string root;
        std::string want;
    };
    for (const auto& rc : {refusal{"other root", stranger.root.cert, "tls handshake: device certificate:"},
                           refusal{"no root", "", "tls handshake: device certificate:"},
                           refusal{"garbage root", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                                   "tls handshake: device certificate:"}}) {
        SCOPED_TRACE(rc.name);
        auto [c, peer] = socketPair();
        deviceTLS::seen seen;
        std::thread dev([&, fd = peer] { seen = deviceTLS::serve(fd, certs.device, 0); });
        auto pr = recordFor(certs);
        pr.RootCertificate = rc.root;
        auto t = tlsWrap(std::move(c), pr);
        // If the wrap succeeds against expectation, the server is waiting for the client; closing
        // lets join return, and the test fails instead of hanging.
        if (t.ok()) t.value->close();
        dev.join();
        ASSERT_FALSE(t.ok());
        // rfind with position 0 can match only at the start, so this is a prefix check and the
        // rest of the message is free.
        EXPECT_EQ(t.err.message().rfind(rc.want, 0), 0u) << t.err.message();
        EXPECT_FALSE(seen.handshake);
    }
}

TEST(TlsWrapRefusal, UnusableHostCertificate) {
    auto certs = velmora::testing::makePairCerts(1024, true);
    auto other = velmora::testing::makePairCerts(1024, true);
    struct bad {
        const char* name;
        std::string cert, key;
    };
    for (const auto& b : {bad{"no key", certs.host.cert, ""}, bad{"not pem", "hello", certs.host.key},
                          bad{"key of another certificate", certs.host.cert, other.host.key}}) {
        SCOPED_TRACE(b.name);
        // No server runs on the peer end, so tlsWrap has to fail before it waits for a handshake
        // reply.
        auto [c, peer] = socketPair();
        auto pr = recordFor(certs);
        pr.HostCertificate = b.cert;
        pr.HostPrivateKey = b.key;
        auto t = tlsWrap(std::move(c), pr);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.err.message().rfind("pair record certificate: ", 0), 0u) << t.err.message();
        // Nothing was sent, and the connection is closed.
        char buf[1];
        // The peer blocks, so 0 means end of stream with no bytes before it; on a connection left
        // open this read would hang.
        EXPECT_EQ(::read(peer, buf, 1), 0);
        ::close(peer);
    }
}
