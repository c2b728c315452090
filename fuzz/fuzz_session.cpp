// A whole facade session driven by a byte string: initialise (with a new
// logger, none, or the one the state owns), submit plain events, actions with
// facets and anonymised key-value events, re-initialise and clean up. A model
// of the facade predicts every echo, hand-over, flush and deletion; each echo
// must parse, strictly, to exactly the record the event wrote, and the only
// error allowed is the documented refusal of a record that JSON cannot
// represent.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser/error.hpp>

#include "FuzzSupport.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "robustness/RobustDoubles.h"
#include "support/Fixtures.h"

namespace {

using namespace LumenfoldFuzz;
namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsLog;
using LumenfoldRobust::Live;
using LumenfoldRobust::LoggerTrace;
using LumenfoldRobust::PairsEvent;
using LumenfoldRobust::TraceFacet;
using LumenfoldRobust::TraceKvEvent;

// Compared for equality with message(), which holds the bare reason; what() would add the file and
// line to it.
const std::string kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Takes ownership of the events it is handed and keeps them until it is deleted itself. An event
// handed over therefore stays in the Live count, which lets submitAndCheck tell it from one the
// facade deleted.
class FuzzLogger : public LF::Logging::LmLoggerBase {
public:
    FuzzLogger(Live& live, LoggerTrace& trace) : mLive(live), mTrace(trace) { ++mLive.loggers; }
    // The deletion is counted in the trace, which belongs to the Session and outlives the logger,
    // so the checks can still read it afterwards. The kept events are destroyed after this body
    // has run, so mLive must still exist then.
    ~FuzzLogger() override {
        --mLive.loggers;
        ++mTrace.deletions;
    }
    void logEvent(LF::Logging::LmLoggableEvent* event) override {
        events.emplace_back(event);
        ++mTrace.logged;
    }
    void flush() override { ++mTrace.flushes; }

    std::vector<std::unique_ptr<LF::Logging::LmLoggableEvent>> events;

private:
    Live& mLive;
    LoggerTrace& mTrace;
};

// What the facade's state must be.
struct Model {
    bool initialised = false;
    // Not owned: the facade deletes the logger. Null together with initialised set is a valid
    // state, in which events may be echoed but are not handed over.
    FuzzLogger* logger = nullptr;
    LoggerTrace* trace = nullptr;
    bool flushEach = false;
    bool echo = false;
};

struct Session {
    Live live;
    LumenfoldTest::CapturingLog log;
    // There is one trace for each logger created, and none is removed during a session, so
    // Model::trace and a logger's own reference stay valid while more are appended.
    std::deque<LoggerTrace> traces;  // stable addresses
    Model model;
};

// Submits an event that writes exactly these pairs (after the anonymisation,
// for key-value events) and checks everything the facade does with it.
template <typename Submit>
// counted: 1 when the event is one of the counted doubles, 0 for an action.
void submitAndCheck(Session& s, const Pairs& written, int counted, Submit&& submit) {
    RecordModel record;
    for (const auto& pair : written) {
        record.put(pair.first, pair.second);
    }
    // The prediction and the counters are taken before the call, since the call changes the
    // counters and may delete the event. The event under test already exists here and is part of
    // the live count.
    const bool echoes = s.model.initialised && s.model.echo;
    // Only an echo prints the record as JSON, so with echo off an unrepresentable record is still
    // expected to reach the logger.
    const bool refused = echoes && !record.representable();
    const std::size_t messages = s.log.messages.size();
    const int events = s.live.events;
    const int logged = s.model.trace != nullptr ? s.model.trace->logged : 0;
    const int flushes = s.model.trace != nullptr ? s.model.trace->flushes : 0;
    try {
        submit();
        check(!refused, "an unrepresentable record was echoed");
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        check(e.message() == kUnrepresentable, "unexpected writer error: " + e.message());
        check(refused, "a representable record was refused");
    }
    // With 3 messages before the call, an accepted echo must leave 4; a refusal, or a session
    // without echo, must leave 3.
    check(s.log.messages.size() == messages + (echoes && !refused ? 1 : 0), "wrong message count");
    if (echoes && !refused) {
        checkRecord(s.log.messages.back(), record);
    }
    // A refused echo also rules out the hand-over, so the event must then be deleted although a
    // logger is present.
    const bool handedOver = s.model.initialised && s.model.logger != nullptr && !refused;
    // With one live event and counted 1, a hand-over leaves 1, as the logger keeps it, and any
    // other outcome leaves 0. For an action counted is 0, so the number must not move either way.
    check(s.live.events == events - (handedOver ? 0 : counted),
          "an event was leaked, kept or deleted twice");
    if (s.model.trace != nullptr) {
        check(s.model.trace->logged == logged + (handedOver ? 1 : 0), "wrong hand-over");
        check(s.model.trace->flushes == flushes + (handedOver && s.model.flushEach ? 1 : 0),
              "wrong flush");
    }
}

// Picks a new logger (0), none (1) or the current one again (2), then compares what happens to the
// old logger with its trace. Choice 2 falls back to a new logger when the state has none.
void initialise(Session& s, Input& in) {
    const std::uint8_t which = in.byte() % 3;
    const bool flushEach = in.flag();
    const bool echo = in.flag();
    FuzzLogger* logger = nullptr;
    LoggerTrace* trace = nullptr;
    if (which == 0 || (which == 2 && s.model.logger == nullptr)) {
        s.traces.emplace_back();
        trace = &s.traces.back();
        logger = new FuzzLogger(s.live, *trace);
    } else if (which == 2) {
        logger = s.model.logger;
        trace = s.model.trace;
    }
    if (s.model.initialised && s.model.trace != nullptr) {
        LoggerTrace& old = *s.model.trace;
        // Copied as numbers because old refers to the trace itself, which changes during the call.
        const int flushes = old.flushes;
        const int deletions = old.deletions;
        check(LmAnalyticsLog::initialize(logger, flushEach, echo), "initialize answered false");
        check(old.flushes == flushes + 1, "the old logger was not flushed once");
        // Passing the same logger again must leave the count as it was; a different logger or null
        // must raise it by one, for example from 0 to 1.
        check(old.deletions == deletions + (logger == s.model.logger ? 0 : 1),
              "the old logger was not deleted once, or the same logger not carried over");
    } else {
        check(LmAnalyticsLog::initialize(logger, flushEach, echo), "initialize answered false");
    }
    // Updated only after the checks above, which still need the previous logger and trace. A
    // carried-over logger keeps its trace and its counts.
    s.model = {true, logger, trace, flushEach, echo};
    check(LmAnalyticsLog::isInitialized(), "not initialised after initialize");
}

void cleanup(Session& s, bool flush) {
    if (s.model.trace != nullptr) {
        LoggerTrace& t = *s.model.trace;
        const int flushes = t.flushes;
        LmAnalyticsLog::cleanup(flush);
        check(t.flushes == flushes + (flush ? 1 : 0), "cleanup flushed wrongly");
        // An absolute count works here because a trace serves a single logger, which can be
        // deleted only once.
        check(t.deletions == 1, "cleanup did not delete the logger once");
    } else {
        LmAnalyticsLog::cleanup(flush);
    }
    // Drops the pointer to the deleted logger, so events submitted later are expected to be
    // neither echoed nor kept.
    s.model = Model();
    check(!LmAnalyticsLog::isInitialized(), "initialised after cleanup");
}

Pairs randomPairs(Input& in) {
    Pairs pairs;
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i) {
        pairs.emplace_back(in.key(), in.text(10));
    }
    return pairs;
}

// What an event of these pairs writes: the base record when there are none.
void plainEvent(Session& s, Input& in) {
    const Pairs pairs = randomPairs(in);
    auto* event = new PairsEvent(s.live, pairs);
    Pairs written = pairs;
    if (pairs.empty()) {
        // The expected pairs are taken from the event's own write into a sink. This has to happen
        // before the submission, after which the event may no longer exist.
        LumenfoldTest::RecordingSink sink;
        event->write(sink);
        written.clear();
        for (const auto& call : sink.calls) {
            written.emplace_back(call.key, call.value);
        }
    }
    submitAndCheck(s, written, 1, [event] { LmAnalyticsLog::addAction(event); });
}

void action(Session& s, Input& in) {
    std::wstring texts[6];
    std::vector<std::unique_ptr<LF::Common::LmString>> hostTexts;
    for (auto& text : texts) {
        text = in.text(8);
        // About one text in four gets an embedded null. It is passed on with its full size, so the
        // cut has to happen in the code under test and not here.
        if (in.byte() % 4 == 0) {
            text += L'\0';  // copied only up to here
            text += in.text(3);
        }
        hostTexts.push_back(std::make_unique<LF::Common::LmString>(text.data(), text.size()));
    }
    LF::Analytics::LmAnalyticsBaseAction* created = LmAnalyticsLog::createAction(
        *hostTexts[0], *hostTexts[1], *hostTexts[2], *hostTexts[3], *hostTexts[4], *hostTexts[5]);
    const int facets = in.byte() % 3;
    for (int i = 0; i < facets; ++i) {
        check(created->addFacet(new TraceFacet(s.live, in.text(4))), "addFacet refused a facet");
    }
    // The writes the action makes, as a sink records them; the six texts must
    // be among them, cut at their first null character.
    LumenfoldTest::RecordingSink sink;
    // Written before the submission, as the facade may delete the action. The same pairs then
    // serve as the expected echo.
    created->write(sink);
    Pairs written;
    for (const auto& call : sink.calls) {
        written.emplace_back(call.key, call.value);
    }
    const wchar_t* const keys[6] = {L"origin_server", L"context_identity", L"status",
                                    L"context_call",  L"source_service",   L"api_category"};
    for (int i = 0; i < 6; ++i) {
        bool found = false;
        for (const auto& pair : written) {
            // c_str() makes the comparison end at the first null, so a text of "ab", a null and
            // "cd" is expected as "ab".
            found = found || (pair.first == keys[i] && pair.second == texts[i].c_str());
        }
        check(found, "an action lost one of its texts");
    }
    const int liveFacets = s.live.facets;
    const bool handedOver = s.model.initialised && s.model.logger != nullptr;
    RecordModel record;
    for (const auto& pair : written) {
        record.put(pair.first, pair.second);
    }
    // Repeats the prediction made in submitAndCheck, which returns nothing; the two conditions
    // must stay in step.
    const bool refused = s.model.initialised && s.model.echo && !record.representable();
    submitAndCheck(s, written, 0, [created] { LmAnalyticsLog::addAction(created); });
    // The action itself is not counted, so its facets show whether it was freed. With 5 live
    // facets, 2 of them its own, 3 must remain if it was not handed over and 5 if it was.
    check(s.live.facets == liveFacets - (handedOver && !refused ? 0 : facets),
          "an action's facets were leaked or deleted twice");
}

void anonymised(Session& s, Input& in) {
    auto* event = new TraceKvEvent(s.live);
    const int count = in.byte() % 5;
    for (int i = 0; i < count; ++i) {
        std::wstring key = in.key();
        if (in.byte() % 3 == 0) {
            key = in.text(3) + L"unencrypted" + in.text(3);
        }
        event->writeString(key, in.text(10));
    }
    // Read back from the event, so the prediction starts from what it really holds and not from
    // the drawn values.
    Pairs pairs = LumenfoldRobust::pairsOf(*event);
    // The size stands for "no match", which also covers an event without pairs. The loop stops at
    // the first matching key; a later one keeps its clear value.
    std::size_t match = pairs.size();
    for (std::size_t i = 0; i < pairs.size() && match == pairs.size(); ++i) {
        if (pairs[i].first.find(L"unencrypted") != std::wstring::npos) {
            match = i;
        }
    }
    // Without a match the event must be deleted and not echoed, whether or not the facade is
    // initialised.
    if (match == pairs.size()) {
        const int events = s.live.events;
        const std::size_t messages = s.log.messages.size();
        LmAnalyticsLog::addUnencryptedAction(event);
        check(s.live.events == events - 1, "an event without a matching key was not deleted");
        check(s.log.messages.size() == messages, "an event without a matching key was echoed");
        return;
    }
    // Copied before the pair is erased. For example, A=1, unencryptedX=v, UUID=old becomes A=1,
    // UUID=digest of v; without a UUID pair the digest goes to the end.
    const std::wstring clear = pairs[match].second;
    const std::wstring digest = Oracle::widen(Oracle::referenceDigestText(clear));
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(match));
    bool replaced = false;
    for (auto& pair : pairs) {
        if (pair.first == L"UUID") {
            pair.second = digest;
            replaced = true;
        }
    }
    if (!replaced) {
        pairs.emplace_back(L"UUID", digest);
    }
    submitAndCheck(s, pairs, 1, [event] { LmAnalyticsLog::addUnencryptedAction(event); });
    // The event may be gone by now, so it is read only if the logger's newest entry is this very
    // object.
    if (s.model.logger != nullptr && !s.model.logger->events.empty() &&
        s.model.logger->events.back().get() == static_cast<LF::Logging::LmLoggableEvent*>(event)) {
        check(LumenfoldRobust::pairsOf(*event) == pairs, "the logger got other pairs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Session s;
    int operations = 0;
    // Runs at most 63 operations, since the counter is raised before it is compared.
    while (!in.empty() && ++operations < 64) {
        switch (in.byte() % 7) {
            case 0:
                initialise(s, in);
                break;
            case 1:
            case 2:
                plainEvent(s, in);
                break;
            case 3:
                action(s, in);
                break;
            case 4:
                anonymised(s, in);
                break;
            case 5:
                cleanup(s, in.flag());
                break;
            default: {
                const std::size_t messages = s.log.messages.size();
                const int logged = s.model.trace != nullptr ? s.model.trace->logged : 0;
                LmAnalyticsLog::addAction(nullptr);
                check(s.log.messages.size() == messages, "a null event was echoed");
                check((s.model.trace != nullptr ? s.model.trace->logged : 0) == logged,
                      "a null event was logged");
                break;
            }
        }
    }
    // The facade's state lives outside the Session, so it is cleaned up before the Session is
    // destroyed: the logger refers to the Session's counters, and the next input must start
    // uninitialised.
    cleanup(s, in.flag());
    // Deleting the last logger also frees the events it kept, so all three counts must be back at
    // zero.
    check(s.live.loggers == 0 && s.live.events == 0 && s.live.facets == 0,
          "a double leaked or was deleted twice");
    return 0;
}
