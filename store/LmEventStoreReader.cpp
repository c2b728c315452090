/*
 * Serves the consumer side of the SQLite event store: it hands out pending rows in id order,
 * deletes those a consumer acknowledges, moves rows between events and refused_events, and reports
 * counters and inconsistencies. Opening settles once whether the connection is read-write, read
 * only or immutable, and the operations that write check this first. Each of them then changes the
 * tables and the matching store_state counters in one BEGIN IMMEDIATE transaction, so that the two
 * agree after a commit and after a rollback. Reports built from several statements run in one read
 * transaction. A consumer passes the last id it has handled as afterId, and later acknowledges
 * through that id.
 */
#include "store/LmEventStoreReader.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/LmFieldCodec.h"
#include "store/LmSqlite.h"
#include "store/LmStoreId.h"

namespace Vantrel::Lumenfold::Store {

using Detail::ResetGuard;
using Detail::Statement;

// Holds the connection and the statements prepared on it for the reader's lifetime. The order of
// the data members matters, for construction and for destruction.
struct LmEventStoreReader::Impl {
    Impl(const std::string& path, int busyTimeoutMs);

    // Refuses an operation that writes when the store was opened read only.
    void requireWritable(const char* operation) const;

    // Reads the current row of a statement whose columns are id,
    // logged_at, type, fields.
    void readRow(const Statement& statement, LmStoredEvent& event) const;
    // The same, the row's bytes copied and checked, not decoded.
    void readRow(const Statement& statement, LmStoredRow& row) const;
    // A read transaction over several statements, so that they see one state.
    void beginRead();
    // Runs on the normal path and inside catch blocks, where a second exception would replace the
    // one being passed on.
    void endRead() noexcept;

    // Ends the open transaction, if any; prepared beforehand so that it
    // needs no memory when an operation fails for want of it.
    void rollback() noexcept;

    // Runs operation inside a write transaction and commits; rolls back
    // when it throws.
    template <typename Operation>
    auto writing(Operation&& operation);

    // Must stay declared before mConnection: openStore writes it while mConnection is being
    // initialised. Declared later, its default ReadWrite would be applied afterwards and overwrite
    // the answer.
    Access mAccess = Access::ReadWrite;
    // Must stay declared before the statements: they are prepared on it, and members are destroyed
    // in reverse order, so the statements go before the connection closes.
    Detail::Connection mConnection;
    // Takes a row limit as its second parameter; mPendingAll is the same query without one.
    Statement mPending;
    Statement mPendingAll;
    Statement mBeginRead;
    // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would take it at the first
    // write, after rows had been measured, and SQLite refuses that step when another connection
    // has committed since the read began.
    Statement mBeginWrite;
    Statement mCommit;
    Statement mRollback;
    // A copy taken at opening; setAside reads it again after it has upgraded the file.
    std::string mStoreId;
};

namespace {

// Answers 0 when stat fails, so a missing -wal file counts as an empty one.
std::uint64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Answers false whenever stat fails, which includes a folder that may not be searched.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The folder that holds path, where SQLite makes its -wal and -shm files.
std::string folderOf(const std::string& path) {
    // For example "data/a.db" gives "data" and "a.db" gives ".". "/a.db" has its slash at 0, where
    // substr would give an empty string, so the root is named outright.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A write-ahead log's header is 32 bytes; a longer one holds frames.
constexpr std::uint64_t kWalHeaderBytes = 32;

// Opens the store read and write, or read only when it cannot be written;
// when SQLite cannot open it for want of a -shm file that cannot be made,
// immutable. Answers the connection, prepared, and sets access.
Detail::Connection openStore(const std::string& path, int busyTimeoutMs,
                             LmEventStoreReader::Access& access) {
    using Kind = LmStoreError::Kind;
    // prepareStore belongs inside the try as well: SQLite puts off much of the work of opening
    // until the first access, so a -shm file that cannot be made may show only there.
    try {
        Detail::Connection connection(path, Detail::OpenMode::ReadWrite, busyTimeoutMs);
        Detail::prepareStore(connection, /*create=*/false);
        // SQLite may open a write-protected file read only although read and write were asked for,
        // so the access is taken from the connection and not from the mode requested.
        access = connection.readOnly() ? LmEventStoreReader::Access::ReadOnly
                                       : LmEventStoreReader::Access::ReadWrite;
        if (access == LmEventStoreReader::Access::ReadWrite) {
            // As the writer's: when this connection's commit is the one that
            // writes the log again from its start, the log is cut back.
            connection.exec("PRAGMA journal_size_limit=4194304");
        }
        return connection;
    } catch (const LmStoreError& e) {
        // Other kinds, such as Busy or Corrupt, pass through unchanged: the way out below is for a
        // file that could not be opened or written.
        if (e.kind() != Kind::CannotOpen && e.kind() != Kind::ReadOnly) {
            throw;
        }
        // Only the missing -shm file is worked around: a file that is not
        // there, or a -shm that is there or could be made, fails as it did.
        if (!Detail::isRegularFile(path) || exists(path + "-shm") ||
            ::access(folderOf(path).c_str(), W_OK) == 0) {
            throw;
        }
        // An immutable connection ignores the write-ahead log, so rows still in it would be
        // missing without a word. A log that is absent, empty or just its 32-byte header passes;
        // one of 33 bytes or more is refused.
        if (fileSize(path + "-wal") > kWalHeaderBytes) {
            Detail::raiseStore(Kind::CannotOpen, path,
                               "unable to open read only: its write-ahead log holds rows that "
                               "cannot be read without a -shm file, and none can be made in "
                               "its folder (copy the store with its -wal to a folder that can "
                               "be written)");
        }
    }
    // Immutable tells SQLite that the file will not change: it takes no locks and needs no -shm
    // file. This connection therefore does not notice changes made to the file while it is open.
    Detail::Connection connection(path, Detail::OpenMode::Immutable, busyTimeoutMs);
    Detail::prepareStore(connection, /*create=*/false);
    access = LmEventStoreReader::Access::Immutable;
    return connection;
}

// Wall-clock time in microseconds since 1970, the same unit as logged_at; setAside stores it as
// refused_at.
std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The rows and bytes of a table's rows in an id range.
struct Measure {
    // Both fields stay zero when the measuring statement yields no row.
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
};

// The sql must take the first and last id as ?1 and ?2 and answer the row count and then the byte
// total, in that order. The callers use BETWEEN, so both ends are included, and a range with
// firstId above lastId matches nothing.
Measure measureRange(Detail::Connection& c, const char* sql, std::int64_t firstId,
                     std::int64_t lastId) {
    Statement measure(c.get(), sql, c.path());
    measure.bindInt64(1, firstId);
    measure.bindInt64(2, lastId);
    Measure m;
    if (measure.step()) {
        m.rows = measure.int64(0);
        // SQLite's total() answers a floating-point number, 0.0 for no rows, where sum() would
        // answer NULL. The conversion back is exact for totals up to 2^53 bytes.
        m.bytes = static_cast<std::int64_t>(sqlite3_column_double(measure.get(), 1));
    }
    measure.reset();
    return m;
}

// Opens no transaction of its own: the callers run it inside writing(), so that a later failure
// undoes it together with the rest.
void runRange(Detail::Connection& c, const char* sql, std::int64_t firstId, std::int64_t lastId) {
    Statement statement(c.get(), sql, c.path());
    statement.bindInt64(1, firstId);
    statement.bindInt64(2, lastId);
    statement.run();
}

// Moves counted rows and bytes between two pairs of counters.
void moveCounters(Detail::Connection& c, const char* sql, const Measure& m) {
    // The sql may use ?1 (rows) and ?2 (bytes) several times, so one UPDATE can take an amount
    // from one pair of counters and add the same amount to the other.
    Statement update(c.get(), sql, c.path());
    update.bindInt64(1, m.rows);
    update.bindInt64(2, m.bytes);
    update.run();
}

// A logged time that nanoseconds since 1970 in an unsigned 64-bit number
// (OTLP's times) cannot hold: before 1970, or after 2554.
void checkTime(std::int64_t id, std::int64_t loggedAtMicros, std::vector<std::string>& problems) {
    // This is 18446744073709551 microseconds. Times 1000 it still fits in 64 unsigned bits; one
    // microsecond more would not.
    constexpr std::int64_t kLatest = static_cast<std::int64_t>(UINT64_MAX / 1000);
    // Adds a line to problems and does not throw, so the caller's scan goes on to the next row.
    if (loggedAtMicros < 0 || loggedAtMicros > kLatest) {
        problems.push_back("row " + std::to_string(id) + " was logged at " +
                           std::to_string(loggedAtMicros) +
                           " microseconds since 1970, outside the range of a time in unsigned "
                           "64-bit nanoseconds (OTLP's): its OTLP export says 0, unknown");
    }
}

}  // namespace

// Initialisation follows the order of declaration: the access default, the connection (which sets
// the access), then the statements. If a step throws, the members already built are destroyed,
// which closes the connection.
LmEventStoreReader::Impl::Impl(const std::string& path, int busyTimeoutMs)
    : mConnection(openStore(path, busyTimeoutMs, mAccess)),
      mPending(mConnection.get(),
               "SELECT id, logged_at, type, fields FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
               mConnection.path()),
      mPendingAll(mConnection.get(),
                  "SELECT id, logged_at, type, fields FROM events WHERE id > ?1 ORDER BY id",
                  mConnection.path()),
      mBeginRead(mConnection.get(), "BEGIN", mConnection.path()),
      mBeginWrite(mConnection.get(), "BEGIN IMMEDIATE", mConnection.path()),
      mCommit(mConnection.get(), "COMMIT", mConnection.path()),
      mRollback(mConnection.get(), "ROLLBACK", mConnection.path()),
      mStoreId(Detail::readStoreId(mConnection)) {}

// Called before a writing operation touches the database, so the caller gets ReadOnly with the
// operation named. The operation text completes a sentence: "set rows aside" gives "cannot set
// rows aside: ...".
void LmEventStoreReader::Impl::requireWritable(const char* operation) const {
    if (mAccess == Access::ReadWrite) {
        return;
    }
    Detail::raiseStore(
        LmStoreError::Kind::ReadOnly, mConnection.path(),
        std::string("cannot ") + operation + ": the store is opened read only" +
            (mAccess == Access::Immutable ? " and immutable (no -shm file can be made beside it)"
                                          : " (the file cannot be written)"));
}

template <typename Operation>
auto LmEventStoreReader::Impl::writing(Operation&& operation) {
    // Stays outside the try: when the lock cannot be had, no transaction was opened and there is
    // nothing to roll back.
    mBeginWrite.run();
    try {
        // The result is held until the commit has succeeded, so a caller never receives a count
        // for a change that was undone. The operation has to return a value, since a void result
        // cannot be stored.
        auto result = operation();
        // Inside the try because a COMMIT that fails can leave the transaction open, and the write
        // lock with it.
        mCommit.run();
        return result;
    } catch (...) {
        rollback();
        throw;
    }
}

void LmEventStoreReader::Impl::rollback() noexcept {
    // Autocommit is 0 while a transaction is open. After some errors, such as a full disk, SQLite
    // has already rolled back by itself, and another ROLLBACK would then be an error.
    if (sqlite3_get_autocommit(mConnection.get()) == 0) {
        try {
            // A failure here is swallowed so that the exception that led to the rollback reaches
            // the caller.
            mRollback.run();
        } catch (...) {
        }
    }
}

// The storage class of the type column chooses the decoder: TEXT holds UTF-8, BLOB holds the wide
// form, and anything else is refused. On a throw the event may already be partly overwritten, so
// callers must not use it.
void LmEventStoreReader::Impl::readRow(const Statement& statement, LmStoredEvent& event) const {
    event.id = statement.int64(0);
    event.loggedAtMicros = statement.int64(1);
    std::size_t size = 0;
    const int typeColumn = statement.type(2);
    const unsigned char* type = statement.bytes(2, size);
    const bool typeOk =
        typeColumn == SQLITE_TEXT   ? Detail::decodeUtf8Text(type, size, event.typeName)
        : typeColumn == SQLITE_BLOB ? Detail::decodeWideText(type, size, event.typeName)
                                    : false;
    const unsigned char* fields = statement.bytes(3, size);
    // The fields must be a BLOB that decodes as a whole; otherwise the row is reported as Corrupt
    // with its id in the message.
    if (!typeOk || statement.type(3) != SQLITE_BLOB ||
        !Detail::decodeFields(fields, size, event.fields)) {
        Detail::raiseStore(LmStoreError::Kind::Corrupt, mConnection.path(),
                           "row " + std::to_string(event.id) + " does not decode");
    }
}

// Accepts the same storage classes as the decoding form and raises the same error, but keeps the
// encoded bytes. assign reuses the memory the row's strings already have.
void LmEventStoreReader::Impl::readRow(const Statement& statement, LmStoredRow& row) const {
    row.id = statement.int64(0);
    row.loggedAtMicros = statement.int64(1);
    std::size_t size = 0;
    const int typeColumn = statement.type(2);
    const unsigned char* type = statement.bytes(2, size);
    const bool typeOk = typeColumn == SQLITE_TEXT || typeColumn == SQLITE_BLOB;
    // Records which of the two encodings the copied type name is in, since the bytes alone no
    // longer carry the column's storage class.
    row.typeWide = typeColumn == SQLITE_BLOB;
    row.typeName.assign(reinterpret_cast<const char*>(type), size);
    const unsigned char* fields = statement.bytes(3, size);
    const bool fieldsOk = statement.type(3) == SQLITE_BLOB;
    row.fields.assign(reinterpret_cast<const char*>(fields), size);
    bool ok = typeOk && fieldsOk;
    // The checks run on the copy in row, so what the caller receives is what was checked.
    if (ok) {
        LmStoredFieldView view;
        LmStoredFieldCursor cursor(row);
        // The empty body is intended: walking the fields is the check. next() answers false at the
        // end and at damage alike, and failed() tells the two apart.
        while (cursor.next(view)) {
        }
        ok = !cursor.failed() && Detail::isStoredText(typeNameOf(row));
    }
    if (!ok) {
        Detail::raiseStore(LmStoreError::Kind::Corrupt, mConnection.path(),
                           "row " + std::to_string(row.id) + " does not decode");
    }
}

// A plain BEGIN is deferred: the state being read is fixed by the first SELECT after it, not by
// this call.
void LmEventStoreReader::Impl::beginRead() {
    mBeginRead.run();
}

void LmEventStoreReader::Impl::endRead() noexcept {
    // A read transaction changed nothing: ending it either way is the same.
    rollback();
}

// If the Impl constructor throws, the new expression frees its memory and no reader exists, so
// there is nothing for the destructor to do.
LmEventStoreReader::LmEventStoreReader(const std::string& path, int busyTimeoutMs)
    : mImpl(new Impl(path, busyTimeoutMs)) {}

LmEventStoreReader::~LmEventStoreReader() {
    delete mImpl;
}

const std::string& LmEventStoreReader::path() const noexcept {
    return mImpl->mConnection.path();
}

// Settled while opening and not changed afterwards, not even when setAside upgrades the file.
LmEventStoreReader::Access LmEventStoreReader::access() const noexcept {
    return mImpl->mAccess;
}

namespace {

// Reads the pending rows after afterId (at most limit, 0: all) into out, by
// the Impl's readRow for the row form of Row. Rows already in out are reused,
// so that their texts keep their memory.
template <typename Impl, typename Row>
std::size_t readPendingInto(Impl& impl, std::int64_t afterId, std::size_t limit,
                            std::vector<Row>& out) {
    // A limit of 0 cannot be passed on, because LIMIT 0 in SQL answers no rows; the statement
    // without a limit is used instead.
    Statement& statement = limit == 0 ? impl.mPendingAll : impl.mPending;
    // The statements are shared between calls and have to be reset on a throw as well as on
    // return: one left in the middle of its rows would keep its read transaction open.
    ResetGuard guard(statement);
    statement.bindInt64(1, afterId);
    if (limit != 0) {
        // A limit above 2^63 - 1 turns negative here, which SQLite takes as no limit.
        statement.bindInt64(2, static_cast<std::int64_t>(limit));
    }
    std::size_t count = 0;
    try {
        while (statement.step()) {
            // With 5 rows in out and 3 found, the first 3 are overwritten and the final resize
            // drops 2; with 7 found, 2 are added.
            if (count == out.size()) {
                out.emplace_back();
            }
            // The type of Row picks the readRow overload. count goes up only after it succeeds, so
            // a row that throws is not counted.
            impl.readRow(statement, out[count]);
            ++count;
        }
    } catch (...) {
        // Cuts off the row that failed and any left from an earlier call. The caller keeps the
        // rows before the damaged one, and the last of their ids tells where reading stopped.
        out.resize(count);
        throw;
    }
    out.resize(count);
    return count;
}

}  // namespace

// afterId itself is excluded and gaps do not matter: with ids 4, 5 and 9 pending, afterId 5 gives
// 9. Reading deletes nothing, so the same rows come again until they are acknowledged or set
// aside.
std::size_t LmEventStoreReader::readPending(std::int64_t afterId, std::size_t limit,
                                            std::vector<LmStoredEvent>& out) {
    return readPendingInto(*mImpl, afterId, limit, out);
}

// The same paging as readPending for a consumer that wants the encoded bytes; the rows are checked
// but not decoded into events.
std::size_t LmEventStoreReader::readPendingRows(std::int64_t afterId, std::size_t limit,
                                                std::vector<LmStoredRow>& out) {
    return readPendingInto(*mImpl, afterId, limit, out);
}

// Deletes the pending rows up to and including throughId and answers how many there were. Refused
// rows are in another table and stay.
std::uint64_t LmEventStoreReader::acknowledge(std::int64_t throughId) {
    mImpl->requireWritable("acknowledge");
    Detail::Connection& c = mImpl->mConnection;
    // The four statements are prepared before the transaction begins, so a failure to prepare one
    // leaves nothing to undo and the write lock is held for less time.
    Statement measure(c.get(), "SELECT count(*), total(size) FROM events WHERE id <= ?1", c.path());
    Statement remove(c.get(), "DELETE FROM events WHERE id <= ?1", c.path());
    // next_id is the id the next event will get, so one less is the last id given out.
    Statement newest(c.get(), "SELECT value - 1 FROM store_state WHERE name = 'next_id'", c.path());
    // One UPDATE changes three counters, each in its own row. The WHERE clause is needed because a
    // CASE without ELSE would set other rows to NULL. The inner max keeps rows and bytes from
    // going below zero, and keeps acknowledged from moving back.
    Statement update(c.get(),
                     "UPDATE store_state SET value = CASE name"
                     " WHEN 'rows' THEN max(value - ?1, 0)"
                     " WHEN 'bytes' THEN max(value - ?2, 0)"
                     " WHEN 'acknowledged' THEN max(value, ?3) END"
                     " WHERE name IN ('rows', 'bytes', 'acknowledged')",
                     c.path());
    mImpl->mBeginWrite.run();
    try {
        // The rows are measured before they are deleted; afterwards there would be nothing to
        // count.
        measure.bindInt64(1, throughId);
        std::int64_t rows = 0;
        std::int64_t bytes = 0;
        if (measure.step()) {
            rows = measure.int64(0);
            bytes = static_cast<std::int64_t>(sqlite3_column_double(measure.get(), 1));
        }
        // The query has given its one row but has not run to its end; the reset ends it before the
        // delete and the commit.
        measure.reset();
        // Never acknowledge past the last id given out.
        std::int64_t last = 0;
        if (newest.step()) {
            last = newest.int64(0);
        }
        newest.reset();
        remove.bindInt64(1, throughId);
        remove.run();
        update.bindInt64(1, rows);
        update.bindInt64(2, bytes);
        // With next_id 11 the last id is 10: acknowledging through 50 stores 10, and a later call
        // with 7 leaves it at 10. Storing 50 would mark events 11 to 50 as acknowledged before
        // they were logged.
        update.bindInt64(3, throughId < last ? throughId : last);
        update.run();
        mImpl->mCommit.run();
        return static_cast<std::uint64_t>(rows);
    } catch (...) {
        mImpl->rollback();
        throw;
    }
}

// Moves the pending rows from firstId through lastId to refused_events under their own ids, with
// the reason and the present time, and answers how many moved. An upgrade is committed even when
// no row matches.
std::uint64_t LmEventStoreReader::setAside(std::int64_t firstId, std::int64_t lastId,
                                           const std::string& reason) {
    mImpl->requireWritable("set rows aside");
    Detail::Connection& c = mImpl->mConnection;
    // Kept outside the lambda because the store id is read again only after the commit.
    bool upgraded = false;
    const std::int64_t moved = mImpl->writing([&] {
        // A file of an older schema is upgraded in the same transaction as the move, so a failure
        // undoes both.
        if (Detail::needsUpgrade(c)) {
            Detail::upgradeStore(c);
            upgraded = true;
        }
        const Measure m =
            measureRange(c, "SELECT count(*), total(size) FROM events WHERE id BETWEEN ?1 AND ?2",
                         firstId, lastId);
        if (m.rows != 0) {
            Statement move(c.get(),
                           "INSERT INTO refused_events"
                           " (id, logged_at, type, fields, size, reason, refused_at)"
                           " SELECT id, logged_at, type, fields, size, ?3, ?4 FROM events"
                           " WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
                           c.path());
            move.bindInt64(1, firstId);
            move.bindInt64(2, lastId);
            // Bound as a blob with its length, so the reason's bytes are stored as they are, zero
            // bytes included.
            move.bindBlob(3, reason.data(), reason.size());
            move.bindInt64(4, nowMicros());
            move.run();
            // Has to follow the INSERT, which selects the same rows from events.
            runRange(c, "DELETE FROM events WHERE id BETWEEN ?1 AND ?2", firstId, lastId);
            // Moving 3 rows of 200 bytes out of 10 rows of 900 leaves rows 7 and bytes 700, and
            // adds 3 and 200 to the refused pair. ELSE can stand for refused_bytes because the
            // WHERE clause admits just the four names.
            moveCounters(c,
                         "UPDATE store_state SET value = CASE name"
                         " WHEN 'rows' THEN max(value - ?1, 0)"
                         " WHEN 'bytes' THEN max(value - ?2, 0)"
                         " WHEN 'refused_rows' THEN value + ?1"
                         " ELSE value + ?2 END"
                         " WHERE name IN ('rows', 'bytes', 'refused_rows', 'refused_bytes')",
                         m);
        }
        return m.rows;
    });
    if (upgraded) {
        // The move is already committed here, so a failure of this read does not undo it.
        mImpl->mStoreId = Detail::readStoreId(c);
    }
    return static_cast<std::uint64_t>(moved);
}

std::size_t LmEventStoreReader::readRefused(std::int64_t afterId, std::size_t limit,
                                            std::vector<LmRefusedEvent>& out) {
    Detail::Connection& c = mImpl->mConnection;
    // A file without the table has no refused rows. out is cleared so that rows of an earlier call
    // are not taken for an answer.
    if (!Detail::hasTable(c, "refused_events")) {
        out.clear();
        return 0;
    }
    // Prepared for each call and not in Impl, because preparing it fails on a file that lacks the
    // table.
    Statement statement(c.get(),
                        "SELECT id, logged_at, type, fields, reason, refused_at"
                        " FROM refused_events WHERE id > ?1 ORDER BY id LIMIT ?2",
                        c.path());
    statement.bindInt64(1, afterId);
    // SQLite takes a negative LIMIT as no limit, so one statement serves both cases.
    statement.bindInt64(2, limit == 0 ? -1 : static_cast<std::int64_t>(limit));
    std::size_t count = 0;
    try {
        while (statement.step()) {
            if (count == out.size()) {
                out.emplace_back();
            }
            LmRefusedEvent& refused = out[count];
            // The first four columns are in the order readRow expects; the reason and the time of
            // refusal follow as columns 4 and 5.
            mImpl->readRow(statement, refused.event);
            std::size_t size = 0;
            const unsigned char* reason = statement.bytes(4, size);
            refused.reason.assign(reinterpret_cast<const char*>(reason), size);
            refused.refusedAtMicros = statement.int64(5);
            ++count;
        }
    } catch (...) {
        statement.reset();
        out.resize(count);
        throw;
    }
    statement.reset();
    out.resize(count);
    return count;
}

// Deletes refused rows for good and lowers the refused counters by what was measured. The access
// check comes first, so a store opened read only throws even when it has no refused rows.
std::uint64_t LmEventStoreReader::deleteRefused(std::int64_t firstId, std::int64_t lastId) {
    mImpl->requireWritable("delete refused rows");
    Detail::Connection& c = mImpl->mConnection;
    if (!Detail::hasTable(c, "refused_events")) {
        return 0;
    }
    return static_cast<std::uint64_t>(mImpl->writing([&] {
        const Measure m = measureRange(
            c, "SELECT count(*), total(size) FROM refused_events WHERE id BETWEEN ?1 AND ?2",
            firstId, lastId);
        if (m.rows != 0) {
            runRange(c, "DELETE FROM refused_events WHERE id BETWEEN ?1 AND ?2", firstId, lastId);
            moveCounters(c,
                         "UPDATE store_state SET value = CASE name"
                         " WHEN 'refused_rows' THEN max(value - ?1, 0)"
                         " ELSE max(value - ?2, 0) END"
                         " WHERE name IN ('refused_rows', 'refused_bytes')",
                         m);
        }
        return m.rows;
    }));
}

// Undoes setAside: the rows return with their old id, time and size, and the reason and time of
// refusal are dropped. They take their old place in id order, so a consumer whose afterId is
// already past them has to start lower to see them. The acknowledged mark is left as it is.
std::uint64_t LmEventStoreReader::restoreRefused(std::int64_t firstId, std::int64_t lastId) {
    mImpl->requireWritable("put refused rows back");
    Detail::Connection& c = mImpl->mConnection;
    if (!Detail::hasTable(c, "refused_events")) {
        return 0;
    }
    return static_cast<std::uint64_t>(mImpl->writing([&] {
        const Measure m = measureRange(
            c, "SELECT count(*), total(size) FROM refused_events WHERE id BETWEEN ?1 AND ?2",
            firstId, lastId);
        if (m.rows != 0) {
            runRange(c,
                     "INSERT INTO events (id, logged_at, type, fields, size)"
                     " SELECT id, logged_at, type, fields, size FROM refused_events"
                     " WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
                     firstId, lastId);
            runRange(c, "DELETE FROM refused_events WHERE id BETWEEN ?1 AND ?2", firstId, lastId);
            // The reverse of setAside's update: the same row and byte amounts leave the refused
            // pair and join the pending pair.
            moveCounters(c,
                         "UPDATE store_state SET value = CASE name"
                         " WHEN 'rows' THEN value + ?1"
                         " WHEN 'bytes' THEN value + ?2"
                         " WHEN 'refused_rows' THEN max(value - ?1, 0)"
                         " ELSE max(value - ?2, 0) END"
                         " WHERE name IN ('rows', 'bytes', 'refused_rows', 'refused_bytes')",
                         m);
        }
        return m.rows;
    }));
}

std::string LmEventStoreReader::storeId() const {
    return mImpl->mStoreId;
}

// Takes the counts from store_state without scanning the tables, so it stays cheap on a large
// store; check() compares those counters with the rows themselves.
LmEventStoreReader::Stats LmEventStoreReader::stats() {
    Detail::Connection& c = mImpl->mConnection;
    Stats stats;
    Statement state(c.get(), "SELECT name, value FROM store_state", c.path());
    Statement oldest(c.get(), "SELECT id, logged_at FROM events ORDER BY id LIMIT 1", c.path());
    Statement newest(c.get(), "SELECT id, logged_at FROM events ORDER BY id DESC LIMIT 1",
                     c.path());
    // From here to endRead the counters, the oldest and newest rows and the schema version come
    // from one state, even while a writer commits.
    mImpl->beginRead();
    try {
        while (state.step()) {
            std::size_t size = 0;
            const unsigned char* name = state.bytes(0, size);
            const std::string key(reinterpret_cast<const char*>(name), size);
            const std::int64_t value = state.int64(1);
            // Names not listed here are ignored, and a counter absent from the table leaves its
            // field as Stats initialised it.
            if (key == "rows") {
                stats.pendingRows = static_cast<std::uint64_t>(value);
            } else if (key == "bytes") {
                stats.pendingBytes = static_cast<std::uint64_t>(value);
            } else if (key == "dropped") {
                stats.droppedRows = static_cast<std::uint64_t>(value);
            } else if (key == "expired") {
                stats.expiredRows = static_cast<std::uint64_t>(value);
            } else if (key == "sampled_out") {
                stats.sampledOut = static_cast<std::uint64_t>(value);
            } else if (key == "acknowledged") {
                stats.acknowledgedThrough = value;
            } else if (key == "refused_rows") {
                stats.refusedRows = static_cast<std::uint64_t>(value);
            } else if (key == "refused_bytes") {
                stats.refusedBytes = static_cast<std::uint64_t>(value);
            }
        }
        state.reset();
        // An empty events table yields no row, and the oldest and newest fields keep their initial
        // values.
        if (oldest.step()) {
            stats.oldestId = oldest.int64(0);
            stats.oldestLoggedAtMicros = oldest.int64(1);
        }
        oldest.reset();
        if (newest.step()) {
            stats.newestId = newest.int64(0);
            stats.newestLoggedAtMicros = newest.int64(1);
        }
        newest.reset();
        stats.schemaVersion = static_cast<int>(c.queryInt("PRAGMA user_version"));
    } catch (...) {
        mImpl->endRead();
        throw;
    }
    mImpl->endRead();
    // The sizes come from the file system after the read transaction has ended, so they may
    // already include a later commit. A missing log counts as 0.
    stats.fileBytes = fileSize(c.path());
    stats.walBytes = fileSize(c.path() + "-wal");
    return stats;
}

namespace {

// Whether a line of SQLite's integrity check is its report of a page it
// could not read for want of memory ("... error code=7", SQLITE_NOMEM, or
// its I/O form 3082): a fault of this process, not of the store.
bool outOfMemoryInCheck(const unsigned char* text, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(text), size);
    for (const std::string_view code :
         {"error code=7", "error code 7", "error code=3082", "error code 3082"}) {
        for (std::size_t at = line.find(code); at != std::string_view::npos;
             at = line.find(code, at + 1)) {
            // The character after the code must not be a digit: "error code=7" at the end of a
            // line matches, while "error code=779" is another code and does not. The search then
            // goes on behind it.
            const std::size_t end = at + code.size();
            if (end == line.size() || line[end] < '0' || line[end] > '9') {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Collects what it finds and goes on, so one damaged row does not hide the next; an empty answer
// means nothing was found. Failures of the statements themselves, and running out of memory, are
// thrown.
std::vector<std::string> LmEventStoreReader::check() {
    Detail::Connection& c = mImpl->mConnection;
    std::vector<std::string> problems;
    // The scans and the counters must come from one state: a commit between them would show up as
    // a difference that is not in the store.
    mImpl->beginRead();
    try {
        {
            Statement integrity(c.get(), "PRAGMA integrity_check", c.path());
            while (integrity.step()) {
                std::size_t size = 0;
                const unsigned char* text = integrity.bytes(0, size);
                if (outOfMemoryInCheck(text, size)) {
                    // Thrown and not listed, because a caller would take a listed line for damage
                    // to the store.
                    throw std::bad_alloc();
                }
                const std::string line(reinterpret_cast<const char*>(text), size);
                // SQLite answers a single line "ok" when it finds nothing, and otherwise a line
                // for each problem.
                if (line != "ok") {
                    problems.push_back("integrity: " + line);
                }
            }
        }
        const std::int64_t version = c.queryInt("PRAGMA user_version");
        if (version != Detail::kSchemaVersion) {
            problems.push_back("schema version " + std::to_string(version) + ", expected " +
                               std::to_string(Detail::kSchemaVersion));
        }
        std::int64_t rows = 0;
        std::int64_t bytes = 0;
        std::int64_t newest = 0;
        {
            Statement all(c.get(),
                          "SELECT id, logged_at, type, fields, size FROM events ORDER BY id",
                          c.path());
            LmStoredEvent event;
            while (all.step()) {
                // Rows and bytes are counted before the row is decoded, so a row that does not
                // decode is reported once and does not also upset the comparison with the
                // counters.
                ++rows;
                // The rows come in id order, so the last assignment leaves the highest id.
                newest = all.int64(0);
                bytes += all.int64(4);
                checkTime(all.int64(0), all.int64(1), problems);
                // Catches LmStoreError for this row alone and lets the scan go on; std::bad_alloc
                // still passes through.
                try {
                    mImpl->readRow(all, event);
                } catch (const LmStoreError& e) {
                    problems.push_back(e.message());
                }
            }
        }
        Statement state(c.get(), "SELECT value FROM store_state WHERE name = ?1", c.path());
        const auto stateValue = [&state](const char* name) {
            ResetGuard guard(state);
            state.bindText(1, name, std::char_traits<char>::length(name));
            // A missing counter answers -1, which no row count equals and no next id may be, so
            // its absence is reported as a mismatch below.
            return state.step() ? state.int64(0) : -1;
        };
        const std::int64_t countedRows = stateValue("rows");
        const std::int64_t countedBytes = stateValue("bytes");
        if (countedRows != rows || countedBytes != bytes) {
            problems.push_back("the counters say " + std::to_string(countedRows) + " rows of " +
                               std::to_string(countedBytes) + " bytes, the table holds " +
                               std::to_string(rows) + " rows of " + std::to_string(bytes) +
                               " bytes");
        }
        if (Detail::hasTable(c, "refused_events")) {
            std::int64_t refusedRows = 0;
            std::int64_t refusedBytes = 0;
            Statement refused(c.get(),
                              "SELECT id, logged_at, type, fields, size FROM refused_events"
                              " ORDER BY id",
                              c.path());
            LmStoredEvent event;
            while (refused.step()) {
                ++refusedRows;
                refusedBytes += refused.int64(4);
                // Refused rows keep the ids they were given, so the highest id has to be sought in
                // both tables: with events up to 8 and a refused row 12, next_id must be at least
                // 13.
                if (refused.int64(0) > newest) {
                    newest = refused.int64(0);
                }
                checkTime(refused.int64(0), refused.int64(1), problems);
                try {
                    mImpl->readRow(refused, event);
                } catch (const LmStoreError& e) {
                    problems.push_back("refused " + e.message());
                }
            }
            const std::int64_t countedRefused = stateValue("refused_rows");
            const std::int64_t countedRefusedBytes = stateValue("refused_bytes");
            if (countedRefused != refusedRows || countedRefusedBytes != refusedBytes) {
                problems.push_back("the counters say " + std::to_string(countedRefused) +
                                   " refused rows of " + std::to_string(countedRefusedBytes) +
                                   " bytes, the table holds " + std::to_string(refusedRows) +
                                   " rows of " + std::to_string(refusedBytes) + " bytes");
            }
        }
        // A file without the store_info table is not faulted for lacking an id; the schema version
        // is compared separately above.
        if (Detail::hasTable(c, "store_info") && Detail::readStoreId(c).empty()) {
            problems.push_back("the store id is missing or not 32 lowercase hexadecimal digits");
        }
        const std::int64_t nextId = stateValue("next_id");
        // An id must not be given twice, so next_id has to lie above the ids in both tables. With
        // both empty newest is 0, and a next_id of 1 passes.
        if (nextId <= newest) {
            problems.push_back("the next id " + std::to_string(nextId) +
                               " is not above the newest row's " + std::to_string(newest));
        }
    } catch (...) {
        mImpl->endRead();
        throw;
    }
    mImpl->endRead();
    return problems;
}

}  // namespace Vantrel::Lumenfold::Store
