// createAction against the work it cannot avoid: two clock reads (the
// event's timestamp and the action's start time), their two ISO texts
// rendered by the library's own renderer, and the six text copies. The same
// with the date library's string-stream renderer is reported for context.
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "BenchSupport.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "logging/LmIsoTime.h"

namespace LumenfoldBench {

namespace {

using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmLoggableEvent;

struct RenderWithDateLibrary {
    std::wstring operator()(const boost::posix_time::ptime& t) const {
        return boost::posix_time::to_iso_extended_wstring(t);
    }
};

struct RenderDirectly {
    std::wstring operator()(const boost::posix_time::ptime& t) const {
        return LF::Logging::isoExtendedText(t);
    }
};

// Measures one create and delete per iteration. The texts are built before the starting count is
// taken, so their own allocations stay out of the reported figure.
void createLibrary(benchmark::State& state) {
    const ActionTexts texts;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        LmLoggableEvent* action =
            LmAnalyticsLog::createAction(texts.originServer, texts.contextIdentity, texts.status,
                                         texts.contextCall, texts.sourceService, texts.apiCategory);
        // Lets the pointer escape, so the compiler cannot drop a creation whose result is
        // otherwise only deleted.
        benchmark::DoNotOptimize(action);
        // Deleting inside the loop keeps memory from growing with the iteration count. It is part
        // of the measured time, just as the floor's strings are destroyed at the end of each of
        // its iterations.
        delete action;
    }
    reportAllocations(state, start);
}

// The renderer is a type of its own, so each one gets its own instantiation and its call can be
// inlined. Everything else in the loop is the same for both, so a difference between the two
// floors comes from the rendering.
template <typename Render>
void createFloor(benchmark::State& state, Render render) {
    namespace posix = boost::posix_time;
    const ActionTexts texts;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        // The clock is read again for the second text instead of rendering one time twice, because
        // the floor has to pay for both reads. The strings are named so that all eight are alive
        // together until the iteration ends.
        const std::wstring timestamp = render(posix::microsec_clock::universal_time());
        const std::wstring startTime = render(posix::microsec_clock::universal_time());
        const std::wstring originServer(texts.originServer.w_str());
        const std::wstring contextIdentity(texts.contextIdentity.w_str());
        const std::wstring status(texts.status.w_str());
        const std::wstring contextCall(texts.contextCall.w_str());
        const std::wstring sourceService(texts.sourceService.w_str());
        const std::wstring apiCategory(texts.apiCategory.w_str());
        // Each buffer's address is handed out, otherwise the compiler could remove strings that
        // nothing reads.
        benchmark::DoNotOptimize(timestamp.data());
        benchmark::DoNotOptimize(startTime.data());
        benchmark::DoNotOptimize(originServer.data());
        benchmark::DoNotOptimize(contextIdentity.data());
        benchmark::DoNotOptimize(status.data());
        benchmark::DoNotOptimize(contextCall.data());
        benchmark::DoNotOptimize(sourceService.data());
        benchmark::DoNotOptimize(apiCategory.data());
    }
    reportAllocations(state, start);
}

}  // namespace

void registerCreateBenchmarks() {
    registerBenchmark("create/library", createLibrary);
    // The trailing object arrives as createFloor's render argument.
    registerBenchmark("create/floor", createFloor<RenderDirectly>, RenderDirectly());
    registerBenchmark("create/floor-boost", createFloor<RenderWithDateLibrary>,
                      RenderWithDateLibrary());
}

}  // namespace LumenfoldBench
