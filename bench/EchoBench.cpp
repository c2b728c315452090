// The JSON echo of an analytics action against the least work that prints the
// same text with the same property tree calls, and the host log file's own
// cost.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"

namespace LumenfoldBench {

namespace {

namespace pt = boost::property_tree;
using LF::Analytics::LmAnalyticsLog;
using LF::Common::LmString;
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

// addAction of one created action with the echo on, the log file dropping the
// message and the logger handing the action back for the next iteration.
void echoLibrary(benchmark::State& state, bool toDevNull) {
    LmLog* previous = LmLog::setLogFile(nullptr);
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, true);
    LmLoggableEvent* event = newAction();

    // Both sides must print the same text.
    {
        const Record record(*event);
        pt::wptree tree;
        std::wostringstream stream;
        std::wstring floorText;
        floorEcho(tree, stream, record, floorText);
        const std::wstring echoed = libraryEchoText(event);
        event = logger->take();
        if (echoed != floorText) {
            state.SkipWithError("the echo and its floor print different texts");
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
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    }
    reportAllocations(state, start);
    delete event;
    LmAnalyticsLog::cleanup(false);
    LmLog::close();
    LmLog::setLogFile(previous);
}

// The host log file's own work for one echo: the UTF-8 conversion and the
// write of the echo's text, into /dev/null or into a file on disk (truncated
// now and then, outside the timing, so that the run does not fill the disk).
void logFile(benchmark::State& state, const char* path, bool truncateNowAndThen) {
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
        if (truncateNowAndThen && (++n & 1023) == 0) {
            state.PauseTiming();
            log->flush();
            if (::truncate(path, 0) != 0) {
                state.SkipWithError("cannot truncate the log file");
            }
            state.ResumeTiming();
        }
    }
    reportAllocations(state, start);
    LmLog::close();
    if (truncateNowAndThen) {
        std::remove(path);
    }
    LmLog::setLogFile(previous);
}

}  // namespace

void registerEchoBenchmarks() {
    configure(benchmark::RegisterBenchmark("echo/floor", echoFloor));
    configure(benchmark::RegisterBenchmark("echo/library", echoLibrary, false));
    configure(benchmark::RegisterBenchmark("echo/library+logfile", echoLibrary, true));
    configure(benchmark::RegisterBenchmark("logfile/devnull", logFile, "/dev/null", false));
    configure(benchmark::RegisterBenchmark("logfile/disk", logFile, "lumenfold-bench.log", true));
}

}  // namespace LumenfoldBench
