/*
 * Checks printf-style wide formatting, first through the public LmStringUtils::format and then
 * through Detail::formatWith, which takes the rendering function as a parameter. The renderers
 * defined here add one to a global counter on each call, so the second group can bound the number
 * of renderings as well as compare the text. Because that counter is shared, it has to be reset
 * before each measured call. Both groups pin the same limit: 2^20 - 1 characters come back, 2^20
 * raise std::invalid_argument.
 */
#include "host/LmStringUtils.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/LmStringFormat.h"

namespace {

using Vantrel::Lumenfold::Utility::String::LmStringUtils;
namespace Detail = Vantrel::Lumenfold::Utility::String::Detail;

struct PointerHexCase {
    std::size_t value;
    std::wstring text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PointerHexCase.
void PrintTo(const PointerHexCase& c, std::ostream* os) {
    *os << std::hex << c.value;
}

class PointerHexTest : public ::testing::TestWithParam<PointerHexCase> {};

TEST_P(PointerHexTest, SixteenLowercaseDigits) {
    // "I" alone takes the width of std::size_t. A value read as 32 bits would lose its upper eight
    // digits: the maximum would print as 00000000ffffffff.
    EXPECT_EQ(LmStringUtils::format(L"%016Ix", GetParam().value), GetParam().text);
}

static_assert(sizeof(std::size_t) == 8, "the digits assume 64-bit pointers");

INSTANTIATE_TEST_SUITE_P(Values, PointerHexTest,
                         ::testing::Values(PointerHexCase{0, L"0000000000000000"},
                                           PointerHexCase{1, L"0000000000000001"},
                                           PointerHexCase{0xcec64e159fd76c48, L"cec64e159fd76c48"},
                                           PointerHexCase{std::numeric_limits<std::size_t>::max(),
                                                          L"ffffffffffffffff"}));

TEST(StringUtilsTest, SizedPrefixesTakeTheirArgumentWidth) {
    EXPECT_EQ(LmStringUtils::format(L"%I64u", std::numeric_limits<std::uint64_t>::max()),
              L"18446744073709551615");
    // 4000000000 lies above the signed 32-bit maximum; read as signed it would print as
    // -294967296.
    EXPECT_EQ(LmStringUtils::format(L"%I64d|%I32d|%I32u", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int32_t>::min(), 4000000000u),
              L"-9223372036854775808|-2147483648|4000000000");
    // The low 32 bits of 2^40 are all zero, so an argument cut to 32 bits would print as 0.
    EXPECT_EQ(LmStringUtils::format(L"%Iu", std::size_t{1} << 40), L"1099511627776");
}

TEST(StringUtilsTest, OrdinaryConversionsAsTheCLibrary) {
    // 2.50 has four characters and is padded to five, which makes two spaces after the comma.
    EXPECT_EQ(LmStringUtils::format(L"%ls=%d, %5.2f%%", L"k\xe9y", -7, 2.5), L"k\xe9y=-7,  2.50%");
    EXPECT_EQ(LmStringUtils::format(L"no conversions"), L"no conversions");
    EXPECT_EQ(LmStringUtils::format(L""), L"");
}

TEST(StringUtilsTest, PercentLiteralBeforeTheLetterIStaysLiteral) {
    // "%%" has to be consumed as a pair. A scan starting at its second '%' would see "%I64u" and
    // take the 5 that belongs to "%d".
    EXPECT_EQ(LmStringUtils::format(L"100%%I64u %d", 5), L"100%I64u 5");
}

TEST(StringUtilsTest, LongResultsGrowTheBuffer) {
    const std::wstring text(100000, L'q');
    const std::wstring result = LmStringUtils::format(L"<%ls>", text.c_str());
    // Stops at a wrong length, before the whole texts are compared.
    ASSERT_EQ(result.size(), text.size() + 2);
    EXPECT_EQ(result, L"<" + text + L">");
}

TEST(StringUtilsTest, ResultsOfAMillionCharactersAndMoreAreRefused) {
    const std::size_t limit = std::size_t{1} << 20;
    const std::wstring fits(limit - 1, L'q');
    EXPECT_EQ(LmStringUtils::format(L"%ls", fits.c_str()).size(), limit - 1);
    const std::wstring tooLong(limit, L'q');
    EXPECT_THROW(LmStringUtils::format(L"%ls", tooLong.c_str()), std::invalid_argument);
}

// The two behaviours of a C library's vswprintf with a buffer too short for
// the result: answering a negative number, as the C standard asks (glibc), or
// answering the length the result needs and leaving a cut result in the
// buffer, as snprintf does (MinGW-w64). Both are exercised on every platform;
// the second is modelled on the first, and each call is counted.
int gRenderCalls = 0;

// The call uses up args, so rendering the same arguments again needs a fresh va_copy.
int standardRenderer(wchar_t* buffer, std::size_t size, const wchar_t* format, std::va_list args) {
    ++gRenderCalls;
    return std::vswprintf(buffer, size, format, args);
}

int lengthRenderer(wchar_t* buffer, std::size_t size, const wchar_t* format, std::va_list args) {
    ++gRenderCalls;
    // Holds 3145728 characters, more than the longest text used below (2097152), so the full
    // length is known even for refused results. It is shared by all calls.
    static std::vector<wchar_t> whole(std::size_t{3} << 20);
    const int length = std::vswprintf(whole.data(), whole.size(), format, args);
    if (length < 0) {
        return length;
    }
    // One place is left for the terminator: a length of 65 with a size of 64 keeps 63. The size
    // must be at least 1, as the subtraction is unsigned.
    const std::size_t kept = std::min(static_cast<std::size_t>(length), size - 1);
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept), buffer);
    buffer[kept] = L'\0';
    return length;
}

std::wstring formatWith(Detail::WideRenderer render, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // va_end has to run in the function that called va_start, on the throwing path too; the
    // rethrow lets EXPECT_THROW see the original exception.
    try {
        std::wstring out = Detail::formatWith(render, format, args);
        va_end(args);
        return out;
    } catch (...) {
        va_end(args);
        throw;
    }
}

struct RendererCase {
    const char* name;
    Detail::WideRenderer render;
    // A renderer that reports the needed length allows one short try and one exact try, hence 2.
    // One that only reports failure leaves the size to be guessed, hence the looser 8.
    int callsForALongResult;  // at most
};

void PrintTo(const RendererCase& c, std::ostream* os) {
    *os << c.name;
}

class RendererTest : public ::testing::TestWithParam<RendererCase> {
protected:
    void SetUp() override { gRenderCalls = 0; }
};

TEST_P(RendererTest, ShortAndLongResultsComeBackWhole) {
    EXPECT_EQ(formatWith(GetParam().render, L"%ls=%I64d", L"k", std::int64_t{-5}), L"k=-5");
    for (const std::size_t length : {std::size_t{63}, std::size_t{64}, std::size_t{100000}}) {
        const std::wstring text(length, L'q');
        // The bound holds for a single result, so each length starts counting from zero.
        gRenderCalls = 0;
        const std::wstring result = formatWith(GetParam().render, L"<%ls>", text.c_str());
        EXPECT_EQ(result, L"<" + text + L">") << length;
        EXPECT_LE(gRenderCalls, GetParam().callsForALongResult) << length;
    }
}

TEST_P(RendererTest, AMillionCharactersAndMoreAreRefused) {
    const std::size_t limit = std::size_t{1} << 20;
    const std::wstring fits(limit - 1, L'q');
    EXPECT_EQ(formatWith(GetParam().render, L"%ls", fits.c_str()), fits);
    const std::wstring tooLong(limit, L'q');
    EXPECT_THROW(formatWith(GetParam().render, L"%ls", tooLong.c_str()), std::invalid_argument);
    // Here the needed length is far past the limit, not equal to it as with tooLong.
    const std::wstring farTooLong(2 * limit, L'q');
    EXPECT_THROW(formatWith(GetParam().render, L"%ls", farTooLong.c_str()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(CLibraries, RendererTest,
                         ::testing::Values(RendererCase{"NegativeWhenShort", standardRenderer, 8},
                                           RendererCase{"LengthWhenShort", lengthRenderer, 2}),
                         [](const ::testing::TestParamInfo<RendererCase>& info) {
                             return info.param.name;
                         });

}  // namespace
