// Allocation failure at every point of recording a line, through the real
// library with the echo on and the real logger writing a file: the Nth
// allocation fails, for N = 1, 2, ... until the line is recorded, once and
// from N on. Each failure must end in an exception the host stops on as "out
// of memory" (a number's failed conversion included), never a rejected line
// or std::terminate; the events file must hold whole lines only, the failed
// line's or nothing of it, and the next line must be recorded after it.
// Leaks of the key-value event are found by the sanitizer and valgrind runs.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JsonLinesLogger.h"
#include "LineRecorder.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmLog.h"
#include "robustness/AllocInjector.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace Alloc = LumenfoldRobust::Alloc;
using LF::Analytics::LmAnalyticsLog;
using LF::SampleHost::FailureKind;
using LF::SampleHost::LineOutcome;

class TempFile {
public:
    TempFile() {
        char path[] = "/tmp/lumenfold-host-alloc-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
        }
        mPath = path;
    }
    ~TempFile() { std::remove(mPath.c_str()); }
    const std::string& path() const { return mPath; }
    std::string bytes() const {
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string mPath;
};

// The lines of the events file, each checked to be one whole JSON object.
std::vector<nlohmann::json> wholeLines(const std::string& bytes) {
    std::vector<nlohmann::json> lines;
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "a partial last line: " << bytes;
    std::size_t begin = 0;
    for (std::size_t end; (end = bytes.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = bytes.substr(begin, end - begin);
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a whole line: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

enum class Ending { Recorded, Rejected, OutOfMemory, Other };

struct Attempt {
    Ending ending = Ending::Other;
    std::string what;
    bool fired = false;
};

Attempt recordArmed(LF::SampleHost::LineRecorder& recorder, const std::string& line, long n,
                    Alloc::Mode mode) {
    Attempt attempt;
    LineOutcome outcome;
    bool threw = false;
    FailureKind kind = FailureKind::Other;
    Alloc::arm(n, mode);
    try {
        outcome = recorder.record(line);
    } catch (const std::exception& e) {
        threw = true;
        kind = LF::SampleHost::classifyFailure(e);
        Alloc::disarm();
        attempt.what = e.what();
    }
    attempt.fired = Alloc::fired();
    Alloc::disarm();
    if (threw) {
        attempt.ending = kind == FailureKind::OutOfMemory ? Ending::OutOfMemory : Ending::Other;
    } else if (outcome.kind == LineOutcome::Kind::Recorded) {
        attempt.ending = Ending::Recorded;
    } else {
        attempt.ending = Ending::Rejected;
        attempt.what = outcome.message;
    }
    return attempt;
}

// before, when not empty, is recorded first with no failure, so that the
// logger's buffer holds a line when the armed one joins it.
void failEveryAllocation(const std::string& line, const char* type, bool echo = true,
                         const std::string& before = std::string(), bool onceOnly = false) {
    for (const Alloc::Mode mode : {Alloc::Mode::Once, Alloc::Mode::FromNOn}) {
        if (onceOnly && mode != Alloc::Mode::Once) {
            continue;
        }
        bool completed = false;
        long points = 0;
        for (long n = 1; !completed && n < 100000; ++n) {
            points = n - 1;
            SCOPED_TRACE(std::string(type) +
                         (mode == Alloc::Mode::Once ? ", once" : ", from N on") + ", allocation " +
                         std::to_string(n));
            TempFile events;
            TempFile log;
            ASSERT_TRUE(LF::Utility::Log::LmLog::open(log.path()));
            LF::SampleHost::LoggerReport report;
            LmAnalyticsLog::initialize(
                LF::SampleHost::JsonLinesLogger::open(events.path(), report).release(),
                /*flushEachAction=*/false, echo);
            LF::SampleHost::LineRecorder recorder;
            const std::size_t first = before.empty() ? 0 : 1;
            if (first != 0) {
                ASSERT_EQ(recorder.record(before).kind, LineOutcome::Kind::Recorded);
            }

            const Attempt attempt = recordArmed(recorder, line, n, mode);
            completed = !attempt.fired;
            if (completed) {
                EXPECT_EQ(attempt.ending, Ending::Recorded) << attempt.what;
            } else {
                // Never a rejected line: the host stops on memory exhaustion.
                EXPECT_TRUE(attempt.ending == Ending::OutOfMemory ||
                            attempt.ending == Ending::Recorded)
                    << "ended with: " << attempt.what;
            }
            // The library and the logger go on: the next line is recorded.
            EXPECT_EQ(recorder.record(line).kind, LineOutcome::Kind::Recorded);
            LmAnalyticsLog::cleanup(/*flushLogger=*/true);
            LF::Utility::Log::LmLog::close();

            const std::vector<nlohmann::json> lines = wholeLines(events.bytes());
            ASSERT_EQ(lines.size(), first + (attempt.ending == Ending::Recorded ? 2u : 1u));
            for (const nlohmann::json& l : lines) {
                EXPECT_EQ(l["type"], type);
            }
            // A line that failed in the logger was received, not written.
            EXPECT_EQ(report.written, lines.size());
            EXPECT_LE(report.events - report.written,
                      attempt.ending == Ending::OutOfMemory ? 1u : 0u);
        }
        EXPECT_TRUE(completed) << "the line was never recorded";
        std::printf("%s, %s: %ld allocation points\n", type,
                    mode == Alloc::Mode::Once ? "once" : "from N on", points);
    }
}

TEST(LineRecorderAllocation, KeyValueLineIsWholeOrAbsent) {
    failEveryAllocation(
        R"({"event":"Login","user_unencrypted":"alice@example.org","attempt":3,)"
        R"("ratio":0.25,"remembered":true,"note":"a text longer than the small buffer"})",
        "KeyValueEvent");
}

// A line longer than the room left in the logger's buffer (128 KiB) makes the
// buffer grow as the line joins it. The echo is off and each allocation fails
// once only: the point is the growth, and the line is slow under valgrind.
TEST(LineRecorderAllocation, LongLineIsWholeOrAbsent) {
    failEveryAllocation(R"({"id_unencrypted":"x","text":")" + std::string(132000, 'a') + "\"}",
                        "KeyValueEvent", /*echo=*/false, R"({"id_unencrypted":"y"})",
                        /*onceOnly=*/true);
}

TEST(LineRecorderAllocation, ActionLineIsWholeOrAbsent) {
    failEveryAllocation(
        R"({"origin_server":"app.example.org","context_identity":"user-1","status":"ok",)"
        R"("context_call":"openDocument","source_service":"desktop","api_category":"docs",)"
        R"("duration":125,"consumer_src":"menu","session":7})",
        "AnalyticsEvent");
}

}  // namespace
