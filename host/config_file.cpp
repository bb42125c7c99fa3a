// Reads the InputDevice sections of a configuration file in xorg.conf syntax.
#include "config_file.h"

#include "server.h"

#include <unordered_map>
#include <unordered_set>

namespace xhost {

namespace {

// The kind End marks the end of the text and carries the last line number, so errors met there
// still name a line.
struct Token {
    enum Kind { Word, String, End } kind;
    std::string text;
    int line;
};

// Thrown at the first error; parse_config catches it and turns it into error_line and error.
class ParseError {
public:
    ParseError(int line, std::string message) : line(line), message(std::move(message)) {}
    int line;
    std::string message;
};

// Splits the text into words and quoted strings, one line at a time, dropping comments.
std::vector<Token> tokenize(const std::string &text)
{
    std::vector<Token> tokens;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '"') {
            // A quoted string must close on its own line: a newline before the closing quote is an
            // error, and no escapes are read, so a backslash stays as it is.
            const size_t close = text.find_first_of("\"\n", i + 1);
            if (close == std::string::npos || text[close] != '"')
                throw ParseError(line, "unterminated quoted string");
            tokens.push_back({Token::String, text.substr(i + 1, close - i - 1), line});
            i = close + 1;
        } else {
            // A word ends at blanks, at a quote or at '#', so `abc"x"` gives the word abc and the
            // string x, and `a#b` gives a and a comment.
            const size_t end = text.find_first_of(" \t\r\n\"#", i);
            const size_t stop = end == std::string::npos ? text.size() : end;
            tokens.push_back({Token::Word, text.substr(i, stop - i), line});
            i = stop;
        }
    }
    // The End token is always appended, so the token list is never empty and peek() always has a
    // token to look at.
    tokens.push_back({Token::End, "", line});
    return tokens;
}

bool same_name(const std::string &a, const char *b)
{
    // Word and section name comparisons go through xf86NameCmp, so EndSection also matches
    // "endsection" and "End_Section".
    return xf86NameCmp(a.c_str(), b) == 0;
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<InputDeviceSection> parse()
    {
        std::vector<InputDeviceSection> devices;
        // Identifiers are compared as exact strings, so "Pad" and "pad" count as two devices.
        std::unordered_set<std::string> identifiers;
        while (peek().kind != Token::End) {
            const Token &t = next();
            if (t.kind != Token::Word || !same_name(t.text, "Section"))
                throw ParseError(t.line, "expected Section, found " + describe(t));
            // A section name must be quoted: Section InputDevice without quotes stops the parse.
            const Token &name = quoted("a quoted section name after Section");
            if (same_name(name.text, "InputDevice")) {
                // The duplicate check runs only after the second section has been read whole, so a
                // syntax error inside that section is reported ahead of the repeated identifier.
                devices.push_back(input_device(t.line));
                if (!identifiers.insert(devices.back().identifier).second)
                    throw ParseError(t.line, "InputDevice \"" + devices.back().identifier +
                                                 "\" is defined twice");
            } else
                skip_section(name);
        }
        return devices;
    }

private:
    const Token &peek() const { return tokens_[pos_]; }
    // At the last token, the End token, the position stops moving: further calls keep returning
    // End instead of reading past the list.
    const Token &next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

    static std::string describe(const Token &t)
    {
        switch (t.kind) {
        case Token::Word:
            return t.text;
        case Token::String:
            return "\"" + t.text + "\"";
        default:
            return "the end of the file";
        }
    }

    const Token &quoted(const std::string &what)
    {
        const Token &t = next();
        if (t.kind != Token::String)
            throw ParseError(t.line, "expected " + what + ", found " + describe(t));
        return t;
    }

    // A value may follow on the same line only.
    bool string_follows_on(int line) const
    {
        return peek().kind == Token::String && peek().line == line;
    }

    InputDeviceSection input_device(int section_line)
    {
        InputDeviceSection s;
        s.line = section_line;
        bool have_identifier = false, have_driver = false;
        // Where each option name already stands in s.options, by the name's xf86NameCmp form.
        std::unordered_map<std::string, size_t> option_at;
        for (;;) {
            const Token &t = next();
            if (t.kind == Token::End)
                throw ParseError(section_line, "Section \"InputDevice\" has no EndSection");
            if (t.kind != Token::Word)
                throw ParseError(t.line, "expected a keyword, found " + describe(t));
            if (same_name(t.text, "EndSection")) {
                if (!have_identifier)
                    throw ParseError(section_line, "Section \"InputDevice\" has no Identifier");
                if (!have_driver)
                    throw ParseError(section_line, "InputDevice \"" + s.identifier + "\" has no Driver");
                return s;
            }
            if (same_name(t.text, "Identifier") || same_name(t.text, "Driver")) {
                const bool identifier = same_name(t.text, "Identifier");
                if (identifier ? have_identifier : have_driver)
                    throw ParseError(t.line, t.text + " given twice in one section");
                const std::string value = quoted("a quoted value after " + t.text).text;
                (identifier ? s.identifier : s.driver) = value;
                (identifier ? have_identifier : have_driver) = true;
            } else if (same_name(t.text, "Option")) {
                const std::string key = quoted("a quoted option name after Option").text;
                // The value is optional; a quoted string on the next line is not taken as the
                // value, and the next pass of the loop rejects it as "expected a keyword".
                const std::string value = string_follows_on(t.line) ? next().text : "";
                // An option given again replaces the earlier one in its place, as X's parser does:
                // the later value wins, so lines appended to a section override those above them.
                const auto [at, added] = option_at.emplace(xserver::option_name_key(key), s.options.size());
                if (added)
                    s.options.emplace_back(key, value);
                else
                    s.options[at->second] = {key, value};
            } else {
                throw ParseError(t.line, "unknown keyword " + t.text + " in Section \"InputDevice\"");
            }
            // After each keyword line only EndSection may follow on the same line: `Driver "x"
            // EndSection` is accepted, while `Identifier "a" Driver "b"` is an error.
            if (peek().kind != Token::End && peek().line == t.line && !same_name(peek().text, "EndSection"))
                throw ParseError(t.line, "unexpected " + describe(peek()) + " after " + t.text);
        }
    }

    // Sections this host does not use are read only up to their EndSection.
    void skip_section(const Token &name)
    {
        // depth counts open SubSections, so an EndSection inside one does not end the skip; an
        // EndSubSection with none open is ignored.
        int depth = 0;
        for (;;) {
            const Token &t = next();
            if (t.kind == Token::End)
                throw ParseError(name.line, "Section \"" + name.text + "\" has no EndSection");
            // Quoted strings are passed over, so a value spelled "EndSection" never ends the
            // section.
            if (t.kind != Token::Word)
                continue;
            if (same_name(t.text, "SubSection"))
                ++depth;
            else if (same_name(t.text, "EndSubSection") && depth > 0)
                --depth;
            else if (same_name(t.text, "EndSection") && depth == 0)
                return;
        }
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

} // namespace

ConfigParse parse_config(const std::string &text)
{
    ConfigParse result;
    try {
        result.devices = Parser(tokenize(text)).parse();
    } catch (const ParseError &e) {
        // The devices found before the error are dropped, so a caller gets either every section or
        // none; lines count from 1, so error_line is nonzero after every failure.
        result.devices.clear();
        result.error_line = e.line;
        result.error = e.message;
    }
    return result;
}

} // namespace xhost
