#include "store/LmEventStoreReader.h"

#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "store/LmFieldCodec.h"
#include "store/LmSqlite.h"

namespace Vantrel::Lumenfold::Store {

using Detail::ResetGuard;
using Detail::Statement;

struct LmEventStoreReader::Impl {
    Impl(const std::string& path, int busyTimeoutMs);

    // Reads the current row of a statement whose columns are id,
    // logged_at, type, fields.
    void readRow(const Statement& statement, LmStoredEvent& event) const;
    // A read transaction over several statements, so that they see one state.
    void beginRead();
    void endRead() noexcept;

    // Ends the open transaction, if any; prepared beforehand so that it
    // needs no memory when an operation fails for want of it.
    void rollback() noexcept;

    Detail::Connection mConnection;
    Statement mPending;
    Statement mPendingAll;
    Statement mBeginRead;
    Statement mBeginWrite;
    Statement mCommit;
    Statement mRollback;
};

namespace {

Detail::Connection& prepared(Detail::Connection& connection) {
    Detail::prepareStore(connection, /*create=*/false);
    return connection;
}

std::uint64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

LmEventStoreReader::Impl::Impl(const std::string& path, int busyTimeoutMs)
    : mConnection(path, /*create=*/false, busyTimeoutMs),
      mPending(prepared(mConnection).get(),
               "SELECT id, logged_at, type, fields FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
               mConnection.path()),
      mPendingAll(mConnection.get(),
                  "SELECT id, logged_at, type, fields FROM events WHERE id > ?1 ORDER BY id",
                  mConnection.path()),
      mBeginRead(mConnection.get(), "BEGIN", mConnection.path()),
      mBeginWrite(mConnection.get(), "BEGIN IMMEDIATE", mConnection.path()),
      mCommit(mConnection.get(), "COMMIT", mConnection.path()),
      mRollback(mConnection.get(), "ROLLBACK", mConnection.path()) {}

void LmEventStoreReader::Impl::rollback() noexcept {
    if (sqlite3_get_autocommit(mConnection.get()) == 0) {
        try {
            mRollback.run();
        } catch (...) {
        }
    }
}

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
    if (!typeOk || statement.type(3) != SQLITE_BLOB ||
        !Detail::decodeFields(fields, size, event.fields)) {
        Detail::raiseStore(LmStoreError::Kind::Corrupt, mConnection.path(),
                           "row " + std::to_string(event.id) + " does not decode");
    }
}

void LmEventStoreReader::Impl::beginRead() {
    mBeginRead.run();
}

void LmEventStoreReader::Impl::endRead() noexcept {
    // A read transaction changed nothing: ending it either way is the same.
    rollback();
}

LmEventStoreReader::LmEventStoreReader(const std::string& path, int busyTimeoutMs)
    : mImpl(new Impl(path, busyTimeoutMs)) {}

LmEventStoreReader::~LmEventStoreReader() {
    delete mImpl;
}

const std::string& LmEventStoreReader::path() const noexcept {
    return mImpl->mConnection.path();
}

std::size_t LmEventStoreReader::readPending(std::int64_t afterId, std::size_t limit,
                                            std::vector<LmStoredEvent>& out) {
    Statement& statement = limit == 0 ? mImpl->mPendingAll : mImpl->mPending;
    ResetGuard guard(statement);
    statement.bindInt64(1, afterId);
    if (limit != 0) {
        statement.bindInt64(2, static_cast<std::int64_t>(limit));
    }
    // Rows already in out are reused, so that their texts keep their memory.
    std::size_t count = 0;
    try {
        while (statement.step()) {
            if (count == out.size()) {
                out.emplace_back();
            }
            mImpl->readRow(statement, out[count]);
            ++count;
        }
    } catch (...) {
        out.resize(count);
        throw;
    }
    out.resize(count);
    return count;
}

std::uint64_t LmEventStoreReader::acknowledge(std::int64_t throughId) {
    Detail::Connection& c = mImpl->mConnection;
    Statement measure(c.get(), "SELECT count(*), total(size) FROM events WHERE id <= ?1", c.path());
    Statement remove(c.get(), "DELETE FROM events WHERE id <= ?1", c.path());
    Statement newest(c.get(), "SELECT value - 1 FROM store_state WHERE name = 'next_id'", c.path());
    Statement update(c.get(),
                     "UPDATE store_state SET value = CASE name"
                     " WHEN 'rows' THEN max(value - ?1, 0)"
                     " WHEN 'bytes' THEN max(value - ?2, 0)"
                     " WHEN 'acknowledged' THEN max(value, ?3) END"
                     " WHERE name IN ('rows', 'bytes', 'acknowledged')",
                     c.path());
    mImpl->mBeginWrite.run();
    try {
        measure.bindInt64(1, throughId);
        std::int64_t rows = 0;
        std::int64_t bytes = 0;
        if (measure.step()) {
            rows = measure.int64(0);
            bytes = static_cast<std::int64_t>(sqlite3_column_double(measure.get(), 1));
        }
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
        update.bindInt64(3, throughId < last ? throughId : last);
        update.run();
        mImpl->mCommit.run();
        return static_cast<std::uint64_t>(rows);
    } catch (...) {
        mImpl->rollback();
        throw;
    }
}

LmEventStoreReader::Stats LmEventStoreReader::stats() {
    Detail::Connection& c = mImpl->mConnection;
    Stats stats;
    Statement state(c.get(), "SELECT name, value FROM store_state", c.path());
    Statement oldest(c.get(), "SELECT id, logged_at FROM events ORDER BY id LIMIT 1", c.path());
    Statement newest(c.get(), "SELECT id, logged_at FROM events ORDER BY id DESC LIMIT 1",
                     c.path());
    mImpl->beginRead();
    try {
        while (state.step()) {
            std::size_t size = 0;
            const unsigned char* name = state.bytes(0, size);
            const std::string key(reinterpret_cast<const char*>(name), size);
            const std::int64_t value = state.int64(1);
            if (key == "rows") {
                stats.pendingRows = static_cast<std::uint64_t>(value);
            } else if (key == "bytes") {
                stats.pendingBytes = static_cast<std::uint64_t>(value);
            } else if (key == "dropped") {
                stats.droppedRows = static_cast<std::uint64_t>(value);
            } else if (key == "acknowledged") {
                stats.acknowledgedThrough = value;
            }
        }
        state.reset();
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
    stats.fileBytes = fileSize(c.path());
    stats.walBytes = fileSize(c.path() + "-wal");
    return stats;
}

std::vector<std::string> LmEventStoreReader::check() {
    Detail::Connection& c = mImpl->mConnection;
    std::vector<std::string> problems;
    mImpl->beginRead();
    try {
        {
            Statement integrity(c.get(), "PRAGMA integrity_check", c.path());
            while (integrity.step()) {
                std::size_t size = 0;
                const unsigned char* text = integrity.bytes(0, size);
                const std::string line(reinterpret_cast<const char*>(text), size);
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
                ++rows;
                newest = all.int64(0);
                bytes += all.int64(4);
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
        const std::int64_t nextId = stateValue("next_id");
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
