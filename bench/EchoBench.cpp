// The JSON echo against the least work that prints the same text with the
// same property tree calls (a cleared tree, a put per key): of an action and
// of key-value events submitted again and again, whose records repeat, and of
// events of alternating kinds, whose records never do; the JSON target alone
// either way it builds its tree; and the host log file's own cost.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "logging/LmJsonLogTarget.h"

namespace LumenfoldBench {

namespace {

namespace pt = boost::property_tree;
using LF::Analytics::LmAnalyticsLog;
using LF::Common::LmString;
using LF::Logging::LmJsonLogTarget;
using LF::Logging::LmLoggableEvent;
using LF::Utility::Log::LmLog;

// The library's echo of the event, as the log file receives it.
std::wstring libraryEchoText(LmLoggableEvent* event) {
    KeepingLogFile keeping;
    LmLog* previous = LmLog::setLogFile(&keeping);
    LmAnalyticsLog::addAction(event);
    LmLog::setLogFile(previous);
    return keeping.last();
}

void echoFloor(benchmark::State& state) {
    std::unique_ptr<LmLoggableEvent> event(newAction());
    const Record record(*event);
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        floorEcho(tree, stream, record, text);
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}

using Events = std::vector<std::unique_ptr<LmLoggableEvent>>;

Events oneAction() {
    Events events;
    events.emplace_back(newAction());
    return events;
}

template <int Keys>
Events oneKeyValueEvent() {
    Events events;
    events.emplace_back(newKeyValueEvent(Keys));
    return events;
}

// Four kinds in turn, each record departing from the last at its first key:
// an action, a key-value event of 5 keys, a plain event, one of 50 keys.
Events alternatingEvents() {
    Events events;
    events.emplace_back(newAction());
    events.emplace_back(newKeyValueEvent(5));
    events.emplace_back(new PlainEvent);
    events.emplace_back(newKeyValueEvent(50));
    return events;
}

// addAction of the events in turn, with the echo on, again and again: the
// logger hands each event back for the next iteration, and the log file drops
// the message (with toDevNull, the log file writes it into /dev/null). One
// iteration echoes every event once. Before timing, each event's echo is
// checked against the text of its floor.
void echoLibrary(benchmark::State& state, Events (*make)(), bool toDevNull) {
    LmLog* previous = LmLog::setLogFile(nullptr);
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, true);
    std::vector<LmLoggableEvent*> events;
    for (auto& event : make()) {
        events.push_back(event.release());
    }
    {
        pt::wptree tree;
        std::wostringstream stream;
        std::wstring floorText;
        for (LmLoggableEvent*& event : events) {
            floorEchoTexts(tree, stream, pairsOf(*event), floorText);
            const std::wstring echoed = libraryEchoText(event);
            event = logger->take();
            if (echoed != floorText) {
                state.SkipWithError("the echo and its floor print different texts");
            }
        }
    }
    DroppingLogFile dropping;
    if (toDevNull) {
        if (!LmLog::open("/dev/null")) {
            state.SkipWithError("cannot open /dev/null");
        }
    } else {
        LmLog::setLogFile(&dropping);
    }
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        for (LmLoggableEvent*& event : events) {
            LmAnalyticsLog::addAction(event);
            event = logger->take();
        }
    }
    reportAllocations(state, start);
    for (LmLoggableEvent* event : events) {
        delete event;
    }
    LmAnalyticsLog::cleanup(false);
    LmLog::close();
    LmLog::setLogFile(previous);
}

// A key-value event of one key whose text is Characters long: printable
// ASCII that needs no escape, as a long message or a stack trace would be.
template <int Characters>
Events oneLongValue() {
    std::wstring value(Characters, L' ');
    for (int i = 0; i < Characters; ++i) {
        value[i] = static_cast<wchar_t>(i % 61 == 60 ? L' ' : L'a' + i % 26);
    }
    auto* event = new LF::Logging::LmKeyValueEvent;
    static_cast<LF::IO::LmKeyValueSink&>(*event).writeString(L"message", value);
    Events events;
    events.emplace_back(static_cast<LmLoggableEvent*>(event));
    return events;
}

// The floor of the same event: its text put into a cleared tree, printed
// into a reused stream and copied out, as for echo/kv5/floor.
template <int Characters>
void echoLongValueFloor(benchmark::State& state) {
    const Pairs pairs = pairsOf(*oneLongValue<Characters>().front());
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        floorEchoTexts(tree, stream, pairs, text);
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}

// The floor of a key-value event's texts.
void echoKeyValueFloor(benchmark::State& state, int keys) {
    std::unique_ptr<LmLoggableEvent> event(newKeyValueEvent(keys));
    const Pairs pairs = pairsOf(*event);
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        floorEchoTexts(tree, stream, pairs, text);
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}

// The floor of the same four records: the action's as for echo/floor, the
// others' as for their texts.
void echoAlternatingFloor(benchmark::State& state) {
    const auto events = alternatingEvents();
    const Record action(*events[0]);
    const Pairs pairs[3] = {pairsOf(*events[1]), pairsOf(*events[2]), pairsOf(*events[3])};
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        floorEcho(tree, stream, action, text);
        benchmark::DoNotOptimize(text.data());
        for (const Pairs& p : pairs) {
            floorEchoTexts(tree, stream, p, text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    reportAllocations(state, start);
}

// The JSON target alone, either way it builds its tree, on the action
// repeated: what the echo does between emptying the stream and copying its
// text out.
void echoTarget(benchmark::State& state, LmJsonLogTarget::NodeReuse reuse) {
    std::unique_ptr<LmLoggableEvent> event(newAction());
    std::wostringstream stream;
    LmJsonLogTarget target(stream, reuse);
    std::wstring text;
    const auto print = [&] {
        stream.str(std::wstring());
        target.beginRecord(std::wstring());
        event->write(target);
        target.endRecord(std::wstring());
        text = stream.str();
    };
    // Printed twice before the timing, so that the reuse of the previous
    // record's nodes is checked too.
    pt::wptree tree;
    std::wstring floorText;
    floorEcho(tree, stream, Record(*event), floorText);
    print();
    print();
    if (text != floorText) {
        state.SkipWithError("the target and the floor print different texts");
    }
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        print();
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}

// The host log file's own work for one echo: the UTF-8 conversion and the
// write of the echo's text, into /dev/null or into a file on disk in the
// run's folder (truncated now and then, outside the timing, so that the run
// does not fill the disk).
void logFile(benchmark::State& state, bool toDisk) {
    const std::string path = toDisk ? runFile("lumenfold-bench.log") : "/dev/null";
    if (path.empty()) {
        state.SkipWithError("no folder for the log file");
        return;
    }
    LmLog* previous = LmLog::setLogFile(nullptr);
    const LmString message(actionEchoText().c_str());
    if (!LmLog::open(path)) {
        state.SkipWithError("cannot open the log file");
        LmLog::setLogFile(previous);
        return;
    }
    LmLog* log = LmLog::getLogFile();
    const std::uint64_t start = allocationCount();
    std::uint64_t n = 0;
    for (auto _ : state) {
        log->addMessage(message, true);
        if (toDisk && (++n & 1023) == 0) {
            state.PauseTiming();
            if (!log->flush() || ::truncate(path.c_str(), 0) != 0) {
                state.SkipWithError("cannot write or truncate the log file");
                break;
            }
            state.ResumeTiming();
        }
    }
    reportAllocations(state, start);
    LmLog::close();
    if (toDisk) {
        std::remove(path.c_str());
    }
    LmLog::setLogFile(previous);
}

}  // namespace

void registerEchoBenchmarks() {
    registerBenchmark("echo/floor", echoFloor);
    registerBenchmark("echo/library", echoLibrary, oneAction, false);
    registerBenchmark("echo/library+logfile", echoLibrary, oneAction, true);
    registerBenchmark("echo/kv5/library", echoLibrary, oneKeyValueEvent<5>, false);
    registerBenchmark("echo/kv5/floor", echoKeyValueFloor, 5);
    registerBenchmark("echo/kv50/library", echoLibrary, oneKeyValueEvent<50>, false);
    registerBenchmark("echo/kv50/floor", echoKeyValueFloor, 50);
    registerBenchmark("echo/alternating/library", echoLibrary, alternatingEvents, false);
    registerBenchmark("echo/alternating/floor", echoAlternatingFloor);
    registerBenchmark("echo/value/100/library", echoLibrary, oneLongValue<100>, false);
    registerBenchmark("echo/value/100/floor", echoLongValueFloor<100>);
    registerBenchmark("echo/value/10K/library", echoLibrary, oneLongValue<10000>, false);
    registerBenchmark("echo/value/10K/floor", echoLongValueFloor<10000>);
    registerBenchmark("echo/value/100K/library", echoLibrary, oneLongValue<100000>, false);
    registerBenchmark("echo/value/100K/floor", echoLongValueFloor<100000>);
    registerBenchmark("echo/value/1M/library", echoLibrary, oneLongValue<1048576>, false);
    registerBenchmark("echo/value/1M/floor", echoLongValueFloor<1048576>);
    registerBenchmark("echo/target/reuse", echoTarget, LmJsonLogTarget::NodeReuse::PreviousRecord);
    registerBenchmark("echo/target/literal", echoTarget, LmJsonLogTarget::NodeReuse::None);
    registerBenchmark("logfile/devnull", logFile, false);
    registerBenchmark("logfile/disk", logFile, true);
}

}  // namespace LumenfoldBench
