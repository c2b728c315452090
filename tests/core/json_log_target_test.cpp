/*
 * Checks that LmJsonLogTarget gathers key/value writes into a tree and prints it as indented JSON
 * when a record ends. The fixture owns a wide string stream and a target writing to it, and the
 * tests compare the whole text of that stream. The usual path is beginRecord, which starts an
 * empty tree, then writes whose keys are split at '.', then endRecord, which prints the tree
 * without emptying it. Parameterised suites vary the key layout, the value text, the escaping and
 * the trees that cannot be printed. Numbers and booleans come out as quoted text, like strings.
 */
#include "logging/LmJsonLogTarget.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/exception.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "CoreDoubles.h"

namespace {

using boost::property_tree::json_parser::json_parser_error;
using LumenfoldTest::GlobalLocale;
using Vantrel::Lumenfold::IO::LmKeyValueSink;
using Vantrel::Lumenfold::Logging::LmJsonLogTarget;

const std::string kNotRepresentable =
    "ptree contains data that cannot be represented in JSON format";

class JsonLogTargetTest : public ::testing::Test {
protected:
    // Ends the record and answers everything the stream holds.
    std::wstring endRecord() {
        target.endRecord(std::wstring());
        return out.str();
    }

    // Declared before target because members are constructed in this order and destroyed in
    // reverse: the stream exists when the target receives it and outlives it.
    std::wostringstream out;
    LmJsonLogTarget target{out};
};

// The text of a record holding the one member "v" with the given value text.
std::wstring oneMember(const std::wstring& value) {
    // The value is inserted as given, so a caller passes text that is already escaped.
    return L"{\n    \"v\": \"" + value + L"\"\n}\n";
}

TEST_F(JsonLogTargetTest, PrintsTheDocumentedSevenLineExample) {
    target.beginRecord(std::wstring());
    target.writeString(L"a", L"x");
    target.writeInt64(L"n", 5);
    // The dot makes "b" an object with the member "c" instead of a member named "b.c".
    target.writeString(L"b.c", L"y");
    EXPECT_EQ(endRecord(),
              LR"({
    "a": "x",
    "n": "5",
    "b": {
        "c": "y"
    }
}
)");
}

struct LayoutCase {
    // Becomes the suffix of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<void(LmKeyValueSink&)> writes;
    // Read by JsonLayoutTest only; the cases of JsonUnrepresentableTest leave it empty, as their
    // trees print nothing.
    std::wstring expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class JsonLayoutTest : public JsonLogTargetTest,
                       public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(JsonLayoutTest, PrintsTheTree) {
    target.beginRecord(std::wstring());
    GetParam().writes(target);
    EXPECT_EQ(endRecord(), GetParam().expected);
}

// An empty key segment is a child with the empty name, and a node below the root whose children
// all have empty names prints as an array. So "x..y" splits into "x", "" and "y", and "x" prints
// as an array holding the object with "y". The key ".a" puts the empty name directly under the
// root, which still prints as an object.
INSTANTIATE_TEST_SUITE_P(
    Keys, JsonLayoutTest,
    ::testing::Values(LayoutCase{"EmptyRecord", [](LmKeyValueSink&) {}, L"{\n}\n"},
                      LayoutCase{"RepeatedKeyKeepsFirstPlaceAndLastValue",
                                 [](LmKeyValueSink& s) {
                                     s.writeString(L"a", L"1");
                                     s.writeString(L"b", L"2");
                                     // The write replaces the text "1" in the existing node, so
                                     // "a" stays ahead of "b" although it was written last.
                                     s.writeInt(L"a", 3);
                                 },
                                 L"{\n    \"a\": \"3\",\n    \"b\": \"2\"\n}\n"},
                      LayoutCase{"DottedKeysShareTheirParentInWriteOrder",
                                 [](LmKeyValueSink& s) {
                                     s.writeString(L"a.b", L"1");
                                     s.writeString(L"z", L"2");
                                     // The existing "a" node is found again and gains a second
                                     // child, so "c" prints before "z", which was written earlier.
                                     s.writeString(L"a.c", L"3");
                                 },
                                 LR"({
    "a": {
        "b": "1",
        "c": "3"
    },
    "z": "2"
}
)"},
                      LayoutCase{"DoubleSeparatorMakesAnArrayOfOneObject",
                                 [](LmKeyValueSink& s) { s.writeString(L"x..y", L"v"); },
                                 LR"({
    "x": [
        {
            "y": "v"
        }
    ]
}
)"},
                      LayoutCase{"LeadingSeparatorNamesAnEmptyFirstSegment",
                                 [](LmKeyValueSink& s) { s.writeString(L".a", L"v"); },
                                 L"{\n    \"\": {\n        \"a\": \"v\"\n    }\n}\n"},
                      LayoutCase{"EmptyValueBesideChildrenPrintsAnObject",
                                 [](LmKeyValueSink& s) {
                                     s.writeString(L"a.b", L"1");
                                     // Empty text beside children is no conflict and leaves the
                                     // object printable. Non-empty text in the same place makes
                                     // endRecord fail, as the ChildThenValue case shows.
                                     s.writeString(L"a", L"");
                                 },
                                 L"{\n    \"a\": {\n        \"b\": \"1\"\n    }\n}\n"},
                      LayoutCase{"EmptyTextUnderTheEmptyKeyChangesNothing",
                                 [](LmKeyValueSink& s) {
                                     // The empty key addresses the root itself. Empty text leaves
                                     // the root without a value, so the record still prints; the
                                     // ValueOnTheRoot case shows what other text does.
                                     s.writeString(L"", L"");
                                     s.writeString(L"a", L"1");
                                 },
                                 L"{\n    \"a\": \"1\"\n}\n"},
                      LayoutCase{"IntAndTextOfTheSameDigitsPrintAlike",
                                 [](LmKeyValueSink& s) {
                                     s.writeInt(L"i", 7);
                                     s.writeString(L"s", L"7");
                                 },
                                 L"{\n    \"i\": \"7\",\n    \"s\": \"7\"\n}\n"},
                      LayoutCase{"WordPairAndExtraOperationAddNothing",
                                 [](LmKeyValueSink& s) {
                                     s.writeWordPair(L"w", 1, 2);
                                     s.extraOperation();
                                     s.writeString(L"a", L"1");
                                     // The key already exists here: a word pair neither replaces
                                     // its value nor, as with "w" above, creates a member.
                                     s.writeWordPair(L"a", 3, 4);
                                 },
                                 L"{\n    \"a\": \"1\"\n}\n"},
                      // A key ending in '.' names a last segment with the empty name; a
                      // second write of the same key replaces that node's value in place.
                      LayoutCase{"TrailingSeparatorIsAnEmptyLastSegmentAndRewriteReplaces",
                                 [](LmKeyValueSink& s) {
                                     // "a." gives "a" a single child with the empty name, hence an
                                     // array of one element. The write of "b" in between shows
                                     // that the rewrite keeps the place of "a".
                                     s.writeString(L"a.", L"1");
                                     s.writeString(L"b", L"2");
                                     s.writeString(L"a.", L"3");
                                 },
                                 LR"({
    "a": [
        "3"
    ],
    "b": "2"
}
)"},
                      LayoutCase{"LoneSeparatorKeyIsAnEmptyChildOfAnEmptyChild",
                                 [](LmKeyValueSink& s) {
                                     // One dot separates two empty segments. The first is a member
                                     // of the root and prints as the key "", the second is its
                                     // only child and turns it into an array.
                                     s.writeString(L".", L"1");
                                     s.writeString(L".", L"2");
                                 },
                                 LR"({
    "": [
        "2"
    ]
}
)"},
                      LayoutCase{"TwoTrailingSeparatorsNestTwoArrays",
                                 [](LmKeyValueSink& s) {
                                     // The key splits into "a", "" and "", and each empty segment
                                     // adds one array level. The second write reaches the same
                                     // innermost node, so 1 gives way to 2.
                                     s.writeString(L"a..", L"1");
                                     s.writeInt(L"a..", 2);
                                 },
                                 LR"({
    "a": [
        [
            "2"
        ]
    ]
}
)"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST_F(JsonLogTargetTest, RecordNamesAreIgnored) {
    target.beginRecord(L"first");
    target.writeString(L"a", L"x");
    target.endRecord(L"second");
    EXPECT_EQ(out.str(), L"{\n    \"a\": \"x\"\n}\n");
}

TEST_F(JsonLogTargetTest, EndRecordTwiceAppendsTheSameTextTwice) {
    target.beginRecord(std::wstring());
    target.writeString(L"a", L"x");
    target.endRecord(std::wstring());
    const std::wstring once = out.str();
    // Pins the single record first, so that the doubled text below cannot match by doubling
    // something wrong, such as an empty text.
    ASSERT_EQ(once, L"{\n    \"a\": \"x\"\n}\n");
    EXPECT_EQ(endRecord(), once + once);
}

TEST_F(JsonLogTargetTest, WritesOutsideARecordGoIntoTheCurrentTree) {
    // No beginRecord comes first: a new target already has an empty tree that takes writes.
    target.writeString(L"before", L"1");
    target.endRecord(std::wstring());
    // The first endRecord left "before" in the tree, so the second record prints both members.
    // Only the beginRecord that follows empties it, which gives the bare braces of the third.
    target.writeString(L"after", L"2");
    target.endRecord(std::wstring());
    target.beginRecord(std::wstring());
    target.endRecord(std::wstring());
    EXPECT_EQ(out.str(),
              L"{\n    \"before\": \"1\"\n}\n"
              L"{\n    \"before\": \"1\",\n    \"after\": \"2\"\n}\n"
              L"{\n}\n");
}

struct ValueCase {
    const char* name;
    // The key has to be "v", since the expected text is built by oneMember.
    std::function<void(LmKeyValueSink&)> write;  // writes under "v"
    std::wstring text;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonValueTextTest : public JsonLogTargetTest,
                          public ::testing::WithParamInterface<ValueCase> {};

TEST_P(JsonValueTextTest, StoresTheValueAsText) {
    GetParam().write(target);
    EXPECT_EQ(endRecord(), oneMember(GetParam().text));
}

// Doubles print with up to 17 significant digits in general notation, so 0.1 shows its rounding as
// 0.10000000000000001 and trailing zeros are dropped. Fixed notation lasts while the decimal
// exponent is from -4 to 16: 1e16 prints its 17 digits, while 1e17 and 0.00001 switch to an
// exponent. The integer cases take both ends of each range. The texts hold for the classic locale,
// which adds no grouping.
INSTANTIATE_TEST_SUITE_P(
    ClassicLocale, JsonValueTextTest,
    ::testing::Values(
        ValueCase{"IntZero", [](LmKeyValueSink& s) { s.writeInt(L"v", 0); }, L"0"},
        ValueCase{"IntNegative", [](LmKeyValueSink& s) { s.writeInt(L"v", -42); }, L"-42"},
        ValueCase{
            "IntMin",
            [](LmKeyValueSink& s) { s.writeInt(L"v", std::numeric_limits<std::int32_t>::min()); },
            L"-2147483648"},
        ValueCase{
            "IntMax",
            [](LmKeyValueSink& s) { s.writeInt(L"v", std::numeric_limits<std::int32_t>::max()); },
            L"2147483647"},
        ValueCase{
            "Int64Min",
            [](LmKeyValueSink& s) { s.writeInt64(L"v", std::numeric_limits<std::int64_t>::min()); },
            L"-9223372036854775808"},
        ValueCase{
            "Int64Max",
            [](LmKeyValueSink& s) { s.writeInt64(L"v", std::numeric_limits<std::int64_t>::max()); },
            L"9223372036854775807"},
        ValueCase{"BoolTrue", [](LmKeyValueSink& s) { s.writeBool(L"v", true); }, L"true"},
        ValueCase{"BoolFalse", [](LmKeyValueSink& s) { s.writeBool(L"v", false); }, L"false"},
        ValueCase{"DoubleTenth", [](LmKeyValueSink& s) { s.writeDouble(L"v", 0.1); },
                  L"0.10000000000000001"},
        ValueCase{"DoubleWholeDropsThePoint", [](LmKeyValueSink& s) { s.writeDouble(L"v", 2.0); },
                  L"2"},
        ValueCase{"DoubleNegativeExact", [](LmKeyValueSink& s) { s.writeDouble(L"v", -1234.5); },
                  L"-1234.5"},
        ValueCase{"DoubleSmallUsesExponent",
                  [](LmKeyValueSink& s) { s.writeDouble(L"v", 0.00001); },
                  L"1.0000000000000001e-05"},
        ValueCase{"DoubleLargeUsesExponent", [](LmKeyValueSink& s) { s.writeDouble(L"v", 1e17); },
                  L"1e+17"},
        ValueCase{"DoubleSeventeenDigitsStayFixed",
                  [](LmKeyValueSink& s) { s.writeDouble(L"v", 1e16); }, L"10000000000000000"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// Digit grouping by threes with '.', the decimal comma, and German truth names.
class GermanStylePunctuation : public std::numpunct<wchar_t> {
protected:
    wchar_t do_decimal_point() const override { return L','; }
    wchar_t do_thousands_sep() const override { return L'.'; }
    // The character's numeric value is the group size, so this is the byte 3 and not the digit
    // '3'. The last size given repeats, which turns 1234567 into 1.234.567.
    std::string do_grouping() const override { return "\3"; }
    std::wstring do_truename() const override { return L"wahr"; }
    std::wstring do_falsename() const override { return L"falsch"; }
};

// A value becomes text when it is written, not when the record is printed: endRecord runs after
// the German locale has gone, yet the earlier members keep their German form. The facet is made
// with the default reference count of zero, so the locale owns and deletes it.
TEST_F(JsonLogTargetTest, NumberTextsFollowTheGlobalLocaleAtEachWrite) {
    {
        // The target already exists: the locale is read at the write.
        GlobalLocale german(std::locale(std::locale::classic(), new GermanStylePunctuation));
        target.writeInt(L"i", 1234567);
        target.writeInt64(L"l", -9876543210);
        target.writeDouble(L"d", 1234.5);
        // Grouping applies to the whole-number part only; the digits after the comma stay
        // together.
        target.writeDouble(L"t", 0.1);
        target.writeBool(L"y", true);
        target.writeBool(L"n", false);
        // A string passes through untouched, even when it looks like a number.
        target.writeString(L"s", L"1234.5");
    }
    // The scope has ended and the former global locale is back, so the number that printed as
    // 1.234.567 under "i" prints here without grouping.
    target.writeInt(L"c", 1234567);
    EXPECT_EQ(endRecord(),
              LR"({
    "i": "1.234.567",
    "l": "-9.876.543.210",
    "d": "1.234,5",
    "t": "0,10000000000000001",
    "y": "wahr",
    "n": "falsch",
    "s": "1234.5",
    "c": "1234567"
}
)");
}

struct EscapeCase {
    const char* name;
    std::wstring text;
    // The text expected between the quotes, without the quotes themselves.
    std::wstring escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonEscapeTest : public JsonLogTargetTest,
                       public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(JsonEscapeTest, EscapesValues) {
    target.writeString(L"v", GetParam().text);
    EXPECT_EQ(endRecord(), oneMember(GetParam().escaped));
}

TEST_P(JsonEscapeTest, EscapesKeysAlike) {
    // The case's text serves as the whole key. A '.' in it would split the key into nested
    // objects, so no case's text contains one.
    target.writeString(GetParam().text, L"v");
    EXPECT_EQ(endRecord(), L"{\n    \"" + GetParam().escaped + L"\": \"v\"\n}\n");
}

std::vector<EscapeCase> escapeCases() {
    // Characters from U+0100 up are written as four uppercase hex digits per UTF-16 unit. For
    // U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits are 0x3D and its lower ten
    // 0x200, giving D83D and DE00. With a 16-bit wchar_t the literal already holds that pair, and
    // the expected text is the same. The text of control characters starts with a null, so it
    // needs the explicit length 4; without it the string would be empty.
    std::vector<EscapeCase> cases{
        EscapeCase{"PrintableAsciiStandsForItself", L" !#-09AZ[]az~\x7f", L" !#-09AZ[]az~\x7f"},
        EscapeCase{"Slash", L"a/b", L"a\\/b"},
        EscapeCase{"Quote", L"\"", L"\\\""},
        EscapeCase{"Backslash", L"\\", L"\\\\"},
        EscapeCase{"NamedControls", L"\b\f\n\r\t", L"\\b\\f\\n\\r\\t"},
        EscapeCase{"OtherControlsInUppercaseHex", std::wstring(L"\0\x01\x1b\x1f", 4),
                   L"\\u0000\\u0001\\u001B\\u001F"},
        EscapeCase{"LatinOneStandsForItself", L"\xe9\xa0\xff", L"\xe9\xa0\xff"},
        EscapeCase{"AboveLatinOne", L"\x100\x20ac\xfffd", L"\\u0100\\u20AC\\uFFFD"},
        EscapeCase{"AstralAsSurrogatePair", L"x\U0001F600y", L"x\\uD83D\\uDE00y"},
        EscapeCase{"HighestCharacter", L"\U0010FFFF", L"\\uDBFF\\uDFFF"},
        EscapeCase{"LoneSurrogatesAsThemselves",
                   std::wstring{static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0xDFFF)},
                   L"\\uD800a\\uDFFF"},
    };
    // Only a 32-bit wchar_t holds values that are no character.
    if (sizeof(wchar_t) == 4) {
        // 0x110000 is one past the highest code point, and no surrogate pair can express it.
        cases.push_back(EscapeCase{"BeyondUnicodeAsReplacement",
                                   std::wstring(1, static_cast<wchar_t>(0x110000)), L"\\uFFFD"});
        // All bits are set. The result must not depend on whether wchar_t is signed: a negative
        // value must not pass for a control character below 0x20.
        cases.push_back(EscapeCase{"NegativeWideValueAsReplacement",
                                   std::wstring(1, static_cast<wchar_t>(-1)), L"\\uFFFD"});
    }
    return cases;
}

// Each case runs twice, once as a value and once as a key, because the suite has two parameterised
// tests.
INSTANTIATE_TEST_SUITE_P(Characters, JsonEscapeTest, ::testing::ValuesIn(escapeCases()),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return info.param.name;
                         });

TEST_F(JsonLogTargetTest, AstralKeyWrittenTwiceIsOneMember) {
    // The second write has to find the node made by the first, although its name prints as two
    // escapes. A failed match would show as a repeated member.
    target.writeString(L"\U0001F600.k", L"1");
    target.writeString(L"\U0001F600.k", L"2");
    EXPECT_EQ(endRecord(), L"{\n    \"\\uD83D\\uDE00\": {\n        \"k\": \"2\"\n    }\n}\n");
}

// Checks the writer's error: its message, its what() text, and the types a
// caller can catch it under.
void expectWriterError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        // Reached only when the call returns normally. An exception of another type is not caught
        // here and leaves the function, so GoogleTest reports it as a failure of the test.
        ADD_FAILURE() << "no exception";
    } catch (const json_parser_error& e) {
        EXPECT_EQ(e.message(), message);
        // The what() text names the file, and with an empty file name it says "<unspecified
        // file>". It adds a line number only when the line is above zero, so none appears here.
        EXPECT_EQ(std::string(e.what()), "<unspecified file>: " + message);
        EXPECT_EQ(e.filename(), "");
        EXPECT_EQ(e.line(), 0u);
        // json_parser_error itself does not derive from boost::exception, so only the type of the
        // object actually thrown can provide it. That takes a run-time cast.
        EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
}

class JsonUnrepresentableTest : public JsonLogTargetTest,
                                public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(JsonUnrepresentableTest, FailsWithoutWritingAndKeepsTheTree) {
    // Text already in the stream shows that the tree is checked before any output: a failure
    // halfway would leave an opening brace after "kept".
    out << L"kept";
    target.beginRecord(std::wstring());
    // The writes themselves must succeed even when they conflict; the error is raised only by
    // endRecord.
    GetParam().writes(target);
    const auto end = [this] { target.endRecord(std::wstring()); };
    expectWriterError(end, kNotRepresentable);
    EXPECT_EQ(out.str(), L"kept");
    EXPECT_TRUE(out.good());
    // The tree is unchanged, so the next endRecord fails alike.
    expectWriterError(end, kNotRepresentable);
    EXPECT_EQ(out.str(), L"kept");
    // A new record discards the unprintable tree, and the same target prints normally again,
    // directly after the earlier text.
    target.beginRecord(std::wstring());
    target.writeString(L"a", L"x");
    EXPECT_EQ(endRecord(), L"kept{\n    \"a\": \"x\"\n}\n");
}

// In each case one node ends up with both non-empty text and a child, for which JSON has no form.
INSTANTIATE_TEST_SUITE_P(Trees, JsonUnrepresentableTest,
                         ::testing::Values(LayoutCase{"ValueThenChild",
                                                      [](LmKeyValueSink& s) {
                                                          s.writeString(L"a", L"x");
                                                          s.writeString(L"a.b", L"y");
                                                      },
                                                      L""},
                                           LayoutCase{"ChildThenValue",
                                                      [](LmKeyValueSink& s) {
                                                          s.writeString(L"a.b", L"y");
                                                          // The order of the writes makes no difference: "a"
                                                          // has the child "b" first and then receives the text
                                                          // "1".
                                                          s.writeInt(L"a", 1);
                                                      },
                                                      L""},
                                           LayoutCase{"ValueOnTheRoot",
                                                      [](LmKeyValueSink& s) {
                                                          s.writeString(L"a", L"x");
                                                          // The empty key puts the text "false" on the root,
                                                          // which already has the child "a".
                                                          s.writeBool(L"", false);
                                                      },
                                                      L""}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return info.param.name;
                         });

TEST_F(JsonLogTargetTest, FailedStreamRaisesWriteErrorAndKeepsTheTree) {
    target.beginRecord(std::wstring());
    // This tree is printable, so the error comes from the stream and carries the other message.
    target.writeString(L"a", L"x");
    out.setstate(std::ios::badbit);
    const auto end = [this] { target.endRecord(std::wstring()); };
    expectWriterError(end, "write error");
    // The target never clears the stream's state: it fails again.
    EXPECT_TRUE(out.bad());
    expectWriterError(end, "write error");
    // Neither failed attempt left any text behind.
    EXPECT_EQ(out.str(), L"");
    // Once the owner clears the state, the kept record prints.
    out.clear();
    // Nothing was written to the target since the first failure, so this text comes from the tree
    // that survived both attempts.
    EXPECT_EQ(endRecord(), L"{\n    \"a\": \"x\"\n}\n");
}

}  // namespace
