/*
 * Wraps a log writer in optional stages and afterwards puts into words what they did. An event
 * passes from PipelineLogger through the consent gate, the sampler and the background logger to
 * ErrorNotingLogger and the writer, skipping the stages not asked for. The stages share one
 * PipelineReport by reference, so it must outlive the composed logger. Its figures are filled in
 * while that logger is deleted; the summary is therefore made after that.
 */
#include "HostPipeline.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "host/LmSampledOutReceiver.h"
#include "pipeline/LmBackgroundLogger.h"
#include "pipeline/LmConsentGate.h"
#include "pipeline/LmSampler.h"
#include "shown/LmShownText.h"
#include "shown/LmUtf8Decoder.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

using Pipeline::LmBackgroundLogger;
using Pipeline::LmConsentGate;
using Pipeline::LmSampler;
using ShownText::appendShownText;

// A type name from the command line as the wide text getTypeName answers
// (UTF-16 where wchar_t has 16 bits).
std::wstring wideTypeName(const std::string& utf8) {
    std::wstring wide;
    for (std::size_t at = 0; at < utf8.size();) {
        std::uint32_t c = 0;
        const std::size_t length = ShownText::decodeUtf8(utf8, at, c);
        if (length == 0) {
            // A length of 0 marks bytes that do not decode. Throwing also keeps the loop from
            // standing still, since the position would not advance.
            throw std::invalid_argument("--sample: the type name is not UTF-8");
        }
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            // Splits a code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
            // upper bits give 0xD83D and whose low ten bits give 0xDE00.
            c -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (c >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(c);
        }
        at += length;
    }
    return wide;
}

// Type names come from the library's events: ASCII, or shown escaped.
std::string narrowTypeName(const std::wstring& wide) {
    std::string shown;
    appendShownText(wide, shown);
    return shown;
}

// Hands events to the writer on the background thread and keeps the text of
// the last exception the writer threw there, which the background logger
// only counts; the report is read once the thread has stopped.
class ErrorNotingLogger final : public Logging::LmLoggerBase, public Logging::LmSampledOutReceiver {
public:
    // The cast looks at mWriter, not at the parameter, which is already moved from. This needs
    // mWriter to be declared before mReceiver, as members are initialized in that order.
    ErrorNotingLogger(std::unique_ptr<Logging::LmLoggerBase> writer, PipelineReport& report)
        : mWriter(std::move(writer)),
          mReceiver(dynamic_cast<Logging::LmSampledOutReceiver*>(mWriter.get())),
          mReport(report) {}

    // Passes the count on to a writer that can take it; for any other writer it ends here.
    void addSampledOut(std::uint64_t count) override {
        if (mReceiver != nullptr) {
            mReceiver->addSampledOut(count);
        }
    }

    void logEvent(Logging::LmLoggableEvent* event) override {
        noted([&] { mWriter->logEvent(event); });
    }
    void flush() override {
        noted([&] { mWriter->flush(); });
    }

private:
    template <typename Call>
    void noted(Call&& call) {
        // The exception is thrown on after its text is noted, so the background logger still
        // counts it. One not derived from std::exception passes through without a note.
        try {
            call();
        } catch (const std::exception& e) {
            // Copying the text can itself run out of memory. The inner handler swallows that, so
            // the throw below still rethrows the writer's own exception.
            try {
                mReport.lastError = e.what();
            } catch (...) {
                mReport.lastError.clear();
            }
            throw;
        }
    }

    std::unique_ptr<Logging::LmLoggerBase> mWriter;
    Logging::LmSampledOutReceiver* mReceiver;  // mWriter's, or null
    PipelineReport& mReport;
};

// The outermost logger: owns the composed pieces and, when deleted, reads
// what the sampler and the gate did before it deletes them; the background
// logger reports its final counts as it stops.
class PipelineLogger final : public Logging::LmLoggerBase {
public:
    PipelineLogger(std::unique_ptr<Logging::LmLoggerBase> outer, LmSampler* sampler,
                   LmConsentGate* gate, PipelineReport& report)
        : mOuter(std::move(outer)), mSampler(sampler), mGate(gate), mReport(report) {}

    // The sampler and the gate live inside mOuter, so their counts are read before the reset that
    // deletes them. The reset also stops the background logger, whose callback writes the
    // remaining figures, so mReport must still exist then.
    ~PipelineLogger() override {
        if (mGate != nullptr) {
            const LmConsentGate::Counts counts = mGate->counts();
            mReport.consentHandedOn = counts.handedOn;
            mReport.consentDeleted = counts.droppedDenied;
            mReport.consentHeld = counts.held;
            mReport.consentFull = counts.droppedFull;
        }
        if (mSampler != nullptr) {
            try {
                for (const auto& [type, count] : mSampler->droppedCounts()) {
                    mReport.sampledOut.emplace_back(narrowTypeName(type), count);
                }
            } catch (...) {
                // An exception must not leave the destructor, as that would end the program. A
                // half-filled list is dropped instead of being shown as whole.
                mReport.sampledOut.clear();  // the total below still says it
            }
            mReport.sampledOutTotal = mSampler->droppedTotal();
        }
        mOuter.reset();
    }

    void logEvent(Logging::LmLoggableEvent* event) override { mOuter->logEvent(event); }
    void flush() override { mOuter->flush(); }

private:
    std::unique_ptr<Logging::LmLoggerBase> mOuter;
    // This and mGate point into the chain that mOuter owns, or are null when the stage was not
    // chosen; never delete them here.
    LmSampler* mSampler;
    LmConsentGate* mGate;
    PipelineReport& mReport;
};

}  // namespace

std::unique_ptr<Logging::LmLoggerBase> composePipeline(
    std::unique_ptr<Logging::LmLoggerBase> writer, const PipelineOptions& options,
    PipelineReport& report) {
    // With no stage chosen the writer comes back unwrapped and the report stays untouched.
    if (!options.any()) {
        return writer;
    }
    LmSampler::Settings sampling;
    for (const auto& [type, fraction] : options.samples) {
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // too.
        if (!(fraction >= 0.0 && fraction <= 1.0)) {
            throw std::invalid_argument("--sample: a fraction is from 0 to 1");
        }
        sampling.rules.push_back(LmSampler::Rule::keepFraction(wideTypeName(type), fraction));
    }
    sampling.seed = options.sampleSeed;

    // Each constructor owns what it wraps at once, also when it throws.
    std::unique_ptr<Logging::LmLoggerBase> chain = std::move(writer);
    // The chain is built from the inside out, so the stage added last sees an event first. Gate
    // and sampler sit before the queue: events they drop take no room in it.
    if (options.background) {
        chain = std::make_unique<ErrorNotingLogger>(std::move(chain), report);
        LmBackgroundLogger::Settings settings;
        // Runs when the background logger stops, long after this function has returned, so it
        // captures the caller's report and no local.
        settings.onStopped = [&report](const LmBackgroundLogger::Counts& counts) {
            report.queued = counts.accepted;
            report.droppedFull = counts.droppedFull;
            report.lost = counts.lost;
            report.errors = counts.errors;
        };
        chain.reset(new LmBackgroundLogger(chain.release(), settings));
    }
    LmSampler* sampler = nullptr;
    if (!options.samples.empty()) {
        // The plain pointer is kept beside the owning one, so PipelineLogger can ask for the
        // counts that the base class does not offer.
        sampler = new LmSampler(chain.release(), sampling);
        chain.reset(sampler);
    }
    LmConsentGate* gate = nullptr;
    if (options.consent != ConsentChoice::None) {
        LmConsentGate::Settings settings;
        // None is excluded by the condition above, so what is left for the last branch is Unknown.
        settings.initial =
            options.consent == ConsentChoice::Granted  ? LmConsentGate::Consent::Granted
            : options.consent == ConsentChoice::Denied ? LmConsentGate::Consent::Denied
                                                       : LmConsentGate::Consent::Unknown;
        gate = new LmConsentGate(chain.release(), settings);
        chain.reset(gate);
    }
    return std::make_unique<PipelineLogger>(std::move(chain), sampler, gate, report);
}

// Gives one line per chosen stage, in the order events pass them, and an empty string when none
// was chosen.
std::string pipelineSummary(const char* program, const PipelineOptions& options,
                            const PipelineReport& report) {
    std::string out;
    const std::string prefix = std::string(program) + ": ";
    if (options.consent != ConsentChoice::None) {
        out += prefix + "consent ";
        switch (options.consent) {
            case ConsentChoice::Granted:
                out += "granted: " + std::to_string(report.consentHandedOn) + " events handed on";
                break;
            case ConsentChoice::Denied:
                out += "denied: " + std::to_string(report.consentDeleted) + " events deleted";
                break;
            // Only Unknown gets here, since None is ruled out before the switch.
            default:
                out += "unknown: " + std::to_string(report.consentHeld) +
                       " events held and deleted at the end without an answer, " +
                       std::to_string(report.consentFull) + " deleted for a full hold";
                break;
        }
        out += "\n";
    }
    if (!options.samples.empty()) {
        out += prefix + "sampled out: " + std::to_string(report.sampledOutTotal);
        std::string types;
        for (const auto& [type, count] : report.sampledOut) {
            types += (types.empty() ? "" : ", ") + type + " " + std::to_string(count);
        }
        // The list by type is left out when it is empty, also when collecting it failed; the total
        // stands either way. Two types read as "sampled out: 3 (A 2, B 1)".
        out += types.empty() ? "" : " (" + types + ")";
        out += "\n";
    }
    if (options.background) {
        out += prefix + "background: " + std::to_string(report.queued) + " events queued, " +
               std::to_string(report.droppedFull) + " dropped for a full queue, " +
               std::to_string(report.lost) + " lost at the end, " + std::to_string(report.errors) +
               " errors";
        // Only one text is kept, so after three errors the line gives the count 3 and the latest
        // message noted.
        if (!report.lastError.empty()) {
            out += " (the last: " + ShownText::shownMessage(report.lastError) + ")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace Vantrel::Lumenfold::SampleHost
