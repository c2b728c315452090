// A logger that keeps every event in an SQLite database until an uploader
// takes it out (LmEventStoreReader).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "host/LmLoggerBase.h"
#include "host/LmPurgeable.h"
#include "host/LmSampledOutReceiver.h"
#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Store {

// The durable event store: each event handed to logEvent becomes one row of
// an SQLite database (write-ahead log), inside a transaction that the
// commit policy (Settings::commitEveryEvents, Settings::commitEveryMs) or a
// flush commits.
//
// A row holds the event's type name, the time logEvent was called (UTC,
// microseconds) and the event's writes as typed fields: texts, 32- and 64-bit
// integers, doubles and truth values under their keys, kept whole (dots
// included), in the order the event first wrote each key (a key written
// twice keeps its last value). writeWordPair and extraOperation are not
// stored. Texts are kept exactly, every wchar_t as written: U+0000, lone
// surrogates and values above U+10FFFF included.
//
// What is durable when:
//   - an event whose logEvent returned is in the open transaction: the store's
//     own readers do not see it yet, and a crash loses it;
//   - logEvent commits the open transaction once it holds commitEveryEvents
//     events, or once commitEveryMs have passed on Settings::clock since its
//     first event: a crash loses at most that window. The store starts no
//     thread, so the time is looked at only when an event is logged: a host
//     that falls quiet holds its last events (and the write lock) until its
//     next event or flush;
//   - once a flush returns, every event logged before it is committed. With
//     Durability::Full (the default) it survives a crash of the process and
//     of the machine (the log is synchronised at every commit); with
//     Durability::Normal it survives a crash of the process, and a crash of
//     the machine may take the last commits (never a part of one);
//   - the destructor commits what is still open, and cannot report a failure:
//     flush first (LmAnalyticsLog::cleanup(true) does) to learn of one.
//
// The size bound: Settings::maxRows and Settings::maxBytes bound the pending
// rows (a row's size is that of its encoded type name and fields, plus 32
// bytes). Before a row that would pass a bound is stored, the oldest rows
// are dropped, and counted (LmEventStoreReader::stats); the new row is always
// stored, alone if it passes the byte bound by itself. The database file is
// larger than the bound by SQLite's page overhead and its write-ahead log; it
// reuses the pages of dropped and acknowledged rows and does not shrink.
//
// The age bound: with Settings::maxAgeSeconds, before a row is stored, the
// rows logged more than that many seconds before it are dropped, and counted
// apart from the size bound's drops (expiredEvents(),
// LmEventStoreReader::Stats::expiredRows). Rows are dropped from the oldest
// id on, up to the first row that is young enough: this relies on ids being
// given in logged order, which holds for rows this store wrote while the wall
// clock did not step back. A row behind one logged later (the clock stepped
// back, or a refused row put back) is dropped late, never early. The cost is
// a look at the oldest row per transaction and a share of one range delete
// per dropped row.
//
// Sampled out: the store is a Logging::LmSampledOutReceiver; the counts a
// sampler in front of it reports are added to the store's sampled-out count
// (LmEventStoreReader::Stats::sampledOut), kept in the file with the next
// commit (a flush or the destructor commits a count that arrived while no
// transaction was open).
//
// Identity: a store is given a random 128-bit id when it is created (32
// lowercase hexadecimal digits, storeId()), kept in the file, so that the
// store's id and a row's id name an event across many machines. A store
// file made by an earlier version of the store gets its id when a writer of
// this version first opens it.
//
// Ids: the highest row id is 2^63 - 2; once it is given, logEvent refuses
// every further event with Kind::IdsExhausted (an id is never given twice).
//
// One writer at a time per file: a second LmEventStore on the same file
// waits for the first one's transaction up to the busy timeout, then fails
// with Kind::Busy. Readers (another connection, another process) never block
// the writer beyond their own short transactions. Each transaction starts
// from what the file holds: the counters and the next id are read again
// whenever another connection has changed the file since this store's last
// successful commit (SQLite's data_version), and after any failure.
//
// Failure: SQLite's and the store's own failures raise LmStoreError (with
// the path and SQLite's message); running out of memory raises
// std::bad_alloc. A committed row is never lost to a failure.
//
// Thread safety: like LmAnalyticsLog, one thread at a time; the store starts
// no thread and may be handed from one thread to another between calls.
class LM_STORE_API LmEventStore final : public Logging::LmLoggerBase,
                                        public Logging::LmPurgeable,
                                        public Logging::LmSampledOutReceiver {
public:
    enum class Durability {
        Full,   // SQLite's synchronous=FULL: every commit is synchronised
        Normal  // synchronous=NORMAL: synchronised at checkpoints only
    };

    struct Settings {
        Durability durability = Durability::Full;
        // The largest pending size in bytes and in rows; 0: no bound.
        std::uint64_t maxBytes = std::uint64_t{64} * 1024 * 1024;
        std::uint64_t maxRows = 0;
        // How long an operation waits for another connection's lock, in
        // milliseconds, before it fails with Kind::Busy.
        int busyTimeoutMs = 5000;
        // The commit policy: logEvent commits once the open transaction
        // holds this many events, or once this many milliseconds have
        // passed since its first event; 0 turns either off (flush and the
        // destructor still commit).
        std::uint64_t commitEveryEvents = 1000;
        std::uint64_t commitEveryMs = 1000;
        // The clock commitEveryMs is measured on; an empty function means
        // std::chrono::steady_clock::now. Called from logEvent's thread.
        std::function<std::chrono::steady_clock::time_point()> clock =
            &std::chrono::steady_clock::now;
        // The age bound in seconds (see above); 0: none.
        std::uint64_t maxAgeSeconds = 0;
        // The wall clock a row's logged time is read from, which the age
        // bound measures on as well; an empty function means
        // std::chrono::system_clock::now. Called from logEvent's thread.
        std::function<std::chrono::system_clock::time_point()> wallClock =
            &std::chrono::system_clock::now;
    };

    // Opens the store at path, creating the file and its schema when the file
    // does not exist or is empty. Throws LmStoreError when the file cannot be
    // opened or created (CannotOpen, ReadOnly), is not a database
    // (NotADatabase), is damaged (Corrupt), is another application's database
    // (NotAStore, the file left untouched), was written by a newer schema
    // (NewerSchema, untouched), or stays locked (Busy); std::bad_alloc.
    explicit LmEventStore(const std::string& path);
    LmEventStore(const std::string& path, const Settings& settings);

    // Commits the open transaction and closes the database. Never throws; a
    // failed commit loses the events logged since the last flush.
    ~LmEventStore() override;

    // Takes the event and its ownership, and deletes it in every case, also
    // when it throws. Stores it as one row of the open transaction (opening
    // one when none is), after dropping the oldest rows the bounds require.
    // Then commits when the commit policy says so. A null event does nothing.
    // Failure: what the event's write or getTypeName throws passes through,
    // and nothing is stored; LmStoreError when SQLite refuses (Busy when
    // another writer holds the lock, DiskFull, Io, IdsExhausted, ...): the
    // event is not stored, and if SQLite rolled back the open transaction
    // with it (also in the commit of the policy), the other events logged
    // since the last commit are lost too (lostEvents() says how many);
    // std::bad_alloc. A commit of the policy that fails while
    // SQLite keeps the transaction open is not reported here: its events
    // (this one included) stay pending in it, the policy tries again after
    // another window, and flush reports a lasting failure. Committed rows are
    // untouched, and the next call starts again.
    void logEvent(Logging::LmLoggableEvent* event) override;

    // Commits the open transaction (nothing to do when none is open and no
    // sampled-out count waits to be kept).
    // Failure: LmStoreError (DiskFull, Io, ...) or std::bad_alloc. If SQLite
    // kept the transaction open, its events stay pending and the next flush
    // tries again; otherwise they are lost (lostEvents() says how many).
    void flush() override;

    // Erases every pending and refused row, uncommitted ones included, and
    // leaves no byte of them in the database file or its write-ahead log:
    // the rows are deleted with SQLite's secure_delete (deleted content and
    // freed pages are overwritten with zeros), committed, and the log is
    // checkpointed into the file and truncated to nothing. The ids and the
    // store id stay. Answers true. Failure: LmStoreError (Busy when another
    // connection's read keeps the log from being truncated: the rows are
    // deleted and zeroed in the file, and the next purge truncates the log),
    // std::bad_alloc; the rows are deleted only if the deletion committed.
    bool purge() override;

    // Adds count to the sampled-out count, kept in the file with the next
    // commit (saturating at 2^63 - 1). Never throws.
    void addSampledOut(std::uint64_t count) override;

    const std::string& path() const noexcept;
    // The store's id: 32 lowercase hexadecimal digits.
    std::string storeId() const;
    // Events logged and not yet committed.
    std::uint64_t uncommittedEvents() const noexcept;
    // Rows this object dropped for the bounds since it was opened.
    std::uint64_t droppedEvents() const noexcept;
    // Rows this object dropped for the age bound since it was opened.
    std::uint64_t expiredEvents() const noexcept;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Store
