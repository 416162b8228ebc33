/*
 * Converts between property-list text and the bytes, code points and dates it stands for. The
 * functions keep no mutable state, so they may be called in any order. Base64 and date text each
 * have a writing and a reading direction, and both date readers end in fromNanos, which refuses an
 * instant that int64_t nanoseconds cannot hold. Calendar work goes through a day count relative to
 * 1970, with years taken to start in March so that the leap day falls last. Malformed Base64 and
 * dates come back as errors, while a malformed UTF-8 sequence comes back as a flagged replacement
 * character.
 */
#include "plist/text.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora::plist::text {

// The first byte carries the length marker and the top bits, and each later byte carries six more.
// U+20AC takes the three-byte branch and gives E2 82 AC. There is no range check here;
// decodeReference calls isXMLChar first.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The caller must keep i below s.size(), because s[i] is read at once. Width 1 on failure lets a
// caller step over one bad byte and try again at the next.
decoded decodeUTF8(std::string_view s, size_t i) {
    const decoded bad{0xFFFD, 1, false};
    auto b0 = uint8_t(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    size_t n;
    uint32_t cp, min;
    // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so these
    // lead bytes fall through to bad, as do stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return bad;
    }
    // Must come before the loop, which reads up to s[i + n - 1].
    if (s.size() - i < n) return bad;
    for (size_t k = 1; k < n; k++) {
        auto b = uint8_t(s[i + k]);
        if ((b & 0xC0) != 0x80) return bad;
        cp = cp << 6 | (b & 0x3F);
    }
    // The lead byte alone does not rule out every overlong form: E0 80 80 passes the loop with cp
    // 0 and is caught here because min is 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, n, true};
}

bool isXMLChar(uint32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

error base64Error(size_t at) { return newError("illegal base64 data at input byte " + std::to_string(at)); }
}  // namespace

std::string base64Encode(std::string_view b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        uint32_t v = uint8_t(b[i]) << 16 | uint8_t(b[i + 1]) << 8 | uint8_t(b[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left. The single byte 'A' gives v = 0x410000, whose top two sextets are
    // both 16, so the output is "QQ==".
    if (size_t rest = b.size() - i) {
        uint32_t v = uint8_t(b[i]) << 16 | (rest == 2 ? uint8_t(b[i + 1]) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Works on groups of four characters, and only the last group may hold padding. Whitespace is
// refused like any other foreign character, so callers strip it first. Empty input gives an empty
// string.
result<std::string> base64Decode(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        // A length that is not a multiple of four is reported at the end of the input, since that
        // is where characters are lacking.
        if (s.size() - i < 4) return base64Error(s.size());
        bool last = i + 4 == s.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i + k];
            // Padding counts only in the third or fourth place of the last group. Elsewhere '='
            // goes to sextet, which returns -1, and is reported as illegal at its own offset.
            if (c == '=' && last && k >= 2) {
                if (k == 2 && s[i + 3] != '=') return base64Error(i + 3);
                pad = 4 - k;
                break;
            }
            v[k] = sextet(c);
            if (v[k] < 0) return base64Error(i + k);
        }
        uint32_t w = v[0] << 18 | v[1] << 12;
        // With padding, v[3] and perhaps v[2] were not assigned, so pad guards the reads as well
        // as the output. "QQ==" has pad 2 and gives the one byte 0x41.
        if (pad < 2) w |= v[2] << 6;
        if (pad < 1) w |= v[3];
        out += char(w >> 16);
        if (pad < 2) out += char((w >> 8) & 0xFF);
        if (pad < 1) out += char(w & 0xFF);
    }
    return out;
}

namespace {
constexpr int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // January and February count as months 10 and 11 of the previous March-based year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 becomes y = -1, which gives era -1 and yoe 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is day 1 of month 1. The year is then 369 + 1600 + 1 = 1970, the last 1 being added because
// January belongs to the previous March-based year.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// A date is kept exactly or refused: clamping would turn year 1 into 1677.
result<date> fromNanos(__int128 n) {
    if (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min())
        return newError("plist: date out of range");
    return date{int64_t(n)};
}

// Reads exactly n decimal digits with no sign or space. On failure out may already be overwritten,
// so callers must not use it then.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

std::string formatDate(date t) {
    int64_t secs = t.unixNanos / kNanos;
    // Whole seconds round toward the past, except in the last second of the range,
    // where that second could not be read back.
    if (t.unixNanos % kNanos < 0 && secs > std::numeric_limits<int64_t>::min() / kNanos) secs--;
    int64_t days = secs / 86400, rem = secs % 86400;
    // Keeps the time of day in 0 to 86399 for instants before 1970: secs = -1 becomes day -1 with
    // rem 86399, printed as 1969-12-31T23:59:59Z.
    if (rem < 0) rem += 86400, days--;
    int64_t y;
    int m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)y, m, d, int(rem / 3600),
                  int(rem / 60 % 60), int(rem % 60));
    return buf;
}

result<date> parseDate(std::string_view s) {
    auto bad = [&] { return newError("plist: bad date \"" + std::string(s) + "\""); };
    int y, mo, d, h, mi, sec;
    // The order matters: the first digits call and the length test run before any s[...] is read,
    // and the || chain stops at the first mismatch.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, sec))
        return bad();
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes kMonthDays. February gains a day in leap years, and
    // second 60 is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || sec > 59)
        return bad();
    size_t i = 19;
    int64_t frac = 0;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        size_t start = ++i;
        // Each digit is worth a tenth of the one before, so ".5" gives 500000000. After nine
        // digits scale is 1, and further digits are consumed but add nothing.
        int64_t scale = kNanos;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
            if (scale > 1) scale /= 10, frac += (s[i] - '0') * scale;
        if (i == start) return bad();
    }
    int offset = 0;
    if (i + 1 == s.size() && s[i] == 'Z') {
        i++;
    } else if (i + 6 != s.size()) {
        // What remains must be exactly the six characters of a ±HH:MM zone, which also makes the
        // reads at i and i + 3 below valid and rules out trailing text.
        return bad();  // the zone is required
    } else if ((s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    } else {
        return bad();
    }
    // The offset is subtracted because local time runs ahead of UTC in a positive zone: 12:00 at
    // +02:00 is 10:00 UTC.
    int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    // The product is formed in 128 bits because a four-digit year can exceed int64_t nanoseconds;
    // year 9999 needs about 2.5e20. fromNanos then decides.
    return fromNanos(__int128(secs) * kNanos + frac);
}

result<date> dateFromAppleSeconds(double secs) {
    constexpr int64_t kReference = 978307200;  // 2001-01-01T00:00:00Z
    double ns = std::trunc(secs * 1e9);
    // This has to precede the limit test: comparisons with NaN are false, so NaN would pass it and
    // reach the integer conversion. Infinities are stopped by the limit.
    if (std::isnan(ns)) ns = 0;
    // Beyond 2^70 nanoseconds is out of range anyway; below that __int128 holds it exactly.
    const double limit = 0x1p70;
    if (ns >= limit || ns <= -limit) return newError("plist: date out of range");
    return fromNanos(__int128(kReference) * kNanos + __int128(ns));
}

}  // namespace velmora::plist::text
