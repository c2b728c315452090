// The exception type of the event store.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Store {

// Raised by LmEventStore and LmEventStoreReader when SQLite, or one of the
// store's own checks, refuses an operation. what() is "PATH: MESSAGE", where
// MESSAGE is SQLite's own message (sqlite3_errmsg) or, for a condition the
// store detects itself (kind NotAStore or NewerSchema, a row that does not
// decode), the store's. Running out of memory is never an LmStoreError: the
// store raises std::bad_alloc for it, from SQLite as from its own code.
//
// Copying never throws. Thread safety: immutable once built.
class LM_STORE_API LmStoreError : public std::runtime_error {
public:
    enum class Kind {
        CannotOpen,    // the file, or a file beside it, cannot be opened or created
        NotADatabase,  // the file is not an SQLite database
        Corrupt,       // the database, or a row in it, is damaged
        NotAStore,     // an SQLite database, but not an event store
        NewerSchema,   // an event store written by a newer version of the store
        DiskFull,      // the disk (or the file's size limit) is full
        Busy,          // another connection held the lock beyond the busy timeout
        ReadOnly,      // the file or its folder cannot be written
        Io,            // the operating system reported an I/O error
        Other,         // anything else SQLite reports
        IdsExhausted   // every row id is given out: the store takes no more events
    };

    // message is SQLite's message or the store's, without the path;
    // sqliteCode the extended result code, 0 when the store detected the
    // condition itself; lostEvents the events logged since the last
    // successful flush that the failure took with it.
    LmStoreError(Kind kind, const std::string& path, const std::string& message, int sqliteCode,
                 std::size_t lostEvents = 0);
    LmStoreError(const LmStoreError&) noexcept;
    LmStoreError& operator=(const LmStoreError&) noexcept;
    ~LmStoreError() override;

    Kind kind() const noexcept { return mKind; }
    const std::string& path() const noexcept;
    const std::string& message() const noexcept;
    int sqliteCode() const noexcept { return mSqliteCode; }
    std::size_t lostEvents() const noexcept { return mLostEvents; }

private:
    struct LM_HIDDEN Impl;
    Kind mKind;
    int mSqliteCode;
    std::size_t mLostEvents;
    std::shared_ptr<const Impl> mImpl;  // shared, so that copies cannot throw
};

}  // namespace Vantrel::Lumenfold::Store
