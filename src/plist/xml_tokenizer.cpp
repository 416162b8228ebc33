/*
 * Splits XML text into start, end and text tokens, one for each call to next. A cursor walks the
 * input while a stack of open raw names, with a count per name, decides what an end tag closes. An
 * end tag may close several elements, so the ends owed are counted and handed out by later calls
 * before more input is read. Comments, declarations and processing instructions yield no token,
 * and attributes are parsed but dropped. The reading is tolerant in places: unknown references
 * stay as text and end tags that match nothing open are skipped.
 */
#include "plist/xml_tokenizer.h"

#include <algorithm>
#include <cctype>

#include "plist/text.h"

namespace velmora::plist::xml {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameStart(char c) {
    // Bytes from 0x80 up are accepted unchecked, so non-ASCII names pass without being decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || uint8_t(c) >= 0x80;
}

bool endsName(char c) {
    return isSpace(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'';
}

// "ns:name" -> "name"; a colon at either end is part of the name.
std::string localName(std::string_view raw) {
    size_t i = raw.find(':');
    // Only the first colon splits, so "a:b:c" becomes "b:c".
    if (i == std::string_view::npos || i == 0 || i + 1 >= raw.size()) return std::string(raw);
    return std::string(raw.substr(i + 1));
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: tolower is undefined for negative values, which a plain char
               // can hold for bytes above 0x7F.
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

// The value of encoding="..." in an XML declaration's body, or empty.
std::string_view declaredEncoding(std::string_view body) {
    // A plain search for the word, after which '=' must follow, with optional whitespace. The
    // result is a view into body, and an unclosed quote counts as no encoding.
    size_t i = body.find("encoding");
    if (i == std::string_view::npos) return {};
    i += 8;
    while (i < body.size() && isSpace(body[i])) i++;
    if (i >= body.size() || body[i] != '=') return {};
    i++;
    while (i < body.size() && isSpace(body[i])) i++;
    if (i >= body.size()) return {};
    char q = body[i];
    if (q != '"' && q != '\'') {
        size_t end = i;
        while (end < body.size() && !isSpace(body[end])) end++;
        return body.substr(i, end - i);
    }
    size_t end = body.find(q, i + 1);
    if (end == std::string_view::npos) return {};
    return body.substr(i + 1, end - i - 1);
}

// Appends text with XML line-end handling: CR LF and a lone CR both become LF.
void appendNormalized(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r') {
            out += '\n';
            // Steps over the LF of a CR LF pair so that the pair yields one line feed.
            if (i + 1 < s.size() && s[i + 1] == '\n') i++;
        } else {
            out += s[i];
        }
    }
}

// Decodes the reference at s[0] == '&'; returns its length, or 0 when it is not one.
size_t decodeReference(std::string_view s, std::string& out) {
    // The semicolon must be within the first twelve characters. The longest code point needs ten,
    // as in "&#x10FFFF;", which leaves room for two leading zeros.
    size_t semi = s.substr(0, 12).find(';');  // bounded: a text of many '&' stays linear
    if (semi == std::string_view::npos) return 0;
    std::string_view name = s.substr(1, semi - 1);
    static const struct {
        const char* name;
        char c;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (auto& e : kNamed)
        if (name == e.name) {
            out += e.c;
            return semi + 1;
        }
    if (name.size() < 2 || name[0] != '#') return 0;
    // Only a lowercase x marks hexadecimal; "&#X41;" fails at the X, which is no decimal digit.
    bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t cp = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return 0;
        cp = cp * (hex ? 16 : 10) + d;
        // Checked after each digit, so cp stays small enough that the next multiplication cannot
        // overflow 32 bits.
        if (cp > 0x10FFFF) return 0;
    }
    // References to characters XML forbids, such as "&#0;", count as no reference and stay in the
    // text as written.
    if (!text::isXMLChar(cp)) return 0;
    text::appendUTF8(out, cp);
    // The length includes both '&' and ';': "&#x41;" appends "A" and returns 6.
    return semi + 1;
}
}  // namespace

error tokenizer::fail(const std::string& what) const {
    // Counts line feeds before pos_, so callers that want a precise line must move pos_ to the
    // fault first.
    size_t line = 1 + std::count(in_.begin(), in_.begin() + std::min(pos_, in_.size()), '\n');
    return newError("xml: line " + std::to_string(line) + ": " + what);
}

std::string tokenizer::decodeText(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) amp = raw.size();
        // Line ends are normalized only in the literal stretches between references, so a carriage
        // return written as "&#xD;" is kept.
        appendNormalized(out, raw.substr(i, amp - i));
        if (amp == raw.size()) break;
        size_t n = decodeReference(raw.substr(amp), out);
        if (n == 0) {
            out += '&';  // not a reference we know: keep it as written
            n = 1;
        }
        i = amp + n;
    }
    return out;
}

// Fills t with the end token for the innermost open element, so open_ must not be empty.
void tokenizer::closeTop(token& t) {
    t.type = tokenType::end;
    t.name = localName(open_.back());
    t.text.clear();
    // Zero counts are erased because next takes the presence of a name to mean that it is open.
    // The pop comes last, since open_.back() is the key here.
    if (--openCount_[open_.back()] == 0) openCount_.erase(open_.back());
    open_.pop_back();
}

error tokenizer::next(token& t) {
    for (;;) {
        if (pendingEnds_ > 0) {
            pendingEnds_--;
            closeTop(t);
            return {};
        }
        if (pos_ >= in_.size()) {
            // Reaching the end of input is an error while any element is open.
            if (!open_.empty()) return eofError();
            t = token{};
            return {};
        }
        std::string_view rest = in_.substr(pos_);
        if (rest[0] != '<') {
            size_t lt = rest.find('<');
            if (lt == std::string_view::npos) lt = rest.size();
            t.type = tokenType::text;
            t.name.clear();
            t.text = decodeText(rest.substr(0, lt));
            // Moves to the next '<' or to the end of input. pos_ was not at '<', so this advances
            // by at least one byte.
            pos_ += lt;
            return {};
        }
        if (rest.starts_with("<!--")) {
            // The search starts after the opening marker, so "<!-->" does not close itself with
            // its own dashes. Comments and CDATA must be tested before the general "<!" case,
            // which would match them too.
            size_t end = rest.find("-->", 4);
            if (end == std::string_view::npos) return pos_ = in_.size(), eofError();
            pos_ += end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            size_t end = rest.find("]]>", 9);
            if (end == std::string_view::npos) return pos_ = in_.size(), eofError();
            t.type = tokenType::text;
            t.name.clear();
            t.text.clear();
            // CDATA content has its line ends normalized, but references in it are left undecoded.
            appendNormalized(t.text, rest.substr(9, end - 9));
            pos_ += end + 3;
            return {};
        }
        if (rest.starts_with("<!")) {
            // A declaration such as DOCTYPE; its internal subset may hold '>' inside brackets or quotes.
            int brackets = 0;
            char quote = 0;
            size_t i = 2;
            for (; i < rest.size(); i++) {
                char c = rest[i];
                if (quote) {
                    // Only the quote character that opened the string closes it; brackets and '>'
                    // inside it are ignored.
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    brackets++;
                } else if (c == ']') {
                    brackets--;
                } else if (c == '>' && brackets <= 0) {
                    break;
                }
            }
            if (i >= rest.size()) return pos_ = in_.size(), eofError();
            pos_ += i + 1;
            continue;
        }
        if (rest.starts_with("<?")) {
            size_t end = rest.find("?>", 2);
            if (end == std::string_view::npos) return pos_ = in_.size(), eofError();
            std::string_view body = rest.substr(2, end - 2);
            size_t nameEnd = 0;
            while (nameEnd < body.size() && !isSpace(body[nameEnd])) nameEnd++;
            // The whole target name must be "xml", so an instruction such as xml-stylesheet is
            // skipped without an encoding check.
            if (body.substr(0, nameEnd) == "xml") {
                std::string_view enc = declaredEncoding(body.substr(nameEnd));
                // A missing encoding is accepted, and the comparison ignores case.
                if (!enc.empty() && !equalFold(enc, "utf-8"))
                    return fail("encoding \"" + std::string(enc) + "\" declared, only UTF-8 is read");
            }
            pos_ += end + 2;
            continue;
        }
        if (rest.starts_with("</")) {
            size_t i = 2;
            while (i < rest.size() && !endsName(rest[i])) i++;
            std::string raw(rest.substr(2, i - 2));
            // Anything between the name and '>' is ignored.
            size_t gt = rest.find('>', i);
            if (gt == std::string_view::npos) return pos_ = in_.size(), eofError();
            pos_ += gt + 1;
            // The raw name, prefix included, is looked up. This test also guarantees that the
            // search below finds a match before k reaches 0.
            if (openCount_.count(raw) == 0) continue;  // closes nothing that is open
            size_t k = open_.size();
            while (open_[k - 1] != raw) k--;
            // Closing an outer element closes those inside it. With a, b and c open, "</a>" stops
            // at k = 1 and owes 3 - 1 + 1 = 3 ends, delivered as c, b, a.
            pendingEnds_ = open_.size() - k + 1;
            continue;
        }
        return startTag(t);
    }
}

// Called with pos_ at '<'. On success pos_ moves past the whole tag and the element is on the
// stack.
error tokenizer::startTag(token& t) {
    std::string_view rest = in_.substr(pos_);
    if (rest.size() < 2 || !isNameStart(rest[1])) return fail("expected element name after <");
    size_t i = 1;
    while (i < rest.size() && !endsName(rest[i])) i++;
    std::string raw(rest.substr(1, i - 1));
    bool selfClosing = false;
    for (;;) {
        while (i < rest.size() && isSpace(rest[i])) i++;
        if (i >= rest.size()) return pos_ = in_.size(), eofError();
        if (rest[i] == '>') {
            i++;
            break;
        }
        if (rest.substr(i).starts_with("/>")) {
            i += 2;
            selfClosing = true;
            break;
        }
        // An attribute: name, then optionally '=' and a quoted or bare value. Values are not kept.
        size_t nameStart = i;
        while (i < rest.size() && !endsName(rest[i])) i++;
        // Nothing was consumed, so the character can start no attribute: a stray '=', a quote, or
        // a '/' not followed by '>'. Failing here also keeps the loop from standing still.
        if (i == nameStart) {
            // Moves the cursor to the offending character so that fail reports its line and not
            // the line where the tag began.
            pos_ += i;
            return fail("bad attribute in <" + raw + ">");
        }
        while (i < rest.size() && isSpace(rest[i])) i++;
        if (i < rest.size() && rest[i] == '=') {
            i++;
            while (i < rest.size() && isSpace(rest[i])) i++;
            if (i >= rest.size()) return pos_ = in_.size(), eofError();
            if (rest[i] == '"' || rest[i] == '\'') {
                // A quoted value runs to the same quote character, so '>' inside it does not end
                // the tag.
                size_t close = rest.find(rest[i], i + 1);
                if (close == std::string_view::npos) return pos_ = in_.size(), eofError();
                i = close + 1;
            } else {
                // A bare value may contain a slash, as in a/b; only "/>" or '>' or whitespace ends
                // it.
                while (i < rest.size() && !isSpace(rest[i]) && rest[i] != '>' && !rest.substr(i).starts_with("/>"))
                    i++;
            }
        }
    }
    pos_ += i;
    t.type = tokenType::start;
    t.name = localName(raw);
    t.text.clear();
    // The name is stored with its prefix because end tags are matched on the raw form, while
    // tokens carry the local name.
    open_.push_back(raw);
    openCount_[raw]++;
    // No ends are owed at this point, since next hands them out before reading a tag. The
    // following call therefore returns the end, and "<a/>" gives the same tokens as "<a></a>".
    if (selfClosing) pendingEnds_ = 1;
    return {};
}

// To be called right after a start token: depth 1 stands for that element, and the loop stops once
// its end has been consumed. Elements closed implicitly also produce end tokens, so the count
// stays balanced.
error tokenizer::skip() {
    size_t depth = 1;
    token t;
    while (depth > 0) {
        if (auto err = next(t)) return err;
        if (t.type == tokenType::start) depth++;
        if (t.type == tokenType::end) depth--;
        if (t.type == tokenType::eof) return eofError();  // unreachable while an element is open
    }
    return {};
}

}  // namespace velmora::plist::xml
