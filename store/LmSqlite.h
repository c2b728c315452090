// Internal: the store's thin layer over SQLite's C interface. Every
// statement is prepared once from a constant text and takes its values as
// bound parameters; no SQL is ever built from data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/LmStoreError.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Vantrel::Lumenfold::Store::Detail {

// The schema this code writes and reads (PRAGMA user_version), and the
// application id (PRAGMA application_id) that marks a file as an event store.
inline constexpr int kSchemaVersion = 1;
inline constexpr std::int32_t kApplicationId = 0x4C6D4576;  // "LmEv"

// The schema: the table events (id INTEGER PRIMARY KEY, logged_at in
// microseconds since the epoch, type, fields, size), and the table
// store_state of named counters: rows and bytes pending, rows dropped, the
// highest id acknowledged, and next_id, the id the next row takes (ids are
// never given twice, also once the newest rows are acknowledged).
//
// Added to version 1 without a new version number, since code that knows
// nothing of them reads and writes such a file correctly (it ignores them):
// the table store_info of named texts (store_id), the table refused_events
// (the columns of events, then reason, a blob, and refused_at in
// microseconds) and the counters refused_rows and refused_bytes. A writer
// adds them when it opens a file that lacks them; a reader when it first
// sets rows aside.
//
// Each row counts this many bytes beyond its type name and fields.
inline constexpr std::uint64_t kRowOverhead = 32;

// Throws for the SQLite result code rc (not SQLITE_OK, SQLITE_ROW or
// SQLITE_DONE): std::bad_alloc for SQLITE_NOMEM, LmStoreError otherwise, with
// db's message (or SQLite's text for rc when db is null or says nothing).
[[noreturn]] void raise(sqlite3* db, int rc, const std::string& path, std::size_t lostEvents = 0);
// Throws LmStoreError for a condition the store detects itself.
[[noreturn]] void raiseStore(LmStoreError::Kind kind, const std::string& path,
                             const std::string& message);

// One prepared statement; reset after each use.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql, const std::string& path);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;

    void bindInt64(int index, std::int64_t value);
    // The bytes must stay unchanged until the statement is reset.
    void bindBlob(int index, const void* data, std::size_t size);
    void bindText(int index, const char* data, std::size_t size);

    // Steps once: true for a row, false when done; throws on an error (the
    // statement is reset then).
    bool step();
    // Steps until done, then resets.
    void run();
    void reset() noexcept;

    std::int64_t int64(int column) const;
    int type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, ...
    const unsigned char* bytes(int column, std::size_t& size) const;

    sqlite3_stmt* get() const { return mStmt; }

private:
    sqlite3* mDb = nullptr;
    sqlite3_stmt* mStmt = nullptr;
    const std::string* mPath = nullptr;
};

// Resets a statement when it goes out of scope.
class ResetGuard {
public:
    explicit ResetGuard(Statement& statement) : mStatement(statement) {}
    ~ResetGuard() { mStatement.reset(); }
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

private:
    Statement& mStatement;
};

// How a connection opens its file.
enum class OpenMode {
    Create,     // read and write; the file is created when missing
    ReadWrite,  // read and write (read only when the file cannot be written)
    // Read only, with SQLite's immutable mode: no locks, no -shm file, and
    // the write-ahead log is not read. Only for a file nothing writes.
    Immutable
};

// An open database connection; closed with the object.
class Connection {
public:
    // Opens path as mode says and sets the busy timeout and extended result
    // codes. A path that names something other than a regular file (a
    // folder, a device, a pipe) is refused with CannotOpen before SQLite
    // sees it, so that nothing is created beside it. Throws as raise().
    Connection(const std::string& path, OpenMode mode, int busyTimeoutMs);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;

    sqlite3* get() const { return mDb; }
    const std::string& path() const { return mPath; }
    // Whether the database cannot be written through this connection.
    bool readOnly() const;

    // Runs constant SQL without results (or ignoring them).
    void exec(const char* sql);
    // The integer a one-value query answers (a PRAGMA, a count).
    std::int64_t queryInt(const char* sql);

private:
    std::string mPath;
    sqlite3* mDb = nullptr;
};

// Checks that the connection's file is an event store of a schema this code
// reads, and switches it to the write-ahead log unless the connection is
// read only. With create, an empty database (a new or empty file) becomes a
// store; otherwise it is NotAStore. A file of another application, of a
// newer schema, or with the store's application id but without its tables,
// is refused after reading it only: nothing is written to it. Throws
// LmStoreError, std::bad_alloc.
void prepareStore(Connection& connection, bool create);

// Whether path names a regular file (following symbolic links).
bool isRegularFile(const std::string& path);

// Whether the connection's database holds the table name.
bool hasTable(Connection& connection, const char* name);

// Whether the store lacks a part that upgradeStore adds.
bool needsUpgrade(Connection& connection);

// Adds what the store lacks of store_info (with a new store id),
// refused_events and their counters. Runs inside the caller's write
// transaction. Throws as raise(), LmStoreError from newStoreId.
void upgradeStore(Connection& connection);

// The store's id; empty when the store has none or a damaged one.
std::string readStoreId(Connection& connection);

}  // namespace Vantrel::Lumenfold::Store::Detail
