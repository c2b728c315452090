// A logger that hands on only the events its rules keep, by type name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/LmLoggerBase.h"
#include "host/LmPurgeable.h"
#include "pipeline/LmPipelineExport.h"

namespace Vantrel::Lumenfold::Pipeline {

class LmPipelineClock;

// Each event's type name (getTypeName) selects a rule; an event of a type
// without a rule is kept. A kept event goes to the wrapped logger's logEvent;
// a dropped one is deleted and counted per type. When the wrapped logger
// implements Logging::LmSampledOutReceiver (the event store, and the
// pipeline's loggers in front of one), each dropped event is added to its
// sampled-out count as well.
//
// Rules:
//   - keepAll: every event of the type is kept;
//   - keepFraction(f): the i-th event of the type is kept when a number drawn
//     from (seed, type name, i) is below f: the same seed keeps the same
//     events of a type, whatever the other types do;
//   - keepAtMost(n, ms): at most n events of the type are kept in a window of
//     ms milliseconds, the window starting at the first event after the last
//     window ended (on Settings::clock).
//
// Thread safety: logEvent and flush one thread at a time (the wrapped logger
// is called on that thread); droppedCounts may be called from any thread.
class LM_PIPELINE_API LmSampler final : public Logging::LmLoggerBase, public Logging::LmPurgeable {
public:
    // Marked itself: a nested class does not share its enclosing class's export
    // on Windows.
    struct LM_PIPELINE_API Rule {
        enum class Kind { KeepAll, KeepFraction, KeepAtMost };
        std::wstring typeName;
        Kind kind = Kind::KeepAll;
        double fraction = 1.0;
        std::uint64_t count = 0;
        std::int64_t intervalMs = 0;

        static Rule keepAll(std::wstring typeName);
        // fraction in [0, 1].
        static Rule keepFraction(std::wstring typeName, double fraction);
        // intervalMs > 0.
        static Rule keepAtMost(std::wstring typeName, std::uint64_t count, std::int64_t intervalMs);
    };

    struct Settings {
        std::vector<Rule> rules;  // one per type name; a later one replaces an earlier
        std::uint64_t seed = 0;
        // Null: LmPipelineClock::steady(). Not owned; must outlive the sampler.
        LmPipelineClock* clock = nullptr;
    };

    // Takes ownership of wrapped (not null) at once: if the constructor throws
    // (std::invalid_argument for a null logger or a rule out of range,
    // std::bad_alloc), wrapped is deleted.
    LmSampler(Logging::LmLoggerBase* wrapped, const Settings& settings);
    // Deletes the wrapped logger.
    ~LmSampler() override;

    // Takes the event and its ownership; a null event does nothing.
    // Failure: what getTypeName or the wrapped logger throws passes through
    // (the event is deleted, or the wrapped logger's); std::bad_alloc.
    void logEvent(Logging::LmLoggableEvent* event) override;
    void flush() override;
    // Passes the request on to a wrapped Logging::LmPurgeable; false otherwise.
    bool purge() override;

    // The events dropped per type name, in the order the types were first
    // dropped, and their sum.
    std::vector<std::pair<std::wstring, std::uint64_t>> droppedCounts() const;
    std::uint64_t droppedTotal() const;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Pipeline
