// The size the pipeline's bounds give an event (internal).
#pragma once

#include <cstdint>

namespace Vantrel::Lumenfold::Logging {
class LmLoggableEvent;
}

namespace Vantrel::Lumenfold::Pipeline::Detail {

// What the event's write reports: the wide characters of its keys and texts,
// 8 bytes per number or truth value, 16 per word pair, plus 64 for the event.
// Lets through what the write throws.
std::uint64_t eventSize(const Logging::LmLoggableEvent& event);

}  // namespace Vantrel::Lumenfold::Pipeline::Detail
