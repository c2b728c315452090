// The sample host reads outside input: its line parser must take exactly the
// JSON it documents and refuse everything else with the right column, and its
// logger's text writer must always give valid UTF-8 JSON.
#include "JsonLine.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonlines/LmJsonLinesRecord.h"

namespace {

using Vantrel::Lumenfold::JsonLines::appendJsonText;
using Vantrel::Lumenfold::SampleHost::JsonLineError;
using Vantrel::Lumenfold::SampleHost::JsonMember;
using Vantrel::Lumenfold::SampleHost::JsonValue;
using Vantrel::Lumenfold::SampleHost::parseJsonObjectLine;

// One character as wchar_t holds it: a surrogate pair above U+FFFF where
// wchar_t has 16 bits.
std::wstring character(char32_t c) {
    if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
        return std::wstring{static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
                            static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    }
    return std::wstring(1, static_cast<wchar_t>(c));
}

TEST(JsonLine, ReadsScalarMembersInOrder) {
    std::vector<JsonMember> members;
    JsonLineError error;
    ASSERT_TRUE(parseJsonObjectLine(
        R"( { "b" : "t\u00e9\"\\\/\n" , "a":-12, "c" : 2.5e1, "d":true, "e":false, "f":null,)"
        R"( "g": 12345678901234567890.0 } )",
        members, error))
        << error.message;
    ASSERT_EQ(members.size(), 7u);
    EXPECT_EQ(members[0].key, L"b");
    EXPECT_EQ(members[0].value.kind, JsonValue::Kind::String);
    EXPECT_EQ(members[0].value.text, L"t\u00e9\"\\/\n");
    EXPECT_EQ(members[1].key, L"a");
    EXPECT_EQ(members[1].value.kind, JsonValue::Kind::Integer);
    EXPECT_EQ(members[1].value.integer, -12);
    EXPECT_EQ(members[2].value.kind, JsonValue::Kind::Number);
    EXPECT_DOUBLE_EQ(members[2].value.number, 25.0);
    EXPECT_TRUE(members[3].value.boolean);
    EXPECT_EQ(members[4].value.kind, JsonValue::Kind::Boolean);
    EXPECT_FALSE(members[4].value.boolean);
    EXPECT_EQ(members[5].value.kind, JsonValue::Kind::Null);
    // A fraction makes a number a double, however large.
    EXPECT_EQ(members[6].value.kind, JsonValue::Kind::Number);
    EXPECT_EQ(members[6].value.literal, "12345678901234567890.0");
    EXPECT_DOUBLE_EQ(members[6].value.number, 12345678901234567890.0);
}

TEST(JsonLine, DecodesUtf8AndSurrogatePairsToCharacters) {
    std::vector<JsonMember> members;
    JsonLineError error;
    ASSERT_TRUE(parseJsonObjectLine("{\"k\u00e9\":\"\xF0\x9F\x98\x80\\ud83d\\ude00\xE2\x82\xAC\"}",
                                    members, error))
        << error.message;
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].key, L"k\u00e9");
    EXPECT_EQ(members[0].value.text, character(0x1F600) + character(0x1F600) + L"\u20AC");
    EXPECT_TRUE(parseJsonObjectLine("{}", members, error));
    EXPECT_TRUE(members.empty());
}

TEST(JsonLine, RefusesWhatIsNotOneFlatObject) {
    struct Case {
        const char* line;
        std::size_t column;
        const char* message;  // a part of the message
    };
    const Case cases[] = {
        {"", 1, "empty line"},
        {"[1]", 1, "array"},
        {"\"text\"", 1, "expected a JSON object"},
        {"{\"a\":1", 7, "not closed"},
        {"{\"a\":1}{}", 8, "after the object"},
        {"{\"a\":1,}", 8, "expected a key"},
        {"{a:1}", 2, "expected a key"},
        {"{\"a\" 1}", 6, "expected ':'"},
        {"{\"a\":1 \"b\":2}", 8, "expected ',' or '}'"},
        {"{\"a\":{}}", 6, "nested"},
        {"{\"a\":[1]}", 6, "nested"},
        {"{\"a\":tru}", 6, "expected a value"},
        {"{\"a\":01}", 7, "start with 0"},
        {"{\"a\":1.}", 8, "after '.'"},
        {"{\"a\":-}", 7, "expected a digit"},
        {"{\"a\":1e}", 8, "exponent"},
        {"{\"a\":+1}", 6, "expected a value"},
        {"{\"a\":1e999}", 6, "out of range"},
        {"{\"a\":\"x}", 9, "unterminated"},
        {"{\"a\":\"\t\"}", 7, "control character"},
        {"{\"a\":\"\\x\"}", 8, "invalid escape"},
        {"{\"a\":\"\\u12\"}", 11, "four hexadecimal"},
        {"{\"a\":\"\\ud800\"}", 7, "high surrogate"},
        {"{\"a\":\"\\ud800\\u0041\"}", 7, "high surrogate"},
        {"{\"a\":\"\\udc00\"}", 7, "lone low surrogate"},
        {"{\"a\":\"\\u0000\"}", 7, "U+0000"},
        {"{\"a\":\"\xFF\"}", 7, "invalid UTF-8"},
        {"{\"a\":\"\xC0\xAF\"}", 7, "invalid UTF-8"},          // overlong '/'
        {"{\"a\":\"\xED\xA0\x80\"}", 7, "invalid UTF-8"},      // an encoded surrogate
        {"{\"a\":\"\xF4\x90\x80\x80\"}", 7, "invalid UTF-8"},  // above U+10FFFF
        {"{\"a\":\"\xE2\x82\"}", 7, "invalid UTF-8"},          // truncated
        {"{\"a\":1,\"a\":2}", 8, "duplicate key \"a\""},
    };
    for (const Case& c : cases) {
        std::vector<JsonMember> members;
        JsonLineError error;
        EXPECT_FALSE(parseJsonObjectLine(c.line, members, error)) << c.line;
        EXPECT_EQ(error.column, c.column) << c.line << ": " << error.message;
        EXPECT_NE(error.message.find(c.message), std::string::npos)
            << c.line << ": " << error.message;
    }
}

// A number without fraction or exponent is an integer, and must fit in 64
// bits: rounding it to a double would record another number than the one
// written. A double that underflows is zero, as other parsers read it; one
// that overflows is refused.
TEST(JsonLine, IntegersMustFitSixtyFourBitsAndDoublesUnderflowToZero) {
    struct Accepted {
        const char* literal;
        JsonValue::Kind kind;
        std::int64_t integer;
        double number;
    };
    const Accepted accepted[] = {
        {"9223372036854775807", JsonValue::Kind::Integer, INT64_MAX, 9223372036854775807.0},
        {"-9223372036854775808", JsonValue::Kind::Integer, INT64_MIN, -9223372036854775808.0},
        {"-0", JsonValue::Kind::Integer, 0, 0.0},
        {"9223372036854775808.0", JsonValue::Kind::Number, 0, 9223372036854775808.0},
        {"1e19", JsonValue::Kind::Number, 0, 1e19},
        {"1e-400", JsonValue::Kind::Number, 0, 0.0},
        {"-1e-400", JsonValue::Kind::Number, 0, -0.0},
        {"0.0000001e-320", JsonValue::Kind::Number, 0, 0.0},
        {"123e-99999999999999999999", JsonValue::Kind::Number, 0, 0.0},
        {"4.9e-324", JsonValue::Kind::Number, 0, 4.9e-324},  // the least subnormal
        {"1.7976931348623157e308", JsonValue::Kind::Number, 0, 1.7976931348623157e308},
    };
    for (const Accepted& c : accepted) {
        const std::string line = std::string("{\"n\":") + c.literal + "}";
        std::vector<JsonMember> members;
        JsonLineError error;
        ASSERT_TRUE(parseJsonObjectLine(line, members, error)) << line << ": " << error.message;
        ASSERT_EQ(members.size(), 1u);
        const JsonValue& v = members[0].value;
        EXPECT_EQ(v.kind, c.kind) << line;
        EXPECT_EQ(v.literal, c.literal);
        EXPECT_EQ(v.number, c.number) << line;
        EXPECT_EQ(std::signbit(v.number), std::signbit(c.number)) << line;
        if (c.kind == JsonValue::Kind::Integer) {
            EXPECT_EQ(v.integer, c.integer) << line;
        }
    }
    struct Refused {
        const char* line;
        std::size_t column;
        const char* message;
    };
    const Refused refused[] = {
        {"{\"g\": 123456789012345678901}", 7, "integer out of range"},
        {"{\"g\":9223372036854775808}", 6, "integer out of range"},
        {"{\"g\":-9223372036854775809}", 6, "integer out of range"},
        {"{\"g\":18446744073709551616}", 6, "integer out of range"},
        {"{\"d\":1e309}", 6, "number out of range"},
        {"{\"d\":-1e309}", 6, "number out of range"},
        {"{\"d\":0.000001e400}", 6, "number out of range"},
        {"{\"d\":1.7976931348623159e308}", 6, "number out of range"},
    };
    for (const Refused& c : refused) {
        std::vector<JsonMember> members;
        JsonLineError error;
        EXPECT_FALSE(parseJsonObjectLine(c.line, members, error)) << c.line;
        EXPECT_EQ(error.column, c.column) << c.line;
        EXPECT_EQ(error.message.find(c.message), 0u) << c.line << ": " << error.message;
    }
    // The message names the range.
    std::vector<JsonMember> members;
    JsonLineError error;
    EXPECT_FALSE(parseJsonObjectLine("{\"g\":9223372036854775808}", members, error));
    EXPECT_NE(error.message.find("-9223372036854775808 to 9223372036854775807"), std::string::npos)
        << error.message;
}

// The duplicate check holds at every size, below and above the count at
// which it starts hashing keys, wherever the repeated key is.
TEST(JsonLine, FindsADuplicateKeyAmongManyKeys) {
    for (const int keys : {2, 16, 17, 40, 3000}) {
        std::string line = "{";
        for (int i = 0; i < keys; ++i) {
            line += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        }
        std::vector<JsonMember> members;
        JsonLineError error;
        ASSERT_TRUE(parseJsonObjectLine(line + "}", members, error))
            << keys << ": " << error.message;
        ASSERT_EQ(members.size(), static_cast<std::size_t>(keys));
        EXPECT_EQ(members.back().key, L"k" + std::to_wstring(keys - 1));
        for (const int repeated : {0, keys / 2, keys - 1}) {
            const std::string tail = ",\"k" + std::to_string(repeated) + "\":0}";
            EXPECT_FALSE(parseJsonObjectLine(line + tail, members, error)) << keys;
            EXPECT_EQ(error.column, line.size() + 2) << keys << " keys, k" << repeated;
            EXPECT_EQ(error.message, "duplicate key \"k" + std::to_string(repeated) + "\"");
        }
    }
}

// A key shown in a message cannot drive the terminal: control characters,
// DEL, the C1 controls and the line and paragraph separators are escaped.
TEST(JsonLine, ShowsKeysInMessagesEscaped) {
    struct Case {
        const char* key;  // as written in the line
        const char* shown;
    };
    const Case cases[] = {
        {"\\u001b]0;title\\u0007", "\\u001b]0;title\\u0007"},
        {"a\\nb\\rc\\td", "a\\u000ab\\u000dc\\u0009d"},
        {"del\x7F", "del\\u007f"},
        {"csi\xC2\x9B"
         "31m",
         "csi\\u009b31m"},
        {"nel\xC2\x85", "nel\\u0085"},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"q\\\"b\\\\", "q\\\"b\\\\"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},  // printable: as it is
    };
    for (const Case& c : cases) {
        const std::string line = std::string("{\"") + c.key + "\":1,\"" + c.key + "\":2}";
        std::vector<JsonMember> members;
        JsonLineError error;
        ASSERT_FALSE(parseJsonObjectLine(line, members, error)) << line;
        EXPECT_EQ(error.message, std::string("duplicate key \"") + c.shown + "\"") << line;
    }
}

TEST(JsonLine, LoggerTextIsEscapedValidUtf8) {
    struct Case {
        std::wstring text;
        std::string json;
    };
    std::vector<Case> cases = {
        {L"plain", "plain"},
        {L"q\"b\\n\n\t\x01", "q\\\"b\\\\n\\n\\t\\u0001"},
        {L"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {character(0x1F600), "\xF0\x9F\x98\x80"},
        // A pair held in two wchar_t is one character; lone halves and values
        // beyond Unicode are U+FFFD.
        {std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)}), "\xF0\x9F\x98\x80"},
        {std::wstring({wchar_t(0xD83D), L'x'}), "\xEF\xBF\xBDx"},
        {std::wstring(1, wchar_t(0xDC00)), "\xEF\xBF\xBD"},
        // Line and paragraph separators are escaped: a reader that splits at
        // them still sees one event a line.
        {L"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        // So is every other character a Unicode line splitter (Python's
        // str.splitlines) splits at: NEL, and the C0 controls VT, FF, FS, GS
        // and RS, which JSON escapes anyway.
        {L"a\u0085b", "a\\u0085b"},
        {L"\x0b\x0c\x1c\x1d\x1e", "\\u000b\\f\\u001c\\u001d\\u001e"},
        // The other C1 controls stay as they are: valid JSON, and no splitter
        // splits at them.
        {L"\u0084\u0086\u009b", "\xC2\x84\xC2\x86\xC2\x9B"},
    };
    // A value beyond Unicode: only a 32-bit wchar_t holds one.
    if (sizeof(wchar_t) == 4) {
        cases.push_back({std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"});
    }
    for (const Case& c : cases) {
        std::string out;
        appendJsonText(c.text, out);
        EXPECT_EQ(out, c.json);
    }
}

// A key keeps the value of each unit a text writes as U+FFFD, so that keys
// differing only in such units stay distinct; the same with either width of
// wchar_t (with 16 bits, a character above U+FFFF is always a pair).
TEST(JsonLine, AKeyWritesEachUnitWithoutACharacterWithItsValue) {
    struct Case {
        std::wstring key;
        std::string json;
    };
    std::vector<Case> cases = {
        {L"plain", "plain"},
        {std::wstring({L'k', wchar_t(0xD83D), wchar_t(0xDE00)}), "k\xF0\x9F\x98\x80"},
        {std::wstring({L'k', wchar_t(0xD83D), L'x'}), "k\xEF\xBF\xBD{d83d}x"},
        {std::wstring({L'k', wchar_t(0xDC00)}), "k\xEF\xBF\xBD{dc00}"},
        {std::wstring({L'k', wchar_t(0xDE00), wchar_t(0xD83D)}),
         "k\xEF\xBF\xBD{de00}\xEF\xBF\xBD{d83d}"},
        {std::wstring({L'k', wchar_t(0xFFFD)}), "k\xEF\xBF\xBD{fffd}"},
        {L"q\"\u2028", "q\\\"\\u2028"},
    };
    if (sizeof(wchar_t) == 4) {
        cases.push_back({std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD{110000}"});
    }
    for (const Case& c : cases) {
        std::string out;
        Vantrel::Lumenfold::JsonLines::appendJsonKey(c.key, out);
        EXPECT_EQ(out, c.json);
    }
}

// A whole line holds no raw form of any character a line splitter splits at,
// but its final line feed: one event is one line for every reader.
TEST(JsonLine, LoggerLineSplitsNowhereButAtItsEnd) {
    const std::wstring splitters = L"\n\r\x0b\x0c\x1c\x1d\x1e\u0085\u2028\u2029";
    const char* const raw[] = {"\r",   "\x0b",     "\x0c",         "\x1c",        "\x1d",
                               "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    Vantrel::Lumenfold::JsonLines::LmJsonLinesRecord record;
    record.writeString(L"k" + splitters, L"v" + splitters);
    std::string line;
    Vantrel::Lumenfold::JsonLines::appendJsonLine(splitters, record.fields(), line);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    for (const char* form : raw) {
        EXPECT_EQ(line.find(form), std::string::npos) << line;
    }
}

// A key written again keeps its first place and takes the last value and
// type, below and above the size at which the record starts indexing keys,
// also in a record cleared and used again (as the logger uses its record).
TEST(JsonLinesRecord, RepeatedKeysKeepFirstPlaceAndLastValue) {
    Vantrel::Lumenfold::JsonLines::LmJsonLinesRecord reused;
    for (const int keys : {3, 16, 17, 200, 40, 5}) {
        Vantrel::Lumenfold::JsonLines::LmJsonLinesRecord fresh;
        for (auto* record : {&fresh, &reused}) {
            record->clear();
            for (int i = 0; i < keys; ++i) {
                record->writeInt(L"k" + std::to_wstring(i), i);
            }
            record->writeString(L"k0", L"again");
            record->writeBool(L"k" + std::to_wstring(keys - 1), true);
            record->writeDouble(L"new", 0.5);
            std::string line;
            Vantrel::Lumenfold::JsonLines::appendJsonLine(L"T", record->fields(), line);
            std::string expected = "{\"type\":\"T\",\"fields\":{\"k0\":\"again\"";
            for (int i = 1; i < keys - 1; ++i) {
                expected += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
            }
            expected += ",\"k" + std::to_string(keys - 1) + "\":true,\"new\":0.5}}\n";
            EXPECT_EQ(line, expected) << keys << " keys";
        }
    }
}

}  // namespace
