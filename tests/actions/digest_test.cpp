// The folded FNV-1a digest of identifiers and its 16-digit text.
#include "analytics/LmDigest.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actions/ActionDoubles.h"
#include "host/LmStringUtils.h"

namespace {

using namespace LumenfoldTest;
using LF::Analytics::foldedFnv1a;
using LF::Utility::String::LmStringUtils;

std::wstring digestText(std::uint64_t digest) {
    return LmStringUtils::format(L"%016Ix", static_cast<std::size_t>(digest));
}

TEST(Digest, ReferenceMatchesTheWorkedBytes) {
    const std::vector<std::uint8_t> abc = {0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    EXPECT_EQ(utf16le(u"abc"), abc);
    EXPECT_EQ(referenceDigest(abc), 0xcec64e159fd76c48ULL);
    // No bytes leave the FNV-1a start value, 0xcbf29ce484222325, with just the fold applied: the
    // upper half stays and is XORed into the lower, 0x84222325 ^ 0xcbf29ce4 = 0x4fd0bfc1.
    EXPECT_EQ(referenceDigest({}), 0xcbf29ce44fd0bfc1ULL);
}

TEST(Digest, WorkedValues) {
    struct Case {
        const char* name;
        std::wstring text;
        const wchar_t* digest;
    };
    const Case cases[] = {
        {"abc", L"abc", L"cec64e159fd76c48"},
        {"empty", L"", L"cbf29ce44fd0bfc1"},
        {"U+1F600", L"\U0001F600", L"f39a100f45ce1585"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digestText(foldedFnv1a(c.text)), c.digest);
    }
}

TEST(Digest, MatchesTheReferenceOverUtf16LittleEndianBytes) {
    struct Case {
        const char* name;
        std::wstring text;
        std::vector<std::uint8_t> bytes;
    };
    // Characters above U+FFFF are hashed as a surrogate pair, low byte first: U+1F600 becomes D83D
    // DE00, so 3D D8 00 DE, whether wchar_t holds it in one unit or two. A lone surrogate keeps
    // its own two bytes, and a null counts as a character instead of ending the text.
    const Case cases[] = {
        {"latin and euro", L"\u00E9\u20AC", {0xE9, 0x00, 0xAC, 0x20}},
        {"BMP",
         L"Gr\u00FC\u00DFe \u6771\u4EAC",
         {0x47, 0x00, 0x72, 0x00, 0xFC, 0x00, 0xDF, 0x00, 0x65, 0x00, 0x20, 0x00, 0x71, 0x67, 0xAC,
          0x4E}},
        {"U+1F600 alone", L"\U0001F600", {0x3D, 0xD8, 0x00, 0xDE}},
        {"mixed with supplementary",
         L"a\U0001F600b\U00010437",
         {0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x62, 0x00, 0x01, 0xD8, 0x37, 0xDC}},
        {"lone high surrogate",
         std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x",
         {0x00, 0xD8, 0x78, 0x00}},
        {"lone low surrogate", std::wstring(1, static_cast<wchar_t>(0xDFFF)), {0xFF, 0xDF}},
        {"null character inside", std::wstring(L"a\0b", 3), {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foldedFnv1a(c.text), referenceDigest(c.bytes));
    }
}

TEST(Digest, WideValueAboveTheLastCharacterCountsAsReplacement) {
    if (sizeof(wchar_t) < 4) {
        GTEST_SKIP() << "wchar_t holds no value above U+10FFFF";
    }
    // U+FFFD in little-endian order. Only the value that is out of range is replaced: in the last
    // check the letter before it keeps its own bytes.
    const std::uint64_t replacement = referenceDigest({0xFD, 0xFF});
    EXPECT_EQ(foldedFnv1a(L"\uFFFD"), replacement);
    EXPECT_EQ(foldedFnv1a(std::wstring(1, static_cast<wchar_t>(0x110000))), replacement);
    EXPECT_EQ(foldedFnv1a(std::wstring(1, static_cast<wchar_t>(-1))), replacement);
    EXPECT_EQ(foldedFnv1a(L"a" + std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF))),
              referenceDigest({0x61, 0x00, 0xFD, 0xFF}));
}

TEST(Digest, TextIsSixteenLowercaseDigitsWithLeadingZeros) {
    struct Case {
        std::uint64_t value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"0000000000000000"},
        {0xabc, L"0000000000000abc"},
        {0x0123456789abcdefULL, L"0123456789abcdef"},
        {0x8000000000000000ULL, L"8000000000000000"},
        {0xffffffffffffffffULL, L"ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        EXPECT_EQ(digestText(c.value), c.text);
    }
}

TEST(Digest, ManyIdentifiersAgreeWithTheReferenceText) {
    int leadingZeros = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::wstring id = L"user-" + std::to_wstring(i);
        // Copying unit by unit is enough because these identifiers are plain ASCII, one UTF-16
        // unit per character.
        const std::u16string units(id.begin(), id.end());
        const std::wstring text = digestText(foldedFnv1a(id));
        ASSERT_EQ(text, hex16(referenceDigest(utf16le(units)))) << i;
        leadingZeros += text[0] == L'0' ? 1 : 0;
    }
    // About one in sixteen digests starts with a zero digit.
    EXPECT_GT(leadingZeros, 0);
}

}  // namespace
