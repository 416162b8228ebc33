#include "device/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "device/conn_internal.h"

namespace velmora {

namespace {

// The oldest error in this thread's OpenSSL queue, then the queue is emptied.
std::string sslErrorText(const char* fallback) {
    unsigned long e = ERR_get_error();
    std::string out = fallback;
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    }
    ERR_clear_error();
    return out;
}

// A BIO over the shared socket: OpenSSL sees a blocking stream, while every
// read and write honours the connection's deadlines and bound context. The
// real cause of a failure is kept in socketState::bioErr.
struct bioSocket {
    static int read(BIO* b, char* buf, size_t n, size_t* got) {
        auto s = static_cast<socketState*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        auto r = s->recvSome(buf, n);
        if (r.ok()) {
            *got = r.value;
            return 1;
        }
        if (is(r.err, errEOF)) {
            s->eof = true;
        } else {
            s->bioErr = r.err;
        }
        *got = 0;
        return 0;
    }
    static int write(BIO* b, const char* buf, size_t n, size_t* put) {
        auto s = static_cast<socketState*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (auto e = s->sendAll(buf, n)) {
            s->bioErr = e;
            *put = 0;
            return 0;
        }
        *put = n;
        return 1;
    }
    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<socketState*>(BIO_get_data(b))->eof ? 1 : 0;
        default:
            return 0;
        }
    }
    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }
    static const BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora device socket");
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, ctrl);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return m;
    }
};

// The device's certificate is trusted only when the pairing record's root key
// signed it. Host name, dates and usage do not matter: the device certificate
// names no host and is often outside its validity dates.
int verifyWithRoot(X509_STORE_CTX* store, void* arg) {
    auto rootPub = static_cast<EVP_PKEY*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    bool ok = rootPub && leaf && X509_verify(leaf, rootPub) == 1;
    X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return ok ? 1 : 0;
}

X509* pemCert(const std::string& pem) {
    if (pem.empty()) return nullptr;
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

EVP_PKEY* pemKey(const std::string& pem) {
    if (pem.empty()) return nullptr;
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

class tlsConn : public deviceConn {
public:
    tlsConn(std::shared_ptr<socketState> s, SSL* ssl, EVP_PKEY* rootPub)
        : deviceConn(std::move(s), true), ssl_(ssl), rootPub_(rootPub) {}
    ~tlsConn() override { release(); }

    result<size_t> read(void* buf, size_t n) override {
        if (!ssl_) return newError("read: use of closed connection");
        if (n == 0) return size_t(0);
        ERR_clear_error();
        s_->bioErr = {};
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, n, &got);
        if (r == 1) return got;
        int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return errEOF;
        }
        return failure("tls read");
    }

    error write(const void* buf, size_t n) override {
        if (!ssl_) return newError("write: use of closed connection");
        auto p = static_cast<const char*>(buf);
        while (n > 0) {
            ERR_clear_error();
            s_->bioErr = {};
            size_t put = 0;
            if (SSL_write_ex(ssl_, p, n, &put) != 1) return failure("tls write");
            p += put;
            n -= put;
        }
        return {};
    }

    void close() override {
        release();
        deviceConn::close();
    }

private:
    error failure(const char* what) {
        if (s_->bioErr) {
            ERR_clear_error();
            return std::exchange(s_->bioErr, error());
        }
        if (auto e = s_->ctx.err()) return e;
        return newError(std::string(what) + ": " + sslErrorText("failed"));
    }
    void release() {
        // Nothing is sent on close: the device only sees the socket end.
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        if (rootPub_) EVP_PKEY_free(rootPub_);
        rootPub_ = nullptr;
    }
    SSL* ssl_;
    EVP_PKEY* rootPub_;
};

}  // namespace

result<connPtr> tlsWrap(connPtr c, const pairRecord& pr) {
    auto fail = [&](error e) -> result<connPtr> {
        c->close();
        return e;
    };
    ERR_clear_error();
    X509* hostCert = pemCert(pr.HostCertificate);
    EVP_PKEY* hostKey = pemKey(pr.HostPrivateKey);
    if (!hostCert || !hostKey) {
        X509_free(hostCert);
        EVP_PKEY_free(hostKey);
        return fail(wrap("pair record certificate: %w", newError(sslErrorText("no PEM certificate and key"))));
    }

    SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
    if (!sctx) {
        X509_free(hostCert);
        EVP_PKEY_free(hostKey);
        return fail(wrap("tls handshake: %w", newError(sslErrorText("no TLS context"))));
    }
    // Pairing records made by older systems hold 1024-bit RSA keys signed with
    // SHA-1, and old devices speak only TLS 1.0. OpenSSL 3 refuses all of that
    // at its default security level (also when the certificate is loaded, so
    // the level is lowered first). This applies to device connections only.
    SSL_CTX_set_security_level(sctx, 0);
    SSL_CTX_set_min_proto_version(sctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(sctx, 0);
    // Old devices lack secure renegotiation, and some end the stream without
    // close_notify; neither is an attack on a USB tunnel.
    SSL_CTX_set_options(sctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_IGNORE_UNEXPECTED_EOF);

    bool certOK = SSL_CTX_use_certificate(sctx, hostCert) == 1 && SSL_CTX_use_PrivateKey(sctx, hostKey) == 1 &&
                  SSL_CTX_check_private_key(sctx) == 1;
    X509_free(hostCert);
    EVP_PKEY_free(hostKey);
    if (!certOK) {
        SSL_CTX_free(sctx);
        return fail(wrap("pair record certificate: %w", newError(sslErrorText("certificate and key do not match"))));
    }

    // The pairing root is the only trust anchor. SSL_VERIFY_PEER makes the
    // handshake fail when the callback refuses (under SSL_VERIFY_NONE its
    // verdict would be ignored); the callback replaces chain building with
    // one signature check against the root's public key.
    EVP_PKEY* rootPub = nullptr;
    if (X509* root = pemCert(pr.RootCertificate)) {
        rootPub = X509_get_pubkey(root);
        X509_free(root);
    }
    ERR_clear_error();
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(sctx, verifyWithRoot, rootPub);

    SSL* ssl = SSL_new(sctx);
    SSL_CTX_free(sctx);  // the SSL keeps its own reference
    if (!ssl) {
        EVP_PKEY_free(rootPub);
        return fail(wrap("tls handshake: %w", newError(sslErrorText("no TLS session"))));
    }
    auto state = connAccess::state(*c);
    BIO* bio = BIO_new(bioSocket::method());
    BIO_set_data(bio, state.get());
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);  // no server name is sent

    auto tc = std::make_unique<tlsConn>(state, ssl, rootPub);
    c->setDeadline(clock::now() + deviceIOTimeout);
    state->bioErr = {};
    int r = SSL_connect(ssl);
    c->clearDeadlines();
    if (r != 1) {
        error cause;
        long vr = SSL_get_verify_result(ssl);
        if (state->bioErr) {
            cause = std::exchange(state->bioErr, error());
        } else if (auto e = state->ctx.err()) {
            cause = e;
        } else if (vr != X509_V_OK) {
            cause = newError(std::string("device certificate: ") + X509_verify_cert_error_string(vr));
        } else {
            cause = newError(sslErrorText("failed"));
        }
        ERR_clear_error();
        tc.reset();
        return fail(wrap("tls handshake: %w", cause));
    }
    return connPtr(std::move(tc));
}

}  // namespace velmora
