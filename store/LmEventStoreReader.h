// Drains an event store: lists the pending rows and acknowledges them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/LmExport.h"
#include "store/LmStoredEvent.h"
#include "store/LmStoredRow.h"

namespace Vantrel::Lumenfold::Store {

// A connection of its own to an event store that LmEventStore writes, in
// this process or another one, while it writes. It sees committed rows only.
// Reading never blocks the writer; acknowledge takes the write lock for one
// short transaction, and waits (up to the busy timeout) while the writer has
// a transaction open, that is until the writer's next flush.
//
// Draining: read the pending rows after the last id handed on, hand them
// on, then acknowledge through the last id; an acknowledged row is deleted,
// so it is never read again, and a row not acknowledged stays until it is
// (or until the writer drops it for the size bound).
//
// Refused rows: rows a receiver refuses for good are set aside (setAside)
// with the reason, out of the pending rows into a set of their own, where
// they stay until they are deleted (deleteRefused) or put back
// (restoreRefused). Refused rows do not count against the writer's size
// bound, and neither the bound nor acknowledge ever removes one. A row put
// back keeps its id, below those of later rows: a drainer reads it from the
// start (afterId 0), not after the last id it handed on.
//
// Read-only files: a store that cannot be written (a read-only medium or
// file) is opened read only; when SQLite cannot make the -shm file it needs
// beside it either (a read-only folder, and no -shm there), it is opened in
// SQLite's immutable mode, which reads the database file alone. That is
// refused (CannotOpen) when a write-ahead log with content lies beside the
// file, since its rows would go unseen. access() says which; every
// operation that writes (acknowledge, setAside, deleteRefused,
// restoreRefused) then fails with Kind::ReadOnly before it touches the file.
//
// Failure: LmStoreError as for LmEventStore (the file is not created: a
// missing one is CannotOpen, an empty one NotAStore); a row that does not
// decode raises Kind::Corrupt naming its id; std::bad_alloc. A failed
// operation changes nothing in the store.
//
// Thread safety: one thread at a time.
class LM_STORE_API LmEventStoreReader final {
public:
    struct Stats {
        std::uint64_t pendingRows = 0;
        std::uint64_t pendingBytes = 0;  // counted as for LmEventStore's byte bound
        std::int64_t oldestId = 0;       // 0 when nothing is pending
        std::int64_t oldestLoggedAtMicros = 0;
        std::int64_t newestId = 0;
        std::int64_t newestLoggedAtMicros = 0;
        std::uint64_t droppedRows = 0;         // dropped for the size bounds, ever
        std::uint64_t expiredRows = 0;         // dropped for the age bound, ever
        std::uint64_t sampledOut = 0;          // events a sampler did not hand on, ever
        std::uint64_t refusedRows = 0;         // set aside, not deleted yet
        std::uint64_t refusedBytes = 0;        // counted as pendingBytes
        std::int64_t acknowledgedThrough = 0;  // the highest id acknowledged
        int schemaVersion = 0;
        std::uint64_t fileBytes = 0;  // the database file
        std::uint64_t walBytes = 0;   // its write-ahead log
    };

    enum class Access {
        ReadWrite,
        ReadOnly,  // the file cannot be written; its write-ahead log is read
        Immutable  // no -shm file can be made: the database file alone is read
    };

    // Opens an existing store. Throws LmStoreError (see above), std::bad_alloc.
    explicit LmEventStoreReader(const std::string& path, int busyTimeoutMs = 5000);
    ~LmEventStoreReader();

    LmEventStoreReader(const LmEventStoreReader&) = delete;
    LmEventStoreReader& operator=(const LmEventStoreReader&) = delete;

    // Replaces out by the pending rows with an id above afterId, in id order,
    // at most limit of them (0: no limit); answers their number. On a throw,
    // out holds no row or the complete rows read before the failure.
    std::size_t readPending(std::int64_t afterId, std::size_t limit,
                            std::vector<LmStoredEvent>& out);

    // As readPending, with each row as the store holds it (LmStoredRow):
    // the same rows, checked as readPending checks them (a row that does not
    // decode raises Kind::Corrupt naming its id), their texts not decoded.
    // Rows already in out are reused, so that a batch after another
    // allocates only where a row is larger than any before it in its place.
    std::size_t readPendingRows(std::int64_t afterId, std::size_t limit,
                                std::vector<LmStoredRow>& out);

    // Deletes every pending row with an id up to throughId; answers how many.
    // Refused rows are untouched.
    std::uint64_t acknowledge(std::int64_t throughId);

    // Moves the pending rows with an id in [firstId, lastId] out of the
    // pending rows into the refused ones, with the reason (any bytes) and the
    // time; answers how many. One transaction: all of them or none.
    std::uint64_t setAside(std::int64_t firstId, std::int64_t lastId, const std::string& reason);

    // Replaces out by the refused rows with an id above afterId, in id
    // order, at most limit of them (0: no limit); answers their number. On a
    // throw, out holds no row or the complete rows read before the failure.
    std::size_t readRefused(std::int64_t afterId, std::size_t limit,
                            std::vector<LmRefusedEvent>& out);

    // Deletes the refused rows with an id in [firstId, lastId]; answers how
    // many.
    std::uint64_t deleteRefused(std::int64_t firstId, std::int64_t lastId);

    // Puts the refused rows with an id in [firstId, lastId] back among the
    // pending rows, with their ids (so in their first order); answers how
    // many. They count against the writer's size bound again from then on.
    std::uint64_t restoreRefused(std::int64_t firstId, std::int64_t lastId);

    Stats stats();

    // Checks the database (SQLite's integrity check), the schema version,
    // the store's counters against its rows, and that every row decodes.
    // Answers the problems found, one text each; empty when the store is sound.
    // Running out of memory, also inside SQLite's integrity check, raises
    // std::bad_alloc rather than reporting the pages it could not read.
    std::vector<std::string> check();

    const std::string& path() const noexcept;

    // How the store was opened (see above).
    Access access() const noexcept;

    // The store's id (32 lowercase hexadecimal digits), as read when the
    // reader opened the store; empty for a store that has none yet (made by
    // an earlier version and not opened by a writer of this one since), until
    // this reader's setAside gives it one.
    std::string storeId() const;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Store
