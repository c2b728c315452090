// The escaping every program of the project applies to what it shows of file
// names, arguments and input: hostile text becomes visible escapes, and the
// allocation-free form writes the same bytes as the string form.
#include "shown/LmShownText.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/ScratchFile.h"

namespace {

namespace ShownText = Vantrel::Lumenfold::ShownText;

// What writeShownMessage put on a stream.
std::string written(const std::string& text) {
    const LumenfoldTest::ScratchFile scratch;
    std::FILE* file = scratch.get();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return {};
    }
    EXPECT_TRUE(ShownText::writeShownMessage(file, text));
    std::rewind(file);
    std::string out;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

TEST(ShownText, HostileNamesAreShownEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"ESC, a colour change", "a\x1b[31mb", "a\\u001b[31mb"},
        {"BEL ending a title", "\x1b]0;t\x07", "\\u001b]0;t\\u0007"},
        {"CR", "a\rb", "a\\u000db"},
        {"LF, a forged line", "a\nerror: b", "a\\u000aerror: b"},
        {"U+2028 and U+2029", "a\xe2\x80\xa8\xe2\x80\xa9", "a\\u2028\\u2029"},
        {"bytes that are not UTF-8", "a\xff\xc0\x80", "a\\xff\\xc0\\x80"},
        {"a cut-off sequence", "a\xe2\x80", "a\\xe2\\x80"},
        {"a C1 control and NEL", "\xc2\x9b\xc2\x85", "\\u009b\\u0085"},
        {"DEL", "\x7f", "\\u007f"},
        {"a surrogate encoded in UTF-8", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"plain text and other scripts stay", "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\\",
         "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShownText::shownMessage(c.text), c.shown);
        EXPECT_EQ(written(c.text), c.shown);
    }
}

// The stream form escapes through a fixed buffer: text far longer than it,
// and an escape that straddles its end, come out whole.
TEST(ShownText, StreamFormMatchesTheStringFormPastItsBuffer) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += i % 7 == 0 ? "\x1b" : "x\xc3\xa9";
    }
    EXPECT_EQ(written(text), ShownText::shownMessage(text));
}

TEST(ShownText, QuotedTextEscapesQuotesAndControls) {
    EXPECT_EQ(ShownText::quotedText(L"k\"\\\x1b\x2028\xD800"),
              "\"k\\\"\\\\\\u001b\\u2028\\ud800\"");
}

}  // namespace
