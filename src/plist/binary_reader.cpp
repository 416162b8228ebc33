// Reading binary property lists ("bplist00").
//
// Safety on hostile input:
//  - every read checks its extent against the input first, with no wrap-around (need);
//  - no storage is reserved from a count: arrays and dictionaries grow one element at a
//    time, each element only after its reference was found inside the input;
//  - nesting is bounded explicitly: an object more than 64 levels below the top is refused,
//    the same bound as for XML. Recursion depth, and so stack use, stays small on any input
//    and on any thread (secondary threads may have small stacks), and every later walk of
//    the decoded tree (copy, destruction, writing) is bounded with it;
//  - an object referenced from several places is decoded once per reference, so a small
//    input could otherwise expand exponentially (arrays of references to arrays of
//    references ...). The decoded size is therefore charged against a budget proportional
//    to the input, far above what any real list needs, and never above an absolute
//    amount, so that a large input cannot cost a multiple of itself either.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "plist/plist.h"
#include "plist/text.h"

namespace velmora::plist {

uint64_t readBEUint(std::string_view b) {
    uint64_t v = 0;
    for (char c : b) v = v << 8 | uint8_t(c);
    return v;
}

namespace {
constexpr size_t kMaxDepth = 64;
constexpr uint64_t kMinBudget = 1u << 20;
constexpr uint64_t kMaxBudget = 64u << 20;
constexpr uint64_t kBudgetPerInputByte = 64;

error outOfRange() { return newError("bplist: out of range"); }

// pos + i * size without wrap-around; false when it does not fit in 64 bits.
bool offsetOf(uint64_t pos, uint64_t i, uint64_t size, uint64_t& out) {
    uint64_t step;
    return !__builtin_mul_overflow(i, size, &step) && !__builtin_add_overflow(pos, step, &out);
}

std::string utf16ToUTF8(std::string_view be) {
    std::string out;
    size_t n = be.size() / 2;
    out.reserve(n);
    auto unit = [&](size_t i) { return uint32_t(uint8_t(be[2 * i]) << 8 | uint8_t(be[2 * i + 1])); };
    for (size_t i = 0; i < n; i++) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            text::appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            i++;
        } else if (u >= 0xD800 && u < 0xE000) {
            text::appendUTF8(out, 0xFFFD);
        } else {
            text::appendUTF8(out, u);
        }
    }
    return out;
}

struct bplistReader {
    std::string_view in;
    std::vector<uint64_t> offsets;  // one per object, in index order
    uint64_t refSize = 0;
    std::vector<uint64_t> path;  // object indices on the current decoding path
    uint64_t budget = 0;         // decoded bytes still allowed

    // An error unless [pos, pos+size) lies inside the input.
    error need(uint64_t pos, uint64_t size) const {
        if (pos > in.size() || size > in.size() - pos) return outOfRange();
        return {};
    }

    std::string_view slice(uint64_t pos, uint64_t size) const { return in.substr(pos, size); }

    error charge(uint64_t size) {
        if (size > budget) return newError("bplist: too large");
        budget -= size;
        return {};
    }

    // Count and content start of the object whose marker is at pos with low nibble n.
    error length(uint64_t pos, unsigned n, uint64_t& count, uint64_t& start) const {
        if (n < 15) {
            count = n;
            start = pos + 1;
            return {};
        }
        if (auto err = need(pos + 1, 1)) return err;
        auto b = uint8_t(in[pos + 1]);
        if (b >> 4 != 1) return newError("bplist: bad length marker");
        uint64_t size = uint64_t(1) << (b & 15);
        if (auto err = need(pos + 2, size)) return err;
        count = readBEUint(slice(pos + 2, size));
        start = pos + 2 + size;
        return {};
    }

    error ref(uint64_t pos, uint64_t& index) const {
        if (auto err = need(pos, refSize)) return err;
        index = readBEUint(slice(pos, refSize));
        return {};
    }

    // The reference at start + i * refSize.
    error refAt(uint64_t start, uint64_t i, uint64_t& index) const {
        uint64_t pos;
        if (!offsetOf(start, i, refSize, pos)) return outOfRange();
        return ref(pos, index);
    }

    result<value> object(uint64_t index) {
        if (index >= offsets.size()) return newError("bplist: bad object ref");
        if (std::find(path.begin(), path.end(), index) != path.end()) return newError("bplist: cycle");
        if (path.size() > kMaxDepth) return newError("bplist: nesting too deep");
        path.push_back(index);
        auto r = decode(offsets[index]);
        path.pop_back();
        return r;
    }

    result<value> decode(uint64_t off) {
        if (off >= in.size()) return outOfRange();
        if (auto err = charge(sizeof(value))) return err;
        auto marker = uint8_t(in[off]);
        unsigned n = marker & 15;
        uint64_t count = 0, start = 0;
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08) return value::boolean(false);
                if (marker == 0x09) return value::boolean(true);
                return value();
            case 0x1: {
                // 1, 2 and 4 bytes are unsigned, 8 signed; 16 is a signed 128-bit
                // value, written only for what 8 signed bytes cannot hold. Keep it
                // exactly when 64 bits can, refuse it otherwise rather than cut it.
                if (n > 4) return newError("bplist: integer too large");
                uint64_t size = uint64_t(1) << n;
                if (auto err = need(off + 1, size)) return err;
                if (n < 4) return value::integer(int64_t(readBEUint(slice(off + 1, size))));
                uint64_t high = readBEUint(slice(off + 1, 8)), low = readBEUint(slice(off + 9, 8));
                if (high == 0) return value::uinteger(low);
                if (high == UINT64_MAX && low >> 63) return value::integer(int64_t(low));
                return newError("bplist: integer too large");
            }
            case 0x2: {
                uint64_t size = uint64_t(1) << n;
                if (auto err = need(off + 1, size)) return err;
                uint64_t bits = readBEUint(slice(off + 1, size));
                if (n == 2) return value::real(std::bit_cast<float>(uint32_t(bits)));
                if (n == 3) return value::real(std::bit_cast<double>(bits));
                return newError("bplist: bad real");
            }
            case 0x3: {
                if (auto err = need(off + 1, 8)) return err;
                double secs = std::bit_cast<double>(readBEUint(slice(off + 1, 8)));
                auto d = text::dateFromAppleSeconds(secs);
                if (!d.ok()) return d.err;
                return value::fromDate(d.value);
            }
            case 0x4:
            case 0x5: {
                if (auto err = length(off, n, count, start)) return err;
                if (auto err = need(start, count)) return err;
                if (auto err = charge(count)) return err;
                std::string b(slice(start, count));
                return marker >> 4 == 0x4 ? value::data(std::move(b)) : value::string(std::move(b));
            }
            case 0x6: {
                if (auto err = length(off, n, count, start)) return err;
                if (count > UINT64_MAX / 2) return outOfRange();
                if (auto err = need(start, 2 * count)) return err;
                if (auto err = charge(2 * count)) return err;
                return value::string(utf16ToUTF8(slice(start, 2 * count)));
            }
            case 0x8: {
                if (n >= 8) return newError("bplist: uid too large");
                if (auto err = need(off + 1, n + 1)) return err;
                return value::uinteger(readBEUint(slice(off + 1, n + 1)));
            }
            case 0xA:
            case 0xC: {
                if (auto err = length(off, n, count, start)) return err;
                array a;
                for (uint64_t i = 0; i < count; i++) {
                    uint64_t r = 0;
                    if (auto err = refAt(start, i, r)) return err;
                    auto v = object(r);
                    if (!v.ok()) return v.err;
                    a.push_back(std::move(v.value));
                }
                return value(std::move(a));
            }
            case 0xD: {
                if (auto err = length(off, n, count, start)) return err;
                dict d;
                for (uint64_t i = 0; i < count; i++) {
                    uint64_t kr = 0, vr = 0, vi = 0;
                    if (__builtin_add_overflow(count, i, &vi)) return outOfRange();
                    if (auto err = refAt(start, i, kr)) return err;
                    if (auto err = refAt(start, vi, vr)) return err;
                    auto k = object(kr);
                    if (!k.ok()) return k.err;
                    if (k.value.type() != kind::string) return newError("bplist: non-string key");
                    auto v = object(vr);
                    if (!v.ok()) return v.err;
                    d.insert_or_assign(*k.value.asString(), std::move(v.value));
                }
                return value(std::move(d));
            }
            default: {
                char buf[40];
                std::snprintf(buf, sizeof buf, "bplist: unknown marker 0x%02x", marker);
                return newError(buf);
            }
        }
    }
};
}  // namespace

result<value> decodeBinaryPlist(std::string_view in) {
    if (in.size() < 40) return newError("bplist: too short");
    std::string_view trailer = in.substr(in.size() - 32);
    uint64_t offSize = uint8_t(trailer[6]);
    uint64_t refSize = uint8_t(trailer[7]);
    uint64_t numObjects = readBEUint(trailer.substr(8, 8));
    uint64_t top = readBEUint(trailer.substr(16, 8));
    uint64_t tableStart = readBEUint(trailer.substr(24, 8));
    if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8) return newError("bplist: bad trailer");
    uint64_t len = in.size();
    // numObjects <= len keeps the product below; unsigned, like the sizes it guards.
    if (numObjects > len || tableStart > len || offSize * numObjects + tableStart > len)
        return newError("bplist: bad offset table");

    bplistReader r;
    r.in = in;
    r.refSize = refSize;
    r.budget = std::clamp(len * kBudgetPerInputByte, kMinBudget, kMaxBudget);
    r.offsets.reserve(numObjects);  // the table was found inside the input above
    for (uint64_t i = 0; i < numObjects; i++)
        r.offsets.push_back(readBEUint(in.substr(tableStart + i * offSize, offSize)));
    return r.object(top);
}

}  // namespace velmora::plist
