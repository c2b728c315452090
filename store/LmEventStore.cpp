#include "store/LmEventStore.h"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "jsonlines/LmJsonLinesRecord.h"
#include "logging/LmLoggableEvent.h"
#include "store/LmFieldCodec.h"
#include "store/LmSqlite.h"

namespace Vantrel::Lumenfold::Store {

using Detail::Statement;

struct LmEventStore::Impl {
    Impl(const std::string& path, const Settings& settings);

    // Stores the event whose writes the record holds.
    void append(const std::wstring& typeName, std::int64_t loggedAt);
    void commit();
    // After a failure: notes whether SQLite ended the open transaction, and
    // answers the events that went with it.
    std::size_t settle() noexcept;
    // The commit policy, after an event was stored.
    void commitIfDue();
    std::chrono::steady_clock::time_point now() const;
    template <typename Operation>
    void guarded(Operation&& operation);

    void begin();
    void makeRoom(std::uint64_t size);
    // Reads the next oldest rows above mDroppedThrough into mOldestRows.
    void readOldest();
    // Deletes the rows dropped and not yet deleted.
    void deleteDropped();

    Settings mSettings;
    Detail::Connection mConnection;
    Statement mBegin;
    Statement mCommit;
    Statement mInsert;
    Statement mOldest;
    Statement mDrop;
    Statement mLoadState;
    Statement mNewest;
    Statement mSaveState;

    bool mOpen = false;    // a transaction is open
    bool mLoaded = false;  // and the counters below are read from it
    // The store's counters, as of the open transaction.
    std::uint64_t mRows = 0;
    std::uint64_t mBytes = 0;
    std::uint64_t mDropped = 0;
    std::int64_t mNextId = 1;
    std::uint64_t mUncommitted = 0;
    std::uint64_t mDroppedHere = 0;
    std::string mStoreId;

    // The commit policy's window: the events stored since the last commit
    // (or failed commit of the policy), and when the first of them was.
    std::uint64_t mWindowEvents = 0;
    std::chrono::steady_clock::time_point mWindowStart;

    // Dropping, in the open transaction: the oldest rows, read in batches,
    // are dropped from the counters one by one and deleted in ranges (every
    // kDeleteEvery drops and before the commit), one statement per range
    // instead of a look-up and a delete per row. Rows up to mDroppedThrough
    // are dropped; mUndeleted of them are still in the table.
    struct OldRow {
        std::int64_t id;
        std::uint64_t size;
    };
    static constexpr std::size_t kOldestBatch = 64;
    static constexpr std::uint64_t kDeleteEvery = 64;
    std::vector<OldRow> mOldestRows;
    std::size_t mOldestAt = 0;
    std::int64_t mDroppedThrough = 0;
    std::uint64_t mUndeleted = 0;

    // Reused from one event to the next.
    JsonLines::LmJsonLinesRecord mRecord;
    std::string mType;
    std::string mFields;
};

namespace {

constexpr std::int64_t kNoMoreIds = std::numeric_limits<std::int64_t>::max();

const char* durabilityPragma(LmEventStore::Durability durability) {
    return durability == LmEventStore::Durability::Normal ? "PRAGMA synchronous=NORMAL"
                                                          : "PRAGMA synchronous=FULL";
}

Detail::Connection& prepared(Detail::Connection& connection,
                             const LmEventStore::Settings& settings) {
    Detail::prepareStore(connection, /*create=*/true);
    connection.exec(durabilityPragma(settings.durability));
    // The log is copied into the database (a checkpoint) once it holds 256
    // pages, and then written again from its start: a commit then rewrites
    // pages of the file in place instead of making it grow, which costs a
    // synchronisation about as much again. Cut back to 4 MiB if a reader
    // held it longer.
    connection.exec("PRAGMA wal_autocheckpoint=256");
    connection.exec("PRAGMA journal_size_limit=4194304");
    return connection;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LmEventStore::Impl::Impl(const std::string& path, const Settings& settings)
    : mSettings(settings),
      mConnection(path, /*create=*/true, settings.busyTimeoutMs),
      mBegin(prepared(mConnection, settings).get(), "BEGIN IMMEDIATE", mConnection.path()),
      mCommit(mConnection.get(), "COMMIT", mConnection.path()),
      mInsert(mConnection.get(),
              "INSERT INTO events (id, logged_at, type, fields, size) VALUES (?5, ?1, ?2, ?3, ?4)",
              mConnection.path()),
      mOldest(mConnection.get(), "SELECT id, size FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
              mConnection.path()),
      mDrop(mConnection.get(), "DELETE FROM events WHERE id <= ?1", mConnection.path()),
      mLoadState(mConnection.get(), "SELECT name, value FROM store_state", mConnection.path()),
      mNewest(mConnection.get(),
              "SELECT max(coalesce((SELECT max(id) FROM events), 0),"
              " coalesce((SELECT max(id) FROM refused_events), 0))",
              mConnection.path()),
      mSaveState(mConnection.get(),
                 "UPDATE store_state SET value = CASE name WHEN 'rows' THEN ?1"
                 " WHEN 'bytes' THEN ?2 WHEN 'dropped' THEN ?3 ELSE ?4 END"
                 " WHERE name IN ('rows', 'bytes', 'dropped', 'next_id')",
                 mConnection.path()),
      mStoreId(Detail::readStoreId(mConnection)) {
    mOldestRows.reserve(kOldestBatch);
}

// Opens a transaction and reads the counters. If reading them fails, the
// transaction stays open (the write lock held) and the next call reads them
// again; nothing is stored before they are read.
void LmEventStore::Impl::begin() {
    if (!mOpen) {
        mBegin.run();
        mOpen = true;
        mLoaded = false;
    }
    {
        mRows = mBytes = mDropped = 0;
        mNextId = 1;
        std::int64_t acknowledged = 0;
        // Another connection may have changed the rows since the last
        // transaction; and nothing of this one is dropped yet.
        mOldestRows.clear();
        mOldestAt = 0;
        mDroppedThrough = 0;
        mUndeleted = 0;
        Detail::ResetGuard guard(mLoadState);
        while (mLoadState.step()) {
            std::size_t size = 0;
            const unsigned char* name = mLoadState.bytes(0, size);
            const std::string key(reinterpret_cast<const char*>(name), size);
            const auto value = static_cast<std::uint64_t>(mLoadState.int64(1));
            if (key == "rows") {
                mRows = value;
            } else if (key == "bytes") {
                mBytes = value;
            } else if (key == "dropped") {
                mDropped = value;
            } else if (key == "next_id") {
                mNextId = static_cast<std::int64_t>(value);
            } else if (key == "acknowledged") {
                acknowledged = static_cast<std::int64_t>(value);
            }
        }
        mLoadState.reset();
        // Above every row there is (pending or refused, also one written by
        // another program) and every id acknowledged: an id is never given
        // twice, whatever the counter says.
        std::int64_t highest = acknowledged;
        {
            Detail::ResetGuard newest(mNewest);
            if (mNewest.step() && mNewest.int64(0) > highest) {
                highest = mNewest.int64(0);
            }
        }
        if (highest >= mNextId) {
            mNextId = highest == kNoMoreIds ? kNoMoreIds : highest + 1;
        }
        if (mNextId < 1) {
            mNextId = 1;
        }
    }
    mLoaded = true;
}

void LmEventStore::Impl::readOldest() {
    mOldestRows.clear();
    mOldestAt = 0;
    Detail::ResetGuard guard(mOldest);
    mOldest.bindInt64(1, mDroppedThrough);
    mOldest.bindInt64(2, static_cast<std::int64_t>(kOldestBatch));
    while (mOldest.step()) {
        mOldestRows.push_back(
            OldRow{mOldest.int64(0), static_cast<std::uint64_t>(mOldest.int64(1))});
    }
}

void LmEventStore::Impl::deleteDropped() {
    if (mUndeleted == 0) {
        return;
    }
    mDrop.bindInt64(1, mDroppedThrough);
    mDrop.run();
    mUndeleted = 0;
}

void LmEventStore::Impl::makeRoom(std::uint64_t size) {
    const std::uint64_t maxRows = mSettings.maxRows;
    const std::uint64_t maxBytes = mSettings.maxBytes;
    while (mRows > 0 &&
           ((maxRows != 0 && mRows + 1 > maxRows) || (maxBytes != 0 && mBytes + size > maxBytes))) {
        if (mOldestAt == mOldestRows.size()) {
            readOldest();
            if (mOldestRows.empty()) {
                // The counters outlived their rows (a row deleted by hand).
                mRows = 0;
                mBytes = 0;
                return;
            }
        }
        const OldRow oldest = mOldestRows[mOldestAt++];
        mDroppedThrough = oldest.id;
        ++mUndeleted;
        --mRows;
        mBytes = oldest.size > mBytes ? 0 : mBytes - oldest.size;
        ++mDropped;
        ++mDroppedHere;
        if (mUndeleted >= kDeleteEvery) {
            deleteDropped();
        }
    }
}

void LmEventStore::Impl::append(const std::wstring& typeName, std::int64_t loggedAt) {
    mType.clear();
    const bool typeIsText = Detail::isScalarText(typeName);
    if (typeIsText) {
        Detail::appendUtf8Text(typeName, mType);
    } else {
        Detail::appendWideText(typeName, mType);
    }
    mFields.clear();
    Detail::encodeFields(mRecord.fields(), mFields);
    const std::uint64_t size = mType.size() + mFields.size() + Detail::kRowOverhead;

    if (!mOpen || !mLoaded) {
        begin();
    }
    // The next id must stay representable: the last one given is one below
    // the largest 64-bit integer.
    if (mNextId >= kNoMoreIds) {
        Detail::raiseStore(LmStoreError::Kind::IdsExhausted, mConnection.path(),
                           "every row id is given out (the last was " +
                               std::to_string(kNoMoreIds - 1) +
                               "): the store takes no more events; start a new store");
    }
    makeRoom(size);
    mInsert.bindInt64(1, loggedAt);
    if (typeIsText) {
        mInsert.bindText(2, mType.data(), mType.size());
    } else {
        mInsert.bindBlob(2, mType.data(), mType.size());
    }
    mInsert.bindBlob(3, mFields.data(), mFields.size());
    mInsert.bindInt64(4, static_cast<std::int64_t>(size));
    mInsert.bindInt64(5, mNextId);
    mInsert.run();
    ++mNextId;
    ++mRows;
    mBytes += size;
    ++mUncommitted;
}

void LmEventStore::Impl::commit() {
    if (!mOpen) {
        return;
    }
    if (!mLoaded) {
        // Nothing was stored in this transaction.
        mCommit.run();
        mOpen = false;
        return;
    }
    deleteDropped();
    mSaveState.bindInt64(1, static_cast<std::int64_t>(mRows));
    mSaveState.bindInt64(2, static_cast<std::int64_t>(mBytes));
    mSaveState.bindInt64(3, static_cast<std::int64_t>(mDropped));
    mSaveState.bindInt64(4, mNextId);
    mSaveState.run();
    mCommit.run();
    mOpen = false;
    mLoaded = false;
    mUncommitted = 0;
    mWindowEvents = 0;
}

std::chrono::steady_clock::time_point LmEventStore::Impl::now() const {
    return mSettings.clock ? mSettings.clock() : std::chrono::steady_clock::now();
}

void LmEventStore::Impl::commitIfDue() {
    const std::uint64_t everyEvents = mSettings.commitEveryEvents;
    const std::uint64_t everyMs = mSettings.commitEveryMs;
    if (everyEvents == 0 && everyMs == 0) {
        return;
    }
    bool due = false;
    if (everyMs != 0) {
        const auto at = now();
        if (mWindowEvents == 0) {
            mWindowStart = at;
        }
        due = at - mWindowStart >= std::chrono::milliseconds(everyMs);
    }
    ++mWindowEvents;
    due = due || (everyEvents != 0 && mWindowEvents >= everyEvents);
    if (!due) {
        return;
    }
    // This event is among the ones a rolled back transaction takes; the
    // exception says it is not stored, and lostEvents counts the others.
    try {
        commit();
    } catch (const LmStoreError& e) {
        const std::size_t lost = settle();
        if (lost == 0 && mOpen) {
            mWindowEvents = 0;  // kept open: try again after another window
            return;
        }
        throw LmStoreError(e.kind(), e.path(), e.message(), e.sqliteCode(),
                           lost == 0 ? 0 : lost - 1);
    } catch (...) {
        const std::size_t lost = settle();
        if (lost == 0 && mOpen) {
            mWindowEvents = 0;
            return;
        }
        throw;
    }
}

std::size_t LmEventStore::Impl::settle() noexcept {
    if (mOpen && sqlite3_get_autocommit(mConnection.get()) != 0) {
        mOpen = false;
        mLoaded = false;
        const auto lost = static_cast<std::size_t>(mUncommitted);
        mUncommitted = 0;
        return lost;
    }
    return 0;
}

template <typename Operation>
void LmEventStore::Impl::guarded(Operation&& operation) {
    try {
        operation();
    } catch (const LmStoreError& e) {
        const std::size_t lost = settle();
        if (lost != 0) {
            throw LmStoreError(e.kind(), e.path(), e.message(), e.sqliteCode(), lost);
        }
        throw;
    } catch (...) {
        settle();
        throw;
    }
}

LmEventStore::LmEventStore(const std::string& path) : LmEventStore(path, Settings()) {}

LmEventStore::LmEventStore(const std::string& path, const Settings& settings)
    : mImpl(new Impl(path, settings)) {}

LmEventStore::~LmEventStore() {
    try {
        mImpl->commit();
    } catch (...) {
        // Closing the connection rolls the transaction back.
    }
    delete mImpl;
}

void LmEventStore::logEvent(Logging::LmLoggableEvent* event) {
    std::unique_ptr<Logging::LmLoggableEvent> owned(event);
    if (!owned) {
        return;
    }
    Impl& impl = *mImpl;
    impl.mRecord.clear();
    owned->write(impl.mRecord);
    const std::wstring typeName = owned->getTypeName();
    const std::int64_t loggedAt = nowMicros();
    owned.reset();
    impl.guarded([&] { impl.append(typeName, loggedAt); });
    impl.commitIfDue();
}

void LmEventStore::flush() {
    mImpl->guarded([this] { mImpl->commit(); });
}

const std::string& LmEventStore::path() const noexcept {
    return mImpl->mConnection.path();
}

std::string LmEventStore::storeId() const {
    return mImpl->mStoreId;
}

std::uint64_t LmEventStore::uncommittedEvents() const noexcept {
    return mImpl->mUncommitted;
}

std::uint64_t LmEventStore::droppedEvents() const noexcept {
    return mImpl->mDroppedHere;
}

}  // namespace Vantrel::Lumenfold::Store
