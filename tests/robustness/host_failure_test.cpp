// Host components that throw: one row per failure rule of the facade, the
// anonymised submission and the action's serialisation. Each row says what
// throws, and checks what survives: the library's state, who owns the event,
// what reached the log file, and that the next submission echoes a complete
// record of its own.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "JsonOracle.h"
#include "RobustDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "logging/LmIsoTime.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsLog;
using LumenfoldRobust::Live;
using LumenfoldRobust::LoggerTrace;
using LumenfoldRobust::PairsEvent;
using LumenfoldRobust::TapeLog;
using LumenfoldRobust::TraceFacet;
using LumenfoldRobust::TraceKvEvent;
using LumenfoldRobust::TraceLogger;
namespace Oracle = LumenfoldTest::Oracle;

// Looked for in the echo, and used to compute the digest that must replace it.
const std::wstring kClearText = L"bob@example.org";

// One row's state. The pointers stay usable while the library or a logger owns the objects, which
// lets a row switch a fake's throwing on and off and inspect what the logger holds.
struct World {
    Live live;
    TapeLog log;
    LoggerTrace trace0, trace1;
    TraceLogger* logger0 = nullptr;
    TraceLogger* logger1 = nullptr;
    LF::Logging::LmLoggableEvent* event = nullptr;
    TraceKvEvent* kvEvent = nullptr;

    // The echo is always on, so each submission that gets through leaves a message. Flushing after
    // each event is off by default, which keeps throwOnFlush from firing on a plain submission.
    void initialise(bool flushEach = false) {
        logger0 = new TraceLogger(live, trace0);
        LmAnalyticsLog::initialize(logger0, flushEach, true);
    }
    // Writes the pairs before a row switches any throwing on, and returns the event so that a row
    // can set its flag in the same statement.
    TraceKvEvent* newKvEvent() {
        kvEvent = new TraceKvEvent(live);
        kvEvent->writeString(L"name", L"x");
        kvEvent->writeString(L"user_unencrypted", kClearText);
        return kvEvent;
    }
};

// Actions are not counted themselves; the facet is, and it is deleted with its action, so
// live.facets shows whether the action is gone.
LF::Analytics::LmAnalyticsBaseAction* newAction(World& w, bool facetThrows) {
    const LF::Common::LmString a(L"srv"), b(L"id"), c(L"ok"), d(L"call"), e(L"svc"), f(L"cat");
    LF::Analytics::LmAnalyticsBaseAction* action = LmAnalyticsLog::createAction(a, b, c, d, e, f);
    action->addFacet(new TraceFacet(w.live, L"job", facetThrows));
    return action;
}

// The next submission works and its echo holds only its own record.
void checkNextEchoIsWhole(World& w, TraceLogger* owner, const LoggerTrace& trace) {
    ASSERT_TRUE(LmAnalyticsLog::isInitialized());
    // Compared as differences, because some rows have already logged or echoed an event when this
    // is called.
    const std::size_t messages = w.log.messageCount();
    const int logged = trace.logged;
    LmAnalyticsLog::addAction(new PairsEvent(w.live, {{L"next", L"1"}}));
    ASSERT_EQ(w.log.messageCount(), messages + 1);
    Oracle::Json record;
    std::string error;
    ASSERT_TRUE(Oracle::parseEchoText(w.log.message(messages), record, error)) << error;
    // Equality with the whole record, not a search for a key: anything left in the library from
    // the failed echo would make the two differ.
    EXPECT_EQ(record, Oracle::Json::parse(R"({"next": "1"})"));
    EXPECT_EQ(trace.logged, logged + 1);
    // The logger must hold each event it has counted, including one whose logEvent threw. In that
    // row, one event was held before and two are now.
    EXPECT_EQ(owner->events.size(), static_cast<std::size_t>(trace.logged));
}

// The key-value event failed before anything was changed: it is still the
// caller's (deleted here), with its pairs as they were, and nothing was
// logged or echoed.
void expectUnchangedWithTheCaller(World& w) {
    using P = std::vector<std::pair<std::wstring, std::wstring>>;
    // Compares keys, values and order. The caller must have switched the event's throwing off
    // first, as the pairs are read from that same event.
    EXPECT_EQ(LumenfoldRobust::pairsOf(*w.kvEvent),
              (P{{L"name", L"x"}, {L"user_unencrypted", kClearText}}));
    EXPECT_EQ(w.trace0.logged, 0);
    EXPECT_EQ(w.log.messageCount(), 0u);
    // Nobody else will delete it, and the count of live events must be 0 at the end of the row.
    delete static_cast<LF::Logging::LmLoggableEvent*>(w.kvEvent);
    checkNextEchoIsWhole(w, w.logger0, w.trace0);
}

// setup arranges the fault, op must throw it, and check looks at what is left. check also has to
// switch the fault off before it submits anything more, or the fake would throw again.
struct Row {
    const char* rule;
    std::function<void(World&)> setup;
    std::function<void(World&)> op;
    const char* expectedWhat;  // the message of the std::runtime_error the fake throws
    std::function<void(World&)> check;
};

// Each row gets a World of its own, so the rows do not depend on their order.
std::vector<Row> rows() {
    return {
        {"initialize: flushing the previous logger throws: the old state stays, the new "
         "logger is not taken over",
         [](World& w) {
             w.initialise();
             w.logger0->throwOnFlush = true;
             w.logger1 = new TraceLogger(w.live, w.trace1);
         },
         [](World& w) { LmAnalyticsLog::initialize(w.logger1, true, true); }, "flush failed",
         [](World& w) {
             // The old logger is flushed before anything is torn down, so a throw at that point
             // finds the old state whole, and neither logger has been deleted.
             EXPECT_EQ(w.trace0.deletions, 0);
             EXPECT_EQ(w.trace1.deletions, 0);
             EXPECT_EQ(w.trace1.flushes, 0);
             w.logger0->throwOnFlush = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
             EXPECT_EQ(w.trace1.logged, 0);
             delete w.logger1;  // still the caller's
         }},
        {"cleanup(true): the flush throws: the state stays",
         [](World& w) {
             w.initialise();
             w.logger0->throwOnFlush = true;
         },
         [](World&) { LmAnalyticsLog::cleanup(true); }, "flush failed",
         [](World& w) {
             // The flush comes before the deletion, so the logger is still there, and the state
             // goes on working once flushing succeeds.
             EXPECT_EQ(w.trace0.deletions, 0);
             w.logger0->throwOnFlush = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addAction: logEvent throws: the event belongs to the logger",
         [](World& w) {
             w.initialise();
             // The fake throws only after storing the event, as the check for one held event
             // shows. The library must not delete the event then, or the logger would hold a dead
             // pointer.
             w.logger0->throwOnLogEvent = true;
             w.event = new PairsEvent(w.live, {{L"k", L"v"}});
         },
         [](World& w) { LmAnalyticsLog::addAction(w.event); }, "logEvent failed",
         [](World& w) {
             ASSERT_EQ(w.logger0->events.size(), 1u);
             EXPECT_EQ(w.logger0->events[0].get(), w.event);
             EXPECT_EQ(w.live.events, 1);
             EXPECT_EQ(w.log.messageCount(), 1u) << "the echo comes before the hand-over";
             w.logger0->throwOnLogEvent = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addAction: the flush after logEvent throws: the event belongs to the logger",
         [](World& w) {
             // The one row that flushes after each event; without that, addAction would not reach
             // the fault.
             w.initialise(true);
             w.logger0->throwOnFlush = true;
             w.event = new PairsEvent(w.live, {{L"k", L"v"}});
         },
         [](World& w) { LmAnalyticsLog::addAction(w.event); }, "flush failed",
         [](World& w) {
             ASSERT_EQ(w.logger0->events.size(), 1u);
             EXPECT_EQ(w.logger0->events[0].get(), w.event);
             EXPECT_EQ(w.trace0.flushes, 1);
             EXPECT_EQ(w.log.messageCount(), 1u);
             // Needed before the next submission, which flushes as well.
             w.logger0->throwOnFlush = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addAction: the log file's addMessage throws: the event is deleted, never logged",
         [](World& w) {
             w.initialise();
             w.log.throwOnMessage = true;
             w.event = new PairsEvent(w.live, {{L"k", L"v"}});
         },
         [](World& w) { LmAnalyticsLog::addAction(w.event); }, "addMessage failed",
         [](World& w) {
             // The echo failed before the hand-over, so the logger saw nothing and the library
             // deleted the event it had been given. w.event now points to a deleted object and is
             // not read here.
             EXPECT_EQ(w.trace0.logged, 0);
             EXPECT_EQ(w.live.events, 0);
             EXPECT_EQ(w.log.messageCount(), 0u);
             w.log.throwOnMessage = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addAction: the event's write throws: the event is deleted, nothing is echoed, the "
         "next echo holds nothing of it",
         [](World& w) {
             w.initialise();
             w.event = new PairsEvent(w.live, {{L"partial", L"p"}, {L"never", L"n"}}, 1);
         },
         [](World& w) { LmAnalyticsLog::addAction(w.event); }, "event write failed",
         [](World& w) {
             EXPECT_EQ(w.trace0.logged, 0);
             EXPECT_EQ(w.live.events, 0);
             EXPECT_EQ(w.log.messageCount(), 0u);
             // The next record must be exactly {"next": "1"}, so a pair written before the throw
             // may not turn up in it.
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addAction: a facet's write throws: the action and its facet are deleted, nothing "
         "is echoed",
         [](World& w) {
             w.initialise();
             w.event = newAction(w, true);
         },
         [](World& w) { LmAnalyticsLog::addAction(w.event); }, "facet write failed",
         [](World& w) {
             EXPECT_EQ(w.trace0.logged, 0);
             // At 0, the facet that threw has been deleted together with the action that owned it.
             EXPECT_EQ(w.live.facets, 0);
             EXPECT_EQ(w.log.messageCount(), 0u);
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addUnencryptedAction: the key list throws: the event stays with the caller, "
         "unchanged",
         [](World& w) {
             w.initialise();
             w.newKvEvent()->throwOnGetKeys = true;
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); }, "getKeys failed",
         [](World& w) {
             // Switched off before the pairs are compared, so that the check does not run into the
             // fault it is checking.
             w.kvEvent->throwOnGetKeys = false;
             expectUnchangedWithTheCaller(w);
         }},
        {"addUnencryptedAction: the reader throws: the event stays with the caller, unchanged",
         [](World& w) {
             w.initialise();
             w.newKvEvent()->throwOnRead = true;
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); }, "readString failed",
         [](World& w) {
             w.kvEvent->throwOnRead = false;
             expectUnchangedWithTheCaller(w);
         }},
        {"addUnencryptedAction: the writer throws: the event stays with the caller, its key "
         "erased and no UUID",
         [](World& w) {
             w.initialise();
             w.newKvEvent()->throwOnUuidWrite = true;
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); }, "writeString failed",
         [](World& w) {
             using P = std::vector<std::pair<std::wstring, std::wstring>>;
             // The key is erased before UUID is written, so a failed write loses the clear text
             // but does not leave it beside its digest.
             EXPECT_EQ(LumenfoldRobust::pairsOf(*w.kvEvent), (P{{L"name", L"x"}}));
             EXPECT_EQ(w.trace0.logged, 0);
             EXPECT_EQ(w.log.messageCount(), 0u);
             delete static_cast<LF::Logging::LmLoggableEvent*>(w.kvEvent);
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addUnencryptedAction: logEvent throws: the anonymised event belongs to the logger",
         [](World& w) {
             w.initialise();
             w.logger0->throwOnLogEvent = true;
             w.newKvEvent();
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); }, "logEvent failed",
         [](World& w) {
             ASSERT_EQ(w.logger0->events.size(), 1u);
             EXPECT_EQ(w.logger0->events[0].get(),
                       static_cast<LF::Logging::LmLoggableEvent*>(w.kvEvent));
             using P = std::vector<std::pair<std::wstring, std::wstring>>;
             // UUID comes after name because the old pair is erased and the new one is added at
             // the end. Its value is the reference digest of the clear text.
             EXPECT_EQ(LumenfoldRobust::pairsOf(*w.kvEvent),
                       (P{{L"name", L"x"},
                          {L"UUID", Oracle::widen(Oracle::referenceDigestText(kClearText))}}));
             ASSERT_EQ(w.log.messageCount(), 1u);
             EXPECT_EQ(w.log.message(0).find(kClearText), std::wstring::npos);
             w.logger0->throwOnLogEvent = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
        {"addUnencryptedAction: the log file's addMessage throws: the event is deleted",
         [](World& w) {
             w.initialise();
             w.log.throwOnMessage = true;
             w.newKvEvent();
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); }, "addMessage failed",
         [](World& w) {
             // By now the event has been submitted, so the library deletes it. In the three rows
             // above where the event's own functions throw, it had not been submitted and stayed
             // with the caller.
             EXPECT_EQ(w.live.events, 0);
             EXPECT_EQ(w.trace0.logged, 0);
             w.log.throwOnMessage = false;
             checkNextEchoIsWhole(w, w.logger0, w.trace0);
         }},
    };
}

TEST(HostFailure, EachRuleLeavesItsDocumentedState) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.rule);
        // Built anew for each row, after the previous row's cleanup has left the library
        // uninitialised.
        World w;
        row.setup(w);
        try {
            row.op(w);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::runtime_error& e) {
            // The text tells which fake threw, so a row cannot pass on a runtime_error from
            // another place.
            EXPECT_STREQ(e.what(), row.expectedWhat);
        }
        row.check(w);
        // Deletes the logger with the events it holds, without a flush. The three counts below are
        // then 0 unless the row lost or double-deleted something.
        LmAnalyticsLog::cleanup(false);
        EXPECT_FALSE(LmAnalyticsLog::isInitialized());
        EXPECT_EQ(w.live.loggers, 0) << "a logger leaked or was deleted twice";
        EXPECT_EQ(w.live.events, 0) << "an event leaked or was deleted twice";
        EXPECT_EQ(w.live.facets, 0) << "a facet leaked or was deleted twice";
    }
}

// The stream-free time text that events and actions carry is the date
// library's text, for every shape of fraction.
TEST(TimeText, MatchesTheDateLibrary) {
    namespace pt = boost::posix_time;
    // A date whose month and day need a leading zero.
    const pt::ptime day(boost::gregorian::date(2024, 3, 7));
    // No fraction at all, then fractions that need leading zeros (5 is .000005, 120 is .000120),
    // the largest one, and one whose trailing zeros must stay (.500000).
    for (const long micros : {0L, 5L, 120L, 999999L, 500000L}) {
        // Midnight, a time whose fields all need padding, and the last second of the day. With
        // 999999 microseconds, that last one is still on the same date.
        const pt::time_duration times[] = {pt::hours(0),
                                           pt::hours(9) + pt::minutes(5) + pt::seconds(2),
                                           pt::hours(23) + pt::minutes(59) + pt::seconds(59)};
        for (const pt::time_duration& at : times) {
            const pt::ptime t = day + at + pt::microseconds(micros);
            EXPECT_EQ(LF::Logging::isoExtendedText(t), pt::to_iso_extended_wstring(t));
        }
    }
    // The two ends of the date library's range, the years 1400 and 9999, one with a fraction and
    // one without.
    const pt::ptime early(boost::gregorian::date(1400, 1, 1), pt::microseconds(1));
    EXPECT_EQ(LF::Logging::isoExtendedText(early), pt::to_iso_extended_wstring(early));
    const pt::ptime late(boost::gregorian::date(9999, 12, 31), pt::seconds(1));
    EXPECT_EQ(LF::Logging::isoExtendedText(late), pt::to_iso_extended_wstring(late));
}

}  // namespace
