// Submission with the echo off against a direct virtual call of the logger.
#include "BenchSupport.h"
#include "analytics/LmAnalyticsLog.h"

namespace LumenfoldBench {

namespace {

using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmLoggableEvent;
using LF::Logging::LmLoggerBase;

void submitLibrary(benchmark::State& state) {
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, false);
    LmLoggableEvent* event = new PlainEvent;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    }
    reportAllocations(state, start);
    delete event;
    LmAnalyticsLog::cleanup(false);
}

void submitDirect(benchmark::State& state) {
    HandBackLogger logger;
    LmLoggerBase* base = &logger;
    // The call stays virtual, as the library's is.
    benchmark::DoNotOptimize(base);
    LmLoggableEvent* event = new PlainEvent;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        base->logEvent(event);
        event = logger.take();
    }
    reportAllocations(state, start);
    delete event;
}

}  // namespace

void registerSubmitBenchmarks() {
    registerBenchmark("submit/library", submitLibrary);
    registerBenchmark("submit/direct", submitDirect);
}

}  // namespace LumenfoldBench
