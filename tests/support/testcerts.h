#pragma once
// Pairing-style certificates made on the fly: a root, a host certificate and
// a device certificate, both signed by the root, in PEM form.
#include <string>

namespace velmora::testing {

struct pemPair {
    std::string cert;
    std::string key;
};

struct pairCerts {
    pemPair root;
    pemPair host;
    pemPair device;
};

// bits: RSA key size; sha1: sign with SHA-1 (as old pairing records do) instead of SHA-256.
pairCerts makePairCerts(int bits, bool sha1);

}  // namespace velmora::testing
