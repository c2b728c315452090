// Allocation failure at every point of a keyed submission and of the
// pseudonymiser's construction: the Nth allocation fails, for N = 1, 2, ...
// until the call completes, once and from N on. After each failure the
// exception is std::bad_alloc (or the echo's "write error"), the event is
// either the caller's in one of the documented states or gone with the
// library, nothing leaks, and the clear text is nowhere.
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser/error.hpp>

#include "analytics/LmAnalyticsLog.h"
#include "pseudonym/KeyedReference.h"
#include "pseudonym/LmKeyedPseudonymiser.h"
#include "robustness/AllocInjector.h"
#include "robustness/JsonOracle.h"
#include "robustness/RobustDoubles.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsLog;
using LF::Privacy::LmKeyedPseudonymiser;
using LumenfoldRobust::Live;
using LumenfoldRobust::LoggerTrace;
using LumenfoldRobust::TapeLog;
using LumenfoldRobust::TraceKvEvent;
using LumenfoldRobust::TraceLogger;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
namespace Alloc = LumenfoldRobust::Alloc;
namespace Oracle = LumenfoldTest::Oracle;

const unsigned char kKey[16] = {0x3c, 0x91, 0x0e, 0xa7, 0x58, 0xf2, 0x6d, 0x14,
                                0xb9, 0x27, 0xc0, 0x8e, 0x45, 0xda, 0x73, 0x06};
const std::wstring kClearText = L"alice@example.org";

enum class Thrown { Nothing, BadAlloc, WriteError, Other };

// Runs op with the Nth allocation failing and disarms on every path; what
// names the exception when it is not a documented one.
template <typename Op>
Thrown runArmed(long n, Alloc::Mode mode, Op op, std::string& what) {
    Alloc::arm(n, mode);
    try {
        op();
        Alloc::disarm();
        return Thrown::Nothing;
    } catch (const std::bad_alloc&) {
        Alloc::disarm();
        return Thrown::BadAlloc;
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        Alloc::disarm();
        what = e.what();
        return e.message() == "write error" ? Thrown::WriteError : Thrown::Other;
    } catch (const std::exception& e) {
        Alloc::disarm();
        what = e.what();
        return Thrown::Other;
    } catch (...) {
        Alloc::disarm();
        return Thrown::Other;
    }
}

std::wstring expectedUuid() {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t unit : Oracle::utf16Units(kClearText)) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    const std::uint64_t digest = LumenfoldTest::referenceKeyedDigest(kKey, bytes);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return Oracle::widen(text);
}

// What a failed call may leave with the caller: the event untouched, or its
// key erased and "UUID" not written (the writer may have left it empty).
const Pairs kUntouched = {{L"name", L"x"}, {L"user_unencrypted", kClearText}, {L"z.y", L"2"}};
const Pairs kErased = {{L"name", L"x"}, {L"z.y", L"2"}};
const Pairs kErasedEmptyUuid = {{L"name", L"x"}, {L"z.y", L"2"}, {L"UUID", L""}};

struct Tally {
    long untouched = 0, erased = 0, library = 0, recovered = 0;
};

// One attempt with the Nth allocation failing. Answers true when the call
// completed without an injected failure.
bool submitOnce(const LmKeyedPseudonymiser& keyed, long n, Alloc::Mode mode, Tally& tally) {
    Live live;
    TapeLog log;
    LoggerTrace trace;
    LmAnalyticsLog::initialize(new TraceLogger(live, trace), true, true);
    auto* event = new TraceKvEvent(live);
    for (const auto& pair : kUntouched) {
        event->writeString(pair.first, pair.second);
    }
    std::string what;
    const Thrown thrown = runArmed(
        n, mode, [&] { keyed.addUnencryptedAction(event); }, what);
    const bool fired = Alloc::fired();

    if (thrown == Thrown::Nothing) {
        tally.recovered += fired ? 1 : 0;
        EXPECT_EQ(trace.logged, 1);
        EXPECT_EQ(trace.flushes, 1);
        EXPECT_EQ(live.events, 1) << "the logger holds the event";
        EXPECT_EQ(log.messageCount(), 1u);
        if (log.messageCount() == 1u) {
            Oracle::Json record;
            std::string error;
            EXPECT_TRUE(Oracle::parseEchoText(log.message(0), record, error)) << error;
            EXPECT_EQ(record.size(), 3u) << record.dump();
            EXPECT_TRUE(Oracle::holds(record, L"name", L"x"));
            EXPECT_TRUE(Oracle::holds(record, L"z.y", L"2"));
            EXPECT_TRUE(Oracle::holds(record, L"UUID", expectedUuid())) << record.dump();
            EXPECT_EQ(log.message(0).find(kClearText), std::wstring::npos);
        }
    } else {
        EXPECT_TRUE(fired) << "threw without an injected failure: " << what;
        EXPECT_TRUE(thrown == Thrown::BadAlloc || thrown == Thrown::WriteError)
            << "an undocumented exception: " << what;
        EXPECT_EQ(trace.logged, 0);
        EXPECT_EQ(log.messageCount(), 0u) << "a failed call echoed";
        if (live.events == 1) {
            // Thrown before the submission: the caller's, as documented.
            const Pairs left = LumenfoldRobust::pairsOf(*event);
            const bool untouched = left == kUntouched;
            const bool erased = left == kErased || left == kErasedEmptyUuid;
            EXPECT_TRUE(untouched || erased) << "an undocumented state of the event";
            tally.untouched += untouched ? 1 : 0;
            tally.erased += erased ? 1 : 0;
            delete static_cast<LF::Logging::LmLoggableEvent*>(event);
        } else {
            // Submitted, and deleted when its echo failed.
            EXPECT_EQ(live.events, 0);
            ++tally.library;
        }
    }
    LmAnalyticsLog::cleanup(false);
    EXPECT_EQ(live.loggers, 0) << "a logger leaked or was deleted twice";
    EXPECT_EQ(live.events, 0) << "an event leaked or was deleted twice";
    return thrown == Thrown::Nothing && !fired;
}

TEST(KeyedPseudonymAllocationFailure, EveryPointOfTheSubmission) {
    const LmKeyedPseudonymiser keyed(kKey);
    long completedAfter[2] = {-1, -1};
    for (const Alloc::Mode mode : {Alloc::Mode::Once, Alloc::Mode::FromNOn}) {
        const bool once = mode == Alloc::Mode::Once;
        Tally tally;
        for (long n = 1; n <= 10000; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n) +
                         (once ? " only" : " and later"));
            if (submitOnce(keyed, n, mode, tally)) {
                completedAfter[once ? 0 : 1] = n - 1;
                break;
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        std::cout << "[ points   ] keyed addUnencryptedAction, "
                  << (once ? "fail once" : "fail from N on") << ": " << completedAfter[once ? 0 : 1]
                  << " allocations; the caller's: " << tally.untouched << " untouched, "
                  << tally.erased << " key erased; the library's: " << tally.library << "; "
                  << tally.recovered << " completed over the failure\n";
        // The loop reaches every documented outcome.
        EXPECT_GT(tally.untouched, 0);
        EXPECT_GT(tally.erased, 0);
        EXPECT_GT(tally.library, 0);
    }
    EXPECT_GT(completedAfter[0], 0) << "never completed";
    EXPECT_EQ(completedAfter[0], completedAfter[1]);
}

TEST(KeyedPseudonymAllocationFailure, EveryPointOfTheConstruction) {
    for (long n = 1; n <= 100; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        std::optional<LmKeyedPseudonymiser> keyed;
        std::string what;
        const Thrown thrown = runArmed(
            n, Alloc::Mode::Once, [&] { keyed.emplace(kKey); }, what);
        if (thrown == Thrown::Nothing) {
            ASSERT_FALSE(Alloc::fired()) << "completed over a failed allocation";
            EXPECT_GE(n, 2) << "the key's copy is allocated";
            return;
        }
        EXPECT_EQ(thrown, Thrown::BadAlloc) << what;
        EXPECT_FALSE(keyed.has_value());
    }
    ADD_FAILURE() << "never completed";
}

}  // namespace
