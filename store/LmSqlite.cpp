/*
 * Opens the event store's SQLite file, checks that it is one, and runs SQL on it with failures
 * turned into exceptions. A Connection owns the sqlite3 handle; a Statement owns one prepared
 * statement on it and must be gone before the Connection is. prepareStore takes an open
 * Connection, identifies the file and, when it is writable, turns on the write-ahead log, creates
 * the schema in an empty file and adds later tables to an older store. A failed open, prepare,
 * bind, step or exec goes through raise, which throws std::bad_alloc for lack of memory and
 * LmStoreError otherwise.
 */
#include "store/LmSqlite.h"

#include <cstdio>
#include <new>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "store/LmStoreId.h"

namespace Vantrel::Lumenfold::Store::Detail {

namespace {

// The low byte of an extended result code is its primary code, so one case serves a whole family:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
LmStoreError::Kind kindOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return LmStoreError::Kind::CannotOpen;
        case SQLITE_NOTADB:
            return LmStoreError::Kind::NotADatabase;
        case SQLITE_CORRUPT:
            return LmStoreError::Kind::Corrupt;
        case SQLITE_FULL:
            return LmStoreError::Kind::DiskFull;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return LmStoreError::Kind::Busy;
        case SQLITE_READONLY:
            return LmStoreError::Kind::ReadOnly;
        case SQLITE_IOERR:
            return LmStoreError::Kind::Io;
        default:
            return LmStoreError::Kind::Other;
    }
}

// SQLITE_IOERR_NOMEM needs its own test: it is 3082, whose low byte is 10, SQLITE_IOERR, so the
// mask alone would take it for a disk failure.
bool isOutOfMemory(int rc) {
    return (rc & 0xFF) == SQLITE_NOMEM || rc == SQLITE_IOERR_NOMEM;
}

// SQLite reads a name that starts with "file:" as a URI when URIs are
// enabled, and ":memory:" (or any name starting with ':') as no file at all;
// a store is always a file, so such a relative name is made explicit.
std::string fileName(const std::string& path) {
    // ":memory:" becomes "./:memory:" and "file:a.db" becomes "./file:a.db", which name the same
    // files to the system but mean nothing special to SQLite.
    if (!path.empty() && (path[0] == ':' || path.compare(0, 5, "file:") == 0)) {
        return "./" + path;
    }
    return path;
}

// The file name as an SQLite URI that opens it read only and immutable.
// Every byte but the unreserved ones is percent-encoded, so that no '?',
// '#' or '%' of the name reads as a part of the URI; an absolute name gets
// an empty authority so that a name starting with "//" names no host.
std::string immutableUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = path.compare(0, 1, "/") == 0 ? "file://" : "file:";
    for (const char ch : path) {
        // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index before
        // kHex; as unsigned, 0xE9 gives 14 and 9, written "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    // With immutable=1 SQLite takes no locks and looks for no changes, so the file must not change
    // while it is open this way.
    uri += "?mode=ro&immutable=1";
    return uri;
}

// What a path names when it is not a regular file; null for a regular file
// or one that does not exist.
const char* notRegular(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a regular file passes. Any failure of stat also answers
    // null, which leaves it to the open to report the cause.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
        return nullptr;
    }
    return S_ISDIR(info.st_mode) ? "a folder" : "a device, a pipe or a socket";
}

// Refuses a store whose tables are not all there; reads only.
void checkTables(Connection& connection) {
    const std::int64_t tables = connection.queryInt(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('events', "
        "'store_state')");
    // The second query runs only when both tables exist; without store_state it would fail as an
    // SQL error of kind Other instead of Corrupt.
    if (tables != 2 ||
        connection.queryInt("SELECT count(*) FROM store_state WHERE name IN ('rows', 'bytes', "
                            "'dropped', 'acknowledged', 'next_id')") != 5) {
        raiseStore(LmStoreError::Kind::Corrupt, connection.path(),
                   "the event store's tables are incomplete");
    }
}

// Rolls back a transaction still open when it goes out of scope.
class RollbackGuard {
public:
    explicit RollbackGuard(sqlite3* db) : mDb(db) {}
    ~RollbackGuard() {
        // Autocommit is 0 only inside a transaction, so nothing is sent when BEGIN failed or
        // SQLite has already rolled back by itself. The result of ROLLBACK is dropped because the
        // destructor may run while an exception is on its way.
        if (mDb != nullptr && sqlite3_get_autocommit(mDb) == 0) {
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void release() { mDb = nullptr; }
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

private:
    sqlite3* mDb;
};

const char* const kCreateSchema =
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " logged_at INTEGER NOT NULL,"
    " type NOT NULL,"
    " fields BLOB NOT NULL,"
    " size INTEGER NOT NULL);"
    "CREATE TABLE store_state ("
    " name TEXT PRIMARY KEY,"
    " value INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO store_state (name, value) VALUES"
    " ('rows', 0), ('bytes', 0), ('dropped', 0), ('acknowledged', 0), ('next_id', 1);"
    "PRAGMA application_id = 1282229622;"  // kApplicationId
    "PRAGMA user_version = 1;";            // kSchemaVersion

static_assert(kApplicationId == 1282229622, "the schema text names the application id");
static_assert(kSchemaVersion == 1, "the schema text names the schema version");

}  // namespace

// Does not return. The connection's message is used only while its last error has the same primary
// code as rc; otherwise SQLite's general text for rc stands in.
void raise(sqlite3* db, int rc, const std::string& path, std::size_t lostEvents) {
    if (isOutOfMemory(rc)) {
        throw std::bad_alloc();
    }
    // The connection's message, when it describes this failure.
    const char* message = nullptr;
    if (db != nullptr && (sqlite3_errcode(db) & 0xFF) == (rc & 0xFF)) {
        message = sqlite3_errmsg(db);
    }
    if (message == nullptr || message[0] == '\0') {
        message = sqlite3_errstr(rc);
    }
    throw LmStoreError(kindOf(rc), path, message, rc, lostEvents);
}

void raiseStore(LmStoreError::Kind kind, const std::string& path, const std::string& message) {
    throw LmStoreError(kind, path, message, 0);
}

// Keeps the address of path, not a copy, so the string must outlive the statement. Only the first
// statement in sql is compiled; a text with several goes through Connection::exec.
Statement::Statement(sqlite3* db, const char* sql, const std::string& path)
    : mDb(db), mPath(&path) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &mStmt, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the handle is dealt with here.
        sqlite3_finalize(mStmt);
        mStmt = nullptr;
        raise(db, rc, path);
    }
}

Statement::~Statement() {
    sqlite3_finalize(mStmt);
}

// The source is left with a null handle, which sqlite3_finalize accepts and ignores in its
// destructor.
Statement::Statement(Statement&& other) noexcept
    : mDb(other.mDb), mStmt(std::exchange(other.mStmt, nullptr)), mPath(other.mPath) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Assigning a statement to itself would otherwise finalise the handle and then keep it.
    if (this != &other) {
        sqlite3_finalize(mStmt);
        mDb = other.mDb;
        mStmt = std::exchange(other.mStmt, nullptr);
        mPath = other.mPath;
    }
    return *this;
}

// Parameter indexes start at 1. SQLite refuses a bind on a statement that has been stepped and not
// reset, which then throws here.
void Statement::bindInt64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(mStmt, index, value);
    if (rc != SQLITE_OK) {
        raise(mDb, rc, *mPath);
    }
}

void Statement::bindBlob(int index, const void* data, std::size_t size) {
    // A zero-length blob still binds as a blob, never as NULL.
    static const char kEmpty = 0;
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must stay in place
    // and unchanged until the statement has run or the parameter is bound again.
    const int rc = sqlite3_bind_blob64(mStmt, index, size == 0 ? &kEmpty : data,
                                       static_cast<sqlite3_uint64>(size), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        raise(mDb, rc, *mPath);
    }
}

// The length is passed in bytes, so a zero byte inside the text is kept. As with bindBlob, data is
// not copied and must outlast the run.
void Statement::bindText(int index, const char* data, std::size_t size) {
    const int rc = sqlite3_bind_text64(mStmt, index, data, static_cast<sqlite3_uint64>(size),
                                       SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise(mDb, rc, *mPath);
    }
}

// True means a row is ready to read, false that the statement is done; any other result throws.
// After a row or the end the caller resets the statement, while after a failure it is reset here.
bool Statement::step() {
    const int rc = sqlite3_step(mStmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The message belongs to the failed step; reset afterwards.
    try {
        raise(mDb, rc, *mPath);
    } catch (...) {
        sqlite3_reset(mStmt);
        throw;
    }
}

void Statement::run() {
    ResetGuard guard(*this);
    while (step()) {
    }
}

void Statement::reset() noexcept {
    if (mStmt != nullptr) {
        // sqlite3_reset repeats the error of the last step, which step has already thrown, so its
        // result is not used. Bound values survive the reset.
        sqlite3_reset(mStmt);
    }
}

// Columns count from 0, unlike parameters. Valid only after step answered true; an SQL NULL reads
// as 0.
std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(mStmt, column);
}

int Statement::type(int column) const {
    return sqlite3_column_type(mStmt, column);
}

// The pointer belongs to SQLite and lasts until the next step, reset or finalise, so callers copy
// what they keep. An empty value gives size 0 and possibly a null pointer.
const unsigned char* Statement::bytes(int column, std::size_t& size) const {
    // sqlite3_column_blob answers a null pointer for an empty value as well
    // as when it runs out of memory; the type tells them apart.
    const void* data = sqlite3_column_blob(mStmt, column);
    // Asked after sqlite3_column_blob, since that call may convert the value and so change its
    // length.
    size = static_cast<std::size_t>(sqlite3_column_bytes(mStmt, column));
    if (data == nullptr && size == 0 && sqlite3_errcode(mDb) == SQLITE_NOMEM) {
        throw std::bad_alloc();
    }
    return static_cast<const unsigned char*>(data);
}

// Errors carry the path as the caller gave it, not the "./" or URI form handed to SQLite.
Connection::Connection(const std::string& path, OpenMode mode, int busyTimeoutMs) : mPath(path) {
    if (path.empty()) {
        raiseStore(LmStoreError::Kind::CannotOpen, path, "no file name given");
    }
    const std::string name = fileName(path);
    if (const char* what = notRegular(name)) {
        raiseStore(LmStoreError::Kind::CannotOpen, path,
                   std::string("unable to open: not a regular file but ") + what);
    }
    // SQLite then does no locking between threads on this connection, so it and its statements
    // serve one thread at a time.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string target = name;
    switch (mode) {
        case OpenMode::Create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        // A missing file fails here instead of being created. A write-protected one may still
        // open, read only, which is why prepareStore asks readOnly.
        case OpenMode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::Immutable:
            // Without SQLITE_OPEN_URI the target could be taken as a plain file name, parameters
            // included.
            flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
            target = immutableUri(name);
            break;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        try {
            // SQLite usually hands back a handle even when the open fails. The message is read
            // from it first, then it is closed, since the destructor will not run.
            raise(db, rc, path);
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
    }
    mDb = db;
    // Lets isOutOfMemory see SQLITE_IOERR_NOMEM, which would otherwise arrive as plain
    // SQLITE_IOERR.
    sqlite3_extended_result_codes(mDb, 1);
    // A locked file is retried for about this long before SQLITE_BUSY comes back as Kind::Busy;
    // zero or less means no waiting.
    sqlite3_busy_timeout(mDb, busyTimeoutMs);
    // The file may come from anywhere: its schema runs no function with side
    // effects, and SQL cannot alter the schema's text behind SQLite's back.
    sqlite3_db_config(mDb, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(mDb, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// Leaves other with a null handle, whose close does nothing. Statements keep the address of the
// path string they were given, so prepare them after the move.
Connection::Connection(Connection&& other) noexcept
    : mPath(std::move(other.mPath)), mDb(std::exchange(other.mDb, nullptr)) {}

bool Connection::readOnly() const {
    return sqlite3_db_readonly(mDb, "main") == 1;
}

Connection::~Connection() {
    // Every statement is finalised before its connection goes.
    sqlite3_close(mDb);
}

// Runs each statement of sql in turn and stops at the first failure; those before it stay in
// effect unless a transaction is rolled back.
void Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        raise(mDb, rc, mPath);
    }
}

std::int64_t Connection::queryInt(const char* sql) {
    Statement statement(mDb, sql, mPath);
    if (!statement.step()) {
        raiseStore(LmStoreError::Kind::Corrupt, mPath, std::string("no answer to ") + sql);
    }
    const std::int64_t value = statement.int64(0);
    statement.reset();
    return value;
}

// create marks a writer, which may turn an empty file into a store and upgrade an old one; without
// it an empty file is refused and an old store keeps its tables as they are.
void prepareStore(Connection& connection, bool create) {
    const std::string& path = connection.path();
    bool empty = false;
    {
        // Opening does not yet read the file, so one that is no database at all fails at this
        // first query, as NotADatabase.
        const std::int64_t applicationId = connection.queryInt("PRAGMA application_id");
        const std::int64_t version = connection.queryInt("PRAGMA user_version");
        const std::int64_t objects = connection.queryInt("SELECT count(*) FROM sqlite_master");
        if (applicationId == kApplicationId) {
            // With kSchemaVersion at 1, a file at version 2 is NewerSchema and one at version 0 is
            // Corrupt.
            if (version > kSchemaVersion) {
                raiseStore(LmStoreError::Kind::NewerSchema, path,
                           "written by a newer version of the event store (schema version " +
                               std::to_string(version) + "; this one reads up to " +
                               std::to_string(kSchemaVersion) + ")");
            }
            if (version < 1) {
                raiseStore(LmStoreError::Kind::Corrupt, path,
                           "an event store without a schema version");
            }
        } else if (applicationId == 0 && version == 0 && objects == 0) {
            if (!create) {
                raiseStore(LmStoreError::Kind::NotAStore, path,
                           "an empty database, not an event store");
            }
            empty = true;
        } else {
            char id[16];
            std::snprintf(id, sizeof id, "0x%08llx",
                          static_cast<unsigned long long>(applicationId & 0xFFFFFFFF));
            raiseStore(LmStoreError::Kind::NotAStore, path,
                       std::string("not an event store but another application's database "
                                   "(application id ") +
                           id + ", user version " + std::to_string(version) + ")");
        }
    }

    // Before anything that writes: a file with the store's id but not its
    // tables is no store to write to.
    if (!empty) {
        checkTables(connection);
    }
    if (connection.readOnly()) {
        // A writer that cannot write is refused now rather than at its first
        // event.
        if (create) {
            raiseStore(LmStoreError::Kind::ReadOnly, path,
                       "the file cannot be written (a read-only file or medium)");
        }
        // Only a store whose tables were checked gets here, since empty is set only with create.
        // What follows writes, so a read-only connection stops.
        return;
    }

    {
        Statement mode(connection.get(), "PRAGMA journal_mode=WAL", path);
        ResetGuard guard(mode);
        std::size_t size = 0;
        const unsigned char* text = mode.step() ? mode.bytes(0, size) : nullptr;
        if (text == nullptr || std::string(reinterpret_cast<const char*>(text), size) != "wal") {
            raiseStore(
                LmStoreError::Kind::Other, path,
                "cannot use a write-ahead log here (journal mode stays " +
                    (text == nullptr ? std::string("unknown")
                                     : std::string(reinterpret_cast<const char*>(text), size)) +
                    ")");
        }
    }

    if (empty) {
        RollbackGuard rollback(connection.get());
        // IMMEDIATE takes the write lock at once, so what is read next still holds when the schema
        // is written. With a plain BEGIN two processes could both find the file empty.
        connection.exec("BEGIN IMMEDIATE");
        // Another process may have made it a store, or something else,
        // meanwhile.
        const std::int64_t applicationId = connection.queryInt("PRAGMA application_id");
        const std::int64_t objects = connection.queryInt("SELECT count(*) FROM sqlite_master");
        if (applicationId != kApplicationId) {
            if (objects != 0 || applicationId != 0) {
                raiseStore(LmStoreError::Kind::NotAStore, path,
                           "not an event store but another application's database");
            }
            // Schema and upgrade share one transaction, so other connections see either an empty
            // file or a complete store.
            connection.exec(kCreateSchema);
            upgradeStore(connection);
        }
        connection.exec("COMMIT");
        rollback.release();
    }

    if (empty) {
        // Another process may have made it a store meanwhile, or this
        // connection did.
        checkTables(connection);
    }

    // Two writers may both get here for the same old store; the second waits for the lock, and its
    // upgrade then changes nothing.
    if (create && needsUpgrade(connection)) {
        RollbackGuard rollback(connection.get());
        connection.exec("BEGIN IMMEDIATE");
        upgradeStore(connection);
        connection.exec("COMMIT");
        rollback.release();
    }
}

// Goes through fileName, so it looks at the same file a Connection would open. False also when
// stat fails, as for an empty path.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(fileName(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool hasTable(Connection& connection, const char* name) {
    Statement query(connection.get(),
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                    connection.path());
    ResetGuard guard(query);
    query.bindText(1, name, std::char_traits<char>::length(name));
    return query.step() && query.int64(0) == 1;
}

// The tables are looked for first because the last query would throw without store_info.
// store_state must exist already, which checkTables establishes in prepareStore.
bool needsUpgrade(Connection& connection) {
    if (!hasTable(connection, "store_info") || !hasTable(connection, "refused_events")) {
        return true;
    }
    return connection.queryInt(
               "SELECT count(*) FROM store_state WHERE name IN ('refused_rows', "
               "'refused_bytes', 'expired', 'sampled_out')") != 4 ||
           connection.queryInt("SELECT count(*) FROM store_info WHERE name = 'store_id'") != 1;
}

// Run it inside a transaction, as prepareStore does. Repeating it is harmless: existing tables and
// rows stay, so a counter at 7 remains 7. The schema version stays 1, so needsUpgrade goes by the
// tables and rows themselves.
void upgradeStore(Connection& connection) {
    connection.exec(
        "CREATE TABLE IF NOT EXISTS store_info ("
        " name TEXT PRIMARY KEY,"
        " value NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS refused_events ("
        " id INTEGER PRIMARY KEY,"
        " logged_at INTEGER NOT NULL,"
        " type NOT NULL,"
        " fields BLOB NOT NULL,"
        " size INTEGER NOT NULL,"
        " reason BLOB NOT NULL,"
        " refused_at INTEGER NOT NULL);"
        "INSERT OR IGNORE INTO store_state (name, value) VALUES"
        " ('refused_rows', 0), ('refused_bytes', 0), ('expired', 0), ('sampled_out', 0);");
    // A new id is made on each call but stored only when there is no store_id row, so a store
    // keeps its first id. The string must live until run returns, because bindText does not copy
    // it.
    const std::string id = newStoreId(connection.path());
    Statement insert(connection.get(),
                     "INSERT OR IGNORE INTO store_info (name, value) VALUES ('store_id', ?1)",
                     connection.path());
    insert.bindText(1, id.data(), id.size());
    insert.run();
}

// Answers an empty string when the table or row is absent, or the value is not TEXT, is empty or
// is refused by isStoreId.
std::string readStoreId(Connection& connection) {
    if (!hasTable(connection, "store_info")) {
        return std::string();
    }
    Statement query(connection.get(), "SELECT value FROM store_info WHERE name = 'store_id'",
                    connection.path());
    ResetGuard guard(query);
    // The type is asked before bytes, because a conversion made by reading the value would leave
    // the reported type undefined.
    if (!query.step() || query.type(0) != SQLITE_TEXT) {
        return std::string();
    }
    std::size_t size = 0;
    const unsigned char* text = query.bytes(0, size);
    if (size == 0) {
        return std::string();
    }
    std::string id(reinterpret_cast<const char*>(text), size);
    return isStoreId(id) ? id : std::string();
}

}  // namespace Vantrel::Lumenfold::Store::Detail
