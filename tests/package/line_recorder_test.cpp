// The sample host's recording of a line through the real library: a line the
// library's echo cannot print is rejected with the library's message and the
// next line is recorded; a line with two keys to anonymise never reaches the
// library; and the host tells a content error from a failure that must stop
// the run.
#include "LineRecorder.h"

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/string_path.hpp>

#include "analytics/LmAnalyticsLog.h"
#include "support/Fixtures.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsLog;
using LF::SampleHost::classifyFailure;
using LF::SampleHost::FailureKind;
using LF::SampleHost::failureMessage;
using LF::SampleHost::LineOutcome;
using LF::SampleHost::LineRecorder;
using LumenfoldTest::CapturingLog;
using LumenfoldTest::RecordingLogger;

const char* const kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";
const char* const kAction =
    R"({"origin_server":"o","context_identity":"i","status":"s","context_call":"c",)"
    R"("source_service":"v","api_category":"a","session":3})";

// The library initialised with a recording logger and a capturing log file.
class LineRecorderTest : public ::testing::Test {
protected:
    void start(bool echo) {
        logger = new RecordingLogger;
        LmAnalyticsLog::initialize(logger, /*flushEachAction=*/false, echo);
    }
    void TearDown() override { LmAnalyticsLog::cleanup(/*flushLogger=*/false); }

    CapturingLog log;
    RecordingLogger* logger = nullptr;
    LineRecorder recorder;
};

// Keys the echo cannot print as one JSON object: the echo throws, and that
// line alone is rejected; without the echo the same line is recorded.
TEST_F(LineRecorderTest, RejectsALineTheEchoCannotPrintAndGoesOn) {
    const char* const lines[] = {
        R"({"id_unencrypted":"x","a":"1","a.b":"2"})",  // a value and a child under "a"
        R"({"id_unencrypted":"x","":"v"})",             // a value for the root itself
        R"({"id_unencrypted":"x","UUID.x":"1"})",       // a child of the digest's key
    };
    for (const bool echo : {true, false}) {
        for (const char* line : lines) {
            start(echo);
            const LineOutcome outcome = recorder.record(line);
            if (echo) {
                EXPECT_EQ(outcome.kind, LineOutcome::Kind::Rejected) << line;
                EXPECT_EQ(outcome.column, 0u);
                EXPECT_EQ(outcome.message, kUnrepresentable) << line;
                EXPECT_TRUE(logger->events.empty()) << line;
                EXPECT_TRUE(log.messages.empty()) << line;
            } else {
                EXPECT_EQ(outcome.kind, LineOutcome::Kind::Recorded) << outcome.message;
                EXPECT_EQ(logger->events.size(), 1u) << line;
            }
            // The library stays usable: the next line is recorded whole.
            EXPECT_EQ(recorder.record(kAction).kind, LineOutcome::Kind::Recorded);
            ASSERT_EQ(logger->events.size(), echo ? 1u : 2u);
            EXPECT_EQ(log.messages.size(), echo ? 1u : 0u);
            LmAnalyticsLog::cleanup(false);
            log.messages.clear();
        }
    }
}

// A property tree path error raised inside the submission (here by the
// logger, standing in for the echo's refusal of a key deeper than its limit)
// rejects that line with its message, for either kind of event; the next line
// is recorded.
class PathRefusingLogger : public RecordingLogger {
public:
    void logEvent(LF::Logging::LmLoggableEvent* event) override {
        RecordingLogger::logEvent(event);
        if (refuseNext) {
            refuseNext = false;
            throw boost::property_tree::ptree_bad_path("key has more than 64 segments",
                                                       boost::property_tree::wpath(L"s.s"));
        }
    }
    bool refuseNext = true;
};

TEST_F(LineRecorderTest, RejectsALineTheLibraryRefusesAsABadPath) {
    auto* refusing = new PathRefusingLogger;
    LmAnalyticsLog::initialize(refusing, /*flushEachAction=*/false, /*echoToLogFile=*/true);
    for (const char* line : {R"({"id_unencrypted":"x","s.s":"1"})", kAction}) {
        refusing->refuseNext = true;
        const LineOutcome outcome = recorder.record(line);
        EXPECT_EQ(outcome.kind, LineOutcome::Kind::Rejected) << line;
        EXPECT_EQ(outcome.message, "key has more than 64 segments (s.s)") << line;
        EXPECT_EQ(recorder.record(line).kind, LineOutcome::Kind::Recorded) << line;
    }
    EXPECT_EQ(refusing->events.size(), 4u);
}

// The echo refuses a key of more name segments than its limit: with the echo
// on, that line alone is rejected with the library's message; a key at the
// limit, and the same deep key with the echo off, are recorded.
TEST_F(LineRecorderTest, RejectsAKeyDeeperThanTheEchoLimit) {
    const auto lineWithDepth = [](int segments) {
        std::string key = "s";
        for (int i = 1; i < segments; ++i) {
            key += ".s";
        }
        return R"({"id_unencrypted":"x",")" + key + R"(":"1"})";
    };
    for (const bool echo : {true, false}) {
        start(echo);
        EXPECT_EQ(recorder.record(lineWithDepth(64)).kind, LineOutcome::Kind::Recorded);
        const LineOutcome deep = recorder.record(lineWithDepth(65));
        if (echo) {
            EXPECT_EQ(deep.kind, LineOutcome::Kind::Rejected);
            EXPECT_EQ(deep.message.rfind("key has more than 64 segments", 0), 0u) << deep.message;
            EXPECT_EQ(logger->events.size(), 1u);
        } else {
            EXPECT_EQ(deep.kind, LineOutcome::Kind::Recorded) << deep.message;
            EXPECT_EQ(logger->events.size(), 2u);
        }
        EXPECT_EQ(recorder.record(kAction).kind, LineOutcome::Kind::Recorded);
        LmAnalyticsLog::cleanup(false);
    }
}

// The library anonymises only the first key containing "unencrypted"; a
// second one would be written in clear, so the line is refused before the
// library sees it.
TEST_F(LineRecorderTest, RefusesMoreThanOneKeyToAnonymise) {
    start(true);
    const LineOutcome outcome =
        recorder.record(R"({"device_unencrypted":"SN-1","note":"n","serial_unencrypted":"SN-2"})");
    EXPECT_EQ(outcome.kind, LineOutcome::Kind::Rejected);
    EXPECT_EQ(outcome.message.find("more than one key contains \"unencrypted\" "
                                   "(\"device_unencrypted\" and \"serial_unencrypted\")"),
              0u)
        << outcome.message;
    EXPECT_NE(outcome.message.find("recorded in clear"), std::string::npos);
    EXPECT_TRUE(logger->events.empty());
    EXPECT_TRUE(log.messages.empty());
    // One such key is anonymised.
    EXPECT_EQ(recorder.record(R"({"device_unencrypted":"SN-1","note":"n"})").kind,
              LineOutcome::Kind::Recorded);
    ASSERT_EQ(logger->events.size(), 1u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].find(L"SN-1"), std::wstring::npos);
    EXPECT_NE(log.messages[0].find(L"\"UUID\""), std::wstring::npos);
}

TEST_F(LineRecorderTest, ReportsWhatTheParserAndTheFieldsRefuse) {
    start(true);
    struct Case {
        const char* line;
        std::size_t column;
        const char* message;
    };
    const Case cases[] = {
        {"{\"a\":1", 7, "expected ',' or '}' (the object is not closed)"},
        {R"({"id_unencrypted":"x","n":null})", 0,
         "the value of \"n\" is null; a key-value event holds texts, numbers, true or false"},
        {R"({"origin_server":"o"})", 0, "missing field \"context_identity\""},
        {"{\"k\\u001b[2J\":1}", 0,
         "unknown field \"k\\u001b[2J\" (a key-value event needs a key that contains "
         "\"unencrypted\")"},
        {R"({"origin_server":"o","context_identity":"i","status":"s","context_call":"c",)"
         R"("source_service":"v","api_category":"a","duration":1.5})",
         0, "\"duration\" must be a whole number of milliseconds from 0 to 9223372036854775807"},
    };
    for (const Case& c : cases) {
        const LineOutcome outcome = recorder.record(c.line);
        EXPECT_EQ(outcome.kind, LineOutcome::Kind::Rejected) << c.line;
        EXPECT_EQ(outcome.column, c.column) << c.line;
        EXPECT_EQ(outcome.message, c.message) << c.line;
    }
    EXPECT_TRUE(logger->events.empty());
    EXPECT_EQ(recorder.record(" \t ").kind, LineOutcome::Kind::Blank);
}

// What each exception the library documents means for the run.
TEST(LineRecorderFailure, ClassifiesTheLibrarysExceptions) {
    namespace pt = boost::property_tree;
    struct Case {
        const char* name;
        std::exception_ptr failure;
        FailureKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"unrepresentable",
         std::make_exception_ptr(pt::json_parser::json_parser_error(kUnrepresentable, "", 0)),
         FailureKind::Content, kUnrepresentable},
        {"write error",
         std::make_exception_ptr(pt::json_parser::json_parser_error("write error", "", 0)),
         FailureKind::OutOfMemory, "write error"},
        {"bad path", std::make_exception_ptr(pt::ptree_bad_path("key too deep", pt::wpath(L"a.b"))),
         FailureKind::Content, nullptr},
        {"bad data",
         std::make_exception_ptr(pt::ptree_bad_data("conversion failed", std::string("x"))),
         FailureKind::Content, "conversion failed"},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), FailureKind::OutOfMemory, nullptr},
        {"system_error",
         std::make_exception_ptr(
             std::system_error(ENOSPC, std::generic_category(), "cannot write")),
         FailureKind::Other, nullptr},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("clock")), FailureKind::Other,
         "clock"},
    };
    for (const Case& c : cases) {
        try {
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(classifyFailure(e), c.kind) << c.name;
            if (c.message != nullptr) {
                EXPECT_EQ(failureMessage(e), c.message) << c.name;
            }
        }
    }
}

}  // namespace
