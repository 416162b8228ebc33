// Reading XML property lists.
#include <algorithm>
#include <charconv>
#include <optional>

#include "plist/plist.h"
#include "plist/text.h"
#include "plist/xml_tokenizer.h"

namespace velmora::plist {

namespace {
using xml::token;
using xml::tokenizer;
using xml::tokenType;

// Containers nested deeper than this below the top value are refused.
constexpr int kMaxDepth = 64;

// The result is a view into the argument's buffer, so that buffer must outlive it.
std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts decimal digits with an optional minus; a plus sign, an empty text or a hexadecimal form
// is refused. The result is signed where it fits and unsigned from 9223372036854775808 to
// 18446744073709551615.
result<value> parseInteger(std::string_view raw) {
    std::string_view s = trimSpace(raw);
    auto bad = [&] { return newError("plist: bad integer \"" + std::string(s) + "\""); };
    if (!s.empty() && s[0] == '-') {
        // Rejects a lone "-" and anything but digits after it, leaving range as the remaining
        // reason for from_chars to fail.
        if (!allDigits(s.substr(1))) return bad();
        int64_t v;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
        return value::integer(v);
    }
    if (!allDigits(s)) return bad();
    uint64_t u;
    auto r = std::from_chars(s.data(), s.data() + s.size(), u);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
    if (u <= uint64_t(INT64_MAX)) return value::integer(int64_t(u));
    return value::uinteger(u);
}

// For a number from_chars found out of range: true when it is too large, false when
// too small. Only the sign of its decimal exponent matters, which is far from zero.
bool overflows(std::string_view s) {
    size_t e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    int64_t exp = 0;
    if (e != std::string_view::npos) {
        std::string_view x = s.substr(e + 1);
        bool neg = !x.empty() && x[0] == '-';
        if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
        // Capped at 2^40 so that a very long exponent cannot overflow int64_t; the sign of the
        // result is unaffected for texts of ordinary length.
        for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t(1) << 40);
        if (neg) exp = -exp;
    }
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    // Leading zeros are dropped and the remaining integer digits shift the exponent: "1e400" gives
    // 400 + 1 > 0, too large, and "1e-400" gives -399, too small.
    size_t lead = ip.find_first_not_of('0');
    if (lead != std::string_view::npos) return exp + int64_t(ip.size() - lead) > 0;
    size_t first = fp.find_first_not_of('0');
    // With no integer digits, zeros after the point lower the exponent: "0.001e400" gives 400 - 2
    // > 0, too large.
    return first != std::string_view::npos && exp - int64_t(first) > 0;
}

result<value> parseReal(std::string_view raw) {
    std::string_view s = trimSpace(raw);
    auto bad = [&] { return newError("plist: bad real \"" + std::string(s) + "\""); };
    // from_chars takes no plus sign and no hexadecimal prefix; an exponent form is fine.
    std::string_view body = s;
    bool negate = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negate = body[0] == '-';
        body.remove_prefix(1);
    }
    // One sign has been removed already. from_chars would take a further minus itself, so "+-5"
    // and "--5" must be refused here.
    if (body.empty() || body[0] == '+' || body[0] == '-') return bad();
    double d;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // Tested before the range error because from_chars reports the end of the number even when it
    // is out of range, so trailing characters are refused in that case too.
    if (r.ptr != body.data() + body.size()) return bad();
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(body)) return bad();
        d = 0;  // underflow reads as zero
    } else if (r.ec != std::errc()) {
        return bad();
    }
    // The sign is applied last so that "-0" and a negative underflow keep their negative zero.
    return value::real(negate ? -d : d);
}

// base64Decode takes no whitespace, while data elements are often wrapped and indented. The byte
// offset in a later Base64 error therefore counts characters of the stripped text.
std::string stripBase64Space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}
}  // namespace

// All character data up to the end of the element named name.
result<std::string> readCharData(tokenizer& t, const std::string& name) {
    // Text is gathered across tokens because comments and CDATA sections split it: "a<!-- x -->b"
    // gives "ab".
    std::string out;
    token tok;
    for (;;) {
        if (auto err = t.next(tok)) return err;
        switch (tok.type) {
            case tokenType::text: out += tok.text; break;
            case tokenType::start: return newError("plist: unexpected <" + tok.name + "> inside <" + name + ">");
            case tokenType::end:
                // Nested starts are refused, so an end token reached here belongs to the element
                // being read.
                if (tok.name == name) return out;
                break;
            case tokenType::eof: return newError("plist: unexpected end of input inside <" + name + ">");
        }
    }
}

// The caller has already read the start token. On success the matching end token has been consumed
// as well, which lets the container loops treat the next end token as their own.
result<value> parseXMLValue(tokenizer& t, const token& start, int depth) {
    // Bounds the recursion. The top value has depth 0, so depth 64 is accepted and depth 65 is
    // refused, for scalars as well as containers.
    if (depth > kMaxDepth) return newError("plist: nesting too deep");
    // Refers to the caller's token, which stays unchanged during this call because the loops below
    // read into their own tok.
    const std::string& name = start.name;
    if (name == "string") {
        auto s = readCharData(t, name);
        if (!s.ok()) return s.err;
        return value::string(std::move(s.value));
    }
    if (name == "integer" || name == "real" || name == "data" || name == "date") {
        auto s = readCharData(t, name);
        if (!s.ok()) return s.err;
        if (name == "integer") return parseInteger(s.value);
        if (name == "real") return parseReal(s.value);
        if (name == "data") {
            auto b = text::base64Decode(stripBase64Space(s.value));
            if (!b.ok()) return wrap("plist: %w", b.err);
            return value::data(std::move(b.value));
        }
        auto d = text::parseDate(trimSpace(s.value));
        if (!d.ok()) return d.err;
        return value::fromDate(d.value);
    }
    if (name == "true" || name == "false") {
        // Consumes up to the matching end, so content inside the element is ignored.
        if (auto err = t.skip()) return err;
        return value::boolean(name == "true");
    }
    if (name == "array") {
        array a;
        token tok;
        for (;;) {
            if (auto err = t.next(tok)) return err;
            if (tok.type == tokenType::end) return value(std::move(a));
            if (tok.type == tokenType::eof) return newError("plist: unexpected end of input inside <array>");
            // Text between elements, usually indentation, is ignored whatever it holds.
            if (tok.type != tokenType::start) continue;
            auto v = parseXMLValue(t, tok, depth + 1);
            if (!v.ok()) return v.err;
            // An unknown element comes back as null and still takes a place in the array.
            a.push_back(std::move(v.value));
        }
    }
    if (name == "dict") {
        dict d;
        std::optional<std::string> key;  // an empty key is still a key
        token tok;
        for (;;) {
            if (auto err = t.next(tok)) return err;
            // A key still waiting for its value at this point is dropped.
            if (tok.type == tokenType::end) return value(std::move(d));
            if (tok.type == tokenType::eof) return newError("plist: unexpected end of input inside <dict>");
            if (tok.type != tokenType::start) continue;
            if (tok.name == "key") {
                auto k = readCharData(t, "key");
                if (!k.ok()) return k.err;
                // Held until the next value element. Two keys in a row leave only the second.
                key = std::move(k.value);
                continue;
            }
            auto v = parseXMLValue(t, tok, depth + 1);
            if (!v.ok()) return v.err;
            // Checked after the value has been parsed, so an error inside the value is reported in
            // preference to the missing key.
            if (!key) return newError("plist: dict value without key");
            // When a key occurs twice, the later value replaces the earlier one.
            d.insert_or_assign(std::move(*key), std::move(v.value));
            // Moving out of the optional leaves it engaged, so without the reset the next value
            // would pass the key check.
            key.reset();
        }
    }
    // Unknown elements, a stray <key> or a nested <plist>: skipped, read as null.
    if (auto err = t.skip()) return err;
    return value();
}

// Returns as soon as the first value is complete; whatever follows it, including the closing plist
// tag, is not read.
result<value> decodeXMLPlist(std::string_view bytes) {
    tokenizer t(bytes);
    token tok;
    for (;;) {
        if (auto err = t.next(tok)) return err;
        if (tok.type == tokenType::eof) return newError("plist: no value found");
        // The plist wrapper is passed over and not required. Text and end tokens are passed over
        // too, so an empty wrapper runs on to the end of input and its error.
        if (tok.type == tokenType::start && tok.name != "plist") return parseXMLValue(t, tok, 0);
    }
}

result<value> decodePlist(std::string_view bytes) {
    // The eight-byte signature selects the binary reader; everything else, empty input included,
    // is treated as XML.
    if (bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00") return decodeBinaryPlist(bytes);
    return decodeXMLPlist(bytes);
}

result<dict> decodePlistDict(std::string_view bytes) {
    auto v = decodePlist(bytes);
    if (!v.ok()) return v.err;
    // Points into v.value, so the dict can be moved out without copying the tree.
    dict* d = v.value.asDict();
    if (!d) return newError(std::string("plist: top level is ") + kindName(v.value.type()) + ", want dict");
    return std::move(*d);
}

}  // namespace velmora::plist
