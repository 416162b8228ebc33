// The XML writer. Keys are sorted and nothing else varies, so equal values encode to
// identical bytes.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "plist/plist.h"
#include "plist/text.h"

namespace velmora::plist {

namespace {
// Infinities carry a sign and NaN does not. parseReal reads all three words back, because it
// strips the sign and from_chars accepts inf and nan in either case.
void writeReal(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Shortest digits that read back as the same double; exponent form outside 1e-4 <= |d| < 1e6.
    char buf[64];
    // The scientific form is made first just to learn the decimal exponent. 1234.5 gives
    // "1.2345e+03", so exp is 3 and the fixed form "1234.5" is written, while 1e6 gives "1e+06"
    // and is kept in that form.
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, sci.ptr - buf);
    // to_chars writes no terminating zero, so the exponent is copied into a string for atoi, which
    // accepts its leading sign.
    int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
    if (exp < -4 || exp >= 6) {
        // s is a view of buf, so it has to be appended before buf is reused for the fixed form.
        out += s;
        return;
    }
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, fixed.ptr);
}
}  // namespace

// Walks the text one code point at a time and is used for both string values and dict keys.
// Malformed bytes and characters XML forbids are replaced by U+FFFD, one for each step, so such
// text does not read back unchanged.
void writeEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto r = text::decodeUTF8(text, i);
        switch (r.cp) {
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            // A raw carriage return would be turned into a line feed by the XML line-end rules
            // when read back. As a reference it survives.
            case '\r': out += "&#xD;"; break;
            default:
                if (!r.valid || !text::isXMLChar(r.cp))
                    out += "\xEF\xBF\xBD";
                else
                    out.append(text.substr(i, r.width));
        }
        // The width is at least 1 even for a malformed sequence, so the loop moves on.
        i += r.width;
    }
}

// Appends one element and recurses into containers, so stack use grows with nesting.
// decodeXMLPlist refuses values more than 64 levels below the top, a limit this function does not
// apply.
void writePlistValue(std::string& out, const value& v) {
    switch (v.type()) {
        // Null is written as an empty string element and therefore reads back as an empty string,
        // not as null.
        case kind::null: out += "<string></string>"; break;
        case kind::string:
            out += "<string>";
            writeEscaped(out, *v.asString());
            out += "</string>";
            break;
        case kind::integer:
            out += "<integer>";
            // The flag selects how the same bits are printed: 18446744073709551615 when unsigned,
            // -1 when signed.
            out += v.isUnsigned() ? std::to_string(v.uintValue()) : std::to_string(v.intValue());
            out += "</integer>";
            break;
        case kind::real:
            out += "<real>";
            writeReal(out, v.realValue());
            out += "</real>";
            break;
        case kind::boolean: out += v.boolValue() ? "<true/>" : "<false/>"; break;
        case kind::date:
            out += "<date>";
            // formatDate writes whole seconds, so a fraction of a second is lost on encoding.
            out += text::formatDate(v.dateValue());
            out += "</date>";
            break;
        case kind::data:
            out += "<data>";
            // The Base64 alphabet and '=' contain nothing XML treats specially, so no escaping is
            // needed.
            out += text::base64Encode(*v.asData());
            out += "</data>";
            break;
        case kind::array:
            out += "<array>";
            for (const auto& e : *v.asArray()) writePlistValue(out, e);
            out += "</array>";
            break;
        case kind::dict:
            // std::map over std::string already iterates in byte order of the keys.
            out += "<dict>";
            for (const auto& [k, e] : *v.asDict()) {
                out += "<key>";
                writeEscaped(out, k);
                out += "</key>";
                writePlistValue(out, e);
            }
            out += "</dict>";
            break;
    }
}

// Wraps the single top value in the fixed prologue and closing tag. None of its paths returns an
// error.
result<std::string> encodePlist(const value& v) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">";
    writePlistValue(out, v);
    out += "</plist>\n";
    return out;
}

}  // namespace velmora::plist
