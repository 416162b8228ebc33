/*
 * Provides an HTTPS server on the loopback address and an Ed25519 signer for tests, with helpers
 * for base64, hex and small PNG images. The server makes its own key and certificate, keeps the
 * hash of the public key in pin_, accepts on one thread and answers each connection on another.
 * The served files, hit counts and request heads are shared between those threads and the test
 * under mu_, so serve() can change an answer while the server runs.
 */
#include "support/product_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

namespace velmora::testing {

std::string base64Std(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Five bytes reserve 9 characters, and the resize below cuts them to
    // 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the table index in range for bytes from 0x80 up; 0xaf becomes "af".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Builds an RGB image whose bytes follow from the arguments alone. The seed shifts the red and
// green values, so a test can make images of the same size with different content.
std::string makePNG(unsigned width, unsigned height, unsigned seed) {
    auto be = [](uint32_t v) {
        std::string s(4, '\0');
        // PNG stores integers with the most significant byte first: 300 becomes 0, 0, 1, 44.
        for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
        return s;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string td = type + data;
        // The checksum covers the type and the data but not the length field, and the length
        // counts the data alone.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
        return be(static_cast<uint32_t>(data.size())) + td + be(static_cast<uint32_t>(crc));
    };
    // 8 bits per sample and colour type 2 (RGB), then zeros for compression, filter and interlace.
    // The explicit size is needed because the literal contains NUL bytes.
    std::string ihdr = be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string raw;
    for (unsigned y = 0; y < height; y++) {
        // Each row starts with its filter type, 0 for none, so a 2 by 2 image has 2 * (1 + 6) = 14
        // raw bytes.
        raw += '\0';
        for (unsigned x = 0; x < width; x++) {
            raw += static_cast<char>(seed * 40);
            raw += static_cast<char>(seed * 90 + x);
            raw += static_cast<char>(y);
        }
    }
    // compressBound gives the worst case; compress then sets len to the real size, and the resize
    // drops the rest.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(len);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

namespace {

// Binds to port 0 so that the system picks a free port, which goes into *port. On failure it
// closes the socket, returns -1 and leaves *port as it was.
int listenLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

productServer::productServer() {
    // A client that hangs up first (a refused pin does) must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // A P-256 key and a self-signed certificate, made fresh for every server.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) throw std::runtime_error("product server: keygen failed");
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmora test"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(x, key, EVP_sha256());

    // The pin is the SHA-256 of the DER-encoded public key info, not of the whole certificate, as
    // 64 lower-case hex digits. With der null, i2d allocates the buffer, so it has to be freed
    // here.
    unsigned char* der = nullptr;
    int derLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(derLen), md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    pin_ = hexOf(std::string(reinterpret_cast<char*>(md), mdLen));

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both, so the local ones can go.
    X509_free(x);
    EVP_PKEY_free(key);
    ctx_ = ctx;

    listenFd_ = listenLoopback(&port_);
    if (listenFd_ < 0) throw std::runtime_error("product server: cannot listen");
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) != 1) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counts accepted connections, including those whose handshake fails later.
            connections_++;
            std::lock_guard l(mu_);
            workers_.emplace_back([this, fd] { serveOne(fd); });
        }
    });
}

productServer::~productServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard l(mu_);
        // Moved out under the lock and joined without it, because serveOne takes mu_ and could not
        // finish while it was held.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // Freed only after the joins, since each worker creates its SSL object from this context.
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void productServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard l(mu_);
    files_[path] = file{std::move(body), status};
}

int productServer::hits(const std::string& path) {
    std::lock_guard l(mu_);
    // A path that was never requested gets an entry here and reads as 0.
    return hits_[path];
}

std::vector<std::string> productServer::heads() {
    std::lock_guard l(mu_);
    return heads_;
}

// One request per connection: TLS, the head, the answer, close.
void productServer::serveOne(int fd) {
    // Five seconds for a single read or write, so a silent client cannot hold its worker, and with
    // it the destructor, forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // SSL_free does not close a descriptor set this way, so each way out closes fd itself.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // The head may arrive in several pieces, so the search runs over all the text so far;
        // reading stops once 64 KiB are reached without a blank line.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        if (head.empty()) {  // the client went away without asking (a refused pin)
            SSL_free(ssl);
            ::close(fd);
            ERR_clear_error();
            return;
        }
        std::string line = head.substr(0, head.find("\r\n"));
        // The path is what lies between the first and the last space: "GET /a HTTP/1.1" has them
        // at 3 and 6, which gives "/a". A query string stays part of it. With fewer than two
        // spaces the path is empty.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        std::string path = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        // The answer for a path that serve() was not given; such requests still count as hits.
        file f{"not found", 404};
        {
            std::lock_guard l(mu_);
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
            hits_[path]++;
            // The file is copied under the lock, so the slow write below runs without it and a
            // serve() call meanwhile does not change this answer.
            if (auto it = files_.find(path); it != files_.end()) f = it->second;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(f.status) + " X\r\nContent-Length: " +
                            std::to_string(f.body.size()) + "\r\nConnection: close\r\n\r\n" + f.body;
        size_t off = 0;
        while (off < reply.size()) {
            int n = SSL_write(ssl, reply.data() + off, static_cast<int>(std::min<size_t>(reply.size() - off, 1 << 16)));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
}

testSigner::testSigner() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_) throw std::runtime_error("ed25519 keygen failed");
}

testSigner::~testSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string testSigner::publicKey() const {
    // A raw Ed25519 public key is 32 bytes long.
    std::string out(32, '\0');
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
}

std::string testSigner::publicHex() const { return hexOf(publicKey()); }

std::string testSigner::sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing. It also takes the message in one
    // call, so there is no separate update step.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
}

// The signature covers the payload's raw bytes, not their base64 form, so a reader has to decode
// before verifying. Base64 text needs no JSON escaping, which is why plain concatenation works.
std::string testSigner::envelope(const std::string& payload) const {
    return "{\"payload\":\"" + base64Std(payload) + "\",\"sig\":\"" + base64Std(sign(payload)) + "\"}";
}

}  // namespace velmora::testing
