// The library as a host links it. This program is linked against the shared
// libraries (Lumenfold::analytics, Lumenfold::host), not their objects, so
// every call crosses a library boundary; the baselines of the submission
// figures call the logger from a small shared library of their own
// (BaselineCall.h), so that both sides of a pair cross one.
//
// Figures: submission without the echo against a logEvent call through a
// library (with the flush off and on); the host log file's share of an echo
// when the log file is a real file that grows; and the cost of the stream
// buffer the echo releases before each echo.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "BaselineCall.h"
#include "BenchSupport.h"
#include "PairTable.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"

namespace LumenfoldBench {

namespace {

using LF::Analytics::LmAnalyticsLog;
using LF::Common::LmString;
using LF::Logging::LmLoggableEvent;
using LF::Utility::Log::LmLog;

LmLoggableEvent* newAction() {
    static const ActionTexts texts;
    return LmAnalyticsLog::createAction(texts.originServer, texts.contextIdentity, texts.status,
                                        texts.contextCall, texts.sourceService, texts.apiCategory);
}

// addAction of the event on every iteration, with a new state of the two
// switches; the logger hands the event back for the next one.
void resubmit(benchmark::State& state, LmLoggableEvent* event, bool flushEachAction,
              bool echoToLogFile) {
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, flushEachAction, echoToLogFile);
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    }
    reportAllocations(state, start);
    delete event;
    LmAnalyticsLog::cleanup(false);
}

// addAction of one event with the echo off.
void submitLibrary(benchmark::State& state, bool flushEachAction) {
    resubmit(state, new PlainEvent, flushEachAction, false);
}

// The same logger's logEvent (and flush) called from the baseline library.
template <bool Flush>
void submitDirect(benchmark::State& state) {
    HandBackLogger logger;
    LmLoggableEvent* event = new PlainEvent;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        if constexpr (Flush) {
            logEventAndFlushThrough(&logger, event);
        } else {
            logEventThrough(&logger, event);
        }
        event = logger.take();
    }
    reportAllocations(state, start);
    delete event;
}

// The echo's text of one action, as the log file receives it.
std::wstring echoText() {
    KeepingLogFile keeping;
    LmLog* previous = LmLog::setLogFile(&keeping);
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, true);
    LmAnalyticsLog::addAction(newAction());
    LmAnalyticsLog::cleanup(false);
    LmLog::setLogFile(previous);
    return keeping.last();
}

// addAction of one action with the echo on, the log file dropping the message
// (the echo without the log file's own work).
void echoLibrary(benchmark::State& state) {
    DroppingLogFile dropping;
    LmLog* previous = LmLog::setLogFile(&dropping);
    resubmit(state, newAction(), false, true);
    LmLog::setLogFile(previous);
}

// The host log file's work for one echo, LmLog::addMessage of the echo's
// text, into a file on disk in the run's folder that grows for the whole
// run: never truncated, removed only once the run has ended. Checks that
// every byte arrived (a failed check fails the benchmark's later repetitions
// too, see registerBenchmark).
void logFileGrowing(benchmark::State& state) {
    const std::string path = runFile("lumenfold-bench-growing.log");
    if (path.empty()) {
        state.SkipWithError("no folder for the log file");
        return;
    }
    std::remove(path.c_str());
    LmLog* previous = LmLog::setLogFile(nullptr);
    const std::wstring text = echoText();
    const LmString message(text.c_str());
    if (!LmLog::open(path)) {
        state.SkipWithError("cannot open the log file");
        LmLog::setLogFile(previous);
        return;
    }
    LmLog* log = LmLog::getLogFile();
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        log->addMessage(message, true);
    }
    reportAllocations(state, start);
    const bool good = log->flush();
    LmLog::close();
    struct stat info {};
    const bool complete = ::stat(path.c_str(), &info) == 0 &&
                          static_cast<std::uint64_t>(info.st_size) ==
                              static_cast<std::uint64_t>(state.iterations()) * text.size();
    std::remove(path.c_str());
    if (!good || !complete) {
        state.SkipWithError("the log file does not hold every message");
    }
    LmLog::setLogFile(previous);
}

// The echo's stream between two echoes: emptied with str(), which keeps its
// buffer, or given a fresh buffer as the echo does now; then the echo's text
// written into it.
template <bool Release>
void streamReset(benchmark::State& state) {
    const std::wstring text = echoText();
    std::wostringstream stream;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        if constexpr (Release) {
            std::wstringbuf fresh(std::ios_base::out);
            fresh.pubimbue(stream.rdbuf()->getloc());
            stream.rdbuf()->swap(fresh);
        } else {
            stream.str(std::wstring());
        }
        stream.clear();
        stream << text;
        benchmark::DoNotOptimize(stream.rdbuf());
    }
    reportAllocations(state, start);
}

const Pair kPairs[] = {
    {"submit: addAction, echo off / logEvent via a library", "host/submit/library",
     "host/submit/direct", 1.5},
    {"submit, flush on: addAction / logEvent+flush", "host/submit-flush/library",
     "host/submit-flush/direct", 0},
    {"echo: log file (growing file) share of the echo", "host/logfile/growing", "host/echo/library",
     0.05},
    {"stream: fresh buffer / kept buffer, per echo", "host/stream/release", "host/stream/keep", 0},
};

}  // namespace

benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* bench) {
    if (const char* iterations = std::getenv("LUMENFOLD_BENCH_ITERATIONS")) {
        bench->Iterations(std::atoll(iterations));
    }
    return bench;
}

}  // namespace LumenfoldBench

// Exit status: 0 when every benchmark ran and passed its checks, 1 when one
// failed (listed as FAILED) or an argument is not known, 2 when the run's
// folder cannot be made.
int main(int argc, char** argv) {
    using namespace LumenfoldBench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!startRun("lumenfold_bench_host")) {
        return 2;
    }
    registerBenchmark("host/submit/library", submitLibrary, false);
    registerBenchmark("host/submit/direct", submitDirect<false>);
    registerBenchmark("host/submit-flush/library", submitLibrary, true);
    registerBenchmark("host/submit-flush/direct", submitDirect<true>);
    registerBenchmark("host/echo/library", echoLibrary);
    registerBenchmark("host/logfile/growing", logFileGrowing);
    registerBenchmark("host/stream/keep", streamReset<false>);
    registerBenchmark("host/stream/release", streamReset<true>);
    PairTable table("As a host links the library",
                    std::vector<Pair>(std::begin(kPairs), std::end(kPairs)));
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    removeRunFolder();
    return table.failed() ? 1 : 0;
}
