// Allocation failure at every point of every entry point: the Nth allocation
// fails, for N = 1, 2, ... until the operation completes, once and from N on.
// After each failure: the exception is one the library documents, the state
// is the one that survives that failure, nothing is leaked or deleted twice,
// and the next normal call works and echoes a complete record of its own.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser/error.hpp>

#include "AllocInjector.h"
#include "JsonOracle.h"
#include "RobustDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "support/Fixtures.h"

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
namespace Alloc = LumenfoldRobust::Alloc;
namespace Oracle = LumenfoldTest::Oracle;

// How runLoop sorts the outcome of one attempt. Nothing means the operation returned, even if an
// allocation failed on the way; WriteError is a json_parser_error whose message is exactly "write
// error"; Other takes whatever else was thrown and fails every scenario.
enum class Thrown { Nothing, BadAlloc, WriteError, Other };

// Used in runLoop's failure message. Other leaves the switch for the final return, so a value
// outside the enumeration gets a text too.
const char* nameOf(Thrown t) {
    switch (t) {
        case Thrown::Nothing:
            return "nothing";
        case Thrown::BadAlloc:
            return "std::bad_alloc";
        case Thrown::WriteError:
            return "json_parser_error \"write error\"";
        case Thrown::Other:
            break;
    }
    return "an undocumented exception";
}

// Everything one attempt uses: the doubles it counts and the objects the
// caller still holds. The loggers are addressed by their traces, which outlive
// them.
// The host's log file on a fresh temporary file, the process's current log
// file while it lives; the tape is put back when it goes.
class FileLog {
public:
    // mkstemp replaces the X characters in place and creates the file. The descriptor is closed at
    // once because the log opens the file by its name. The restore pointer is kept but not owned,
    // so it must outlive this object.
    explicit FileLog(LF::Utility::Log::LmLog* restore) : mRestore(restore) {
        char path[] = "/tmp/lumenfold-alloc-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
        }
        mPath = path;
        // The result is kept, not asserted, since a constructor cannot report it to the scenario;
        // bytes() turns it into a text that no check accepts.
        mOpened = LF::Utility::Log::LmLog::open(mPath);
    }
    // The order matters: the host's log is closed first, then the previous log file is made
    // current again, and the temporary file is removed last, once nothing is writing to it.
    ~FileLog() {
        LF::Utility::Log::LmLog::close();
        LF::Utility::Log::LmLog::setLogFile(mRestore);
        std::remove(mPath.c_str());
    }
    // Flushes before reading, because the file is read through a separate stream that cannot see
    // what the log still buffers. A failure yields a marker text rather than an empty one: the
    // check after a failed echo expects "", and a broken log must not pass for an untouched file.
    std::string bytes() const {
        if (!mOpened || !LF::Utility::Log::LmLog::getLogFile()->flush()) {
            return "<the log file failed>";
        }
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    LF::Utility::Log::LmLog* mRestore;
    std::string mPath;
    bool mOpened = false;
};

// One attempt's state; runLoop builds a fresh one for each N, so the counts start anew. The raw
// pointers own nothing: who deletes a logger or an event depends on how far the operation got, and
// the checks settle that. The order of members matters too, since file is destroyed before log,
// and FileLog's destructor makes log current again.
struct World {
    Live live;
    TapeLog log;
    // Holds the FileLog for the one scenario that needs it, and is empty otherwise. The back
    // pointer lets emplace() pass the World's own tape as the log to restore, so a World has to
    // stay where it was built: in a copy, the pointer would still lead to the first one.
    struct FileSlot {
        std::optional<FileLog> slot;
        World* world;
        void emplace() { slot.emplace(&world->log); }
        FileLog* operator->() { return &*slot; }
        void reset() { slot.reset(); }
    } file{{}, this};
    LoggerTrace trace0, trace1, probeTrace;
    TraceLogger* logger0 = nullptr;
    TraceLogger* logger1 = nullptr;
    LF::Logging::LmLoggableEvent* event = nullptr;
    TraceKvEvent* kvEvent = nullptr;
    // Optional so that setup can build the texts before the injector is armed; otherwise their
    // allocations would be counted as the operation's.
    std::optional<LF::Common::LmString> texts[6];
    // Assigned only when createAction returns, so it is still nullptr after a throw, which the
    // failure check relies on.
    LF::Analytics::LmAnalyticsBaseAction* created = nullptr;
};

// YYYY-MM-DDTHH:MM:SS, or with .mmmZ after it.
bool isStartTime(const std::string& t) {
    // In the shape, d stands for a digit and any other character for itself. A text of 19
    // characters is matched without a fraction; any other length is held against the 24-character
    // shape, so "2024-03-07T09:05:02.120Z" passes and a text of 20 fails the size test below.
    const std::string shape = t.size() == 19 ? "dddd-dd-ddTdd:dd:dd" : "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The cast is needed because isdigit is undefined for a negative char, which a non-ASCII
        // byte can be.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// The base record of a plain event: "timestamp" as YYYY-MM-DDTHH:MM:SS with an
// optional six-digit fraction, "threadId" "0".
bool isBaseRecord(const Oracle::Json& record) {
    // Two keys in all and both names present means nothing else is there, so a key left over from
    // a failed echo is caught here. It also makes sure that both keys exist before they are read
    // below.
    if (record.size() != 2 || !record.contains("timestamp") || !record.contains("threadId")) {
        return false;
    }
    const std::string t = record["timestamp"].get<std::string>();
    // Works as in isStartTime, with 26 characters for the longer form:
    // "2024-03-07T09:05:02.000120" fits, while a fraction of three digits fails on size.
    const std::string shape = t.size() == 19 ? "dddd-dd-ddTdd:dd:dd" : "dddd-dd-ddTdd:dd:dd.dddddd";
    if (t.size() != shape.size() || record["threadId"] != "0") {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Which trace's logger the state owns, found by submitting a plain event (the
// next normal call); checks that its echo is a complete record holding only
// its own keys. nullptr: the library is uninitialised.
const LoggerTrace* probeOwner(World& w) {
    if (!LmAnalyticsLog::isInitialized()) {
        return nullptr;
    }
    // The counts are compared as differences because a logger may have taken events before the
    // probe: after a completed addAction, trace0 goes from 1 to 2.
    const int before[3] = {w.trace0.logged, w.trace1.logged, w.probeTrace.logged};
    const std::size_t messages = w.log.messageCount();
    const int events = w.live.events;
    // The probe needs the echo to be on and the tape to be the current log file. Scenarios that
    // turn the echo off check by hand, and the file-backed one resets its file first.
    LmAnalyticsLog::addAction(new PairsEvent(w.live));
    EXPECT_EQ(w.log.messageCount(), messages + 1) << "the probe's echo is missing";
    // Guards the read: without a new message there is nothing at this index. The expectation above
    // has already recorded the failure.
    if (w.log.messageCount() == messages + 1) {
        Oracle::Json record;
        std::string error;
        EXPECT_TRUE(Oracle::parseEchoText(w.log.message(messages), record, error)) << error;
        EXPECT_TRUE(isBaseRecord(record)) << record.dump();
    }
    const LoggerTrace* traces[3] = {&w.trace0, &w.trace1, &w.probeTrace};
    const LoggerTrace* owner = nullptr;
    for (int i = 0; i < 3; ++i) {
        // Exactly one trace may have grown, and by exactly one. A second match is reported, and so
        // is no match at all.
        if (traces[i]->logged == before[i] + 1) {
            EXPECT_EQ(owner, nullptr) << "two loggers took the probe";
            owner = traces[i];
        }
    }
    EXPECT_NE(owner, nullptr) << "no logger took the probe";
    // The logger that took the probe keeps it alive, so the count of live events rises by one. If
    // no logger took it, the count must be unchanged, or the probe has leaked.
    EXPECT_EQ(w.live.events, events + (owner != nullptr ? 1 : 0));
    return owner;
}

// One operation under test. runLoop calls setup before arming the injector, op while it is armed,
// and one of the two checks after disarming it, so only allocations made by op are counted or made
// to fail.
struct Scenario {
    const char* name;
    bool echoes;  // the stream's "write error" may stand for std::bad_alloc
    std::function<void(World&)> setup;
    std::function<void(World&)> op;
    // The state after the operation completed, and after it failed.
    std::function<void(World&)> checkDone;
    // Given n because ownership can depend on it: in the initialize scenarios, a failure of the
    // first allocation leaves the logger with the caller, and a later one does not.
    std::function<void(World&, long n)> checkFailed;
};

// Checks an echoed action against the values that newAction gives it. The ASSERT macros return
// from this function alone, so the caller's remaining checks still run.
void checkMessageIsAction(const std::wstring& text, bool withFacet) {
    Oracle::Json record;
    std::string error;
    ASSERT_TRUE(Oracle::parseEchoText(text, record, error)) << error;
    EXPECT_TRUE(Oracle::holds(record, L"origin_server", L"srv"));
    EXPECT_TRUE(Oracle::holds(record, L"version", L"1.0.0"));
    EXPECT_TRUE(Oracle::holds(record, L"duration", L"0"));
    EXPECT_TRUE(Oracle::holds(record, L"api_scope", L"F"));
    const Oracle::Json* start = Oracle::atPath(record, L"start_time");
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(isStartTime(start->get<std::string>())) << start->dump();
    EXPECT_TRUE(Oracle::holds(record, L"api_category", L"cat"));
    EXPECT_TRUE(Oracle::holds(record, L"consumer_src", L"cli"));
    // The exact count catches keys that the checks by name would miss, such as some left from an
    // earlier record. With the facet the record has 16 keys, without it 13.
    EXPECT_EQ(record.size(), withFacet ? 16u : 13u) << record.dump();
    if (withFacet) {
        EXPECT_TRUE(Oracle::holds(record, L"facets_included", L"job"));
        EXPECT_TRUE(Oracle::holds(record, L"job_version", L"2.1"));
        EXPECT_TRUE(Oracle::holds(record, L"job_mode", L"batch"));
        EXPECT_TRUE(Oracle::holds(record, L"job_rows", L"42"));
    }
}

// Must not appear in an echo: addUnencryptedAction is expected to replace it with its digest.
const std::wstring kClearText = L"alice@example.org";

// The library owns the logger from here on. logger0 remains as an address, used by the scenario
// that passes the same logger again.
void setupInitialised(World& w, bool flushEach, bool echo) {
    w.logger0 = new TraceLogger(w.live, w.trace0);
    LmAnalyticsLog::initialize(w.logger0, flushEach, echo);
}

// Builds the action whose values checkMessageIsAction expects. It is called from setups, so its
// allocations are not among those that fail.
LF::Logging::LmLoggableEvent* newAction(World& w, bool withFacet = true) {
    const LF::Common::LmString srv(L"srv"), id(L"id"), st(L"ok"), call(L"call"), svc(L"svc"),
        cat(L"cat");
    LF::Analytics::LmAnalyticsBaseAction* action =
        LmAnalyticsLog::createAction(srv, id, st, call, svc, cat);
    action->setConsumerSrc(L"cli");
    // The action is not a double; its facet is, and goes with it.
    if (withFacet) {
        // The facet count therefore stands in for a count of actions: it is 1 while this action
        // lives and 0 once it has been deleted.
        action->addFacet(new TraceFacet(w.live, L"job"));
    }
    return action;
}

// Each entry lists name, echoes, setup, op, checkDone and checkFailed, in that order. The lambdas
// are run many times, after this function has returned, so they keep their state in the World and
// capture by value.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;

    // The logger is made in setup, which leaves the state's own memory as the first allocation of
    // the operation.
    all.push_back({"initialize (fresh)", false,
                   [](World& w) { w.logger1 = new TraceLogger(w.live, w.trace1); },
                   [](World& w) { LmAnalyticsLog::initialize(w.logger1, true, true); },
                   [](World& w) { EXPECT_EQ(probeOwner(w), &w.trace1); },
                   [](World& w, long n) {
                       EXPECT_FALSE(LmAnalyticsLog::isInitialized());
                       // The state's own memory is the first allocation: the
                       // logger stays with the caller then, and is deleted when
                       // the state fails later in its construction.
                       EXPECT_EQ(w.trace1.deletions, n == 1 ? 0 : 1);
                       EXPECT_EQ(w.trace1.flushes, 0);
                       // At n == 1 the logger is still the caller's and has to be deleted here for
                       // the final logger count to be 0. For a larger n it is already gone, and
                       // deleting it again would be a double delete.
                       if (n == 1) {
                           delete w.logger1;
                       }
                   }});

    // The old state is flushed and torn down before the new one is allocated. A failure therefore
    // leaves the library uninitialised instead of falling back to the old logger, even when the
    // very first allocation fails.
    all.push_back({"initialize (over a state)", false,
                   [](World& w) {
                       // Flushing after each event is off, so the single flush counted below can
                       // only come from initialize.
                       setupInitialised(w, false, true);
                       w.logger1 = new TraceLogger(w.live, w.trace1);
                   },
                   [](World& w) { LmAnalyticsLog::initialize(w.logger1, true, true); },
                   [](World& w) {
                       EXPECT_EQ(w.trace0.flushes, 1);
                       EXPECT_EQ(w.trace0.deletions, 1);
                       EXPECT_EQ(probeOwner(w), &w.trace1);
                   },
                   [](World& w, long n) {
                       EXPECT_FALSE(LmAnalyticsLog::isInitialized());
                       EXPECT_EQ(w.trace0.flushes, 1);
                       EXPECT_EQ(w.trace0.deletions, 1);
                       EXPECT_EQ(w.trace1.deletions, n == 1 ? 0 : 1);
                       if (n == 1) {
                           delete w.logger1;
                       }
                   }});

    // The state already holds the logger that is passed in. It must be flushed but not deleted,
    // since the new state would otherwise hold a pointer to a dead object.
    all.push_back({"initialize (over a state, same logger)", false,
                   [](World& w) { setupInitialised(w, false, true); },
                   [](World& w) { LmAnalyticsLog::initialize(w.logger0, true, false); },
                   [](World& w) {
                       EXPECT_EQ(w.trace0.flushes, 1);
                       EXPECT_EQ(w.trace0.deletions, 0);
                       // The echo is off now: the probe leaves no message.
                       const std::size_t messages = w.log.messageCount();
                       // probeOwner cannot be used here, as it demands an echo.
                       LmAnalyticsLog::addAction(new PairsEvent(w.live));
                       EXPECT_EQ(w.log.messageCount(), messages);
                       EXPECT_EQ(w.trace0.logged, 1);
                       // One flush came from initialize, and the second from this event, because
                       // the new state flushes after each one.
                       EXPECT_EQ(w.trace0.flushes, 2);
                   },
                   [](World& w, long n) {
                       EXPECT_FALSE(LmAnalyticsLog::isInitialized());
                       EXPECT_EQ(w.trace0.flushes, 1);
                       // The old state lets go of the logger without deleting it, so at n == 1 it
                       // is back with the caller. Later failures delete it along with the
                       // half-built new state.
                       EXPECT_EQ(w.trace0.deletions, n == 1 ? 0 : 1);
                       if (n == 1) {
                           delete w.logger0;
                       }
                   }});

    // Shared by the addAction scenarios that start with an empty tape and a logger that has taken
    // nothing. The echo comes before the hand-over, so a failure in it must leave the logger
    // untouched and the event deleted.
    const auto addActionFailed = [](World& w, long) {
        EXPECT_TRUE(LmAnalyticsLog::isInitialized());
        EXPECT_EQ(w.trace0.logged, 0) << "an event whose echo failed reached the logger";
        EXPECT_EQ(w.trace0.flushes, 0);
        EXPECT_EQ(w.live.facets, 0) << "the action whose echo failed is not deleted";
        EXPECT_EQ(w.log.messageCount(), 0u) << "a failed echo added a message";
        // Last, because the probe itself is logged, flushed and echoed, which would upset the zero
        // counts above.
        EXPECT_EQ(probeOwner(w), &w.trace0);
    };

    // The action is built in setup, so the allocations that fail are those of the echo and the
    // hand-over, not of creating the event.
    all.push_back({"addAction (echo on)", true,
                   [](World& w) {
                       setupInitialised(w, true, true);
                       w.event = newAction(w);
                   },
                   [](World& w) { LmAnalyticsLog::addAction(w.event); },
                   [](World& w) {
                       EXPECT_EQ(w.trace0.logged, 1);
                       EXPECT_EQ(w.trace0.flushes, 1);
                       // An ASSERT, because the next line reads message 0.
                       ASSERT_EQ(w.log.messageCount(), 1u);
                       checkMessageIsAction(w.log.message(0), true);
                       EXPECT_EQ(probeOwner(w), &w.trace0);
                   },
                   addActionFailed});

    // The same through the host's own log file on a real file: its bytes are
    // the snapshot, and its own allocations fail too.
    all.push_back({"addAction (echo on, file-backed host log)", true,
                   [](World& w) {
                       setupInitialised(w, true, true);
                       w.event = newAction(w);
                       // Opened after the state and the action exist and before the injector is
                       // armed, so the file becomes the current log just in time for the operation
                       // and opening it is not counted.
                       w.file.emplace();
                   },
                   [](World& w) { LmAnalyticsLog::addAction(w.event); },
                   [](World& w) {
                       EXPECT_EQ(w.trace0.logged, 1);
                       // Read before the reset below, which removes the file.
                       const std::string bytes = w.file->bytes();
                       Oracle::Json record;
                       std::string error;
                       ASSERT_TRUE(Oracle::parseRecord(bytes, record, error)) << error;
                       EXPECT_TRUE(Oracle::holds(record, L"job_rows", L"42"));
                       EXPECT_EQ(record.size(), 16u);
                       // Makes the tape the current log again; the probe's echo would otherwise go
                       // to the file, and probeOwner would miss it on the tape.
                       w.file.reset();
                       EXPECT_EQ(probeOwner(w), &w.trace0);
                   },
                   [addActionFailed](World& w, long n) {
                       // Same order as on success: read the bytes, go back to the tape, then run
                       // the shared checks, which expect a tape without messages.
                       EXPECT_EQ(w.file->bytes(), "") << "a failed echo reached the file";
                       w.file.reset();
                       addActionFailed(w, n);
                   }});

    // The same action once more after one of its shape, so that the echo
    // replaces the kept nodes' values in place; and after one whose facet has
    // another name, so that the record departs after the action's own keys.
    for (const wchar_t* previousFacet : {L"job", L"other"}) {
        // Picks the name only; both variants run the same steps and expect the same counts.
        const bool same = std::wstring(previousFacet) == L"job";
        all.push_back(
            {same ? "addAction (echo on, repeating the previous record)"
                  : "addAction (echo on, departing from the previous record)",
             true,
             [previousFacet](World& w) {
                 setupInitialised(w, true, true);
                 // newAction returns the base type, but what it creates is an
                 // LmAnalyticsBaseAction, so the downcast is valid. It is asked for no facet
                 // because the one added next needs a name of its own.
                 LF::Analytics::LmAnalyticsBaseAction* previous =
                     static_cast<LF::Analytics::LmAnalyticsBaseAction*>(newAction(w, false));
                 previous->addFacet(new TraceFacet(w.live, previousFacet));
                 // Runs before the injector is armed and so leaves a known start: one event
                 // logged, one message on the tape, and one live facet held by the logger.
                 LmAnalyticsLog::addAction(previous);
                 w.event = newAction(w);
             },
             [](World& w) { LmAnalyticsLog::addAction(w.event); },
             [](World& w) {
                 EXPECT_EQ(w.trace0.logged, 2);
                 ASSERT_EQ(w.log.messageCount(), 2u);
                 // Message 1 is the second echo. Its exact key count shows that nothing of the
                 // previous record, such as keys of the facet named other, is left in it.
                 checkMessageIsAction(w.log.message(1), true);
                 EXPECT_EQ(probeOwner(w), &w.trace0);
             },
             [](World& w, long) {
                 EXPECT_TRUE(LmAnalyticsLog::isInitialized());
                 EXPECT_EQ(w.trace0.logged, 1) << "an event whose echo failed reached the logger";
                 // The one facet belongs to the previous action, which the logger still holds. If
                 // the failed action had not been deleted, the count would be 2.
                 EXPECT_EQ(w.live.facets, 1) << "the action whose echo failed is not deleted";
                 EXPECT_EQ(w.log.messageCount(), 1u) << "a failed echo added a message";
                 EXPECT_EQ(probeOwner(w), &w.trace0);
             }});
    }

    // Without an echo the event goes straight to the logger. If that takes no allocation, the loop
    // ends at its first attempt, with a count of 0.
    all.push_back({"addAction (echo off)", false,
                   [](World& w) {
                       setupInitialised(w, true, false);
                       w.event = newAction(w);
                   },
                   [](World& w) { LmAnalyticsLog::addAction(w.event); },
                   [](World& w) {
                       EXPECT_EQ(w.trace0.logged, 1);
                       EXPECT_EQ(w.trace0.flushes, 1);
                       EXPECT_EQ(w.log.messageCount(), 0u);
                   },
                   [](World& w, long) {
                       // Nothing here allocates; should it, the event is
                       // either the logger's or gone.
                       EXPECT_TRUE(LmAnalyticsLog::isInitialized());
                       // Either the logger took the action, giving 1 and 1, or the action was
                       // deleted, giving 0 and 0. A facet alive with nothing logged would be a
                       // leak.
                       EXPECT_EQ(w.live.facets, w.trace0.logged);
                   }});

    // Not a facade entry point, but every submission starts with one.
    all.push_back({"construct a plain event", false,
                   [](World& w) { setupInitialised(w, false, true); },
                   [](World& w) { w.event = new PairsEvent(w.live); },
                   [](World& w) {
                       ASSERT_NE(w.event, nullptr);
                       LmAnalyticsLog::addAction(w.event);
                       ASSERT_EQ(w.log.messageCount(), 1u);
                       Oracle::Json record;
                       std::string error;
                       ASSERT_TRUE(Oracle::parseEchoText(w.log.message(0), record, error)) << error;
                       EXPECT_TRUE(isBaseRecord(record)) << record.dump();
                   },
                   [](World& w, long) {
                       // When a constructor throws, the language frees the object's memory and the
                       // assignment does not happen, so the pointer keeps its initial value.
                       EXPECT_EQ(w.event, nullptr);
                       EXPECT_EQ(w.live.events, 0);
                       EXPECT_EQ(probeOwner(w), &w.trace0);
                   }});

    // Texts longer than the short-string buffer, so that each copy allocates.
    static const wchar_t* const kTexts[6] = {L"origin-server-01", L"identity-000001",
                                             L"status-ok-200",    L"context-call-x",
                                             L"source-service",   L"api-category-1"};
    // The texts above are static so that these lambdas can use them without a capture after
    // scenarios() has returned.
    all.push_back({"createAction", false,
                   [](World& w) {
                       setupInitialised(w, false, true);
                       for (int i = 0; i < 6; ++i) {
                           w.texts[i].emplace(kTexts[i]);
                       }
                   },
                   [](World& w) {
                       w.created =
                           LmAnalyticsLog::createAction(*w.texts[0], *w.texts[1], *w.texts[2],
                                                        *w.texts[3], *w.texts[4], *w.texts[5]);
                   },
                   [](World& w) {
                       ASSERT_NE(w.created, nullptr);
                       LmAnalyticsLog::addAction(w.created);
                       EXPECT_EQ(w.trace0.logged, 1);
                       ASSERT_EQ(w.log.messageCount(), 1u);
                       Oracle::Json record;
                       std::string error;
                       ASSERT_TRUE(Oracle::parseEchoText(w.log.message(0), record, error)) << error;
                       // An action without a facet: the same 13 keys that checkMessageIsAction
                       // expects in that case.
                       EXPECT_EQ(record.size(), 13u);
                       // In the order of createAction's parameters, so text i must appear under
                       // key i. As the six texts all differ, two swapped arguments would show.
                       const wchar_t* const keys[6] = {L"origin_server",  L"context_identity",
                                                       L"status",         L"context_call",
                                                       L"source_service", L"api_category"};
                       for (int i = 0; i < 6; ++i) {
                           EXPECT_TRUE(Oracle::holds(record, keys[i], kTexts[i])) << i;
                       }
                       const Oracle::Json* start = Oracle::atPath(record, L"start_time");
                       ASSERT_NE(start, nullptr);
                       EXPECT_TRUE(isStartTime(start->get<std::string>())) << start->dump();
                   },
                   [](World& w, long) {
                       EXPECT_EQ(w.created, nullptr);
                       EXPECT_TRUE(LmAnalyticsLog::isInitialized());
                       EXPECT_EQ(w.trace0.logged, 0);
                       EXPECT_EQ(w.trace0.flushes, 0);
                       EXPECT_EQ(probeOwner(w), &w.trace0);
                   }});

    // Three pairs, with the clear text in the middle, so that the checks can tell a replaced pair
    // from an added one and see that its neighbours survive.
    all.push_back(
        {"addUnencryptedAction", true,
         [](World& w) {
             setupInitialised(w, true, true);
             w.kvEvent = new TraceKvEvent(w.live);
             w.kvEvent->writeString(L"name", L"x");
             w.kvEvent->writeString(L"user_unencrypted", kClearText);
             w.kvEvent->writeString(L"z.y", L"2");
         },
         [](World& w) { LmAnalyticsLog::addUnencryptedAction(w.kvEvent); },
         [](World& w) {
             EXPECT_EQ(w.trace0.logged, 1);
             ASSERT_EQ(w.log.messageCount(), 1u);
             const std::wstring text = w.log.message(0);
             EXPECT_EQ(text.find(kClearText), std::wstring::npos);
             Oracle::Json record;
             std::string error;
             ASSERT_TRUE(Oracle::parseEchoText(text, record, error)) << error;
             // name, z.y and UUID: the clear-text key is gone, and UUID has taken its place in the
             // count.
             EXPECT_EQ(record.size(), 3u) << record.dump();
             EXPECT_TRUE(Oracle::holds(record, L"name", L"x"));
             EXPECT_TRUE(Oracle::holds(record, L"z.y", L"2"));
             EXPECT_TRUE(Oracle::holds(record, L"UUID",
                                       Oracle::widen(Oracle::referenceDigestText(kClearText))));
         },
         [](World& w, long) {
             EXPECT_TRUE(LmAnalyticsLog::isInitialized());
             EXPECT_EQ(w.trace0.logged, 0);
             EXPECT_EQ(w.log.messageCount(), 0u);
             // The event count tells how far the operation got. At 1 the event was not yet
             // submitted and is still the caller's; at 0 the submission had begun, and the library
             // deleted the event when the echo failed.
             if (w.live.events == 1) {
                 // Failed before the submission: the event is the caller's,
                 // with the steps taken so far.
                 const auto pairs = LumenfoldRobust::pairsOf(*w.kvEvent);
                 bool hasClear = false, hasUuid = false;
                 for (const auto& pair : pairs) {
                     hasClear = hasClear || pair.first == L"user_unencrypted";
                     if (pair.first == L"UUID") {
                         hasUuid = true;
                         // A UUID key may exist with an empty value, if storing the digest failed
                         // after the pair was added. A complete digest here would mean that a
                         // later step failed without the event having been submitted.
                         EXPECT_TRUE(pair.second.empty()) << "a digest written, yet not submitted";
                     }
                     if (pair.first == L"user_unencrypted") {
                         EXPECT_EQ(pair.second, kClearText);
                     }
                 }
                 // The clear-text key is erased before UUID is written, so a failure in between
                 // leaves neither, and no failure may leave both.
                 EXPECT_FALSE(hasClear && hasUuid) << "UUID written before the key was erased";
                 EXPECT_EQ(pairs.front().first, L"name");
                 // The caller's duty in this case; without it the final event count would be 1.
                 delete static_cast<LF::Logging::LmLoggableEvent*>(w.kvEvent);
             } else {
                 EXPECT_EQ(w.live.events, 0);
             }
             EXPECT_EQ(probeOwner(w), &w.trace0);
         }});

    // A completed cleanup deletes the logger in both variants, and flushes it only when asked to.
    for (const bool flush : {true, false}) {
        all.push_back({flush ? "cleanup(true)" : "cleanup(false)", false,
                       [](World& w) { setupInitialised(w, true, true); },
                       [flush](World&) { LmAnalyticsLog::cleanup(flush); },
                       [flush](World& w) {
                           EXPECT_FALSE(LmAnalyticsLog::isInitialized());
                           EXPECT_EQ(w.trace0.flushes, flush ? 1 : 0);
                           EXPECT_EQ(w.trace0.deletions, 1);
                       },
                       [](World& w, long) {
                           // A cleanup that throws must not have begun to tear down: the logger is
                           // alive and still takes events.
                           EXPECT_TRUE(LmAnalyticsLog::isInitialized());
                           EXPECT_EQ(w.trace0.deletions, 0);
                           EXPECT_EQ(probeOwner(w), &w.trace0);
                       }});
    }
    return all;
}

// What the failures of one loop raised.
struct Tally {
    long badAlloc = 0;
    long writeError = 0;
    long recovered = 0;  // completed over an injected failure
};

// Runs one scenario with the Nth allocation failing, N = 1, 2, ...; returns
// the number of allocations the completed operation made.
long runLoop(const Scenario& s, Alloc::Mode mode, Tally& tally) {
    // A bound, so that an operation that keeps failing ends in a reported failure and not in an
    // endless loop.
    constexpr long kLimit = 100000;
    for (long n = 1; n <= kLimit; ++n) {
        SCOPED_TRACE(std::string(s.name) + ", failing allocation " + std::to_string(n) +
                     (mode == Alloc::Mode::Once ? " only" : " and later"));
        long seen = 0;
        bool fired = false;
        Thrown thrown = Thrown::Nothing;
        std::string what;
        {
            World w;
            s.setup(w);
            // Armed only after setup, so n == 1 is the operation's own first allocation.
            Alloc::arm(n, mode);
            try {
                s.op(w);
                // Each way out disarms before doing anything else. In the mode that fails from N
                // on, even building a failure message would throw otherwise.
                Alloc::disarm();
            } catch (const std::bad_alloc&) {
                Alloc::disarm();
                thrown = Thrown::BadAlloc;
            } catch (const boost::property_tree::json_parser::json_parser_error& e) {
                Alloc::disarm();
                // message() is the bare text, while what() adds the place in the file, so only
                // message() can be compared. This handler must stand before the one for
                // std::exception, from which json_parser_error derives.
                thrown = e.message() == "write error" ? Thrown::WriteError : Thrown::Other;
                what = e.what();
            } catch (const std::exception& e) {
                Alloc::disarm();
                thrown = Thrown::Other;
                what = e.what();
            } catch (...) {
                Alloc::disarm();
                thrown = Thrown::Other;
            }
            // Copied before the checks run, and into variables that outlive the World, since the
            // test for the end of the loop needs them.
            seen = Alloc::seen();
            fired = Alloc::fired();
            tally.badAlloc += thrown == Thrown::BadAlloc ? 1 : 0;
            tally.writeError += thrown == Thrown::WriteError ? 1 : 0;
            tally.recovered += thrown == Thrown::Nothing && fired ? 1 : 0;

            if (thrown == Thrown::Nothing) {
                // Completed, possibly over a failure the library recovered
                // from: the result must be whole all the same.
                s.checkDone(w);
            } else {
                // An exception without an injected failure is a fault of the operation itself or
                // of its setup, and says nothing about running out of memory.
                EXPECT_TRUE(fired) << "threw without an injected failure: " << what;
                EXPECT_TRUE(thrown == Thrown::BadAlloc ||
                            (s.echoes && thrown == Thrown::WriteError))
                    << "threw " << nameOf(thrown) << " " << what;
                s.checkFailed(w, n);
            }
            // The next normal calls work: a new state, a complete echo.
            LmAnalyticsLog::cleanup(false);
            w.probeTrace = LoggerTrace();
            // The probe logger has a trace of its own, so that probeOwner can tell it from the
            // scenario's two loggers.
            LmAnalyticsLog::initialize(new TraceLogger(w.live, w.probeTrace), false, true);
            EXPECT_EQ(probeOwner(w), &w.probeTrace);
            // Deletes the probe logger along with the events it holds. Whatever is still counted
            // below was left behind by the scenario, and a negative count would mean a double
            // delete.
            LmAnalyticsLog::cleanup(true);
            EXPECT_EQ(w.live.loggers, 0) << "a logger leaked or was deleted twice";
            EXPECT_EQ(w.live.events, 0) << "an event leaked or was deleted twice";
            EXPECT_EQ(w.live.facets, 0) << "a facet leaked or was deleted twice";
        }
        if (::testing::Test::HasFailure()) {
            return -1;  // one report per scenario is enough
        }
        // The loop ends at the first attempt that n did not reach. With 5 allocations, n = 1 to 5
        // each inject a failure; at n = 6 none fires, 5 were seen, and 5 is returned. An attempt
        // that completed over a failure does not end it.
        if (thrown == Thrown::Nothing && !fired) {
            EXPECT_EQ(seen, n - 1);
            return n - 1;
        }
    }
    ADD_FAILURE() << s.name << " never completed";
    return -1;
}

// The loops prove nothing unless the replacement is in force (a memory
// checker may swap it for its own allocator).
TEST(AllocationFailure, TheInjectorIsInForce) {
    bool threw = false;
    // Fails the very next allocation, which has to be the direct call below.
    Alloc::arm(1, Alloc::Mode::Once);
    try {
        // Called by name: a new-expression's allocation may be elided.
        ::operator delete(::operator new(16));
        Alloc::disarm();
    } catch (const std::bad_alloc&) {
        Alloc::disarm();
        threw = true;
    }
    // Without the replacement, each loop would complete at n == 1 with nothing seen and nothing
    // fired, and would pass without having tested anything.
    EXPECT_TRUE(threw) << "operator new is not the test's replacement";
    EXPECT_TRUE(Alloc::fired());
    EXPECT_EQ(Alloc::seen(), 1);
}

TEST(AllocationFailure, EveryPointOfEveryEntryPoint) {
    for (const Scenario& s : scenarios()) {
        Tally onceTally, fromNOnTally;
        const long once = runLoop(s, Alloc::Mode::Once, onceTally);
        const long fromNOn = runLoop(s, Alloc::Mode::FromNOn, fromNOnTally);
        // The final attempt injects nothing in either mode, so both must see the same number of
        // allocations. A difference means that the operation does not allocate the same way on
        // each run.
        EXPECT_EQ(once, fromNOn) << s.name;
        // Reported, not pinned: the count depends on the library versions.
        for (const Tally* t : {&onceTally, &fromNOnTally}) {
            std::cout << "[ points   ] " << s.name << ": " << once << " allocations; "
                      << (t == &onceTally ? "fail once" : "fail from N on") << ": " << t->badAlloc
                      << " bad_alloc, " << t->writeError << " write error, " << t->recovered
                      << " completed over the failure\n";
        }
    }
}

}  // namespace
