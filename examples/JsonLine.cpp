#include "JsonLine.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "jsonlines/LmJsonLinesRecord.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

// Thrown inside the parser only; parseJsonObjectLine turns it into an error.
struct Refusal {
    std::size_t offset;
    std::string message;
};

class Parser {
public:
    explicit Parser(std::string_view text) : mText(text) {}

    void parseLine(std::vector<JsonMember>& members) {
        skipWhitespace();
        if (atEnd()) {
            refuse("expected a JSON object, found an empty line");
        }
        if (peek() != '{') {
            refuse(peek() == '[' ? "expected a JSON object, found an array"
                                 : "expected a JSON object ('{')");
        }
        ++mPos;
        skipWhitespace();
        if (!atEnd() && peek() == '}') {
            ++mPos;
        } else {
            for (;;) {
                skipWhitespace();
                if (atEnd() || peek() != '"') {
                    refuse("expected a key in double quotes");
                }
                const std::size_t keyOffset = mPos;
                JsonMember member;
                member.key = parseString();
                for (const JsonMember& seen : members) {
                    if (seen.key == member.key) {
                        mPos = keyOffset;
                        refuse("duplicate key \"" + narrow(member.key) + "\"");
                    }
                }
                skipWhitespace();
                expect(':', "expected ':' after the key");
                skipWhitespace();
                member.value = parseValue();
                members.push_back(std::move(member));
                skipWhitespace();
                if (atEnd()) {
                    refuse("expected ',' or '}' (the object is not closed)");
                }
                if (peek() == ',') {
                    ++mPos;
                    continue;
                }
                expect('}', "expected ',' or '}' after a value");
                break;
            }
        }
        skipWhitespace();
        if (!atEnd()) {
            refuse("unexpected text after the object (one object per line)");
        }
    }

    // The key as UTF-8, for messages; the text was valid when parsed.
    static std::string narrow(const std::wstring& text) {
        std::string out;
        for (const wchar_t c : text) {
            JsonLines::appendUtf8(static_cast<std::uint32_t>(c), out);
        }
        return out;
    }

private:
    [[noreturn]] void refuse(std::string message) const { throw Refusal{mPos, std::move(message)}; }

    bool atEnd() const { return mPos >= mText.size(); }
    char peek() const { return mText[mPos]; }
    unsigned char byte() const { return static_cast<unsigned char>(mText[mPos]); }

    void expect(char c, const char* message) {
        if (atEnd() || peek() != c) {
            refuse(message);
        }
        ++mPos;
    }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
            ++mPos;
        }
    }

    JsonValue parseValue() {
        JsonValue value;
        if (atEnd()) {
            refuse("expected a value");
        }
        const char c = peek();
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = parseString();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            parseNumber(value);
        } else if (literal("true")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = true;
        } else if (literal("false")) {
            value.kind = JsonValue::Kind::Boolean;
        } else if (literal("null")) {
            value.kind = JsonValue::Kind::Null;
        } else if (c == '{' || c == '[') {
            refuse(
                "nested objects and arrays are not supported; use strings, numbers, "
                "true, false or null");
        } else {
            refuse("expected a value (a string, number, true, false or null)");
        }
        return value;
    }

    bool literal(std::string_view word) {
        if (mText.substr(mPos, word.size()) != word) {
            return false;
        }
        mPos += word.size();
        return true;
    }

    void parseNumber(JsonValue& value) {
        const std::size_t begin = mPos;
        bool integral = true;
        if (peek() == '-') {
            ++mPos;
        }
        if (atEnd() || !isDigit(peek())) {
            refuse("expected a digit");
        }
        if (peek() == '0') {
            ++mPos;
            if (!atEnd() && isDigit(peek())) {
                refuse("a number must not start with 0");
            }
        } else {
            skipDigits();
        }
        if (!atEnd() && peek() == '.') {
            integral = false;
            ++mPos;
            if (atEnd() || !isDigit(peek())) {
                refuse("expected a digit after '.'");
            }
            skipDigits();
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++mPos;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++mPos;
            }
            if (atEnd() || !isDigit(peek())) {
                refuse("expected a digit in the exponent");
            }
            skipDigits();
        }
        const char* first = mText.data() + begin;
        const char* last = mText.data() + mPos;
        value.literal.assign(first, last);
        if (integral) {
            const auto result = std::from_chars(first, last, value.integer);
            if (result.ec == std::errc() && result.ptr == last) {
                value.kind = JsonValue::Kind::Integer;
                value.number = static_cast<double>(value.integer);
                return;
            }
        }
        value.kind = JsonValue::Kind::Number;
        const auto result = std::from_chars(first, last, value.number);
        if (result.ec != std::errc() || result.ptr != last) {
            mPos = begin;
            refuse("number out of range");
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    void skipDigits() {
        while (!atEnd() && isDigit(peek())) {
            ++mPos;
        }
    }

    std::wstring parseString() {
        ++mPos;  // the opening quote
        std::wstring out;
        for (;;) {
            if (atEnd()) {
                refuse("unterminated string");
            }
            const unsigned char c = byte();
            if (c == '"') {
                ++mPos;
                return out;
            }
            if (c < 0x20) {
                refuse("control character in a string (write it as an escape)");
            }
            if (c == '\\') {
                out.push_back(static_cast<wchar_t>(parseEscape()));
            } else if (c < 0x80) {
                out.push_back(static_cast<wchar_t>(c));
                ++mPos;
            } else {
                out.push_back(static_cast<wchar_t>(parseUtf8()));
            }
        }
    }

    std::uint32_t parseEscape() {
        ++mPos;  // the backslash
        if (atEnd()) {
            refuse("unterminated escape");
        }
        const char c = peek();
        ++mPos;
        switch (c) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'u':
                break;
            default:
                --mPos;
                refuse("invalid escape");
        }
        const std::size_t begin = mPos - 2;
        std::uint32_t unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            mPos = begin;
            refuse("lone low surrogate escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (mText.substr(mPos, 2) != "\\u") {
                mPos = begin;
                refuse("high surrogate escape without its low surrogate");
            }
            mPos += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                mPos = begin;
                refuse("high surrogate escape without its low surrogate");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (unit == 0) {
            mPos = begin;
            refuse("U+0000 is not allowed in a text");
        }
        return unit;
    }

    std::uint32_t hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (atEnd()) {
                refuse("expected four hexadecimal digits after \\u");
            }
            const char c = peek();
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                refuse("expected four hexadecimal digits after \\u");
            }
            value = value * 16 + digit;
            ++mPos;
        }
        return value;
    }

    // One character of UTF-8, strictly: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    std::uint32_t parseUtf8() {
        const unsigned char lead = byte();
        std::size_t length;
        std::uint32_t c;
        std::uint32_t minimum;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07u;
            minimum = 0x10000;
        } else {
            refuse("invalid UTF-8");
        }
        if (mPos + length > mText.size()) {
            refuse("invalid UTF-8 (truncated character)");
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(mText[mPos + i]);
            if ((next & 0xC0u) != 0x80u) {
                refuse("invalid UTF-8");
            }
            c = (c << 6) | (next & 0x3Fu);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            refuse("invalid UTF-8");
        }
        mPos += length;
        return c;
    }

    std::string_view mText;
    std::size_t mPos = 0;
};

}  // namespace

bool parseJsonObjectLine(std::string_view line, std::vector<JsonMember>& members,
                         JsonLineError& error) {
    static_assert(sizeof(wchar_t) == 4, "texts hold one character per wchar_t");
    members.clear();
    try {
        Parser(line).parseLine(members);
        return true;
    } catch (Refusal& refusal) {
        error.column = refusal.offset + 1;
        error.message = std::move(refusal.message);
        return false;
    }
}

}  // namespace Vantrel::Lumenfold::SampleHost
