#pragma once
// A local product service over HTTPS for the catalog tests: a self-signed
// certificate made at start (its key's pin is computed here), files by path,
// and an Ed25519 signer for the signed envelopes it serves.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class productServer {
public:
    productServer();
    ~productServer();
    productServer(const productServer&) = delete;
    productServer& operator=(const productServer&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // SHA-256 of the certificate's SubjectPublicKeyInfo, 64 lower-case hex digits.
    const std::string& pin() const { return pin_; }

    // Answers path with status and body.
    void serve(const std::string& path, std::string body, int status = 200);
    int hits(const std::string& path);
    // TCP connections accepted (also those that never got to a request).
    int connections() const { return connections_; }
    // Request heads seen, one per request ("GET /catalog HTTP/1.1\r\nHost: …").
    std::vector<std::string> heads();

private:
    void serveOne(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    std::string pin_;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    struct file {
        std::string body;
        int status = 200;
    };
    std::map<std::string, file> files_;
    std::map<std::string, int> hits_;
    std::vector<std::string> heads_;
};

// An Ed25519 key pair for signing test documents.
class testSigner {
public:
    testSigner();
    ~testSigner();
    testSigner(const testSigner&) = delete;
    testSigner& operator=(const testSigner&) = delete;
    std::string publicKey() const;     // 32 raw bytes
    std::string publicHex() const;     // 64 hex digits
    std::string sign(const std::string& msg) const;  // 64 raw bytes
    // {"payload": Base64(payload), "sig": Base64(signature of payload)}
    std::string envelope(const std::string& payload) const;

private:
    void* key_ = nullptr;  // EVP_PKEY
};

std::string base64Std(const std::string& bytes);
std::string hexOf(const std::string& bytes);
// A valid RGB PNG of the size (solid colour from seed).
std::string makePNG(unsigned width, unsigned height, unsigned seed = 1);

}  // namespace velmora::testing
