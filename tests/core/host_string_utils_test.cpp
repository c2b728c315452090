#include "host/LmStringUtils.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using Vantrel::Lumenfold::Utility::String::LmStringUtils;

struct PointerHexCase {
    std::size_t value;
    std::wstring text;
};

void PrintTo(const PointerHexCase& c, std::ostream* os) {
    *os << std::hex << c.value;
}

class PointerHexTest : public ::testing::TestWithParam<PointerHexCase> {};

TEST_P(PointerHexTest, SixteenLowercaseDigits) {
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
    EXPECT_EQ(LmStringUtils::format(L"%I64d|%I32d|%I32u", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int32_t>::min(), 4000000000u),
              L"-9223372036854775808|-2147483648|4000000000");
    EXPECT_EQ(LmStringUtils::format(L"%Iu", std::size_t{1} << 40), L"1099511627776");
}

TEST(StringUtilsTest, OrdinaryConversionsAsTheCLibrary) {
    EXPECT_EQ(LmStringUtils::format(L"%ls=%d, %5.2f%%", L"k\xe9y", -7, 2.5), L"k\xe9y=-7,  2.50%");
    EXPECT_EQ(LmStringUtils::format(L"no conversions"), L"no conversions");
    EXPECT_EQ(LmStringUtils::format(L""), L"");
}

TEST(StringUtilsTest, PercentLiteralBeforeTheLetterIStaysLiteral) {
    EXPECT_EQ(LmStringUtils::format(L"100%%I64u %d", 5), L"100%I64u 5");
}

TEST(StringUtilsTest, LongResultsGrowTheBuffer) {
    const std::wstring text(100000, L'q');
    const std::wstring result = LmStringUtils::format(L"<%ls>", text.c_str());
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

}  // namespace
