#pragma once

namespace Vantrel::Lumenfold::Logging {

class LmLoggableEvent;

// The host's logger: the receiver of every event the library hands on. The
// library never creates one; it takes one over in LmAnalyticsLog::initialize
// and deletes it, through the virtual destructor, when its state ends. The
// order of the virtual operations is part of the binary interface.
//
// The logger must not call back into LmAnalyticsLog from any of these.
//
// Thread safety: the library calls the logger on the thread that is calling
// LmAnalyticsLog, one call at a time; a logger that other host threads use as
// well must synchronise itself.
class LmLoggerBase {
public:
    virtual ~LmLoggerBase() = default;

    LmLoggerBase(const LmLoggerBase&) = delete;
    LmLoggerBase& operator=(const LmLoggerBase&) = delete;

    // Takes the event and its ownership (never null when the library calls
    // it). An exception leaves the event with the logger all the same.
    virtual void logEvent(LmLoggableEvent* event) = 0;
    // Makes what was logged so far durable, in the logger's own sense.
    virtual void flush() = 0;

protected:
    LmLoggerBase() = default;
};

}  // namespace Vantrel::Lumenfold::Logging
