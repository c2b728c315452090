#include "logging/LmLoggableEvent.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/Fixtures.h"

namespace {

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

}  // namespace
