#pragma once
// A small, lenient pull tokenizer for the XML that property lists are written in.
// Lenient where real-world writers are sloppy: an end tag closes the open elements down
// to the one it names (an end tag naming no open element is ignored), an unknown or
// malformed entity stays literal text, attribute values need no quotes. It delivers
// start elements, end elements (a self-closing tag gives both) and character data with
// entities, character references and CDATA decoded; comments, processing instructions
// and declarations are skipped. The end of input inside an open element is an error, as
// is a declared encoding other than UTF-8.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace velmora::plist::xml {

enum class tokenType { start, end, text, eof };

struct token {
    tokenType type = tokenType::eof;
    std::string name;  // local name (namespace prefix removed) of a start or end element
    std::string text;  // character data
};

class tokenizer {
public:
    explicit tokenizer(std::string_view in) : in_(in) {}
    // The next token; eof once the input ends with no element open.
    error next(token& t);
    // Consumes the rest of the element whose start was the last token, nested ones included.
    error skip();

private:
    error fail(const std::string& what) const;
    error eofError() const { return fail("unexpected end of input"); }
    error startTag(token& t);
    void closeTop(token& t);
    std::string decodeText(std::string_view raw) const;

    std::string_view in_;
    size_t pos_ = 0;
    std::vector<std::string> open_;                  // raw names of the open elements, innermost last
    std::unordered_map<std::string, size_t> openCount_;  // how often each raw name is open
    size_t pendingEnds_ = 0;                         // end tokens owed to close elements down
};

}  // namespace velmora::plist::xml
