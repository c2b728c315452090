// The analytics action's record: creation from the host's texts, the start
// time, the thirteen writes, the setters and the facade's echo of an action.
#include "analytics/LmAnalyticsBaseAction.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "actions/ActionDoubles.h"
#include "analytics/LmStartTime.h"

namespace {

using namespace LumenfoldTest;
namespace pt = boost::posix_time;
using LF::Analytics::ApiLevel;
using LF::Analytics::ApiScope;
using LF::Common::LmString;

// YYYY-MM-DDTHH:MM:SS, optionally followed by three fraction digits and "Z".
bool isStartTimeText(const std::wstring& text) {
    // Compiled once and reused. The match covers the whole text, so an accepted text has 19
    // characters, or 24 with the fraction and Z. It checks shape only: a month of 99 would pass.
    static const std::wregex kPattern(L"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3}Z)?");
    return std::regex_match(text, kPattern);
}

// The thirteen calls of an action as createAction leaves it, apart from the
// start time, which is taken from the calls themselves.
std::vector<SinkCall> createdCalls(const std::wstring& startTime, const std::wstring& origin,
                                   const std::wstring& identity, const std::wstring& status,
                                   const std::wstring& call, const std::wstring& service,
                                   const std::wstring& category) {
    // All parameters are wide strings, so swapped arguments would still compile. Their order
    // follows createAction, not the output: identity comes before status and call as a parameter
    // but is written after both. The remaining values are what a new action holds until a setter
    // or a facet changes them.
    return {
        {"writeString", L"start_time", startTime},
        {"writeString", L"version", L"1.0.0"},
        {"writeString", L"origin_server", origin},
        {"writeInt64", L"duration", L"0"},
        {"writeString", L"status", status},
        {"writeString", L"context_call", call},
        {"writeString", L"context_identity", identity},
        {"writeString", L"source_service", service},
        {"writeString", L"consumer_src", L""},
        {"writeString", L"api_category", category},
        {"writeString", L"api_scope", L"F"},
        {"writeString", L"api_level", L"primary"},
        {"writeString", L"facets_included", L""},
    };
}

std::vector<SinkCall> callsOf(const LF::Logging::LmLoggableEvent& event) {
    RecordingSink sink;
    event.write(sink);
    return sink.calls;
}

TEST(ActionRecord, CreatedActionWritesThirteenCallsInKeyOrder) {
    std::unique_ptr<LmAnalyticsBaseAction> action(
        makeAction(L"srv-1", L"ctx-id", L"ok", L"open", L"svc", L"cat"));
    ASSERT_NE(action, nullptr);
    const LF::Logging::LmLoggableEvent& event = *action;

    const std::vector<SinkCall> calls = callsOf(event);
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_TRUE(isStartTimeText(calls[0].value)) << narrow(calls[0].value);
    // The start time depends on the clock, so its shape is checked first and the written value is
    // then fed back into the expectation; the other twelve calls are compared against fixed texts.
    EXPECT_EQ(calls,
              createdCalls(calls[0].value, L"srv-1", L"ctx-id", L"ok", L"open", L"svc", L"cat"));

    std::vector<std::wstring> writtenKeys;
    for (const SinkCall& c : calls) {
        writtenKeys.push_back(c.key);
    }
    EXPECT_EQ(event.getKeys(), writtenKeys);
    EXPECT_EQ(event.getTypeName(), L"AnalyticsEvent");
}

TEST(ActionRecord, StartTimeIsCutToMillisecondsWithoutRounding) {
    using boost::gregorian::date;
    struct Case {
        const char* name;
        date day;
        pt::time_duration time;
        const wchar_t* text;
    };
    const pt::time_duration morning = pt::hours(9) + pt::minutes(5) + pt::seconds(2);
    // With rounding, 23:59:59.999999 on the last day of 2024 would turn into midnight of 2025;
    // cutting keeps day and year.
    const pt::time_duration lastSecond = pt::hours(23) + pt::minutes(59) + pt::seconds(59);
    // A zero fraction leaves out both the fraction and the Z. Any other fraction is cut to three
    // digits: 123456 microseconds give .123Z, and 5 microseconds give .000Z instead of the short
    // form, because the fraction itself is not zero.
    const Case cases[] = {
        {"zero fraction", date(2024, 3, 7), morning, L"2024-03-07T09:05:02"},
        {"just below a second", date(2024, 3, 7), morning + pt::microseconds(999999),
         L"2024-03-07T09:05:02.999Z"},
        {"below a millisecond", date(2024, 3, 7), morning + pt::microseconds(5),
         L"2024-03-07T09:05:02.000Z"},
        {"one millisecond", date(2024, 3, 7), morning + pt::milliseconds(1),
         L"2024-03-07T09:05:02.001Z"},
        {"digits kept", date(2024, 3, 7), morning + pt::microseconds(123456),
         L"2024-03-07T09:05:02.123Z"},
        {"no carry into the year", date(2024, 12, 31), lastSecond + pt::microseconds(999999),
         L"2024-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LF::Analytics::startTimeText(pt::ptime(c.day, c.time)), c.text);
    }
}

TEST(ActionRecord, ScopeAndLevelTextsFromSetters) {
    struct Case {
        std::int32_t value;
        const wchar_t* scope;
        const wchar_t* level;
    };
    // Values outside 0 to 2 get the texts of 0, so an unexpected number from the host still gives
    // a complete record.
    const Case cases[] = {
        {0, L"F", L"primary"}, {1, L"B", L"internal"}, {2, L"E", L"status"},
        {3, L"F", L"primary"}, {7, L"F", L"primary"},  {-1, L"F", L"primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
        action->setApiScope(static_cast<ApiScope>(c.value));
        action->setApiLevel(static_cast<ApiLevel>(c.value));
        const std::vector<SinkCall> calls = callsOf(*action);
        ASSERT_EQ(calls.size(), 13u);
        EXPECT_EQ(calls[10], (SinkCall{"writeString", L"api_scope", c.scope}));
        EXPECT_EQ(calls[11], (SinkCall{"writeString", L"api_level", c.level}));
    }
}

TEST(ActionRecord, DurationAndConsumerSourceSettersReachTheOutput) {
    struct Case {
        std::int64_t milliseconds;
        const wchar_t* text;
    };
    const Case cases[] = {
        {1500, L"1500"},
        {-1, L"-1"},
        {std::numeric_limits<std::int64_t>::max(), L"9223372036854775807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
        // Taken from the same action before the setters run, so the start time matches and any
        // change outside indexes 3 and 8, duration and consumer_src, fails the comparison.
        const std::vector<SinkCall> before = callsOf(*action);
        action->setDuration(c.milliseconds);
        action->setConsumerSrc(L"cli-tool");
        std::vector<SinkCall> expected = before;
        expected[3].value = c.text;
        expected[8].value = L"cli-tool";
        EXPECT_EQ(callsOf(*action), expected);
    }
}

// Empty texts are accepted as values: their keys are still written, so the record keeps its
// thirteen calls.
TEST(ActionRecord, SixEmptyTextsGiveACompleteAction) {
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction(L"", L"", L"", L"", L"", L""));
    const std::vector<SinkCall> calls = callsOf(*action);
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_TRUE(isStartTimeText(calls[0].value));
    EXPECT_EQ(calls, createdCalls(calls[0].value, L"", L"", L"", L"", L"", L""));
}

TEST(ActionRecord, HostTextsAreStoredUpToTheirFirstNullCharacter) {
    // The length is given explicitly so that the characters after the null become part of the
    // string: srv, the null and hidden make 3 + 1 + 6 = 10.
    const LmString origin(L"srv\0hidden", 10);
    const LmString identity(L"id\0hidden", 9);
    const LmString status(L"ok\0hidden", 9);
    const LmString call(L"open\0hidden\0more", 16);
    const LmString service(L"svc\0hidden", 10);
    const LmString category(L"\0hidden", 7);
    // Shows that LmString itself keeps all ten characters, so the cut happens later, on the way
    // into the action.
    ASSERT_EQ(origin.length(), 10u);

    std::unique_ptr<LmAnalyticsBaseAction> action(
        LmAnalyticsLog::createAction(origin, identity, status, call, service, category));
    const std::vector<SinkCall> calls = callsOf(*action);
    ASSERT_EQ(calls.size(), 13u);
    // The call text has two nulls and is cut at the first, giving open; category starts with one
    // and becomes empty.
    EXPECT_EQ(calls, createdCalls(calls[0].value, L"srv", L"id", L"ok", L"open", L"svc", L""));
}

TEST(ActionRecord, CreateActionWorksWithoutAState) {
    // The facade's state is shared by the whole process, so this holds only if earlier tests in
    // the same run cleaned up after themselves.
    ASSERT_FALSE(LmAnalyticsLog::isInitialized());
    std::unique_ptr<LmAnalyticsBaseAction> before(makeAction());
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());

    // One full cycle of initialize and cleanup, so the second action is made after a state has
    // existed and gone, which could differ from never having had one.
    LmAnalyticsLog::initialize(new RecordingLogger, false, false);
    LmAnalyticsLog::cleanup(false);
    std::unique_ptr<LmAnalyticsBaseAction> after(makeAction());
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());

    // The first action is written after the cleanup, which shows that it holds its own data and
    // does not depend on the facade's state.
    std::vector<SinkCall> beforeCalls = callsOf(*before);
    std::vector<SinkCall> afterCalls = callsOf(*after);
    ASSERT_EQ(beforeCalls.size(), 13u);
    ASSERT_EQ(afterCalls.size(), 13u);
    EXPECT_EQ(beforeCalls, createdCalls(beforeCalls[0].value, L"srv-1", L"ctx-id", L"ok", L"open",
                                        L"svc", L"cat"));
    EXPECT_EQ(afterCalls, createdCalls(afterCalls[0].value, L"srv-1", L"ctx-id", L"ok", L"open",
                                       L"svc", L"cat"));
}

TEST(ActionRecord, AFailingSinkKeepsTheEarlierWritesAndTheActionUnchanged) {
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    const std::vector<SinkCall> full = callsOf(*action);
    // The first call, one in between and the last. Failing at 0 leaves no calls, at 3 it leaves
    // start_time, version and origin_server, and at 12 all but facets_included.
    for (const long at : {0L, 3L, 12L}) {
        SCOPED_TRACE(at);
        RecordingSink sink;
        sink.throwAt = at;
        EXPECT_THROW(action->write(sink), std::runtime_error);
        EXPECT_EQ(sink.calls, std::vector<SinkCall>(
                                  full.begin(), full.begin() + static_cast<std::ptrdiff_t>(at)));
        EXPECT_EQ(callsOf(*action), full);
    }
}

// Echo of actions through the facade into the host's log file.
class ActionEcho : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so an initialized facade does not leak into
    // tests that expect none.
    void TearDown() override { LmAnalyticsLog::cleanup(false); }
};

// The pretty JSON of one flat object whose values are all strings.
std::wstring jsonOf(const std::vector<std::pair<std::wstring, std::wstring>>& members) {
    // Adds no escaping, so names and values must hold no quotes, backslashes or control
    // characters.
    std::wstring text = L"{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += L"    \"" + members[i].first + L"\": \"" + members[i].second + L"\"";
        text += i + 1 < members.size() ? L",\n" : L"\n";
    }
    return text + L"}\n";
}

TEST_F(ActionEcho, CreatedActionEchoesTheFullRecord) {
    CapturingLog log;
    // Kept so that the test can read the recorded events after handing the logger to the facade.
    auto* logger = new RecordingLogger;
    LmAnalyticsLog::initialize(logger, false, true);

    // Two clock readings bracket the creation, so the start time can be checked without knowing it
    // in advance.
    const pt::ptime before = pt::microsec_clock::universal_time();
    LmAnalyticsBaseAction* action = makeAction(L"srv-1", L"ctx-id", L"ok", L"open", L"svc", L"cat");
    const pt::ptime after = pt::microsec_clock::universal_time();
    LmAnalyticsLog::addAction(action);

    ASSERT_EQ(logger->events.size(), 1u);
    // The logger holds the very object that was added, not a copy, and keeps it alive; that is why
    // the action can still be written below.
    EXPECT_EQ(logger->events[0].get(), action);
    ASSERT_EQ(log.messages.size(), 1u);

    const std::wstring start = valueOf(callsOf(*action), L"start_time");
    ASSERT_TRUE(isStartTimeText(start)) << narrow(start);
    EXPECT_EQ(log.messages[0], jsonOf({
                                   {L"start_time", start},
                                   {L"version", L"1.0.0"},
                                   {L"origin_server", L"srv-1"},
                                   {L"duration", L"0"},
                                   {L"status", L"ok"},
                                   {L"context_call", L"open"},
                                   {L"context_identity", L"ctx-id"},
                                   {L"source_service", L"svc"},
                                   {L"consumer_src", L""},
                                   {L"api_category", L"cat"},
                                   {L"api_scope", L"F"},
                                   {L"api_level", L"primary"},
                                   {L"facets_included", L""},
                               }));

    // The whole seconds are UTC and taken at creation; a generous margin keeps
    // the check independent of the clock's resolution.
    std::string seconds = narrow(start.substr(0, 19));
    seconds[10] = ' ';
    const pt::ptime startSecond = pt::time_from_string(seconds);
    EXPECT_GE(startSecond, before - pt::seconds(2));
    EXPECT_LE(startSecond, after + pt::seconds(2));
}

TEST_F(ActionEcho, ActionWithSettersAndFacetEchoesItsFacetKeys) {
    CapturingLog log;
    LmAnalyticsLog::initialize(new RecordingLogger, false, true);

    LmAnalyticsBaseAction* action = makeAction(L"srv-1", L"ctx-id", L"ok", L"open", L"svc", L"cat");
    action->setDuration(250);
    action->setConsumerSrc(L"cli-tool");
    action->setApiScope(LF::Analytics::ApiScopeE);
    action->setApiLevel(LF::Analytics::ApiLevelInternal);
    ASSERT_TRUE(action->addFacet(new TestFacet(L"geo", L"2", [](LF::IO::LmKeyValueSink& s) {
        s.writeString(L"city", L"Oslo");
        s.writeInt(L"zoom", 3);
    })));
    // Read before addAction, which hands the action over; a write changes nothing in it, so the
    // echo carries the same start time.
    const std::wstring start = valueOf(callsOf(*action), L"start_time");
    LmAnalyticsLog::addAction(action);

    ASSERT_EQ(log.messages.size(), 1u);
    // The facet's calls follow the record as plain members of the same object, version first, each
    // prefixed with geo_. Numbers are quoted too, so a zoom of 3 appears as the text 3.
    EXPECT_EQ(log.messages[0], jsonOf({
                                   {L"start_time", start},
                                   {L"version", L"1.0.0"},
                                   {L"origin_server", L"srv-1"},
                                   {L"duration", L"250"},
                                   {L"status", L"ok"},
                                   {L"context_call", L"open"},
                                   {L"context_identity", L"ctx-id"},
                                   {L"source_service", L"svc"},
                                   {L"consumer_src", L"cli-tool"},
                                   {L"api_category", L"cat"},
                                   {L"api_scope", L"E"},
                                   {L"api_level", L"internal"},
                                   {L"facets_included", L"geo"},
                                   {L"geo_version", L"2"},
                                   {L"geo_city", L"Oslo"},
                                   {L"geo_zoom", L"3"},
                               }));
}

}  // namespace
