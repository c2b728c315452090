#pragma once

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Common {
class LmString;
}

namespace Vantrel::Lumenfold::Logging {
class LmKeyValueEvent;
class LmLoggableEvent;
class LmLoggerBase;
}  // namespace Vantrel::Lumenfold::Logging

namespace Vantrel::Lumenfold::Analytics {

class LmAnalyticsBaseAction;

// The library's entry points. The host initialises the library with its
// logger, submits events, and ends it with cleanup:
//
//   LmAnalyticsLog::initialize(new MyLogger, /*flushEachAction=*/false,
//                              /*echoToLogFile=*/true);
//   LmAnalyticsLog::addAction(LmAnalyticsLog::createAction(...));
//   LmAnalyticsLog::cleanup(/*flushLogger=*/true);
//
// Each submitted event is finished before the call returns: when the echo is
// on it is written as one pretty-printed JSON object (every value a string,
// four spaces per level, ending in a line feed) into the host's log file
// (Utility::Log::LmLog::getLogFile(); skipped when there is none); then it is
// handed to the logger, which is flushed at once when flushEachAction is on.
// Without a state or without a logger the event is deleted.
//
// Failure: no operation returns an error code or catches an exception; what
// the logger, the log file, an event or the allocator throws reaches the
// caller, with the state each operation states below.
//
// Thread safety: none. The library keeps one process-wide state, read and
// replaced without synchronisation: call it from one thread at a time. Not
// re-entrant: the logger, an event's write and the log file must not call
// back into LmAnalyticsLog. A host that does so anyway does not make the
// library reach freed memory: when such a call ends or replaces the state, the
// operation that called out does nothing more with that state. An event whose
// write, or whose message in the log file, made the call is deleted and handed
// to no logger (nor echoed, when its write made it); a logger whose logEvent
// made it is not flushed; initialize and cleanup end whatever state is current
// once the flush that made it returns.
//
// Loading and unloading the library do nothing: a state left at unload is
// neither flushed nor destroyed, so end it with cleanup.
class LM_ANALYTICS_API LmAnalyticsLog {
public:
    LmAnalyticsLog() = delete;

    // Takes ownership of logger (may be null) and starts a new state with the
    // two switches. A state that exists is ended first: its logger is flushed
    // (whatever its switches) and deleted, unless it is this same logger,
    // which is flushed and carried over. Always answers true.
    // Failure: if flushing the old logger throws, the old state stays and the
    // new logger is not taken over (the caller keeps it). If the new state
    // cannot be allocated, std::bad_alloc leaves the library uninitialised and
    // the new logger with the caller; if it fails later in its construction,
    // the library is uninitialised and the new logger has been deleted.
    static bool initialize(Logging::LmLoggerBase* logger, bool flushEachAction, bool echoToLogFile);

    // True while a state exists.
    static bool isInitialized();

    // Ends the state, if any: flushes the logger first when flushLogger is
    // true, then deletes it. If the flush throws, the state stays.
    static void cleanup(bool flushLogger);

    // Takes ownership of event in every case and finishes it: echo, then
    // hand-over to the logger (or deletion). A null event does nothing.
    // Failure: if the echo throws, the event is deleted and the exception
    // reaches the caller, the library still initialised; under memory
    // exhaustion the echo can report the stream's json_parser_error "write
    // error", or a number's ptree_bad_data, instead of std::bad_alloc. If
    // logEvent or the flush after it throws, the event belongs to the logger.
    static void addAction(Logging::LmLoggableEvent* event);

    // Anonymises a key-value event and submits it: the text under the first
    // key (in the event's getKeys order) whose name contains "unencrypted"
    // (case-sensitive) is read, that key removed from the event, and the
    // text's 64-bit FNV-1a digest (over its UTF-16LE code units, folded:
    // hash ^ (hash >> 32)) stored under "UUID" as 16 lowercase hexadecimal
    // digits; then the event goes to addAction. Only the first matching key is
    // handled. Takes ownership of event: an event without a matching key is
    // deleted unchanged, neither echoed nor logged. A null event does nothing.
    // Failure: if the key list, reading, erasing, formatting or writing throws, the event
    // stays with the caller, with the steps already taken (its key may be gone
    // without "UUID" written). Works the same whether or not the library is
    // initialised (addAction then deletes the event).
    // The digest is a pseudonym, not encryption: identifiers from a small
    // space can be recovered by trying them all.
    static void addUnencryptedAction(Logging::LmKeyValueEvent* event);

    // Creates an analytics action from six host texts, each copied up to its
    // first null character, stamped with the current UTC time. The caller owns
    // the result (submit it with addAction, or delete it). Does not touch the
    // library's state. Throws std::bad_alloc, or the date library's exceptions
    // when the clock cannot be read as a UTC date; no action is returned then.
    static LmAnalyticsBaseAction* createAction(const Common::LmString& originServer,
                                               const Common::LmString& contextIdentity,
                                               const Common::LmString& status,
                                               const Common::LmString& contextCall,
                                               const Common::LmString& sourceService,
                                               const Common::LmString& apiCategory);

    // The process-wide state; defined inside the library only.
    struct Impl;

private:
    static Impl* mInstance;
};

}  // namespace Vantrel::Lumenfold::Analytics
