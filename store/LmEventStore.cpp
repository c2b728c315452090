#include "store/LmEventStore.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "logging/LmLoggableEvent.h"
#include "store/LmFieldCodec.h"
#include "store/LmSqlite.h"

namespace Vantrel::Lumenfold::Store {

using Detail::Statement;

struct LmEventStore::Impl {
    Impl(const std::string& path, const Settings& settings);

    // Stores the event whose writes the writer holds.
    void append(const std::wstring& typeName, std::int64_t loggedAt);
    // Makes mType the encoding of typeName.
    void encodeType(const std::wstring& typeName);
    void commit();
    // commit, also opening a transaction when none is open and a sampled-out
    // count waits to be kept.
    void commitAll();
    // After a failure: notes whether SQLite ended the open transaction, and
    // answers the events that went with it.
    std::size_t settle() noexcept;
    // The commit policy, after an event was stored.
    void commitIfDue();
    std::chrono::steady_clock::time_point now() const;
    // Settings::wallClock in microseconds since the epoch.
    std::int64_t wallMicros() const;
    template <typename Operation>
    void guarded(Operation&& operation);

    void begin();
    // Reads the counters and the next id from the open transaction.
    void loadCounters();
    // The checkpoint policy: see checkpointAfterCommit. Never throws; a
    // checkpoint that fails or cannot finish loses nothing.
    void checkpointAfterCommit() noexcept;
    void checkpoint(bool restart) noexcept;
    static int onWalCommit(void* impl, sqlite3* db, const char* name, int frames);
    void makeRoom(std::uint64_t size);
    // Drops the oldest rows logged more than maxAgeSeconds before loggedAt.
    void dropExpired(std::int64_t loggedAt);
    // Reads the next oldest rows above mDroppedThrough into mOldestRows, at
    // most limit of them; false when there are none.
    bool readOldest(std::size_t limit);
    // Takes the oldest row out of the counters and marks it for deletion.
    void dropOldest();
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
    Statement mSaveCounter;
    Statement mSaveCounts;
    Statement mDataVersion;

    // The frames in the write-ahead log after the last commit, the commits
    // of this connection in it since a checkpoint last copied all of it,
    // whether the last checkpoint left some of them behind (a reader was
    // reading), and the frame count from which a checkpoint waits for
    // readers to restart the log.
    int mWalFrames = 0;
    int mLogCommits = 0;
    bool mCheckpointBehind = false;
    int mRestartAt = 0;

    bool mOpen = false;    // a transaction is open
    bool mLoaded = false;  // and the counters below are read from it
    // The store's counters, as of the open transaction.
    std::uint64_t mRows = 0;
    std::uint64_t mBytes = 0;
    std::uint64_t mDropped = 0;
    std::uint64_t mExpired = 0;
    std::uint64_t mSampledOut = 0;
    std::int64_t mNextId = 1;
    std::uint64_t mUncommitted = 0;
    std::uint64_t mDroppedHere = 0;
    std::uint64_t mExpiredHere = 0;
    // Sampled out and not yet committed: added to mSampledOut when the
    // counters are saved, kept until a commit succeeds.
    std::uint64_t mSampledOutWaiting = 0;
    std::string mStoreId;

    // The counters a commit saves, each in its row of store_state, their
    // values as the open transaction read them, and which of them have a
    // row (a bit per counter): a commit writes only the ones that changed,
    // and never a counter without its row.
    enum Counter {
        kRowsCounter,
        kBytesCounter,
        kDroppedCounter,
        kNextIdCounter,
        kExpiredCounter,
        kSampledOutCounter,
        kCounters
    };
    std::int64_t mReadCounters[kCounters] = {};
    unsigned mCounterRows = 0;
    static constexpr unsigned kAllCounterRows = (1u << kCounters) - 1;
    // After a commit succeeded: makes the counters what loadCounters would
    // read from what it saved.
    void keepCommitted(const std::int64_t (&saved)[kCounters]);

    // The counters are reloaded at the start of a transaction unless
    // mCountersKept: set only after a commit succeeded, when every counter
    // has its row and the counters, mReadCounters and mNextId are what a
    // reload would read from what the commit saved (mNextId stays above
    // every row and acknowledged id: the rows this connection adds are
    // below it, it deletes only rows, and it never changes the acknowledged
    // id); cleared when a transaction begins and before any other write of
    // this connection (purge). mLoadedVersion is PRAGMA data_version as the
    // last reload saw it (-1: none): it changes with every commit of another
    // connection and never with one of this connection, so while it stays
    // the same, nothing but this connection's own commits changed the file.
    bool mCountersKept = false;
    std::int64_t mLoadedVersion = -1;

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
        std::int64_t loggedAt;
        std::uint64_t size;
    };
    static constexpr std::size_t kOldestBatch = 64;
    static constexpr std::uint64_t kDeleteEvery = 64;
    std::vector<OldRow> mOldestRows;
    std::size_t mOldestAt = 0;
    std::int64_t mDroppedThrough = 0;
    std::uint64_t mUndeleted = 0;

    // Reused from one event to the next.
    Detail::FieldsWriter mWriter;
    // The last type name and its encoding (when mTypeKept): a text column
    // (UTF-8) or a blob (the wide form).
    std::wstring mTypeName;
    std::string mType;
    bool mTypeIsText = true;
    bool mTypeKept = false;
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
    // When the log is written again from its start (after a checkpoint that
    // copied all of it), it is cut back to 4 MiB if a reader held it longer.
    connection.exec("PRAGMA journal_size_limit=4194304");
    return connection;
}

// The checkpoint policy. The log is copied into the database once it holds
// 256 pages, and then written again from its start: a commit then rewrites
// pages of the file in place instead of making it grow, which costs a
// synchronisation about as much again. A reader in the middle of a read
// keeps the frames it may read: the checkpoint leaves them, and the log
// cannot start again while one is read, so under a busy drainer it would
// only grow. Hence a checkpoint that left frames behind is tried again
// before the next transaction begins (the drainer is then most often
// between two reads), and once the log holds 1024 pages (4 MiB of 4 KiB
// pages, the size it is cut back to) the checkpoint waits up to 50 ms for
// the readers to finish and starts the log again. If they do not finish in
// time, the next such wait comes only after another 1024 pages, so that a
// reader that holds its transaction open costs the writer at most one wait
// per 4 MiB of log.
//
// Every commit writes the counters' page again, one frame more than its
// rows need: that frame is not counted (up to 256 of them), so that a log of
// small commits is copied every 256 commits, as often as one holding the
// rows alone would be.
constexpr int kCheckpointFrames = 256;
constexpr int kRestartFrames = 1024;
constexpr int kRestartWaitMs = 50;

}  // namespace

LmEventStore::Impl::Impl(const std::string& path, const Settings& settings)
    : mSettings(settings),
      mConnection(path, Detail::OpenMode::Create, settings.busyTimeoutMs),
      mBegin(prepared(mConnection, settings).get(), "BEGIN IMMEDIATE", mConnection.path()),
      mCommit(mConnection.get(), "COMMIT", mConnection.path()),
      mInsert(mConnection.get(),
              "INSERT INTO events (id, logged_at, type, fields, size) VALUES (?5, ?1, ?2, ?3, ?4)",
              mConnection.path()),
      mOldest(mConnection.get(),
              "SELECT id, logged_at, size FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
              mConnection.path()),
      mDrop(mConnection.get(), "DELETE FROM events WHERE id <= ?1", mConnection.path()),
      mLoadState(mConnection.get(), "SELECT name, value FROM store_state", mConnection.path()),
      mNewest(mConnection.get(),
              "SELECT max(coalesce((SELECT max(id) FROM events), 0),"
              " coalesce((SELECT max(id) FROM refused_events), 0))",
              mConnection.path()),
      mSaveCounter(mConnection.get(), "UPDATE store_state SET value = ?2 WHERE name = ?1",
                   mConnection.path()),
      // The three counters every stored row changes, in one statement: one
      // statement's setup instead of three, a fifth less work for SQLite
      // than three keyed updates; the rows are the same.
      mSaveCounts(mConnection.get(),
                  "REPLACE INTO store_state (name, value)"
                  " VALUES ('rows', ?1), ('bytes', ?2), ('next_id', ?3)",
                  mConnection.path()),
      mDataVersion(mConnection.get(), "PRAGMA data_version", mConnection.path()),
      mStoreId(Detail::readStoreId(mConnection)) {
    mOldestRows.reserve(kOldestBatch);
    mRestartAt = kRestartFrames;
    // Replaces SQLite's own automatic checkpoint.
    sqlite3_wal_hook(mConnection.get(), &Impl::onWalCommit, this);
}

int LmEventStore::Impl::onWalCommit(void* impl, sqlite3*, const char*, int frames) {
    Impl& self = *static_cast<Impl*>(impl);
    self.mWalFrames = frames;
    ++self.mLogCommits;
    return SQLITE_OK;
}

void LmEventStore::Impl::checkpointAfterCommit() noexcept {
    const int counterFrames = mLogCommits < kCheckpointFrames ? mLogCommits : kCheckpointFrames;
    if (mWalFrames >= kCheckpointFrames + counterFrames) {
        checkpoint(mWalFrames >= mRestartAt);
    }
}

void LmEventStore::Impl::checkpoint(bool restart) noexcept {
    sqlite3* db = mConnection.get();
    int logFrames = 0;
    int copiedFrames = 0;
    if (restart) {
        sqlite3_busy_timeout(db, kRestartWaitMs);
    }
    const int rc = sqlite3_wal_checkpoint_v2(
        db, nullptr, restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &logFrames,
        &copiedFrames);
    if (restart) {
        sqlite3_busy_timeout(db, mSettings.busyTimeoutMs);
        mRestartAt = rc == SQLITE_OK ? kRestartFrames : mWalFrames + kRestartFrames;
    }
    mCheckpointBehind = rc != SQLITE_OK || copiedFrames < logFrames;
    if (!mCheckpointBehind) {
        mLogCommits = 0;  // the next commit writes the log from its start
    }
}

// Opens a transaction and reads the counters, unless nothing but this
// connection's commits changed the file since they were last read. If
// reading them fails, the transaction stays open (the write lock held) and
// the next call reads them again; nothing is stored before they are read.
void LmEventStore::Impl::begin() {
    if (!mOpen) {
        if (mCheckpointBehind) {
            checkpoint(false);
        }
        mBegin.run();
        mOpen = true;
        mLoaded = false;
    }
    const bool kept = mCountersKept;
    mCountersKept = false;  // this transaction changes them
    std::int64_t version = -1;
    {
        Detail::ResetGuard guard(mDataVersion);
        if (mDataVersion.step()) {
            version = mDataVersion.int64(0);
        }
    }
    // Nothing of this transaction is dropped yet.
    mOldestRows.clear();
    mOldestAt = 0;
    mDroppedThrough = 0;
    mUndeleted = 0;
    if (!kept || version < 0 || version != mLoadedVersion) {
        loadCounters();
        mLoadedVersion = version;
    }
    mLoaded = true;
}

void LmEventStore::Impl::loadCounters() {
    mRows = mBytes = mDropped = mExpired = mSampledOut = 0;
    mNextId = 1;
    // A counter without its row (an older store) is never written: an
    // update of a missing row changes nothing whatever its value.
    for (std::int64_t& counter : mReadCounters) {
        counter = 0;
    }
    mCounterRows = 0;
    std::int64_t acknowledged = 0;
    Detail::ResetGuard guard(mLoadState);
    while (mLoadState.step()) {
        std::size_t size = 0;
        const unsigned char* name = mLoadState.bytes(0, size);
        const std::string key(reinterpret_cast<const char*>(name), size);
        const std::int64_t stored = mLoadState.int64(1);
        const auto value = static_cast<std::uint64_t>(stored);
        if (key == "rows") {
            mRows = value;
            mReadCounters[kRowsCounter] = stored;
            mCounterRows |= 1u << kRowsCounter;
        } else if (key == "bytes") {
            mBytes = value;
            mReadCounters[kBytesCounter] = stored;
            mCounterRows |= 1u << kBytesCounter;
        } else if (key == "dropped") {
            mDropped = value;
            mReadCounters[kDroppedCounter] = stored;
            mCounterRows |= 1u << kDroppedCounter;
        } else if (key == "expired") {
            mExpired = value;
            mReadCounters[kExpiredCounter] = stored;
            mCounterRows |= 1u << kExpiredCounter;
        } else if (key == "sampled_out") {
            mSampledOut = value;
            mReadCounters[kSampledOutCounter] = stored;
            mCounterRows |= 1u << kSampledOutCounter;
        } else if (key == "next_id") {
            mNextId = stored;
            mReadCounters[kNextIdCounter] = stored;
            mCounterRows |= 1u << kNextIdCounter;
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

void LmEventStore::Impl::keepCommitted(const std::int64_t (&saved)[kCounters]) {
    if (mCounterRows != kAllCounterRows) {
        return;  // a counter without its row reads as 0: reloaded
    }
    // As loadCounters reads them: each counter's row holds what was saved.
    for (int i = 0; i < kCounters; ++i) {
        mReadCounters[i] = saved[i];
    }
    mRows = static_cast<std::uint64_t>(saved[kRowsCounter]);
    mBytes = static_cast<std::uint64_t>(saved[kBytesCounter]);
    mDropped = static_cast<std::uint64_t>(saved[kDroppedCounter]);
    mExpired = static_cast<std::uint64_t>(saved[kExpiredCounter]);
    mSampledOut = static_cast<std::uint64_t>(saved[kSampledOutCounter]);
    mNextId = saved[kNextIdCounter];
    mCountersKept = true;
}

bool LmEventStore::Impl::readOldest(std::size_t limit) {
    mOldestRows.clear();
    mOldestAt = 0;
    Detail::ResetGuard guard(mOldest);
    mOldest.bindInt64(1, mDroppedThrough);
    mOldest.bindInt64(2, static_cast<std::int64_t>(limit));
    while (mOldest.step()) {
        mOldestRows.push_back(OldRow{mOldest.int64(0), mOldest.int64(1),
                                     static_cast<std::uint64_t>(mOldest.int64(2))});
    }
    if (mOldestRows.empty()) {
        // The counters outlived their rows (a row deleted by hand).
        mRows = 0;
        mBytes = 0;
        return false;
    }
    return true;
}

void LmEventStore::Impl::dropOldest() {
    const OldRow oldest = mOldestRows[mOldestAt++];
    mDroppedThrough = oldest.id;
    ++mUndeleted;
    --mRows;
    mBytes = oldest.size > mBytes ? 0 : mBytes - oldest.size;
    if (mUndeleted >= kDeleteEvery) {
        deleteDropped();
    }
}

void LmEventStore::Impl::dropExpired(std::int64_t loggedAt) {
    const std::uint64_t maxAge = mSettings.maxAgeSeconds;
    constexpr std::int64_t kMicros = 1000000;
    if (maxAge == 0 ||
        maxAge > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMicros)) {
        return;
    }
    const std::int64_t age = static_cast<std::int64_t>(maxAge) * kMicros;
    if (loggedAt < std::numeric_limits<std::int64_t>::min() + age) {
        return;
    }
    const std::int64_t cut = loggedAt - age;  // rows logged before it are expired
    // Most events expire nothing: a look at the oldest row alone first.
    std::size_t limit = 1;
    while (mRows > 0) {
        if (mOldestAt == mOldestRows.size()) {
            if (!readOldest(limit)) {
                return;
            }
            limit = kOldestBatch;
        }
        if (mOldestRows[mOldestAt].loggedAt >= cut) {
            return;
        }
        dropOldest();
        ++mExpired;
        ++mExpiredHere;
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
        if (mOldestAt == mOldestRows.size() && !readOldest(kOldestBatch)) {
            return;
        }
        dropOldest();
        ++mDropped;
        ++mDroppedHere;
    }
}

void LmEventStore::Impl::encodeType(const std::wstring& typeName) {
    // Most events repeat the type name of the one before: its encoding is
    // kept, and a name is encoded only when it differs.
    if (mTypeKept && typeName == mTypeName) {
        return;
    }
    mTypeKept = false;
    mType.clear();
    mTypeIsText = Detail::isScalarText(typeName);
    if (mTypeIsText) {
        Detail::appendUtf8Text(typeName, mType);
    } else {
        Detail::appendWideText(typeName, mType);
    }
    mTypeName = typeName;
    mTypeKept = true;
}

void LmEventStore::Impl::append(const std::wstring& typeName, std::int64_t loggedAt) {
    encodeType(typeName);
    const bool typeIsText = mTypeIsText;
    const std::size_t fieldsSize = mWriter.finish();
    const std::uint64_t size = mType.size() + fieldsSize + Detail::kRowOverhead;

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
    dropExpired(loggedAt);
    makeRoom(size);
    mInsert.bindInt64(1, loggedAt);
    if (typeIsText) {
        mInsert.bindText(2, mType.data(), mType.size());
    } else {
        mInsert.bindBlob(2, mType.data(), mType.size());
    }
    mInsert.bindBlob(3, mWriter.data(), fieldsSize);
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
    mCountersKept = false;
    deleteDropped();
    // Kept as a 64-bit signed integer, like every counter of the file.
    constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t sampledOut =
        mSampledOut > kMaxCount || mSampledOutWaiting > kMaxCount - mSampledOut
            ? kMaxCount
            : mSampledOut + mSampledOutWaiting;
    static constexpr std::string_view kNames[kCounters] = {"rows",    "bytes",   "dropped",
                                                           "next_id", "expired", "sampled_out"};
    const std::int64_t values[kCounters] = {
        static_cast<std::int64_t>(mRows),    static_cast<std::int64_t>(mBytes),
        static_cast<std::int64_t>(mDropped), mNextId,
        static_cast<std::int64_t>(mExpired), static_cast<std::int64_t>(sampledOut)};
    // A failed write leaves mReadCounters as read: a commit tried again
    // writes every changed counter again.
    unsigned changed = 0;
    for (int i = 0; i < kCounters; ++i) {
        if (values[i] != mReadCounters[i]) {
            changed |= 1u << i;
        }
    }
    changed &= mCounterRows;
    // rows, bytes and next_id in one statement once two of them changed (it
    // costs a little more than two keyed updates), and only when all three
    // have their row: REPLACE would add a missing one.
    constexpr unsigned kTogether = 1u << kRowsCounter | 1u << kBytesCounter | 1u << kNextIdCounter;
    const unsigned together = changed & kTogether;
    if ((mCounterRows & kTogether) == kTogether && together != 0 &&
        (together & (together - 1)) != 0) {
        mSaveCounts.bindInt64(1, values[kRowsCounter]);
        mSaveCounts.bindInt64(2, values[kBytesCounter]);
        mSaveCounts.bindInt64(3, values[kNextIdCounter]);
        mSaveCounts.run();
        changed &= ~kTogether;
    }
    for (int i = 0; i < kCounters; ++i) {
        if ((changed & (1u << i)) != 0) {
            mSaveCounter.bindText(1, kNames[i].data(), kNames[i].size());
            mSaveCounter.bindInt64(2, values[i]);
            mSaveCounter.run();
        }
    }
    mCommit.run();
    mOpen = false;
    mLoaded = false;
    mUncommitted = 0;
    mWindowEvents = 0;
    mSampledOutWaiting = 0;
    keepCommitted(values);
    checkpointAfterCommit();
}

void LmEventStore::Impl::commitAll() {
    if (mSampledOutWaiting != 0 && (!mOpen || !mLoaded)) {
        begin();  // the counters the count is added to
    }
    commit();
}

std::chrono::steady_clock::time_point LmEventStore::Impl::now() const {
    return mSettings.clock ? mSettings.clock() : std::chrono::steady_clock::now();
}

std::int64_t LmEventStore::Impl::wallMicros() const {
    const auto at = mSettings.wallClock ? mSettings.wallClock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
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
    mCountersKept = false;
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
        mImpl->commitAll();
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
    impl.mWriter.start();
    owned->write(impl.mWriter);
    const std::wstring typeName = owned->getTypeName();
    const std::int64_t loggedAt = impl.wallMicros();
    owned.reset();
    impl.guarded([&] { impl.append(typeName, loggedAt); });
    impl.commitIfDue();
}

void LmEventStore::flush() {
    mImpl->guarded([this] { mImpl->commitAll(); });
}

bool LmEventStore::purge() {
    Impl& impl = *mImpl;
    impl.guarded([&] { impl.commitAll(); });
    Detail::Connection& c = impl.mConnection;
    impl.mCountersKept = false;  // the counters it resets are reloaded
    const bool secureBefore = c.queryInt("PRAGMA secure_delete") != 0;
    c.exec("PRAGMA secure_delete=ON");
    try {
        c.exec(
            "BEGIN IMMEDIATE;"
            "DELETE FROM events;"
            "DELETE FROM refused_events;"
            "UPDATE store_state SET value = 0"
            " WHERE name IN ('rows', 'bytes', 'refused_rows', 'refused_bytes');"
            "COMMIT;");
    } catch (...) {
        if (sqlite3_get_autocommit(c.get()) == 0) {
            sqlite3_exec(c.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (!secureBefore) {
            sqlite3_exec(c.get(), "PRAGMA secure_delete=OFF", nullptr, nullptr, nullptr);
        }
        throw;
    }
    if (!secureBefore) {
        c.exec("PRAGMA secure_delete=OFF");
    }
    int logFrames = 0;
    int checkpointed = 0;
    const int rc = sqlite3_wal_checkpoint_v2(c.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             &logFrames, &checkpointed);
    if (rc != SQLITE_OK) {
        Detail::raise(c.get(), rc, c.path());
    }
    return true;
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

std::uint64_t LmEventStore::expiredEvents() const noexcept {
    return mImpl->mExpiredHere;
}

void LmEventStore::addSampledOut(std::uint64_t count) {
    std::uint64_t& waiting = mImpl->mSampledOutWaiting;
    waiting = count > std::numeric_limits<std::uint64_t>::max() - waiting
                  ? std::numeric_limits<std::uint64_t>::max()
                  : waiting + count;
}

}  // namespace Vantrel::Lumenfold::Store
