// The JSON target that reuses the previous record's nodes against the one
// that clears its tree at every record: for each sequence of records, both
// print the same text, throw the same exceptions with the same messages, and
// hold the same tree after every failure.
#include "logging/LmJsonLogTarget.h"

#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "CoreDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmString.h"
#include "io/LmKeyValueFormatter.h"
#include "support/FailingNumPut.h"
#include "support/Fixtures.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace pt = boost::property_tree;
using LF::Analytics::LmAnalyticsBaseAction;
using LF::Analytics::LmAnalyticsLog;
using LF::IO::LmKeyValueFormatter;
using LF::Logging::LmJsonLogTarget;
using LF::Logging::LmKeyValueEvent;
using LF::Logging::LmLoggableEvent;
using Reuse = LmJsonLogTarget::NodeReuse;

// One step of a sequence, applied alike to both targets.
struct Op {
    // Begin and End call the target's beginRecord and endRecord. FailStream and ClearStream change
    // only the stream behind the target, and Event lets the event write its own keys. A new kind
    // needs a case in apply, or the step does nothing on either side.
    enum Kind { Begin, End, Text, Int, Int64, Double, Bool, Event, FailStream, ClearStream };
    Kind kind = Begin;
    std::wstring key;
    std::wstring text;
    // Shared by Int, Int64 and Bool. A bool is kept as 1 or 0, and apply turns it back with a
    // comparison against zero.
    std::int64_t number = 0;
    double real = 0;
    // Copies of an Op share the event, so repeated steps and both targets write the very same
    // object.
    std::shared_ptr<const LmLoggableEvent> event;
};

// Fills the kind and the two strings. The number, the double and the event keep their defaults
// until a builder below sets the one its kind reads.
Op make(Op::Kind kind, std::wstring key = {}, std::wstring value = {}) {
    Op op;
    op.kind = kind;
    op.key = std::move(key);
    op.text = std::move(value);
    return op;
}
Op begin() {
    return make(Op::Begin);
}
Op end() {
    return make(Op::End);
}
Op text(std::wstring key, std::wstring value) {
    return make(Op::Text, std::move(key), std::move(value));
}
// The value is widened to 64 bits here and narrowed back in apply. It came from an int32_t, so
// nothing is lost.
Op int32(std::wstring key, std::int32_t value) {
    Op op = make(Op::Int, std::move(key));
    op.number = value;
    return op;
}
Op int64(std::wstring key, std::int64_t value) {
    Op op = make(Op::Int64, std::move(key));
    op.number = value;
    return op;
}
Op real(std::wstring key, double value) {
    Op op = make(Op::Double, std::move(key));
    op.real = value;
    return op;
}
Op truth(std::wstring key, bool value) {
    Op op = make(Op::Bool, std::move(key));
    op.number = value ? 1 : 0;
    return op;
}
Op event(std::shared_ptr<const LmLoggableEvent> e) {
    Op op = make(Op::Event);
    op.event = std::move(e);
    return op;
}
// The badbit stays set until a clearStream step, so each endRecord in between meets a stream that
// has already failed.
Op failStream() {
    return make(Op::FailStream);
}
Op clearStream() {
    return make(Op::ClearStream);
}

using Ops = std::vector<Op>;

// One record: beginRecord, the writes, endRecord.
Ops record(Ops writes) {
    // An empty list of writes still gives two steps, begin and end, which is how the sequences
    // make an empty record.
    Ops ops{begin()};
    ops.insert(ops.end(), writes.begin(), writes.end());
    ops.push_back(end());
    return ops;
}

// The left side is taken by value and extended, so named sequences such as base or good can be
// used several times in one expression without changing.
Ops operator+(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The argument is evaluated once, before the call: times(2, eventRecord(plainEvent())) repeats one
// event object and does not create two. With n of 0 the result is empty.
Ops times(int n, const Ops& ops) {
    Ops all;
    for (int i = 0; i < n; ++i) {
        all = all + ops;
    }
    return all;
}

// A target with its stream.
struct Side {
    // Members are initialised in the order they are declared, so out must stay above target: the
    // stream then exists before the target receives it, and is destroyed after it.
    explicit Side(Reuse reuse) : target(out, reuse) {}
    std::wostringstream out;
    LmJsonLogTarget target;
};

// What one step did: the dynamic type and text of the exception, if any.
struct Outcome {
    // An empty type means that the step did not throw, and the test relies on this to tell
    // failures from successes.
    std::string type;
    std::string what;
};

// Runs one step and turns an exception into data, so the sequence goes on after a failure and the
// steps that follow are compared too. Only exceptions derived from std::exception are caught;
// another type would leave the test body.
Outcome apply(Side& side, const Op& op) {
    try {
        switch (op.kind) {
            case Op::Begin:
                side.target.beginRecord(L"");
                break;
            case Op::End:
                side.target.endRecord(L"");
                break;
            case Op::Text:
                side.target.writeString(op.key, op.text);
                break;
            case Op::Int:
                side.target.writeInt(op.key, static_cast<std::int32_t>(op.number));
                break;
            case Op::Int64:
                side.target.writeInt64(op.key, op.number);
                break;
            case Op::Double:
                side.target.writeDouble(op.key, op.real);
                break;
            case Op::Bool:
                side.target.writeBool(op.key, op.number != 0);
                break;
            case Op::Event:
                // The event writes straight into the target and this step opens no record;
                // eventRecord puts the begin and end around it.
                op.event->write(side.target);
                break;
            case Op::FailStream:
                side.out.setstate(std::ios::badbit);
                break;
            case Op::ClearStream:
                side.out.clear();
                break;
        }
    } catch (const std::exception& e) {
        // The reference keeps the dynamic type, so typeid names the class that was thrown and not
        // std::exception. Two different classes with the same message therefore still count as a
        // difference.
        return {typeid(e).name(), e.what()};
    }
    return {};
}

struct Sequence {
    const char* name;
    // A function and not a finished list, so the steps and their events are built when the test
    // runs, after any failing locale is in place, and not while the tests are being registered.
    std::function<Ops()> ops;
    // Under a global locale that refuses to write the integer 13 and false.
    bool failingConversions = false;
};

// GoogleTest finds this overload by argument lookup and uses it to show the parameter. Without it,
// a Sequence would be printed as raw bytes.
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

class JsonTargetReuseTest : public ::testing::TestWithParam<Sequence> {};

// Feeds each step to the reusing target and then to the clearing one, and compares them before
// going on, so a difference is reported at the step that caused it. The clearing target is the
// reference; no expected text is written down here.
TEST_P(JsonTargetReuseTest, PrintsThrowsAndFailsAsTheClearedTree) {
    // A stream copies the global locale when it is constructed, so the locale has to be installed
    // before the two sides. Declared first, this object is also destroyed after them.
    std::unique_ptr<LumenfoldTest::GlobalLocale> locale;
    if (GetParam().failingConversions) {
        // The locale manages the facet through the facet's reference count, so nothing here
        // deletes the pointer.
        locale = std::make_unique<LumenfoldTest::GlobalLocale>(
            std::locale(std::locale::classic(), new LumenfoldTest::FailingNumPut(true)));
    }
    Side reused(Reuse::PreviousRecord);
    Side literal(Reuse::None);
    // Built once for both sides. Whatever an event fixed at its creation is therefore the same in
    // both outputs.
    const Ops ops = GetParam().ops();
    int failures = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Outcome a = apply(reused, ops[i]);
        const Outcome b = apply(literal, ops[i]);
        // The exception checks are EXPECT, so a wrong type and a wrong message are both reported.
        // The text check below is ASSERT, since every later step would differ as well once the
        // outputs have parted.
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.what, b.what);
        ASSERT_EQ(reused.out.str(), literal.out.str());
        // The trees are compared after a step that threw and after each End, not after a
        // successful write within a record. The comparison covers values, names and the order of
        // children.
        if (!a.type.empty() || ops[i].kind == Op::End) {
            failures += a.type.empty() ? 0 : 1;
            ASSERT_TRUE(reused.target.tree() == literal.target.tree());
        }
    }
    // The last record printed is complete on both sides alike.
    ASSERT_TRUE(reused.target.tree() == literal.target.tree());
    // Guards against an empty success: if the locale did not take effect, both sides would agree
    // on every step without a single failed conversion.
    if (GetParam().failingConversions) {
        EXPECT_GT(failures, 0) << "the sequence was meant to fail somewhere";
    }
}

// Events shaped as the sample host's input lines.
class SessionFacet final : public LF::Analytics::LmAnalyticsFacet {
public:
    explicit SessionFacet(std::int64_t sequence, bool restarts = false)
        : mSequence(sequence), mRestarts(restarts) {}
    // A restarting facet begins the record again between its two keys, so one key is written
    // before the restart and one after it, in the middle of the action's own writes.
    void write(LF::IO::LmKeyValueSink& sink) const override {
        sink.writeInt64(L"sequence", mSequence);
        // The cast to a reference throws std::bad_cast if the sink is not an LmKeyValueFormatter.
        // Facets made without restarts never reach it and work with any sink.
        if (mRestarts) {
            // The prefixer passes the record's start on to the target.
            dynamic_cast<LmKeyValueFormatter&>(sink).beginRecord(L"");
        }
        sink.writeString(L"client", L"sample-host");
    }
    std::wstring getName() const override { return L"session"; }
    std::wstring getVersion() const override { return L"1"; }

private:
    std::int64_t mSequence;
    bool mRestarts;
};

struct ActionLine {
    const wchar_t* call;
    const wchar_t* identity;
    std::int64_t duration;
    LF::Analytics::ApiScope scope;
    LF::Analytics::ApiLevel level;
    const wchar_t* consumer;
    int session;  // < 0: no facet
};

// Builds an event from one line of the table. A session of 0 still adds a facet; only negative
// values leave it out. The restarts flag has no effect without a facet.
std::shared_ptr<const LmLoggableEvent> action(const ActionLine& line, bool restarts = false) {
    const LF::Common::LmString origin(L"app.example.org"), identity(line.identity), status(L"ok"),
        call(line.call), service(L"desktop"), category(L"documents");
    LmAnalyticsBaseAction* a =
        LmAnalyticsLog::createAction(origin, identity, status, call, service, category);
    a->setDuration(line.duration);
    a->setApiScope(line.scope);
    a->setApiLevel(line.level);
    a->setConsumerSrc(line.consumer);
    if (line.session >= 0) {
        a->addFacet(new SessionFacet(line.session, restarts));
    }
    // The shared pointer takes the raw action over here and remembers its type, so it is deleted
    // as an LmAnalyticsBaseAction although the pointer exposes only the base.
    return std::shared_ptr<const LmLoggableEvent>(a);
}

const ActionLine kOpen{L"openDocument",
                       L"user-42",
                       125,
                       LF::Analytics::ApiScopeF,
                       LF::Analytics::ApiLevelPrimary,
                       L"",
                       1};
const ActionLine kExport{
    L"exportPdf", L"user-42", 2140, LF::Analytics::ApiScopeB, LF::Analytics::ApiLevelInternal,
    L"toolbar",   -1};
const ActionLine kSave{L"saveDocument",
                       L"user-7",
                       37,
                       LF::Analytics::ApiScopeF,
                       LF::Analytics::ApiLevelStatus,
                       L"",
                       -1};
// The consumer text holds a letter outside ASCII and a character above U+FFFF. The latter is one
// wchar_t where that type has 32 bits and two where it has 16.
const ActionLine kSearch{L"search",
                         L"user-7",
                         0,
                         LF::Analytics::ApiScopeF,
                         LF::Analytics::ApiLevelPrimary,
                         L"Suche \u00fcber alle Dokumente \U0001F50D",
                         -1};

// Each value is the tag followed by the key's index: {"event", "UUID"} with the default tag gives
// v0 and v1. Two events with the same keys and different tags have the same shape and different
// values.
std::shared_ptr<const LmLoggableEvent> keyValues(std::vector<std::wstring> keys,
                                                 const std::wstring& tag = L"v") {
    auto* e = new LmKeyValueEvent;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        static_cast<LF::IO::LmKeyValueSink&>(*e).writeString(keys[i], tag + std::to_wstring(i));
    }
    // The cast comes before the shared pointer is made, so the event is deleted through
    // LmLoggableEvent, which therefore needs a virtual destructor.
    return std::shared_ptr<const LmLoggableEvent>(static_cast<LmLoggableEvent*>(e));
}

// Keys are numbered from 0, so a shorter list is always a prefix of a longer one. The sequences
// use this to grow and shrink records. With 0 the list is empty.
std::vector<std::wstring> numberedKeys(int n) {
    std::vector<std::wstring> keys;
    for (int i = 0; i < n; ++i) {
        keys.push_back(L"key_" + std::to_wstring(i));
    }
    return keys;
}

std::shared_ptr<const LmLoggableEvent> plainEvent() {
    return std::make_shared<LumenfoldTest::TestEvent>();
}

Ops eventRecord(std::shared_ptr<const LmLoggableEvent> e) {
    return record({event(std::move(e))});
}

// A key of the given number of segments.
std::wstring deepKey(int segments) {
    // The first segment is already there, so the loop starts at 1: three segments give d.d.d, with
    // two separators.
    std::wstring key = L"d";
    for (int i = 1; i < segments; ++i) {
        key += L".d";
    }
    return key;
}

// The lambda at the end names each test after its sequence. GoogleTest requires these names to be
// unique and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, JsonTargetReuseTest,
    ::testing::Values(
        Sequence{"SampleHostActions",
                 [] {
                     // Two rounds of eight records. The save and search actions come twice in a
                     // row, so a repeated shape is met as well as a changed one, and the second
                     // round starts from a tree left by the first.
                     Ops ops;
                     for (int round = 0; round < 2; ++round) {
                         ops = ops + eventRecord(action(kOpen)) + eventRecord(action(kExport)) +
                               eventRecord(keyValues({L"event", L"UUID", L"method", L"attempt"})) +
                               eventRecord(action(kSave)) + eventRecord(action(kSave)) +
                               eventRecord(keyValues({L"event", L"UUID", L"platform", L"paired"})) +
                               eventRecord(action(kSearch)) + eventRecord(action(kSearch));
                     }
                     return ops;
                 }},
        Sequence{"BaseEventTwiceAndTheSameEventTwice",
                 [] {
                     const auto e = action(kExport);
                     return times(2, eventRecord(plainEvent())) + times(3, eventRecord(e));
                 }},
        Sequence{"KeyValueEventsOfOneToTwoHundredKeys",
                 [] {
                     // Each size is written twice, with tag a and then b, so the second record
                     // repeats the keys with new values. The next size begins with the same keys
                     // and goes on past them.
                     Ops ops;
                     for (int n : {1, 2, 5, 13, 50, 200}) {
                         ops = ops + eventRecord(keyValues(numberedKeys(n), L"a")) +
                               eventRecord(keyValues(numberedKeys(n), L"b"));
                     }
                     // Each record shorter than the last: a prefix repeated.
                     for (int n : {200, 50, 5, 1, 0}) {
                         ops = ops + eventRecord(keyValues(numberedKeys(n)));
                     }
                     return ops;
                 }},
        Sequence{"RepeatedKeysWithinARecord",
                 [] {
                     // Going back to a after b is a write out of the previous order within one
                     // record. The last record repeats b at once instead, at a place where the
                     // record before it had already ended.
                     return times(2, record({text(L"a", L"1"), text(L"b", L"2"), int32(L"a", 3)})) +
                            record({text(L"a", L"1"), text(L"b", L"2")}) +
                            record({text(L"a", L"1"), text(L"b", L"2"), text(L"b", L"4")});
                 }},
        Sequence{"DottedKeysAndTheArrayOfOneObject",
                 [] {
                     // The key a.c returns to a parent after another key has been written in
                     // between. In property tree paths x..y has an empty name in the middle and
                     // .lead starts with one. The later records turn the leaves a.c and z into
                     // parents, and the two dotted records at the end turn them back.
                     const Ops dotted = record({text(L"a.b", L"1"), text(L"z", L"2"),
                                                text(L"a.c", L"3"), text(L"x..y", L"v"),
                                                text(L".lead", L"4"), text(L"a.d.e.f", L"5")});
                     return times(2, dotted) +
                            // Another shape under the same first names.
                            record({text(L"a.b", L"1"), text(L"z", L"2"), text(L"a.c.q", L"3")}) +
                            record({text(L"a.b", L"1"), text(L"z.w", L"2")}) + dotted + dotted;
                 }},
        Sequence{"KeysEndingInTheSeparator",
                 [] {
                     // The second shape has b. where the first has b, so the two differ at that
                     // step only by the trailing separator.
                     return times(2, record({text(L"a.", L"1"), text(L"b", L"2"), text(L"a.", L"3"),
                                             text(L".", L"4"), int32(L"c..", 5)})) +
                            times(2, record({text(L"a.", L"1"), text(L"b.", L"2")}));
                 }},
        Sequence{"ValueBesideChildrenInEitherOrder",
                 [] {
                     // The first two shapes leave a with both a value and a child, which Boost's
                     // JSON writer refuses; an empty value beside a child is accepted. The last
                     // two records go from a refused tree straight to an accepted one.
                     const Ops valueFirst = record({text(L"a", L"x"), text(L"a.b", L"y")});
                     const Ops childFirst = record({text(L"a.b", L"y"), int32(L"a", 1)});
                     const Ops emptyValue = record({text(L"a.b", L"y"), text(L"a", L"")});
                     return times(2, valueFirst) + times(2, childFirst) + times(2, emptyValue) +
                            valueFirst + emptyValue;
                 }},
        Sequence{"TheRootWritten",
                 [] {
                     // An empty path means the root itself. The final record does not write the
                     // root, so a value left there by the record before it would show up as a
                     // difference.
                     return times(2, record({text(L"", L""), text(L"a", L"1")})) +
                            times(2, record({text(L"a", L"1"), truth(L"", true)})) +
                            record({text(L"a", L"1")});
                 }},
        Sequence{"FailingConversionsRepeatedAndNew",
                 [] {
                     // The failing record uses the keys of good, so n, t and m fail where a value
                     // was written before, while fresh fails as a new key. The writes after a
                     // failure check that the record can go on, and a.b with a.c does so under a
                     // shared parent.
                     const Ops good = record({text(L"a", L"1"), int32(L"n", 7), truth(L"t", true),
                                              int64(L"m", 9), real(L"d", 0.5)});
                     const Ops failing =
                         record({text(L"a", L"1"), int32(L"n", 13), truth(L"t", false),
                                 int64(L"m", 13), real(L"d", 0.5)});
                     const Ops failingNew = record({text(L"a", L"1"), int64(L"fresh", 13),
                                                    int32(L"n", 13), text(L"after", L"2")});
                     return good + good + failing + good + failing + failingNew + failingNew +
                            good + record({int32(L"a.b", 13), text(L"a.c", L"x")}) +
                            record({int32(L"a.b", 13), text(L"a.c", L"x")});
                 },
                 true},
        Sequence{"WriterErrorsAndARecordAfterThem",
                 [] {
                     const Ops one = record({text(L"a", L"x"), int64(L"n", 5)});
                     // Two ends meet the failed stream and a third follows once it is cleared,
                     // with no new begin. After that a whole record runs on a failed stream,
                     // between good ones.
                     return one + Ops{begin(), text(L"a", L"y"), failStream(), end(),
                                      end(),   clearStream(),    end()} +
                            one + Ops{failStream()} + one + Ops{clearStream()} + one;
                 }},
        Sequence{"AFacetThatStartsTheRecordAgain",
                 [] {
                     // The shared constant has no facet, so a copy gets one. The last steps begin
                     // a second record while the first is still open, this time without an event
                     // in between.
                     ActionLine withFacet = kExport;
                     withFacet.session = 4;
                     return times(3, eventRecord(action(withFacet, true))) +
                            eventRecord(action(withFacet)) + eventRecord(action(withFacet, true)) +
                            eventRecord(action(kExport)) +
                            Ops{begin(), text(L"a", L"1"), begin(), text(L"b", L"2"), end()};
                 }},
        Sequence{"AlternatingKinds",
                 [] {
                     // Four shapes in turn, three times over: a shape comes back only after three
                     // others have been through the tree.
                     ActionLine withFacet = kOpen;
                     withFacet.session = 9;
                     return times(
                         3, eventRecord(action(kSave)) + eventRecord(keyValues(numberedKeys(5))) +
                                eventRecord(plainEvent()) + eventRecord(action(withFacet)));
                 }},
        Sequence{"RecordsDepartingAtEveryPlace",
                 [] {
                     // Each variant stands between two base records, so both leaving the base
                     // shape and returning to it are checked. The places are the first key, inside
                     // b, a skipped b.d, one key past the end, and a record with no keys at all.
                     const Ops base = record({text(L"a", L"1"), text(L"b.c", L"2"),
                                              text(L"b.d", L"3"), text(L"e", L"4")});
                     return base + base + record({text(L"x", L"1")}) + base +
                            record({text(L"a", L"1"), text(L"b.x", L"2")}) + base +
                            record({text(L"a", L"1"), text(L"b.c", L"2"), text(L"e", L"4")}) +
                            base +
                            record({text(L"a", L"1"), text(L"b.c", L"2"), text(L"b.d", L"3"),
                                    text(L"e", L"4"), text(L"f", L"5")}) +
                            base + record({}) + base;
                 }},
        Sequence{
            "KeysAroundTheDepthLimit",
            [] {
                // The two sides of the limit are 64 and 65 segments. After the key of 65 the
                // record goes on with b, while the one of 1000 is the last write of its record; in
                // both cases a deep record follows.
                const Ops deep =
                    record({text(L"a", L"1"), text(deepKey(64), L"deepest"), text(L"b", L"2")});
                return deep + deep +
                       record({text(L"a", L"1"), text(deepKey(65), L"refused"), text(L"b", L"2")}) +
                       deep + record({text(L"a", L"1"), text(deepKey(1000), L"refused")}) + deep;
            }},
        Sequence{"WritesOutsideARecordAndRepeatedBoundaries",
                 [] {
                     // Covers writes and an end before any begin, three begins in a row, and a
                     // write between two ends. Both targets must treat these alike, whatever they
                     // do with them.
                     return Ops{text(L"before", L"1"), end(), text(L"after", L"2"), end()} +
                            record({text(L"a", L"1")}) + Ops{begin(), begin()} +
                            record({text(L"a", L"2")}) + Ops{end(), text(L"a", L"3"), end()} +
                            record({text(L"a", L"4")}) + record({text(L"a", L"5")});
                 }},
        Sequence{"OneNodeUnderTwoSpellings",
                 [] {
                     // An astral character, and the same character as its two
                     // code units: the same name in the tree.
                     const std::wstring astral = L"k\U0001F600";
                     // With a 32-bit wchar_t this key is longer than astral, so comparing the key
                     // strings alone would take them for two names. The last records write both
                     // spellings within a single record.
                     const std::wstring units{L'k', static_cast<wchar_t>(0xD83D),
                                              static_cast<wchar_t>(0xDE00)};
                     return times(2, record({text(astral, L"1"), text(L"b", L"2")})) +
                            times(2, record({text(units, L"3"), text(L"b", L"2")})) +
                            times(2, record({text(astral, L"1"), text(units, L"4")}));
                 }},
        Sequence{"LongValuesReplacedByShortOnes",
                 [] {
                     // The long value moves from v to w and back, so each node sees a long text
                     // and a short one. The third value also ends in a character above U+FFFF.
                     const std::wstring longText(100000, L'x');
                     return record({text(L"v", longText), text(L"w", L"1")}) +
                            record({text(L"v", L"short"), text(L"w", longText)}) +
                            record({text(L"v", longText + L"\U0001F600"), text(L"w", L"")});
                 }}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// A repeated record replaces the values of its kept nodes in place: with
// every allocation failing, its writes still succeed, where the cleared tree
// must allocate its nodes again.
TEST(JsonTargetReuse, ARepeatedRecordWritesIntoItsKeptNodes) {
    // The clearing mode is the control: it must fail under the same conditions, or the success of
    // the other mode would prove nothing.
    for (const Reuse reuse : {Reuse::PreviousRecord, Reuse::None}) {
        std::wostringstream out;
        LmJsonLogTarget target(out, reuse);
        // Every text is made before the allocations fail.
        const std::wstring keys[3] = {L"a", L"b.c", L"timestamp"};
        // Both texts have 26 characters, so a node that held the first has room for the second
        // without a larger buffer.
        const std::wstring first = L"2024-03-07T09:05:02.000120";
        const std::wstring second = L"2025-11-30T23:59:59.999999";
        const auto writes = [&target, &keys](const std::wstring& value) {
            for (const std::wstring& key : keys) {
                target.writeString(key, value);
            }
        };
        target.beginRecord(L"");
        writes(first);
        target.endRecord(L"");
        out.str(std::wstring());
        // Begun before the failures start, so only the three writes run under them and not the
        // work of starting a record.
        target.beginRecord(std::wstring());
        bool threw = false;
        {
            // The block ends the guard's life before the checks and endRecord, so the test makes
            // no claim about allocations while printing.
            LumenfoldTest::AllocationFailureGuard guard;
            LumenfoldTest::failAllocationsFrom(1);
            try {
                writes(second);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        // The record stopped part way when the allocation failed, so there is no finished text to
        // compare in this mode.
        if (reuse == Reuse::None) {
            EXPECT_TRUE(threw) << "the cleared tree built its nodes without allocating";
            continue;
        }
        EXPECT_FALSE(threw);
        target.endRecord(L"");
        EXPECT_EQ(out.str(),
                  L"{\n    \"a\": \"2025-11-30T23:59:59.999999\",\n    \"b\": {\n"
                  L"        \"c\": \"2025-11-30T23:59:59.999999\"\n    },\n"
                  L"    \"timestamp\": \"2025-11-30T23:59:59.999999\"\n}\n");
    }
}

// A record that departs keeps the nodes of the keys it repeated, and no
// others.
TEST(JsonTargetReuse, ADepartingRecordKeepsOnlyTheRepeatedNodes) {
    std::wostringstream out;
    // The mode is left to the constructor's default, and the address checks below hold only if
    // that default reuses nodes.
    LmJsonLogTarget target(out);
    target.beginRecord(L"");
    target.writeString(L"a", L"1");
    target.writeString(L"b.c", L"1");
    target.writeInt64(L"n", 5);
    target.writeString(L"b.d", L"1");
    target.endRecord(L"");
    // These addresses are only compared later, not read through. Equal addresses show that the
    // node itself was kept and not rebuilt with the same name.
    const pt::wptree* a = &target.tree().get_child(L"a");
    const pt::wptree* c = &target.tree().get_child(L"b.c");
    out.str(std::wstring());
    target.beginRecord(L"");
    target.writeString(L"a", L"2");
    target.writeString(L"b.c", L"2");
    // The first record had n at this place, so the repetition ends here: n and b.d must go, while
    // a and b.c stay.
    target.writeString(L"other", L"2");
    target.endRecord(L"");
    EXPECT_EQ(&target.tree().get_child(L"a"), a);
    EXPECT_EQ(&target.tree().get_child(L"b.c"), c);
    EXPECT_EQ(target.tree().count(L"n"), 0u);
    // The parent b is kept for c, yet d below it has to go, so whole top-level nodes are not the
    // unit that is kept or dropped.
    EXPECT_EQ(target.tree().get_child(L"b").size(), 1u);
    EXPECT_EQ(out.str(),
              L"{\n    \"a\": \"2\",\n    \"b\": {\n        \"c\": \"2\"\n    },\n"
              L"    \"other\": \"2\"\n}\n");
}

// A kept node gives back the buffer of a long value once a short one
// replaces it, so a long record is not retained by the short ones after it.
TEST(JsonTargetReuse, ALongValueIsNotRetainedByTheShortOneAfterIt) {
    std::wostringstream out;
    LmJsonLogTarget target(out);
    // The first value has 1048576 characters and the second has 5, both written to the same key in
    // consecutive records.
    for (const std::wstring& value : {std::wstring(1 << 20, L'x'), std::wstring(L"short")}) {
        target.beginRecord(L"");
        target.writeString(L"v", value);
        target.endRecord(L"");
    }
    EXPECT_EQ(target.tree().get<std::wstring>(L"v"), L"short");
    // Assigning a short text to a string commonly keeps its old capacity, which would be at least
    // 1048576 here. The bound leaves room for a library's small buffer but not for that.
    EXPECT_LT(target.tree().get_child(L"v").data().capacity(), 1024u);
}

}  // namespace
