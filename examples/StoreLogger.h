// The sample host's logger for --store: the event store, counted like the
// JSON Lines logger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "JsonLinesLogger.h"
#include "host/LmLoggerBase.h"

namespace Vantrel::Lumenfold::SampleHost {

// Hands every event to an LmEventStore at path, with maxBytes as its size
// bound when given (the store's default otherwise), and counts what it does in
// the report: an event is written once the store committed it (the store
// commits by its policy, at a flush and when the logger is deleted), lost
// when the store rolled it back or closed without committing it, a flush is
// counted once the store committed, and the rows the store dropped for its
// size bound are counted when the logger is deleted.
// It is a Logging::LmSampledOutReceiver: counts given to it reach the store's.
//
// Failure: opening throws the store's LmStoreError (its what() names the
// file); logEvent and flush let the store's exceptions through.
// Thread safety: one thread at a time, like the library.
std::unique_ptr<Logging::LmLoggerBase> openStoreLogger(const std::string& path,
                                                       std::optional<std::uint64_t> maxBytes,
                                                       LoggerReport& report);

}  // namespace Vantrel::Lumenfold::SampleHost
