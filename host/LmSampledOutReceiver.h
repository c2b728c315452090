#pragma once

#include <cstdint>

namespace Vantrel::Lumenfold::Logging {

// An optional interface of a logger: it keeps a count of the events that a
// logger in front of it chose not to hand on (sampled out), for its own
// statistics. A logger that wraps another and implements it passes the count
// on to the logger it wraps. Called on the thread that may call the logger's
// logEvent, under the same rules.
class LmSampledOutReceiver {
public:
    virtual ~LmSampledOutReceiver() = default;

    LmSampledOutReceiver(const LmSampledOutReceiver&) = delete;
    LmSampledOutReceiver& operator=(const LmSampledOutReceiver&) = delete;

    // Adds count to the sampled-out count. Failure: what the logger's own
    // operations may throw.
    virtual void addSampledOut(std::uint64_t count) = 0;

protected:
    LmSampledOutReceiver() = default;
};

}  // namespace Vantrel::Lumenfold::Logging
