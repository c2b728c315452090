// Writes echoes in every form the record schemas describe, through the facade
// with the echo on, one file per echo: <folder>/sample.<kind>.<case>.json.
// Beside the echoes of the test suites (which come from the clock), it covers
// the forms the clock cannot be made to give on demand: a start time or a
// timestamp whose microseconds are zero, or just above zero. Those echoes come
// from a real action or event whose time text is replaced, on its way to the
// JSON target, by the library's own text of a fixed instant.
//   lumenfold_schema_samples FOLDER
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "actions/ActionDoubles.h"
#include "analytics/LmStartTime.h"
#include "host/LmKeyValueEvent.h"
#include "logging/LmIsoTime.h"
#include "schema/tests/EchoFiles.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace pt = boost::posix_time;
using LF::Analytics::LmAnalyticsBaseAction;
using LF::Analytics::LmAnalyticsLog;
using LF::IO::LmKeyValueFormatter;
using LF::IO::LmKeyValueSink;
using LF::Logging::LmKeyValueEvent;
using LF::Logging::LmLoggableEvent;
using LumenfoldTest::makeAction;
using LumenfoldTest::TestFacet;

// Forwards every call to target, with the text written under key replaced.
class ReplacingSink final : public LmKeyValueFormatter {
public:
    // Holds the target by reference, so the target must outlive this object; Retimed::write makes
    // one on the stack for a single call.
    ReplacingSink(LmKeyValueSink& target, std::wstring key, std::wstring text)
        : mTarget(target), mKey(std::move(key)), mText(std::move(text)) {}

    void writeWordPair(const std::wstring& key, std::uintptr_t a, std::uintptr_t b) override {
        mTarget.writeWordPair(key, a, b);
    }
    void writeInt(const std::wstring& key, std::int32_t v) override { mTarget.writeInt(key, v); }
    void writeDouble(const std::wstring& key, double v) override { mTarget.writeDouble(key, v); }
    // The key must match exactly, and each text written under it is replaced, not just the first.
    // Values of other types pass through even under that key.
    void writeString(const std::wstring& key, const std::wstring& v) override {
        mTarget.writeString(key, key == mKey ? mText : v);
    }
    void writeBool(const std::wstring& key, bool v) override { mTarget.writeBool(key, v); }
    void writeInt64(const std::wstring& key, std::int64_t v) override {
        mTarget.writeInt64(key, v);
    }
    void extraOperation() override { mTarget.extraOperation(); }
    void beginRecord(const std::wstring& name) override {
        // The target is known only as a sink, which may not take record calls. When it is no
        // formatter, the call is dropped.
        if (auto* formatter = dynamic_cast<LmKeyValueFormatter*>(&mTarget)) {
            formatter->beginRecord(name);
        }
    }
    void endRecord(const std::wstring& name) override {
        // The same test as in beginRecord, so a target gets both ends of a record or neither.
        if (auto* formatter = dynamic_cast<LmKeyValueFormatter*>(&mTarget)) {
            formatter->endRecord(name);
        }
    }

private:
    LmKeyValueSink& mTarget;
    std::wstring mKey;
    std::wstring mText;
};

// An event (an action or a plain event, owned) whose text under key is
// replaced when it writes itself.
class Retimed final : public LmLoggableEvent {
public:
    // Takes ownership of event, which is deleted with this object.
    Retimed(LmLoggableEvent* event, std::wstring key, std::wstring text)
        : mEvent(event), mKey(std::move(key)), mText(std::move(text)) {}
    // The type name and the keys are those of the wrapped event, so the replaced text is the one
    // difference a reader of this event meets.
    std::wstring getTypeName() const override { return mEvent->getTypeName(); }
    std::vector<std::wstring> getKeys() const override { return mEvent->getKeys(); }
    void write(LmKeyValueSink& sink) const override {
        // The wrapped event writes itself as usual and does not know that its text is swapped on
        // the way.
        ReplacingSink replacing(sink, mKey, mText);
        mEvent->write(replacing);
    }

private:
    std::unique_ptr<LmLoggableEvent> mEvent;
    std::wstring mKey;
    std::wstring mText;
};

// State shared by submit, keep and main. The observer receives only the message, so the folder and
// the case name reach it through these variables.
std::string gFolder;
std::string gCase;
int gKept = 0;
bool gFailed = false;

// Runs as the observer of kept messages while submit is still in its library call. A failed write
// does not stop the run; it is recorded in gFailed, which main turns into the exit status.
void keep(const std::wstring& message) {
    const std::string path = gFolder + "/sample." + gCase + ".json";
    // Counted before the write, so that a file that cannot be written is not also reported by
    // submit as a missing echo.
    ++gKept;
    if (!LumenfoldSchemaTest::writeEchoFile(path, message)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        gFailed = true;
    }
}

// Submits the event (through addAction, or addUnencryptedAction for a
// key-value event) with the echo on; its echo must reach the log file.
template <typename Event>
void submit(const char* name, Event* event) {
    // Must be set before the event is submitted, since keep builds the file name from it. Names
    // must be unique, as a second case with the same name would replace the first one's file.
    gCase = name;
    const int before = gKept;
    // Chosen by the static type of the pointer: an LmKeyValueEvent* is anonymised, while an
    // action, a Retimed or an LmLoggableEvent* goes to addAction.
    if constexpr (std::is_same_v<Event, LmKeyValueEvent>) {
        LmAnalyticsLog::addUnencryptedAction(event);
    } else {
        LmAnalyticsLog::addAction(event);
    }
    // Exactly one echo is expected. None or several count as a failure, and several would have
    // overwritten each other in the one file.
    if (gKept != before + 1) {
        std::fprintf(stderr, "no echo for %s\n", name);
        gFailed = true;
    }
}

// The same key-value event submitted as it is, without anonymisation.
void submitInClear(const char* name, LmKeyValueEvent* event) {
    // Naming the base class as the template argument makes the type test in submit fail, so the
    // event takes the addAction path with its identifier left in.
    submit<LmLoggableEvent>(name, event);
}

// A fixed instant, so the replaced time texts do not depend on the clock: at(5) is 2024-03-07
// 09:05:02.000005. Arguments from 0 to 999999 stay within that second.
pt::ptime at(long long microseconds) {
    return pt::ptime(
        boost::gregorian::date(2024, 3, 7),
        pt::hours(9) + pt::minutes(5) + pt::seconds(2) + pt::microseconds(microseconds));
}

void writeActions() {
    submit("action.created", makeAction());
    // Both ends of the microsecond range, and 5, which is not zero but would become zero if cut to
    // whole milliseconds.
    const std::pair<const char*, long long> times[] = {
        {"action.zero-fraction", 0},
        {"action.below-a-millisecond", 5},
        {"action.just-below-a-second", 999999},
    };
    for (const auto& time : times) {
        // The replacement goes by key, so "start_time" must be the very key under which the action
        // writes its time; otherwise the clock's own text would stay in the sample without any
        // error.
        submit(time.first, new Retimed(makeAction(), L"start_time",
                                       LF::Analytics::startTimeText(at(time.second))));
    }

    const std::pair<std::int32_t, const char*> scopesAndLevels[] = {
        {1, "action.scope-b-internal"},
        {2, "action.scope-e-status"},
        {7, "action.out-of-range-enumerations"},
    };
    for (const auto& value : scopesAndLevels) {
        // Each row's number is cast to both the scope and the level, so one action covers a value
        // of each enumeration.
        LmAnalyticsBaseAction* action = makeAction();
        action->setApiScope(static_cast<LF::Analytics::ApiScope>(value.first));
        action->setApiLevel(static_cast<LF::Analytics::ApiLevel>(value.first));
        submit(value.second, action);
    }

    LmAnalyticsBaseAction* extremes = makeAction(L"", L"", L"", L"", L"", L"");
    // The lowest 64-bit value here and the highest in the one-facet case below cover both ends of
    // the duration's range.
    extremes->setDuration(std::numeric_limits<std::int64_t>::min());
    // Mixes characters below and above U+00FF, one beyond 16 bits, a control character, a line
    // feed and the JSON specials. A \x escape takes in all hexadecimal digits that follow it, so
    // each one here is followed by a letter or space that is not one.
    extremes->setConsumerSrc(L"\x00e9t\x20ac \"quoted\" \\ / \n\x0001 \U0001F50D");
    submit("action.empty-texts-and-extreme-duration", extremes);

    LmAnalyticsBaseAction* oneFacet = makeAction();
    oneFacet->setDuration(std::numeric_limits<std::int64_t>::max());
    oneFacet->addFacet(new TestFacet(L"session", L"1", [](LmKeyValueSink& sink) {
        sink.writeInt64(L"sequence", 42);
        sink.writeString(L"client", L"sample-host");
    }));
    submit("action.one-facet", oneFacet);

    LmAnalyticsBaseAction* twoFacets = makeAction();
    // Writes a text, an integer, a double and a bool, so the facet's values differ in JSON type.
    // The last key has a dot inside its name.
    twoFacets->addFacet(new TestFacet(L"geo", L"2", [](LmKeyValueSink& sink) {
        sink.writeString(L"city", L"Oslo");
        sink.writeInt(L"zoom", -3);
        sink.writeDouble(L"lat", 59.91);
        sink.writeBool(L"exact", true);
        sink.writeString(L"area.code", L"0150");
    }));
    twoFacets->addFacet(new TestFacet(
        L"ui", L"1.4", [](LmKeyValueSink& sink) { sink.writeString(L"theme", L"dark"); }));
    submit("action.two-facets-typed-and-dotted-keys", twoFacets);

    LmAnalyticsBaseAction* unnamed = makeAction();
    unnamed->addFacet(
        new TestFacet(L"", L"3", [](LmKeyValueSink& sink) { sink.writeString(L"k", L"v"); }));
    submit("action.facet-with-the-empty-name", unnamed);
}

void writePlainEvents() {
    submit("event.created", new LumenfoldTest::TestEvent);
    const std::pair<const char*, long long> times[] = {
        {"event.zero-fraction", 0},
        {"event.five-microseconds", 5},
        {"event.just-below-a-second", 999999},
    };
    for (const auto& time : times) {
        // Plain events carry their time under "timestamp" and in the text form of isoExtendedText,
        // where actions use "start_time" and startTimeText.
        submit(time.first, new Retimed(new LumenfoldTest::TestEvent, L"timestamp",
                                       LF::Logging::isoExtendedText(at(time.second))));
    }
}

// Makes a new event at each call, because a submitted event is given away and cannot be submitted
// twice. Just one key contains "unencrypted". Two keys share the part before their dot, and one
// ends in a dot.
LmKeyValueEvent* loginEvent() {
    auto* event = new LmKeyValueEvent(L"Login");
    event->writeString(L"event", L"Login");
    event->writeString(L"user_unencrypted", L"alice@example.org");
    event->writeInt(L"attempt", 1);
    event->writeBool(L"remembered", false);
    event->writeDouble(L"latency", 0.25);
    event->writeString(L"device.os", L"linux");
    event->writeString(L"device.build", L"2024.3");
    event->writeString(L"tags.", L"first");
    return event;
}

void writeKeyValueEvents() {
    // The same event before anonymisation and after.
    submitInClear("clear.key-value-event", loginEvent());
    // Same content as the clear sample, so the two files differ by what anonymisation does.
    submit("anonymised.key-value-event", loginEvent());

    auto* onlyTheIdentifier = new LmKeyValueEvent(L"DeviceLink");
    // The identifier is the one key written here, and its text is empty.
    onlyTheIdentifier->writeString(L"device_unencrypted", L"");
    submit("anonymised.only-the-identifier", onlyTheIdentifier);

    auto* dotted = new LmKeyValueEvent(L"Profile");
    // The marking word stands in the middle of the key, after a dot, rather than at its end as in
    // the other events.
    dotted->writeString(L"profile.unencrypted_mail", L"bob@example.org");
    dotted->writeString(L"profile.plan", L"team");
    dotted->writeString(L"note", L"\x00fc\x00df \U0001F600");
    submit("anonymised.dotted-identifier-key", dotted);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    gFolder = argv[1];
    // Set, like the folder, before the first submission; echoes kept earlier would not be written.
    LumenfoldTest::gKeptMessageObserver = &keep;
    try {
        LumenfoldTest::CapturingLog log;
        LmAnalyticsLog::initialize(new LumenfoldTest::RecordingLogger, false, true);
        writeActions();
        writePlainEvents();
        writeKeyValueEvents();
        LmAnalyticsLog::cleanup(false);
    } catch (const std::exception& e) {
        // gCase still holds the name last given to submit. If building the next event threw, that
        // is the case before it.
        std::fprintf(stderr, "%s: %s (while writing %s)\n", argv[0], e.what(), gCase.c_str());
        return 1;
    }
    std::printf("%d sample echoes written to %s\n", gKept, gFolder.c_str());
    return gFailed ? 1 : 0;
}
