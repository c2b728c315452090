#include "analytics/LmAnalyticsLog.h"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>

#include "CoreDoubles.h"
#include "actions/ActionDoubles.h"
#include "host/LmLog.h"
#include "io/LmKeyValueFormatter.h"
#include "logging/LmJsonLogTarget.h"
#include "support/Fixtures.h"

namespace {

using LumenfoldTest::AllocationFailureGuard;
using LumenfoldTest::CallingBackLog;
using LumenfoldTest::CallingBackLogger;
using LumenfoldTest::CallLog;
using LumenfoldTest::CapturingLog;
using LumenfoldTest::EchoFailure;
using LumenfoldTest::FixedEvent;
using LumenfoldTest::LiveCount;
using LumenfoldTest::RecordingLogger;
using LumenfoldTest::RecordingSink;
using LumenfoldTest::TestEvent;
using Vantrel::Lumenfold::Analytics::LmAnalyticsLog;
using Vantrel::Lumenfold::Utility::Log::LmLog;

using Calls = std::vector<std::string>;

class AnalyticsLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(LmAnalyticsLog::isInitialized());
        ASSERT_EQ(LmLog::getLogFile(), nullptr);
    }

    void TearDown() override {
        LmAnalyticsLog::cleanup(false);
        EXPECT_EQ(live.loggers, 0) << "leaked or doubly deleted loggers";
        EXPECT_EQ(live.events, 0) << "leaked or doubly deleted events";
    }

    RecordingLogger* newLogger(CallLog* log = nullptr) {
        return new RecordingLogger(log != nullptr ? log : &calls, &live);
    }
    FixedEvent* newEvent(FixedEvent::Members members = {{L"a", L"x"}}) {
        return new FixedEvent(std::move(members), &live, &calls);
    }
    CapturingLog& captureLog() { return logFile.emplace(&calls); }

    CallLog calls;
    CallLog oldCalls;  // of a first logger, where its calls are kept apart
    LiveCount live;
    std::optional<CapturingLog> logFile;
};

const std::wstring kEchoOfA = L"{\n    \"a\": \"x\"\n}\n";

TEST_F(AnalyticsLogTest, EventsOutsideAStateAreDeletedUnseen) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(live.events, 0);
    ASSERT_TRUE(LmAnalyticsLog::initialize(newLogger(), true, true));
    LmAnalyticsLog::cleanup(false);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, (Calls{"delete event", "delete logger", "delete event"}));
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(AnalyticsLogTest, NullEventDoesNothingInitialisedOrNot) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::addAction(nullptr);
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, true, true);
    LmAnalyticsLog::addAction(nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(logger->events.empty());
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
}

TEST_F(AnalyticsLogTest, NullLoggerEchoesThenDeletesAndCleanupFlushesNothing) {
    CapturingLog& log = captureLog();
    EXPECT_TRUE(LmAnalyticsLog::initialize(nullptr, true, true));
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, (Calls{"write", "message", "delete event"}));
    EXPECT_EQ(log.messages, std::vector<std::wstring>{kEchoOfA});
    LmAnalyticsLog::cleanup(true);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());
}

struct SwitchCase {
    const char* name;
    bool flushEachAction;
    bool echoToLogFile;
    Calls calls;  // of two events submitted one after the other
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class AnalyticsLogSwitchTest : public AnalyticsLogTest,
                               public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AnalyticsLogSwitchTest, CallsInOrder) {
    CapturingLog& log = captureLog();
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, GetParam().flushEachAction, GetParam().echoToLogFile);
    LmAnalyticsLog::addAction(newEvent());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, GetParam().calls);
    EXPECT_EQ(logger->events.size(), 2u);
    EXPECT_EQ(log.messages.size(), GetParam().echoToLogFile ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, AnalyticsLogSwitchTest,
    ::testing::Values(SwitchCase{"NeitherFlushNorEcho", false, false, {"logEvent", "logEvent"}},
                      SwitchCase{
                          "FlushOnly", true, false, {"logEvent", "flush", "logEvent", "flush"}},
                      SwitchCase{"EchoOnly",
                                 false,
                                 true,
                                 {"write", "message", "logEvent", "write", "message", "logEvent"}},
                      SwitchCase{"FlushAndEcho",
                                 true,
                                 true,
                                 {"write", "message", "logEvent", "flush", "write", "message",
                                  "logEvent", "flush"}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

TEST_F(AnalyticsLogTest, EchoIsOneVerbatimMessageOfTheExactJsonText) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(newLogger(), false, true);
    LmAnalyticsLog::addAction(newEvent({{L"a", L"x"}, {L"n", L"5"}, {L"b.c", L"y"}}));
    EXPECT_EQ(log.messages, std::vector<std::wstring>{LR"({
    "a": "x",
    "n": "5",
    "b": {
        "c": "y"
    }
}
)"});
    EXPECT_EQ(log.verbatimFlags, std::vector<bool>{true});
}

TEST_F(AnalyticsLogTest, TwoEchoesAreIndependentMessages) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(newLogger(), false, true);
    LmAnalyticsLog::addAction(newEvent({{L"a", L"x"}, {L"b", L"y"}}));
    LmAnalyticsLog::addAction(newEvent({{L"c", L"z"}}));
    EXPECT_EQ(log.messages,
              (std::vector<std::wstring>{L"{\n    \"a\": \"x\",\n    \"b\": \"y\"\n}\n",
                                         L"{\n    \"c\": \"z\"\n}\n"}));
    EXPECT_EQ(log.verbatimFlags, (std::vector<bool>{true, true}));
}

TEST_F(AnalyticsLogTest, PlainEventEchoesItsTwoBaseMembers) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(nullptr, false, true);
    auto* event = new TestEvent(&live);
    RecordingSink sink;
    event->write(sink);
    const std::wstring stamp = sink.calls.at(0).value;
    LmAnalyticsLog::addAction(event);
    EXPECT_EQ(log.messages, std::vector<std::wstring>{L"{\n    \"timestamp\": \"" + stamp +
                                                      L"\",\n    \"threadId\": \"0\"\n}\n"});
}

TEST_F(AnalyticsLogTest, ReinitialiseFlushesTheOldLoggerOnceDeletesItAndAppliesNewSwitches) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(newLogger(&oldCalls), false, false);
    LmAnalyticsLog::addAction(newEvent());
    RecordingLogger* second = newLogger();
    EXPECT_TRUE(LmAnalyticsLog::initialize(second, true, true));
    EXPECT_EQ(oldCalls, (Calls{"logEvent", "flush", "delete logger"}));
    EXPECT_EQ(calls, Calls{"delete event"});  // the first event, with its logger
    calls.clear();
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, (Calls{"write", "message", "logEvent", "flush"}));
    EXPECT_EQ(second->events.size(), 1u);
    EXPECT_EQ(log.messages, std::vector<std::wstring>{kEchoOfA});
    EXPECT_EQ(oldCalls.size(), 3u);
}

struct CleanupCase {
    const char* name;
    bool flushLogger;
    Calls calls;
};

void PrintTo(const CleanupCase& c, std::ostream* os) {
    *os << c.name;
}

class AnalyticsLogCleanupTest : public AnalyticsLogTest,
                                public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(AnalyticsLogCleanupTest, EndsTheStateOnce) {
    LmAnalyticsLog::initialize(newLogger(), false, false);
    LmAnalyticsLog::cleanup(GetParam().flushLogger);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());
    EXPECT_EQ(calls, GetParam().calls);
    LmAnalyticsLog::cleanup(true);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());
    EXPECT_EQ(calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Flush, AnalyticsLogCleanupTest,
    ::testing::Values(CleanupCase{"WithoutFlush", false, {"delete logger"}},
                      CleanupCase{"WithFlush", true, {"flush", "delete logger"}}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return info.param.name; });

TEST_F(AnalyticsLogTest, EachEventIsHandedOverOnceAndLeftToTheLogger) {
    captureLog();
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, true, true);
    std::vector<const void*> submitted;
    for (int i = 0; i < 3; ++i) {
        FixedEvent* event = newEvent();
        submitted.push_back(event);
        LmAnalyticsLog::addAction(event);
    }
    ASSERT_EQ(logger->events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(logger->events[i].get(), submitted[i]);
    }
    EXPECT_EQ(live.events, 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete event"), 0);
    LmAnalyticsLog::cleanup(true);
    EXPECT_EQ(live.events, 0);
}

// The logger the state already owns, handed over again, is flushed once and
// carried over to the new state instead of being deleted.
TEST_F(AnalyticsLogTest, ReinitialiseWithTheSameLoggerKeepsItForTheNewState) {
    captureLog();
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, false, false);
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_TRUE(LmAnalyticsLog::initialize(logger, true, true));
    EXPECT_EQ(calls, (Calls{"logEvent", "flush"}));
    EXPECT_EQ(live.loggers, 1);
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(logger->events.size(), 2u);
    EXPECT_EQ(logger->flushes, 2);
    LmAnalyticsLog::cleanup(false);
    EXPECT_EQ(calls, (Calls{"logEvent", "flush", "write", "message", "logEvent", "flush",
                            "delete logger", "delete event", "delete event"}));
}

// An event whose echo throws is deleted before the exception, which is the
// original one, leaves addAction; the logger never sees it.
TEST_F(AnalyticsLogTest, EventWhoseEchoThrowsIsDeletedAndTheNextEchoIsWhole) {
    CapturingLog& log = captureLog();
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, true, true);
    FixedEvent* failing = newEvent({{L"stale", L"1"}, {L"a.b", L"2"}});
    failing->throwTag = 17;
    try {
        LmAnalyticsLog::addAction(failing);
        ADD_FAILURE() << "no exception";
    } catch (const EchoFailure& e) {
        EXPECT_EQ(e.tag, 17);
        EXPECT_EQ(live.events, 0) << "the event still lives while the exception travels";
    }
    EXPECT_EQ(calls, (Calls{"write", "delete event"}));
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    EXPECT_TRUE(logger->events.empty());
    EXPECT_TRUE(log.messages.empty());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(log.messages, std::vector<std::wstring>{kEchoOfA});
    EXPECT_EQ(logger->events.size(), 1u);
}

TEST_F(AnalyticsLogTest, WithoutALogFileTheEchoIsSkippedAndTheEventLogged) {
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, false, true);
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, (Calls{"write", "logEvent"}));
    EXPECT_EQ(logger->events.size(), 1u);
}

TEST_F(AnalyticsLogTest, LogFileFailureReachesTheCallerAndTheEventIsDeleted) {
    CapturingLog& log = captureLog();
    log.throwOnMessage = true;
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, false, true);
    EXPECT_THROW(LmAnalyticsLog::addAction(newEvent()), std::runtime_error);
    EXPECT_EQ(calls, (Calls{"write", "message", "delete event"}));
    EXPECT_TRUE(logger->events.empty());
    log.throwOnMessage = false;
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(log.messages, std::vector<std::wstring>{kEchoOfA});
}

// The echo's stream goes bad when its buffer cannot grow. That failure must
// stay with the echo that saw it.
TEST_F(AnalyticsLogTest, StreamThatFailedOnceDoesNotFailLaterEchoes) {
    CapturingLog& log = captureLog();
    RecordingLogger* logger = newLogger();
    LmAnalyticsLog::initialize(logger, false, true);
    FixedEvent* failing = newEvent();
    // Arms at the end of its write, so only the printing into the fresh
    // stream (whose first buffer is at least 512 wide characters) fails.
    failing->armAllocationFailureFrom = 1024;
    {
        AllocationFailureGuard guard;
        try {
            LmAnalyticsLog::addAction(failing);
            ADD_FAILURE() << "no exception";
        } catch (const boost::property_tree::json_parser_error& e) {
            LumenfoldTest::failAllocationsFrom(0);
            EXPECT_EQ(e.message(), "write error");
        }
    }
    EXPECT_EQ(live.events, 0);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(logger->events.empty());
    LmAnalyticsLog::addAction(newEvent());
    LmAnalyticsLog::addAction(newEvent({{L"c", L"z"}}));
    EXPECT_EQ(log.messages, (std::vector<std::wstring>{kEchoOfA, L"{\n    \"c\": \"z\"\n}\n"}));
    EXPECT_EQ(logger->events.size(), 2u);
}

// A log file of the test's own, installed while it lives. It keeps the length
// of each message, and its text only when asked: the large echo's test must
// hold no memory that grows with the messages. Not a CapturingLog, whose
// messages the record checks take for single JSON records.
class OwnLog : public LmLog {
public:
    explicit OwnLog(bool keepTexts) : mKeepTexts(keepTexts), mPrevious(LmLog::setLogFile(this)) {
        lengths.reserve(8);
    }
    ~OwnLog() override { LmLog::setLogFile(mPrevious); }
    void addMessage(const Vantrel::Lumenfold::Common::LmString& message, bool) override {
        lengths.push_back(message.length());
        if (mKeepTexts) {
            messages.emplace_back(message.w_str());
        }
    }
    std::vector<std::size_t> lengths;
    std::vector<std::wstring> messages;

private:
    bool mKeepTexts;
    LmLog* mPrevious;
};

// The echo's stream gives a large text buffer back when the echo ends: after
// one echo of a value just beyond what it keeps, or of a 4 M-character value,
// and a small one, the library holds what it held after a small one.
class AnalyticsLogLargeEchoTest : public AnalyticsLogTest,
                                  public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AnalyticsLogLargeEchoTest, LeavesNoMemoryBehind) {
    OwnLog log(false);
    LmAnalyticsLog::initialize(nullptr, false, true);
    // Events that record no calls, so that no vector of the test grows.
    const auto submit = [this](FixedEvent::Members members) {
        LmAnalyticsLog::addAction(new FixedEvent(std::move(members), &live, nullptr));
    };
    // What is built on the first echo only is built before the measurement.
    submit({{L"a", L"x"}});
    submit({{L"a", L"x"}});
    const long long before = LumenfoldTest::liveBytes();
    submit({{L"big", std::wstring(GetParam(), L'x')}});
    submit({{L"a", L"x"}});
    const long long held = LumenfoldTest::liveBytes() - before;
    ASSERT_EQ(log.lengths.size(), 4u);
    EXPECT_GT(log.lengths[2], GetParam());
    EXPECT_EQ(log.lengths[3], kEchoOfA.size());
    EXPECT_LE(held, 4096) << "bytes still held after the large echo";
}

// A log file that counts the messages it receives and those equal to one
// text, without a copy of its own.
class ComparingLog : public LmLog {
public:
    explicit ComparingLog(const std::wstring& expected)
        : mExpected(expected), mPrevious(LmLog::setLogFile(this)) {}
    ~ComparingLog() override { LmLog::setLogFile(mPrevious); }
    void addMessage(const Vantrel::Lumenfold::Common::LmString& message, bool) override {
        ++messages;
        if (message.length() == mExpected.size() &&
            std::wmemcmp(message.w_str(), mExpected.data(), mExpected.size()) == 0) {
            ++matching;
        }
    }
    int messages = 0;
    int matching = 0;

private:
    const std::wstring& mExpected;
    LmLog* mPrevious;
};

// The text of a large echo is built once and reaches the log file in the
// block it was printed into: one allocation of the text's size, not the
// buffer's and the message's copy of it.
TEST_P(AnalyticsLogLargeEchoTest, ReachesTheLogFileInTheBlockItWasPrintedInto) {
    const std::wstring value(GetParam(), L'x');
    const std::wstring expected = L"{\n    \"big\": \"" + value + L"\"\n}\n";
    ComparingLog log(expected);
    LmAnalyticsLog::initialize(nullptr, false, true);
    LmAnalyticsLog::addAction(new FixedEvent({{L"a", L"x"}}, &live, nullptr));
    auto* event = new FixedEvent({{L"big", value}}, &live, nullptr);
    // The JSON target's copy of the value is smaller than the text.
    LumenfoldTest::countAllocationsFrom(expected.size() * sizeof(wchar_t));
    LmAnalyticsLog::addAction(event);
    const unsigned long long blocks = LumenfoldTest::countedAllocations();
    LumenfoldTest::countAllocationsFrom(0);
    EXPECT_EQ(log.messages, 2);
    EXPECT_EQ(log.matching, 1) << "the log file did not receive the echo's text";
    EXPECT_EQ(blocks, 1u) << "allocations of at least the text's size";
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnalyticsLogLargeEchoTest,
                         ::testing::Values(std::size_t{4096}, std::size_t{4} << 20));

// The echo's text buffer is kept between echoes up to a bound and given back
// beyond it: echoes of lengths around its growths and its bound, in an order
// that grows, keeps, gives back and grows it again, print as a JSON target
// clearing its tree prints the same member into a string stream of its own.
// The value holds characters that print escaped, so that the text outgrows
// the value.
TEST_F(AnalyticsLogTest, EchoesOfEveryLengthPrintAsIntoAStringStream) {
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(nullptr, false, true);
    const std::size_t lengths[] = {0,    1,    480, 500,    600,       4000, 4080,     4100,
                                   3000, 9000, 10,  100000, 1u << 20u, 20,   1u << 20u};
    const std::wstring pattern = L"ab\"c\\d/\u00e9\u20ac\U0001F600\n\x01xyz ";
    std::vector<std::wstring> expected;
    for (const std::size_t length : lengths) {
        std::wstring value;
        value.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            value += pattern[i % pattern.size()];
        }
        std::wostringstream reference;
        Vantrel::Lumenfold::Logging::LmJsonLogTarget target(
            reference, Vantrel::Lumenfold::Logging::LmJsonLogTarget::NodeReuse::None);
        target.beginRecord(std::wstring());
        target.writeString(L"v", value);
        target.endRecord(std::wstring());
        expected.push_back(reference.str());
        LmAnalyticsLog::addAction(newEvent({{L"v", value}}));
    }
    ASSERT_EQ(log.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(log.messages[i] == expected[i])
            << "echo " << i << " of a value of " << lengths[i]
            << " characters: " << log.messages[i].size() << " characters, " << expected[i].size()
            << " expected";
    }
}

// No character lies above U+10FFFF, and each such value prints as U+FFFD: two
// keys that differ only there name one member, which the later write sets.
TEST_F(AnalyticsLogTest, KeysBeyondUnicodeThatDifferOnlyThereAreOneMember) {
    if (sizeof(wchar_t) < 4) {
        GTEST_SKIP() << "wchar_t holds no value above U+10FFFF";
    }
    CapturingLog& log = captureLog();
    LmAnalyticsLog::initialize(nullptr, false, true);
    LmAnalyticsLog::addAction(
        newEvent({{std::wstring(1, static_cast<wchar_t>(0x110000)), L"first"},
                  {std::wstring(1, static_cast<wchar_t>(0x110001)), L"second"}}));
    EXPECT_EQ(log.messages, std::vector<std::wstring>{L"{\n    \"\\uFFFD\": \"second\"\n}\n"});
}

// A facet that begins or ends a record on its sink during an echo reaches the
// echo's JSON target: beginRecord empties the record being echoed, endRecord
// prints it as an object of its own, and the echo prints it once more.
struct FacetRecordCase {
    const char* name;
    LumenfoldTest::TestFacet::Body body;
    std::wstring message;
};

void PrintTo(const FacetRecordCase& c, std::ostream* os) {
    *os << c.name;
}

class AnalyticsLogFacetRecordTest : public AnalyticsLogTest,
                                    public ::testing::WithParamInterface<FacetRecordCase> {};

TEST_P(AnalyticsLogFacetRecordTest, SplitsTheEcho) {
    using Vantrel::Lumenfold::Common::LmString;
    OwnLog log(true);  // the messages hold two JSON objects
    LmAnalyticsLog::initialize(nullptr, false, true);
    auto* action = LmAnalyticsLog::createAction(LmString(L"o"), LmString(L"i"), LmString(L"s"),
                                                LmString(L"c"), LmString(L"v"), LmString(L"a"));
    action->addFacet(new LumenfoldTest::TestFacet(L"geo", L"2", GetParam().body));
    LmAnalyticsLog::addAction(action);
    EXPECT_EQ(log.messages, std::vector<std::wstring>{GetParam().message});
}

Vantrel::Lumenfold::IO::LmKeyValueFormatter& asFormatter(
    Vantrel::Lumenfold::IO::LmKeyValueSink& sink) {
    return dynamic_cast<Vantrel::Lumenfold::IO::LmKeyValueFormatter&>(sink);
}

INSTANTIATE_TEST_SUITE_P(
    Facets, AnalyticsLogFacetRecordTest,
    ::testing::Values(FacetRecordCase{"WritesAroundTheRecord",
                                      [](Vantrel::Lumenfold::IO::LmKeyValueSink& sink) {
                                          sink.writeString(L"lost", L"1");
                                          asFormatter(sink).beginRecord(L"");
                                          sink.writeString(L"kept", L"2");
                                          asFormatter(sink).endRecord(L"");
                                          sink.writeString(L"late", L"3");
                                      },
                                      LR"({
    "geo_kept": "2"
}
{
    "geo_kept": "2",
    "geo_late": "3"
}
)"},
                      FacetRecordCase{"OnlyBeginsAndEnds",
                                      [](Vantrel::Lumenfold::IO::LmKeyValueSink& sink) {
                                          asFormatter(sink).beginRecord(L"");
                                          asFormatter(sink).endRecord(L"");
                                      },
                                      L"{\n}\n{\n}\n"}),
    [](const ::testing::TestParamInfo<FacetRecordCase>& info) { return info.param.name; });

struct LoggerFailureCase {
    const char* name;
    bool throwOnLogEvent;
    bool throwOnFlush;
    Calls calls;
    std::string what;
};

void PrintTo(const LoggerFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class AnalyticsLogLoggerFailureTest : public AnalyticsLogTest,
                                      public ::testing::WithParamInterface<LoggerFailureCase> {};

TEST_P(AnalyticsLogLoggerFailureTest, ReachesTheCallerWithTheEventInTheLogger) {
    RecordingLogger* logger = newLogger();
    logger->throwOnLogEvent = GetParam().throwOnLogEvent;
    logger->throwOnFlush = GetParam().throwOnFlush;
    LmAnalyticsLog::initialize(logger, true, false);
    FixedEvent* event = newEvent();
    try {
        LmAnalyticsLog::addAction(event);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().what);
    }
    EXPECT_EQ(calls, GetParam().calls);
    ASSERT_EQ(logger->events.size(), 1u);
    EXPECT_EQ(logger->events[0].get(), event);
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
}

INSTANTIATE_TEST_SUITE_P(
    Logger, AnalyticsLogLoggerFailureTest,
    ::testing::Values(
        LoggerFailureCase{"LogEventThrows", true, false, {"logEvent"}, "logEvent failed"},
        LoggerFailureCase{"FlushThrows", false, true, {"logEvent", "flush"}, "flush failed"}),
    [](const ::testing::TestParamInfo<LoggerFailureCase>& info) { return info.param.name; });

TEST_F(AnalyticsLogTest, OldLoggerFlushThrowingInInitialiseKeepsTheOldState) {
    RecordingLogger* old = newLogger(&oldCalls);
    old->throwOnFlush = true;
    LmAnalyticsLog::initialize(old, false, false);
    std::unique_ptr<RecordingLogger> next(newLogger());
    EXPECT_THROW(LmAnalyticsLog::initialize(next.get(), true, true), std::runtime_error);
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    EXPECT_EQ(live.loggers, 2);
    // The old state goes on, with its own switches (no echo, no flush).
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(oldCalls, (Calls{"flush", "logEvent"}));
    EXPECT_EQ(old->events.size(), 1u);
    EXPECT_TRUE(calls.empty());
    next.reset();
    old->throwOnFlush = false;
}

TEST_F(AnalyticsLogTest, FlushThrowingInCleanupKeepsTheState) {
    RecordingLogger* logger = newLogger();
    logger->throwOnFlush = true;
    LmAnalyticsLog::initialize(logger, false, false);
    EXPECT_THROW(LmAnalyticsLog::cleanup(true), std::runtime_error);
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, (Calls{"flush", "logEvent"}));
    EXPECT_EQ(logger->events.size(), 1u);
    LmAnalyticsLog::cleanup(false);
    EXPECT_FALSE(LmAnalyticsLog::isInitialized());
    EXPECT_EQ(live.loggers, 0);
}

// A host that calls back into the facade from the code the facade calls out
// to breaks the contract, but must not make the library reach freed memory:
// the state the call started with may be gone when the call-out returns.
enum class CallBackFrom { EventWrite, LogFile, LogEvent };
enum class CallBackTo { Cleanup, Initialize };

struct ReentryCase {
    const char* name;
    CallBackFrom from;
    CallBackTo to;
    // Of the first logger, the events and the log file, over the submission
    // that calls back and one more submission after it.
    Calls calls;
    Calls laterCalls;  // of the logger the call-back initialised, if any
    std::size_t messages;
};

void PrintTo(const ReentryCase& c, std::ostream* os) {
    *os << c.name;
}

class AnalyticsLogReentryTest : public AnalyticsLogTest,
                                public ::testing::WithParamInterface<ReentryCase> {
protected:
    CallLog laterCalls;
    std::optional<CallingBackLog> callingBackLog;
};

TEST_P(AnalyticsLogReentryTest, TheStateLeftBehindIsNotTouchedAndEveryObjectIsDeletedOnce) {
    const ReentryCase& c = GetParam();
    CallingBackLog& log = callingBackLog.emplace(&calls);
    auto* first = new CallingBackLogger(&calls, &live);
    LmAnalyticsLog::initialize(first, true, true);
    const std::function<void()> callBack = [this, &c] {
        if (c.to == CallBackTo::Cleanup) {
            LmAnalyticsLog::cleanup(false);
        } else {
            LmAnalyticsLog::initialize(newLogger(&laterCalls), true, true);
        }
    };
    FixedEvent* event = newEvent();
    switch (c.from) {
        case CallBackFrom::EventWrite:
            event->onWrite = callBack;
            break;
        case CallBackFrom::LogFile:
            log.onMessage = callBack;
            break;
        case CallBackFrom::LogEvent:
            first->onLogEvent = callBack;
            break;
    }
    LmAnalyticsLog::addAction(event);
    EXPECT_EQ(LmAnalyticsLog::isInitialized(), c.to == CallBackTo::Initialize);
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(laterCalls, c.laterCalls);
    EXPECT_EQ(log.messages.size(), c.messages);
    EXPECT_EQ(live.loggers, c.to == CallBackTo::Initialize ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    CallBacks, AnalyticsLogReentryTest,
    ::testing::Values(
        // The state goes while the event writes into its JSON target: the
        // event is deleted, neither echoed nor logged.
        ReentryCase{"EventWriteCallsCleanup",
                    CallBackFrom::EventWrite,
                    CallBackTo::Cleanup,
                    {"write", "delete logger", "delete event", "delete event"},
                    {},
                    0},
        ReentryCase{"EventWriteCallsInitialize",
                    CallBackFrom::EventWrite,
                    CallBackTo::Initialize,
                    {"write", "flush", "delete logger", "delete event", "write", "message"},
                    {"logEvent", "flush"},
                    1},
        // The state goes while the log file takes the echo: the event is
        // deleted, handed to no logger.
        ReentryCase{"LogFileCallsCleanup",
                    CallBackFrom::LogFile,
                    CallBackTo::Cleanup,
                    {"write", "message", "delete logger", "delete event", "delete event"},
                    {},
                    1},
        ReentryCase{
            "LogFileCallsInitialize",
            CallBackFrom::LogFile,
            CallBackTo::Initialize,
            {"write", "message", "flush", "delete logger", "delete event", "write", "message"},
            {"logEvent", "flush"},
            2},
        // The state goes while the logger takes the event: the logger, deleted
        // with the state, is not flushed, and the event went with it.
        ReentryCase{
            "LogEventCallsCleanup",
            CallBackFrom::LogEvent,
            CallBackTo::Cleanup,
            {"write", "message", "logEvent", "delete logger", "delete event", "delete event"},
            {},
            1},
        ReentryCase{"LogEventCallsInitialize",
                    CallBackFrom::LogEvent,
                    CallBackTo::Initialize,
                    {"write", "message", "logEvent", "flush", "delete logger", "delete event",
                     "write", "message"},
                    {"logEvent", "flush"},
                    2}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return info.param.name; });

// A logger whose flush, called by initialize before the old state is
// destroyed, ends that state itself: initialize still builds the new one.
TEST_F(AnalyticsLogTest, InitializeSurvivesAnOldLoggerWhoseFlushEndsTheState) {
    auto* first = new CallingBackLogger(&calls, &live);
    first->onFlush = [] { LmAnalyticsLog::cleanup(false); };
    LmAnalyticsLog::initialize(first, false, false);
    RecordingLogger* second = newLogger(&oldCalls);
    EXPECT_TRUE(LmAnalyticsLog::initialize(second, true, false));
    EXPECT_EQ(calls, (Calls{"flush", "delete logger"}));
    ASSERT_TRUE(LmAnalyticsLog::isInitialized());
    LmAnalyticsLog::addAction(newEvent());
    EXPECT_EQ(oldCalls, (Calls{"logEvent", "flush"}));
    EXPECT_EQ(second->events.size(), 1u);
}

}  // namespace
