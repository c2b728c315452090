#include "logging/LmLoggableEvent.h"

#include <functional>
#include <locale>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "CoreDoubles.h"
#include "analytics/LmStartTime.h"
#include "logging/LmIsoTime.h"
#include "support/Fixtures.h"

namespace {

using LumenfoldTest::GlobalLocale;
using LumenfoldTest::RecordingSink;
using LumenfoldTest::SinkCall;
using LumenfoldTest::TestEvent;

TEST(LoggableEventTest, BaseKeysAreTimestampThenThreadId) {
    const TestEvent event;
    EXPECT_EQ(event.getKeys(), (std::vector<std::wstring>{L"timestamp", L"threadId"}));
}

TEST(LoggableEventTest, WriteMakesExactlyTheTwoStringWritesOfItsKeys) {
    const TestEvent event;
    RecordingSink sink;
    event.write(sink);
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0].op, "writeString");
    EXPECT_EQ(sink.calls[0].key, L"timestamp");
    EXPECT_EQ(sink.calls[1], (SinkCall{"writeString", L"threadId", L"0"}));
    // The record never changes: a second write repeats the same values.
    event.write(sink);
    ASSERT_EQ(sink.calls.size(), 4u);
    EXPECT_EQ(sink.calls[2], sink.calls[0]);
    EXPECT_EQ(sink.calls[3], sink.calls[1]);
}

TEST(LoggableEventTest, WriteLetsTheSinkFailureThroughAfterTheWritesMade) {
    const TestEvent event;
    RecordingSink sink;
    sink.throwAt = 1;
    EXPECT_THROW(event.write(sink), std::runtime_error);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].key, L"timestamp");
}

std::wstring threadIdOf(const TestEvent& event) {
    RecordingSink sink;
    event.write(sink);
    return sink.calls.at(1).value;
}

TEST(LoggableEventTest, ThreadIdIsZeroWhicheverThreadConstructs) {
    const TestEvent here;
    std::wstring there;
    std::thread([&there] { there = threadIdOf(TestEvent()); }).join();
    EXPECT_EQ(threadIdOf(here), L"0");
    EXPECT_EQ(there, L"0");
}

TEST(LoggableEventTest, TimestampIsTheUtcConstructionTimeInIsoExtendedForm) {
    namespace bpt = boost::posix_time;
    const std::wregex iso(LR"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
    for (int i = 0; i < 20; ++i) {
        const bpt::ptime before = bpt::microsec_clock::universal_time();
        const TestEvent event;
        const bpt::ptime after = bpt::microsec_clock::universal_time();
        RecordingSink sink;
        event.write(sink);
        const std::wstring stamp = sink.calls.at(0).value;
        SCOPED_TRACE(std::string(stamp.begin(), stamp.end()));
        ASSERT_TRUE(std::regex_match(stamp, iso));
        ASSERT_TRUE(stamp.size() == 19 || stamp.size() == 26);
        if (stamp.size() == 26) {
            // The fraction is only printed when it is not zero.
            EXPECT_NE(stamp.substr(20), L"000000");
        }
        const bpt::ptime stamped =
            bpt::from_iso_extended_string(std::string(stamp.begin(), stamp.end()));
        EXPECT_LE(before, stamped);
        EXPECT_LE(stamped, after);
    }
}

// Groups digits in threes with a comma, as many national locales do.
template <typename Char>
class GroupingPunct : public std::numpunct<Char> {
protected:
    std::string do_grouping() const override { return "\3"; }
    Char do_thousands_sep() const override { return static_cast<Char>(','); }
};

// Writes the wide digits as the Arabic-Indic ones (U+0660 to U+0669).
class IndicDigits : public std::ctype<wchar_t> {
protected:
    wchar_t do_widen(char c) const override {
        return c >= '0' && c <= '9' ? static_cast<wchar_t>(0x0660 + (c - '0'))
                                    : std::ctype<wchar_t>::do_widen(c);
    }
    const char* do_widen(const char* low, const char* high, wchar_t* to) const override {
        for (; low != high; ++low, ++to) {
            *to = do_widen(*low);
        }
        return high;
    }
};

struct LocaleCase {
    const char* name;
    std::function<std::locale()> make;
    // What the date library's stream makes of the time below under it: the
    // proof that the locale changes a stream's digits.
    std::wstring dateLibraryText;
    std::wstring zero;  // and of the unsigned integer 0
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassicDigitsTest : public ::testing::TestWithParam<LocaleCase> {};

// Time texts and the thread identifier are written with the classic digits,
// without grouping, whatever the global locale says.
TEST_P(ClassicDigitsTest, TimeTextsAndThreadIdKeepTheClassicDigits) {
    namespace bpt = boost::posix_time;
    const bpt::ptime t(
        boost::gregorian::date(2024, 3, 7),
        bpt::hours(9) + bpt::minutes(5) + bpt::seconds(2) + bpt::microseconds(123456));
    // Built first: a regular expression reads its pattern under the global
    // locale.
    const std::wregex iso(LR"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?)");
    const GlobalLocale global(GetParam().make());
    ASSERT_EQ(bpt::to_iso_extended_wstring(t), GetParam().dateLibraryText);
    std::wostringstream zero;
    zero << 0u;
    ASSERT_EQ(zero.str(), GetParam().zero);

    EXPECT_EQ(Vantrel::Lumenfold::Logging::isoExtendedText(t), L"2024-03-07T09:05:02.123456");
    EXPECT_EQ(Vantrel::Lumenfold::Analytics::startTimeText(t), L"2024-03-07T09:05:02.123Z");
    const TestEvent event;
    RecordingSink sink;
    event.write(sink);
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_TRUE(std::regex_match(sink.calls[0].value, iso));
    EXPECT_EQ(sink.calls[1].value, L"0");
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ClassicDigitsTest,
    ::testing::Values(LocaleCase{"Grouping",
                                 [] {
                                     const std::locale narrow(std::locale::classic(),
                                                              new GroupingPunct<char>);
                                     return std::locale(narrow, new GroupingPunct<wchar_t>);
                                 },
                                 L"2024-03-07T09:05:02.123,456", L"0"},
                      LocaleCase{
                          "IndicDigits",
                          [] { return std::locale(std::locale::classic(), new IndicDigits); },
                          // The year and the fill digits stay classic there.
                          L"2024-\x0660\x0663-\x0660\x0667T0\x0669:0\x0665:0\x0662."
                          L"\x0661\x0662\x0663\x0664\x0665\x0666",
                          L"\x0660"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

// The start time's text is the full text cut to milliseconds and marked "Z"
// when there is a fraction: at fractions whose kept digits are zero, nine, or
// carry nothing from the digits cut.
TEST(StartTimeTextTest, IsTheFullTextCutToMilliseconds) {
    using boost::posix_time::microseconds;
    const boost::posix_time::ptime second(boost::gregorian::date(2024, 12, 31),
                                          boost::posix_time::time_duration(23, 59, 59));
    for (const long fraction : {0L, 1L, 999L, 1000L, 1001L, 123456L, 999000L, 999999L}) {
        const boost::posix_time::ptime t = second + microseconds(fraction);
        const std::wstring full = Vantrel::Lumenfold::Logging::isoExtendedText(t);
        const std::wstring expected = fraction == 0 ? full : full.substr(0, 23) + L"Z";
        EXPECT_EQ(Vantrel::Lumenfold::Analytics::startTimeText(t), expected) << fraction;
    }
}

}  // namespace
