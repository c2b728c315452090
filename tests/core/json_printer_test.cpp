// The JSON printer against Boost's write_json, which it replaces in the echo:
// on a table of named trees and on random ones, the same characters, the same
// exception with the same text, the same stream state, on good streams, on
// streams that failed before and on streams that fail part way. Then what a
// print costs, counted: allocations and the stream buffer's calls.
#include "logging/LmJsonPrinter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "CoreDoubles.h"

namespace {

namespace pt = boost::property_tree;
using Vantrel::Lumenfold::Logging::LmJsonPrinter;

// A stream buffer that keeps at most limit characters: a write that does not
// fit keeps what fits and answers short, and the stream goes bad. It counts
// the calls that reach it.
class LimitedBuffer : public std::wstreambuf {
public:
    explicit LimitedBuffer(std::size_t limit) : mLimit(limit) {}

    std::wstring text;
    int writes = 0;     // xsputn
    int overflows = 0;  // overflow: one character at a time

protected:
    std::streamsize xsputn(const wchar_t* s, std::streamsize n) override {
        ++writes;
        const auto fits = std::min(static_cast<std::size_t>(n), mLimit - text.size());
        text.append(s, fits);
        return static_cast<std::streamsize>(fits);
    }
    int_type overflow(int_type c) override {
        ++overflows;
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (text.size() == mLimit) {
            return traits_type::eof();
        }
        text += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t mLimit;
};

// What one print left: the text, the exception and the stream's state.
struct Outcome {
    std::wstring text;
    bool threw = false;
    std::string type;
    std::string what;
    std::ios_base::iostate state = std::ios_base::goodbit;
    std::streamsize width = 0;

    bool operator==(const Outcome& o) const {
        return text == o.text && threw == o.threw && type == o.type && what == o.what &&
               state == o.state && width == o.width;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    std::string narrow;
    for (const wchar_t c : o.text.substr(0, 400)) {
        narrow += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return os << "text (" << o.text.size() << " characters) \"" << narrow << "\"; threw " << o.threw
              << " " << o.type << " \"" << o.what << "\"; state " << o.state << "; width "
              << o.width;
}

// The streams each print is tried on.
enum class Stream {
    Good,         // a string stream
    FailedFirst,  // a string stream already bad
    Padded,       // a string stream with a field width and fill pending
    Limited,      // a buffer that takes 37 characters and then fails
    Throwing,     // the same buffer, with badbit in the stream's exception mask
};
constexpr Stream kStreams[] = {Stream::Good, Stream::FailedFirst, Stream::Padded, Stream::Limited,
                               Stream::Throwing};

template <typename Print>
Outcome run(Print print, const pt::wptree& tree, Stream kind) {
    std::wostringstream string;
    LimitedBuffer limited(37);
    std::wostream bounded(&limited);
    const bool onString =
        kind == Stream::Good || kind == Stream::FailedFirst || kind == Stream::Padded;
    std::wostream& stream = onString ? static_cast<std::wostream&>(string) : bounded;
    if (kind == Stream::FailedFirst) {
        stream.setstate(std::ios_base::badbit);
    } else if (kind == Stream::Padded) {
        stream.width(7);
        stream.fill(L'*');
    } else if (kind == Stream::Throwing) {
        stream.exceptions(std::ios_base::badbit);
    }
    Outcome o;
    try {
        print(stream, tree);
    } catch (const std::exception& e) {
        o.threw = true;
        o.type = typeid(e).name();
        o.what = e.what();
    }
    o.text = onString ? string.str() : limited.text;
    o.state = stream.rdstate();
    o.width = stream.width();
    return o;
}

void byBoost(std::wostream& stream, const pt::wptree& tree) {
    pt::write_json(stream, tree, true);
}

void byPrinter(std::wostream& stream, const pt::wptree& tree) {
    LmJsonPrinter::print(stream, tree);
}

// The printer leaves what write_json leaves, on every kind of stream.
void expectSameAsBoost(const pt::wptree& tree) {
    for (const Stream kind : kStreams) {
        SCOPED_TRACE("stream kind " + std::to_string(static_cast<int>(kind)));
        const Outcome expected = run(byBoost, tree, kind);
        const Outcome printed = run(byPrinter, tree, kind);
        EXPECT_EQ(printed, expected);
    }
}

// Builders of the named trees.
pt::wptree leaf(const std::wstring& value) {
    return pt::wptree(value);
}

pt::wptree withChildren(std::vector<std::pair<std::wstring, pt::wptree>> children,
                        const std::wstring& value = std::wstring()) {
    pt::wptree node(value);
    for (auto& child : children) {
        node.push_back({child.first, child.second});
    }
    return node;
}

// A chain of nested objects, levels deep, with a value at the end.
pt::wptree chain(int levels, const std::wstring& name) {
    pt::wptree node = leaf(L"deep");
    for (int i = 1; i < levels; ++i) {
        node = withChildren({{name, node}});
    }
    return withChildren({{name, node}});
}

std::wstring everyCharacterTo(unsigned last) {
    std::wstring s;
    for (unsigned c = 0; c <= last; ++c) {
        s += static_cast<wchar_t>(c);
    }
    return s;
}

// Code units beyond Latin-1: the BMP's edges, surrogates alone and in pairs,
// and, where wchar_t has 32 bits, characters above U+FFFF and values that are
// no character at all (which the writer clamps to \uFFFF).
std::wstring wideUnits() {
    std::wstring s = {
        static_cast<wchar_t>(0x100),  static_cast<wchar_t>(0x7FF),  static_cast<wchar_t>(0x800),
        static_cast<wchar_t>(0xD7FF), static_cast<wchar_t>(0xD800), L'x',
        static_cast<wchar_t>(0xDBFF), static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xDFFF),
        static_cast<wchar_t>(0xE000), static_cast<wchar_t>(0xFFFD), static_cast<wchar_t>(0xFFFE),
        static_cast<wchar_t>(0xFFFF), static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    if (sizeof(wchar_t) == 4) {
        for (const std::uint32_t c :
             {0x10000u, 0x1F600u, 0x10FFFFu, 0x110000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
            s += static_cast<wchar_t>(c);
        }
    }
    return s;
}

// Printable ASCII with an escape every period characters (none with 0).
std::wstring longText(std::size_t size, std::size_t period) {
    std::wstring s(size, L'a');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<wchar_t>(L'a' + i % 26);
        if (period != 0 && i % period == period - 1) {
            s[i] = i % 3 == 0 ? L'"' : (i % 3 == 1 ? L'\n' : static_cast<wchar_t>(0x2603));
        }
    }
    return s;
}

struct NamedTree {
    const char* name;
    pt::wptree tree;
};

std::vector<NamedTree> namedTrees() {
    const std::wstring allLow = everyCharacterTo(0x120);
    return {
        {"Empty", pt::wptree()},
        {"OneMember", withChildren({{L"a", leaf(L"x")}})},
        {"EmptyValue", withChildren({{L"a", leaf(L"")}})},
        {"SeveralMembers",
         withChildren({{L"a", leaf(L"1")}, {L"b", leaf(L"2")}, {L"c", leaf(L"")}})},
        {"SameNameTwice", withChildren({{L"a", leaf(L"1")}, {L"a", leaf(L"2")}})},
        {"Nested", withChildren({{L"a", withChildren({{L"b", withChildren({{L"c", leaf(L"v")}})},
                                                      {L"d", leaf(L"w")}})},
                                 {L"e", leaf(L"z")}})},
        {"EmptyNameAtTheRoot", withChildren({{L"", leaf(L"x")}, {L"", leaf(L"y")}})},
        {"Array",
         withChildren(
             {{L"list", withChildren({{L"", leaf(L"1")}, {L"", leaf(L"")}, {L"", leaf(L"3")}})}})},
        {"ArrayOfOne", withChildren({{L"list", withChildren({{L"", leaf(L"only")}})}})},
        {"ArrayOfObjects",
         withChildren({{L"list", withChildren({{L"", withChildren({{L"k", leaf(L"v")}})},
                                               {L"", withChildren({{L"k", leaf(L"w")}})}})}})},
        {"ArrayOfArrays",
         withChildren({{L"m", withChildren({{L"", withChildren({{L"", leaf(L"1")}})},
                                            {L"", withChildren({{L"", leaf(L"2")}})}})}})},
        {"EmptyNameBesideANamedOne",
         withChildren({{L"o", withChildren({{L"", leaf(L"1")}, {L"n", leaf(L"2")}})}})},
        {"EveryLowCharacterAsValue", withChildren({{L"v", leaf(allLow)}})},
        {"EveryLowCharacterAsName", withChildren({{allLow, leaf(L"x")}})},
        {"EscapesOnly", withChildren({{L"v", leaf(L"\"\\/\b\f\n\r\t")}})},
        {"WideUnitsAsValue", withChildren({{L"v", leaf(wideUnits())}})},
        {"WideUnitsAsName", withChildren({{wideUnits(), leaf(wideUnits())}})},
        {"LongValuePlain", withChildren({{L"message", leaf(longText(1 << 20, 0))}})},
        {"LongValueSomeEscapes", withChildren({{L"message", leaf(longText(100000, 997))}})},
        {"LongValueAllEscapes", withChildren({{L"message", leaf(std::wstring(5000, L'\x01'))}})},
        {"ValueOfTheBlockSize", withChildren({{L"v", leaf(longText(512, 0))}})},
        {"LongName", withChildren({{longText(3000, 101), leaf(L"x")}})},
        {"DeepKey64", chain(64, L"d")},
        {"DeepKey65", chain(65, L"")},
        {"Deep200", chain(200, L"level")},
        {"ValueAtTheRoot", withChildren({{L"a", leaf(L"x")}}, L"root")},
        {"ValueAtTheRootAlone", leaf(L"root")},
        {"ValueBesideChildren", withChildren({{L"a", withChildren({{L"b", leaf(L"y")}}, L"x")}})},
        {"ValueBesideChildrenDeepInAnArray",
         withChildren(
             {{L"l", withChildren({{L"", leaf(L"1")},
                                   {L"", withChildren({{L"", withChildren({{L"k", leaf(L"v")}},
                                                                          L"x")}})}})}})},
        {"EmptyValueBesideChildren",
         withChildren({{L"a", withChildren({{L"b", leaf(L"y")}}, L"")}})},
    };
}

TEST(JsonPrinterTest, NamedTreesPrintAsBoostPrintsThem) {
    for (const NamedTree& t : namedTrees()) {
        SCOPED_TRACE(t.name);
        expectSameAsBoost(t.tree);
    }
}

// The documented texts, exactly: the differential test above would pass on
// a printer and a writer that agree on something else.
TEST(JsonPrinterTest, PrintsTheKnownTexts) {
    const struct {
        const char* name;
        pt::wptree tree;
        std::wstring text;
    } cases[] = {
        {"Empty", pt::wptree(), L"{\n}\n"},
        {"Nested", withChildren({{L"a", withChildren({{L"b", leaf(L"x")}})}, {L"c", leaf(L"")}}),
         L"{\n    \"a\": {\n        \"b\": \"x\"\n    },\n    \"c\": \"\"\n}\n"},
        {"Array", withChildren({{L"l", withChildren({{L"", leaf(L"1")}, {L"", leaf(L"2")}})}}),
         L"{\n    \"l\": [\n        \"1\",\n        \"2\"\n    ]\n}\n"},
        {"Escapes", withChildren({{L"/", leaf(L"\"\\\b\f\n\r\t\x01\x7F\xFF\x100")}}),
         L"{\n    \"\\/\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7F\xFF\\u0100\"\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wostringstream out;
        LmJsonPrinter::print(out, c.tree);
        EXPECT_EQ(out.str(), c.text);
    }
}

// Random trees: names from a small set with the empty one among them (so that
// arrays and mixed objects occur), texts over the whole range of code units,
// and now and then a value beside children.
class RandomTrees {
public:
    explicit RandomTrees(std::uint32_t seed) : mRandom(seed) {}

    pt::wptree tree() {
        pt::wptree root;
        if (draw(40) == 0) {
            root.data() = text();
        }
        fill(root, 0);
        return root;
    }

private:
    std::uint32_t draw(std::uint32_t n) { return mRandom() % n; }

    wchar_t character() {
        switch (draw(6)) {
            case 0:
                return static_cast<wchar_t>(draw(0x20));
            case 1:
            case 2:
                return static_cast<wchar_t>(0x20 + draw(0x60));
            case 3:
                return static_cast<wchar_t>(0x80 + draw(0x100));
            case 4:
                return static_cast<wchar_t>(0xD000 + draw(0x3000));
            default:
                return static_cast<wchar_t>(sizeof(wchar_t) == 4 ? mRandom() : draw(0x10000));
        }
    }

    std::wstring text() {
        std::wstring s;
        const std::uint32_t length = draw(8) == 0 ? draw(1500) : draw(12);
        for (std::uint32_t i = 0; i < length; ++i) {
            s += character();
        }
        return s;
    }

    std::wstring name() {
        static const wchar_t* const kNames[] = {L"", L"", L"a", L"b", L"status"};
        return draw(4) == 0 ? text() : kNames[draw(5)];
    }

    void fill(pt::wptree& node, int depth) {
        const std::uint32_t children = depth > 5 ? 0 : draw(5);
        const bool unnamed = draw(3) == 0;
        for (std::uint32_t i = 0; i < children; ++i) {
            pt::wptree child;
            if (draw(2) == 0 || depth == 5) {
                child.data() = text();
            }
            if (draw(2) == 0) {
                fill(child, depth + 1);
                if (!child.empty() && draw(30) != 0) {
                    child.data().clear();
                }
            }
            node.push_back({unnamed && draw(6) != 0 ? std::wstring() : name(), child});
        }
    }

    std::mt19937 mRandom;
};

TEST(JsonPrinterTest, RandomTreesPrintAsBoostPrintsThem) {
    std::uint32_t seed = 20240307;
    if (const char* given = std::getenv("LUMENFOLD_PRINTER_SEED")) {
        seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("random trees: seed %u (LUMENFOLD_PRINTER_SEED)\n", seed);
    RandomTrees random(seed);
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const pt::wptree tree = random.tree();
        for (const Stream kind : kStreams) {
            const Outcome expected = run(byBoost, tree, kind);
            const Outcome printed = run(byPrinter, tree, kind);
            ASSERT_EQ(printed, expected)
                << "tree " << i << ", stream kind " << static_cast<int>(kind) << ", seed " << seed;
            refused += kind == Stream::Good && expected.threw ? 1 : 0;
        }
    }
    // Both outcomes must have been drawn for the comparison to cover them.
    EXPECT_GT(refused, 30);
    EXPECT_LT(refused, 2700);
}

// What a print costs, counted on a buffer that has room: no allocation, and
// the text reaches the buffer in a few calls, not one per character or piece.
TEST(JsonPrinterTest, PrintsWithoutAllocatingInAFewBufferCalls) {
    const struct {
        const char* name;
        pt::wptree tree;
        int maxWrites;
    } cases[] = {
        // An action's size of record: one write for the text, the line feed
        // and the flush apart.
        {"SmallRecord",
         withChildren({{L"start_time", leaf(L"2024-03-07T09:05:02.000Z")},
                       {L"status", leaf(L"ok")},
                       {L"a", withChildren({{L"b", leaf(L"x/y")}})},
                       {L"list", withChildren({{L"", leaf(L"1")}, {L"", leaf(L"2")}})}}),
         1},
        // A long run is written as it is: what comes before, the run, the rest.
        {"OneMebibyteValue", withChildren({{L"message", leaf(longText(1 << 20, 0))}}), 3},
        // Escapes are gathered: 6 characters each, a block of 512 at a time.
        {"TenThousandEscapes", withChildren({{L"v", leaf(std::wstring(10000, L'\x01'))}}),
         60000 / 512 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedBuffer buffer(static_cast<std::size_t>(-1));
        buffer.text.reserve(8 << 20);
        std::wostream stream(&buffer);
        const unsigned long long before = LumenfoldTest::allocationCount();
        LmJsonPrinter::print(stream, c.tree);
        EXPECT_EQ(LumenfoldTest::allocationCount(), before);
        EXPECT_LE(buffer.writes, c.maxWrites);
        EXPECT_LE(buffer.overflows, 2);  // the first character and the line feed
        std::wostringstream reference;
        pt::write_json(reference, c.tree, true);
        EXPECT_EQ(buffer.text, reference.str());
    }
}

}  // namespace
