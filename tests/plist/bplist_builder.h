#pragma once
// Assembles binary property lists byte by byte, so tests can say exactly what a hostile
// or unusual list contains.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::plist::testing {

// Big-endian bytes of v, n bytes wide.
inline std::string be(uint64_t v, int n) {
    std::string out(n, '\0');
    for (int i = n - 1; i >= 0; i--, v >>= 8) out[i] = char(v & 0xFF);
    return out;
}

struct trailer {
    int offSize = 1;
    int refSize = 1;
    uint64_t numObjects = UINT64_MAX;  // default: the number of objects given
    uint64_t top = 0;
    uint64_t tableStart = UINT64_MAX;  // default: where the table is written
};

// "bplist00", the objects in order, their offset table, the trailer.
inline std::string bplist(const std::vector<std::string>& objects, trailer t = {}) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    uint64_t table = out.size();
    for (auto off : offsets) out += be(off, t.offSize);
    out += std::string(6, '\0');
    out += char(t.offSize);
    out += char(t.refSize);
    out += be(t.numObjects == UINT64_MAX ? objects.size() : t.numObjects, 8);
    out += be(t.top, 8);
    out += be(t.tableStart == UINT64_MAX ? table : t.tableStart, 8);
    return out;
}

inline std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out += char(c);
    return out;
}

}  // namespace velmora::plist::testing
