// A program linked against the shared libraries, as a host is, catches the
// property tree's exceptions that an echo lets through by their type. Their
// type information is not in the libraries' dynamic symbol tables (Boost does
// not mark these classes for export): the C++ runtime matches the catching
// program's type information with the library's by name.
#include <cstdint>
#include <locale>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "CoreDoubles.h"
#include "analytics/LmAnalyticsLog.h"
#include "io/LmKeyValueSink.h"
#include "support/FailingNumPut.h"
#include "support/TestPlatform.h"

namespace {

namespace pt = boost::property_tree;
using LumenfoldTest::CapturingLog;
using LumenfoldTest::FixedEvent;
using LumenfoldTest::LiveCount;
using Vantrel::Lumenfold::Analytics::LmAnalyticsLog;

// Writes one integer while the allocation of its conversion stream's buffer
// fails: memory exhaustion, raised as std::bad_alloc although the stream
// swallows it. Ten digits: a text of one would fit in the stream's first,
// inline buffer.
class StarvedNumberEvent : public LumenfoldTest::TestEvent {
public:
    explicit StarvedNumberEvent(LiveCount* live) : TestEvent(live) {}
    void write(Vantrel::Lumenfold::IO::LmKeyValueSink& sink) const override {
        const LumenfoldTest::AllocationFailureGuard guard;
        LumenfoldTest::failAllocationsFrom(1024);
        sink.writeInt(L"n", 2147483647);
    }
};

// Writes the integer that a global locale's facet refuses: a value the
// property tree cannot convert, raised as ptree_bad_data.
class RefusedNumberEvent : public LumenfoldTest::TestEvent {
public:
    explicit RefusedNumberEvent(LiveCount* live) : TestEvent(live) {}
    void write(Vantrel::Lumenfold::IO::LmKeyValueSink& sink) const override {
        const LumenfoldTest::GlobalLocale locale(
            std::locale(std::locale::classic(), new LumenfoldTest::FailingNumPut(false)));
        sink.writeInt(L"n", LumenfoldTest::FailingNumPut::kRefusedInteger);
    }
};

class SharedLibraryExceptionsTest : public ::testing::Test {
protected:
    void SetUp() override { LmAnalyticsLog::initialize(nullptr, false, true); }
    void TearDown() override {
        LmAnalyticsLog::cleanup(false);
        EXPECT_EQ(live.events, 0);
    }

    CapturingLog log;
    LiveCount live;
};

TEST_F(SharedLibraryExceptionsTest, WriterErrorIsCaughtAsJsonParserError) {
    // A member with a value of its own and a member below it.
    try {
        LmAnalyticsLog::addAction(new FixedEvent({{L"a", L"x"}, {L"a.b", L"y"}}, &live, nullptr));
        ADD_FAILURE() << "no exception";
    } catch (const pt::json_parser::json_parser_error& e) {
        EXPECT_EQ(e.message(), "ptree contains data that cannot be represented in JSON format");
    }
    EXPECT_TRUE(log.messages.empty());
}

#if LUMENFOLD_TEST_ALLOCATION_ACROSS_DLLS
TEST_F(SharedLibraryExceptionsTest, FailedConversionIsCaughtAsBadDataAndAsTheBase) {
    EXPECT_THROW(LmAnalyticsLog::addAction(new RefusedNumberEvent(&live)), pt::ptree_bad_data);
    EXPECT_THROW(LmAnalyticsLog::addAction(new RefusedNumberEvent(&live)), pt::ptree_error);
    // A conversion that ran out of memory is not a refused value.
    EXPECT_THROW(LmAnalyticsLog::addAction(new StarvedNumberEvent(&live)), std::bad_alloc);
    // The library goes on.
    LmAnalyticsLog::addAction(new FixedEvent({{L"a", L"x"}}, &live, nullptr));
    EXPECT_EQ(log.messages, std::vector<std::wstring>{L"{\n    \"a\": \"x\"\n}\n"});
}
#endif

}  // namespace
