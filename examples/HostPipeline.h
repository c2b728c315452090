// The sample host's pipeline: the loggers of Lumenfold::pipeline around the
// logger that writes the events, composed as a host composes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/LmLoggerBase.h"

namespace Vantrel::Lumenfold::SampleHost {

enum class ConsentChoice { None, Granted, Denied, Unknown };

struct PipelineOptions {
    bool background = false;
    ConsentChoice consent = ConsentChoice::None;
    // Type name (UTF-8) and the fraction of its events kept; a later rule for
    // a type replaces an earlier one.
    std::vector<std::pair<std::string, double>> samples;
    std::uint64_t sampleSeed = 1;

    bool any() const { return background || consent != ConsentChoice::None || !samples.empty(); }
};

// What each piece did, complete once the logger composePipeline answered is
// deleted (the background logger has then stopped).
struct PipelineReport {
    // The sampler: events left out per type name (UTF-8), in the order the
    // types were first left out.
    std::vector<std::pair<std::string, std::uint64_t>> sampledOut;
    std::uint64_t sampledOutTotal = 0;
    // The background logger.
    std::uint64_t queued = 0;       // taken into its queue
    std::uint64_t droppedFull = 0;  // deleted because the queue was full
    std::uint64_t lost = 0;         // still queued when it stopped
    std::uint64_t errors = 0;       // exceptions of the wrapped logger on its thread
    std::string lastError;          // the last one's what(); empty when none
    // The consent gate.
    std::uint64_t consentHandedOn = 0;
    std::uint64_t consentDeleted = 0;  // logged while denied
    std::uint64_t consentHeld = 0;     // held without an answer, deleted at the end
    std::uint64_t consentFull = 0;     // did not fit while held
};

// Answers the outermost logger of
//   LmConsentGate(LmSampler(LmBackgroundLogger(writer)))
// with each piece only when options ask for it (writer itself when none
// does). Takes ownership of writer (deleted if this throws). The answered
// logger fills report when it is deleted; report must outlive it.
// Throws std::invalid_argument for a fraction outside [0, 1] or a type name
// that is not UTF-8, what the pipeline's constructors throw, std::bad_alloc.
std::unique_ptr<Logging::LmLoggerBase> composePipeline(
    std::unique_ptr<Logging::LmLoggerBase> writer, const PipelineOptions& options,
    PipelineReport& report);

// The summary lines for the pieces options asked for, each ending in a line
// feed, names shown escaped; empty when none was asked for.
std::string pipelineSummary(const char* program, const PipelineOptions& options,
                            const PipelineReport& report);

}  // namespace Vantrel::Lumenfold::SampleHost
