/*
 * Builds a root, a host and a device certificate with fresh RSA keys and returns them as PEM text.
 * Each certificate is made and signed by one helper, and the root's key signs all three. The
 * OpenSSL objects live only inside makePairCerts, while the caller gets plain strings.
 */
#include "support/testcerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace velmora::testing {

namespace {

EVP_PKEY* rsaKey(int bits) {
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!k) throw std::runtime_error("rsa keygen failed");
    return k;
}

// pub is the key being certified and signer must be the issuer's private key. A null issuer makes
// the certificate name itself as issuer, as a root does. A null cn leaves the subject name empty.
X509* makeCert(EVP_PKEY* pub, EVP_PKEY* signer, X509* issuer, const char* cn, long serial, const EVP_MD* md) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Device certificates are often outside their dates; the check must not care.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600L * 24 * 3650);
    // The validity runs from 3650 days ago to one day ago, so the certificate has already expired
    // when it is made.
    X509_gmtime_adj(X509_getm_notAfter(x), -3600L * 24);
    X509_set_pubkey(x, pub);
    X509_NAME* name = X509_get_subject_name(x);
    if (cn) X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    if (!X509_sign(x, signer, md)) throw std::runtime_error("sign failed");
    return x;
}

std::string certPEM(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied out before BIO_free releases them.
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string keyPEM(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // Old records hold PKCS#1 "RSA PRIVATE KEY" blocks.
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

}  // namespace

pairCerts makePairCerts(int bits, bool sha1) {
    const EVP_MD* md = sha1 ? EVP_sha1() : EVP_sha256();
    EVP_PKEY* rootKey = rsaKey(bits);
    EVP_PKEY* hostKey = rsaKey(bits);
    EVP_PKEY* devKey = rsaKey(bits);
    // The root comes first because the other two take their issuer name from it.
    X509* root = makeCert(rootKey, rootKey, nullptr, nullptr, 0, md);
    X509* host = makeCert(hostKey, rootKey, root, nullptr, 0, md);
    X509* dev = makeCert(devKey, rootKey, root, nullptr, 0, md);
    pairCerts out{{certPEM(root), keyPEM(rootKey)}, {certPEM(host), keyPEM(hostKey)}, {certPEM(dev), keyPEM(devKey)}};
    X509_free(root);
    X509_free(host);
    X509_free(dev);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(hostKey);
    EVP_PKEY_free(devKey);
    return out;
}

}  // namespace velmora::testing
