// A logger that hands events to the logger it wraps on a thread of its own,
// so that the host's thread never waits on what that logger does (a disk, a
// commit, a synchronisation).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>

#include "host/LmLoggerBase.h"
#include "host/LmPurgeable.h"
#include "host/LmSampledOutReceiver.h"
#include "pipeline/LmPipelineExport.h"

namespace Vantrel::Lumenfold::Pipeline {

class LmPipelineClock;

// What a waiting flush reports when the commit it waited for did not happen.
class LM_PIPELINE_API LmFlushError : public std::runtime_error {
public:
    enum class Kind {
        DeadlinePassed,  // the wrapped logger's flush had not returned in time
        FlushFailed      // the wrapped logger's flush threw (lastError() has it)
    };
    LmFlushError(Kind kind, const char* what);
    ~LmFlushError() override;
    Kind kind() const noexcept;

private:
    Kind mKind;
};

// logEvent puts the event into a bounded queue and returns; the logger's own
// thread hands the queued events, in the order they were logged, to the
// wrapped logger's logEvent, and calls the wrapped logger's flush by a policy
// (every N events handed on, T milliseconds after an event was handed on,
// when the host asks, and before it stops). The wrapped logger is only ever
// called from that thread, one call at a time.
//
// The queue: at most maxQueuedEvents events and maxQueuedBytes bytes, an
// event's size being what its write reports (the wide characters of its keys
// and texts, 8 bytes per number, 64 bytes per event; 0 bytes: no byte bound,
// and the event is not measured). When an event does not fit, the host's
// thread never waits: DropPolicy::Newest deletes the new event, Oldest
// deletes queued events from the front until it fits (an event larger than
// the byte bound alone is deleted under either policy); each is counted in
// Stats::droppedFull.
//
// Wakes: after handing events on, the thread looks at the queue again by
// itself within handOnWithinMs (a shallow sleep); once a look finds nothing,
// it sleeps until it is woken or its timed flush is due (a deep sleep). The
// host's calls wake it (a system call, counted in Counts::wakes) only from a
// deep sleep, or from a shallow one when the queue holds wakeAtEvents events
// or half of maxQueuedBytes, or for a flush that waits or a purge. So a host
// that logs steadily rarely makes a system call, and an event or a flush
// request waits at most handOnWithinMs for the thread (longer only while the
// thread is busy with the wrapped logger).
//
// A sampled-out count given to addSampledOut is passed on by the thread to
// the wrapped logger when that implements Logging::LmSampledOutReceiver
// (before its next events or flush), and is dropped otherwise.
//
// Errors: what the wrapped logger throws on the thread is caught there,
// counted (Stats::errors) and kept (lastError()); the thread goes on with the
// next event. An event whose logEvent threw belongs to the wrapped logger.
//
// fork: the process's background loggers are locked before a fork and
// released after it in both processes, so the child never inherits a lock
// held by a thread it does not have. The child has no background thread, and
// the wrapped logger belongs to the parent (its files and connections are the
// parent's, possibly in the middle of a call). In the child, logEvent deletes
// the event and counts it (Stats::droppedAfterFork), flush does nothing, and
// the destructor deletes the queued events (counted as lost) but neither the
// wrapped logger nor the thread. A child that records builds a pipeline of
// its own.
//
// Thread safety: logEvent, flush, stats and lastError may be called from any
// thread, at once. The destructor must not run while another call does.
class LM_PIPELINE_API LmBackgroundLogger final : public Logging::LmLoggerBase,
                                                 public Logging::LmPurgeable,
                                                 public Logging::LmSampledOutReceiver {
public:
    enum class DropPolicy { Newest, Oldest };

    struct Counts;

    struct Settings {
        std::uint64_t maxQueuedEvents = 10000;                           // at least 1
        std::uint64_t maxQueuedBytes = std::uint64_t{16} * 1024 * 1024;  // 0: no bound
        DropPolicy whenFull = DropPolicy::Newest;
        // The flush policy of the wrapped logger; 0 turns either off.
        std::uint64_t flushEveryEvents = 1000;
        std::int64_t flushEveryMs = 1000;
        // The longest an event or a flush request waits for an idle thread
        // that is not woken; 0: every call that finds it asleep wakes it.
        std::int64_t handOnWithinMs = 5;
        // The queue length that wakes the thread from a shallow sleep; at
        // most half of maxQueuedEvents is used.
        std::uint64_t wakeAtEvents = 5000;
        // flush waits until the wrapped logger's flush of every event logged
        // before it returned, at most flushDeadlineMs; see flush().
        bool flushWaits = false;
        std::int64_t flushDeadlineMs = 5000;
        // How long the destructor lets the thread hand on what is queued.
        std::int64_t drainDeadlineMs = 5000;
        // Null: LmPipelineClock::steady(). Not owned; must outlive the logger.
        LmPipelineClock* clock = nullptr;
        // Called once at the end of the destructor, on the destroying thread,
        // with the final counts; what it throws is ignored.
        std::function<void(const Counts&)> onStopped;
    };

    struct Counts {
        std::uint64_t accepted = 0;          // taken into the queue
        std::uint64_t handedOn = 0;          // given to the wrapped logEvent
        std::uint64_t droppedFull = 0;       // deleted because the queue was full
        std::uint64_t lost = 0;              // still queued when the logger stopped
        std::uint64_t purged = 0;            // queued events a purge erased
        std::uint64_t droppedAfterFork = 0;  // logged in a forked child
        std::uint64_t errors = 0;            // exceptions of the wrapped logger
        std::uint64_t flushes = 0;           // wrapped flush calls that returned
        std::uint64_t flushDeadlinesPassed = 0;
        std::uint64_t wakes = 0;         // host calls that woke the thread
        std::uint64_t queuedEvents = 0;  // in the queue now
        std::uint64_t queuedBytes = 0;
    };

    // Takes ownership of wrapped (not null) at once: if the constructor
    // throws (std::invalid_argument for a null wrapped logger or a zero event
    // bound, std::system_error when no thread can be started,
    // std::bad_alloc), wrapped is deleted.
    explicit LmBackgroundLogger(Logging::LmLoggerBase* wrapped);
    LmBackgroundLogger(Logging::LmLoggerBase* wrapped, const Settings& settings);

    // Lets the thread hand on what is queued and flush, at most
    // drainDeadlineMs; past it, the call in progress is finished, the rest
    // of the queue is deleted and counted as lost. Then the thread stops and
    // the wrapped logger is deleted. Never throws.
    ~LmBackgroundLogger() override;

    // Takes the event and its ownership; a null event does nothing. Returns
    // without waiting for the thread. Failure: what the event's write throws
    // while it is measured passes through, and the event is deleted.
    void logEvent(Logging::LmLoggableEvent* event) override;

    // Asks the thread to hand on every event logged before this call and then
    // flush the wrapped logger, and returns. The request is served by the
    // thread's next look: at once when it is awake, within handOnWithinMs from
    // a shallow sleep (it is not woken), and a deep sleep is woken; a request
    // is never lost, nor served by a flush that began before it. Several
    // requests made while the wrapped logger flushes are served by one flush.
    // With Settings::flushWaits, the thread is always woken, and this waits
    // until that flush returned, at most flushDeadlineMs, and throws
    // LmFlushError when the deadline passed (counted) or a wrapped flush
    // threw meanwhile (std::bad_alloc when the error's text cannot be
    // allocated); the events stay with the thread either way.
    void flush() override;

    // Deletes the queued events (Counts::purged); then the thread, once the
    // call it may be in returns, passes the request on to the wrapped logger
    // when that implements Logging::LmPurgeable, and this waits for that, at
    // most flushDeadlineMs: LmFlushError (DeadlinePassed) past it. What the
    // wrapped purge throws is rethrown here. Events logged after this call
    // are not erased.
    bool purge() override;
    // Never throws; may be called from any thread.
    void addSampledOut(std::uint64_t count) override;

    Counts counts() const;
    // The last exception of the wrapped logger on the thread; null if none.
    std::exception_ptr lastError() const;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Pipeline
