// The baseline of the submission figures measured as a host calls the
// library: the logger's virtual operations called from a function of a small
// shared library of its own, so that the baseline crosses a library boundary
// as addAction does.
#pragma once

#if defined(LUMENFOLD_BENCH_BASELINE_BUILDING)
#define LUMENFOLD_BENCH_BASELINE_API __attribute__((visibility("default")))
#else
#define LUMENFOLD_BENCH_BASELINE_API
#endif

namespace Vantrel::Lumenfold::Logging {
class LmLoggableEvent;
class LmLoggerBase;
}  // namespace Vantrel::Lumenfold::Logging

namespace LumenfoldBench {

// logger->logEvent(event). The logger takes the event, as from addAction.
LUMENFOLD_BENCH_BASELINE_API void logEventThrough(
    Vantrel::Lumenfold::Logging::LmLoggerBase* logger,
    Vantrel::Lumenfold::Logging::LmLoggableEvent* event);

// logger->logEvent(event), then logger->flush().
LUMENFOLD_BENCH_BASELINE_API void logEventAndFlushThrough(
    Vantrel::Lumenfold::Logging::LmLoggerBase* logger,
    Vantrel::Lumenfold::Logging::LmLoggableEvent* event);

}  // namespace LumenfoldBench
