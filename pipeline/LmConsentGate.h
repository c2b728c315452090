// A logger that hands events on only while the user consents.
#pragma once

#include <cstdint>

#include "host/LmLoggerBase.h"
#include "host/LmPurgeable.h"
#include "host/LmSampledOutReceiver.h"
#include "pipeline/LmPipelineExport.h"

namespace Vantrel::Lumenfold::Pipeline {

// The user's consent decides what becomes of each event:
//   - Granted: handed to the wrapped logger;
//   - Denied: deleted at once (Counts::droppedDenied);
//   - Unknown: held in memory, in order, at most maxHeldEvents and
//     maxHeldBytes (sizes as the background logger measures them); an event
//     that does not fit is deleted (Counts::droppedFull). When the answer
//     comes, the held events are handed on (Granted) or deleted (Denied).
//
// setConsent(consent, purge) with purge also erases what was recorded: the
// held events, and what the wrapped logger kept, when it implements
// Logging::LmPurgeable (the event store deletes every pending and refused
// row and leaves no byte of them in its files; the background logger and the
// sampler pass the request on). The echo the library wrote into the host's
// log file is the host's file: a host that echoes must erase that itself.
//
// flush reaches the wrapped logger only while consent is granted. Sampled-out
// counts are passed on to a wrapped Logging::LmSampledOutReceiver.
//
// Thread safety: every operation may be called from any thread; the gate
// calls the wrapped logger under its own lock, so one call at a time (the
// wrapped logger sees calls from several threads, never at once).
class LM_PIPELINE_API LmConsentGate final : public Logging::LmLoggerBase,
                                            public Logging::LmPurgeable,
                                            public Logging::LmSampledOutReceiver {
public:
    enum class Consent { Unknown, Granted, Denied };

    struct Settings {
        Consent initial = Consent::Unknown;
        std::uint64_t maxHeldEvents = 1000;
        std::uint64_t maxHeldBytes = std::uint64_t{1024} * 1024;  // 0: no byte bound
    };

    struct Counts {
        std::uint64_t handedOn = 0;
        std::uint64_t droppedDenied = 0;  // logged while denied, or held when denied
        std::uint64_t droppedFull = 0;    // did not fit while unknown
        std::uint64_t purged = 0;         // held events a purge erased
        std::uint64_t held = 0;           // held now
    };

    // Takes ownership of wrapped (not null) at once: if the constructor throws
    // (std::invalid_argument for a null logger, std::bad_alloc), wrapped is
    // deleted.
    LmConsentGate(Logging::LmLoggerBase* wrapped, const Settings& settings);
    // Deletes the events still held (never consented) and the wrapped logger.
    ~LmConsentGate() override;

    // Takes the event and its ownership; a null event does nothing.
    // Failure: what the wrapped logger throws passes through (the event is
    // its), and what the event's write throws while it is measured (the
    // event is deleted); std::bad_alloc (the event is deleted).
    void logEvent(Logging::LmLoggableEvent* event) override;
    void flush() override;

    // Changes the consent; see the class comment. Answers whether a purge
    // reached a logger that keeps events. Failure: what the wrapped logger
    // throws while held events are handed on (those not yet handed on stay
    // held) or while it purges; the consent is changed in either case.
    bool setConsent(Consent consent, bool purge = false);
    Consent consent() const;

    // The held events, and the wrapped logger's own, erased; the consent is
    // unchanged.
    bool purge() override;
    void addSampledOut(std::uint64_t count) override;

    Counts counts() const;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Pipeline
