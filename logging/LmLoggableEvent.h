#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::IO {
class LmKeyValueSink;
}

namespace Vantrel::Lumenfold::Analytics {
class LmAnalyticsBaseAction;
}

namespace Vantrel::Lumenfold::Logging {

// The abstract base of every event handed to the library and to the host's
// logger. The order of the virtual operations is part of the binary interface:
// never reorder or insert.
//
// The base records, at construction, the UTC time as ISO 8601 extended text
// with microseconds ("2024-03-07T09:05:02.000120", or "2024-03-07T09:05:02"
// when the fraction is zero; no zone letter) and the thread identifier text
// "0". Its getKeys and write report exactly these two as "timestamp" and
// "threadId"; a subclass that overrides both reports neither.
//
// Ownership: events are never copied. They travel by pointer and are destroyed
// through the virtual destructor by their last owner: whoever created the
// event until it is submitted, then the library or the logger it hands it to.
//
// Failure: construction throws std::bad_alloc, or the date library's
// exceptions when the clock cannot be read as a UTC date; no event comes into
// being then. write lets through whatever the sink throws.
//
// Thread safety: an event is used by one thread at a time; the record never
// changes after construction.
class LM_ANALYTICS_PARTIAL_API LmLoggableEvent {
public:
    LM_ANALYTICS_MEMBER_API virtual ~LmLoggableEvent();

    LmLoggableEvent(const LmLoggableEvent&) = delete;
    LmLoggableEvent& operator=(const LmLoggableEvent&) = delete;

    // The event's type name. The library never calls it; the logger may.
    virtual std::wstring getTypeName() const = 0;
    // The keys that write reports, in the order it writes them.
    LM_ANALYTICS_MEMBER_API virtual std::vector<std::wstring> getKeys() const;
    // Writes the event's keys and values into the sink. The library's echo
    // refuses a key of more than 64 '.'-separated segments with
    // boost::property_tree::ptree_bad_path.
    LM_ANALYTICS_MEMBER_API virtual void write(IO::LmKeyValueSink& sink) const;

protected:
    LM_ANALYTICS_MEMBER_API LmLoggableEvent();

private:
    friend class Analytics::LmAnalyticsBaseAction;
    struct Impl;

    // For an action, which keeps the base record in its own allocation: the
    // record is built in storage of recordSize() bytes, aligned for any type,
    // that outlives the base part.
    LM_HIDDEN explicit LmLoggableEvent(void* recordStorage);
    LM_HIDDEN static std::size_t recordSize();

    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Logging
