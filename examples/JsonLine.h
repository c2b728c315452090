// The sample host's reader of one JSON Lines line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vantrel::Lumenfold::SampleHost {

// One scalar JSON value.
struct JsonValue {
    enum class Kind { String, Integer, Number, Boolean, Null };

    Kind kind = Kind::Null;
    std::wstring text;         // String: the decoded text (UTF-16 where wchar_t has 16 bits).
    std::int64_t integer = 0;  // Integer: a number without fraction or exponent.
    double number = 0;         // Integer and Number: the value as a double.
    bool boolean = false;      // Boolean.
    std::string literal;       // Integer and Number: the number as written.
};

struct JsonMember {
    std::wstring key;
    JsonValue value;
};

// Where and why a line was refused. column counts bytes from 1.
struct JsonLineError {
    std::size_t column = 0;
    std::string message;
};

// Parses a line (its line feed removed) that must hold exactly one JSON object
// whose values are strings, numbers, true, false or null, with optional
// whitespace around it. Strict: the grammar of RFC 8259, valid UTF-8 only (no
// byte order mark), no lone surrogate escapes, no U+0000 in a text, no
// duplicate keys, no nested objects or arrays. A number without fraction or
// exponent is an Integer and must lie in the 64-bit range ("integer out of
// range" otherwise); any other number is a Number, zero (with its sign) when
// it is too small for a double, refused ("number out of range") when too
// large. On success fills members in the order written and answers true;
// otherwise fills error and answers false (members is then unspecified).
// Messages show input text escaped as quotedText does. Time and memory are
// linear in the length of the line. Throws std::bad_alloc only.
bool parseJsonObjectLine(std::string_view line, std::vector<JsonMember>& members,
                         JsonLineError& error);

}  // namespace Vantrel::Lumenfold::SampleHost
