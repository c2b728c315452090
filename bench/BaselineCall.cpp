/*
 * Forwards each call to the logger's virtual operations and does not touch the event after
 * logEvent, because a logger may have deleted it by then.
 */
#include "BaselineCall.h"

#include "host/LmLoggerBase.h"

namespace LumenfoldBench {

void logEventThrough(Vantrel::Lumenfold::Logging::LmLoggerBase* logger,
                     Vantrel::Lumenfold::Logging::LmLoggableEvent* event) {
    logger->logEvent(event);
}

void logEventAndFlushThrough(Vantrel::Lumenfold::Logging::LmLoggerBase* logger,
                             Vantrel::Lumenfold::Logging::LmLoggableEvent* event) {
    logger->logEvent(event);
    logger->flush();
}

}  // namespace LumenfoldBench
