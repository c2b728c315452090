// What a flush runs, counted in statements: the counters the transaction
// changed and nothing else, rows, bytes and next_id together in one
// statement, never a counter without its row; and the counters' rows as a
// reader finds them afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;

// Records the statements every connection opened while it lives runs, while
// recording: installed on each new connection through SQLite's automatic
// extensions, with the statement's text as run (its parameters in it). One
// at a time; the thread that records is the one that runs them.
class StatementLog {
public:
    StatementLog() {
        sInstance = this;
        // void (*)(void) is the type SQLite takes every entry point as.
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&install));
    }
    ~StatementLog() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&install));
        sInstance = nullptr;
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // What run records: each statement in order, as "store_state:" and the
    // counters it names for a write of store_state, as its first word
    // otherwise.
    std::vector<std::string> run(const std::function<void()>& operation) {
        mStatements.clear();
        mRecording = true;
        operation();
        mRecording = false;
        return mStatements;
    }

private:
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onStatement, nullptr);
        return SQLITE_OK;
    }

    static int onStatement(unsigned, void*, void* statement, void* text) {
        StatementLog* self = sInstance;
        const char* sql = static_cast<const char*>(text);
        if (self == nullptr || !self->mRecording || sql[0] == '-') {
            return 0;  // not recording, or a trigger's comment
        }
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        self->mStatements.push_back(summary(expanded != nullptr ? expanded : sql));
        sqlite3_free(expanded);
        return 0;
    }

    static std::string summary(const std::string& sql) {
        const bool writesState =
            sql.find("store_state") != std::string::npos && sql.compare(0, 6, "SELECT") != 0;
        if (!writesState) {
            return sql.substr(0, sql.find(' '));
        }
        std::string names = "store_state:";
        for (std::size_t at = sql.find('\''); at != std::string::npos;) {
            const std::size_t end = sql.find('\'', at + 1);
            names += " " + sql.substr(at + 1, end - at - 1);
            at = sql.find('\'', end + 1);
        }
        return names;
    }

    static StatementLog* sInstance;
    bool mRecording = false;
    std::vector<std::string> mStatements;
};

StatementLog* StatementLog::sInstance = nullptr;

void sql(const std::string& path, const char* statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements, nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The counters' rows as another connection reads them, and what the rows of
// events say they should be.
struct Counters {
    std::map<std::string, std::int64_t> state;  // store_state, by name
    std::int64_t rows = 0;                      // count(*) of events
    std::int64_t bytes = 0;                     // their sizes' sum
    std::int64_t newest = 0;                    // their largest id
};

Counters countersOf(const std::string& path) {
    Counters counters;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name, value, typeof(value) FROM store_state", -1,
                                 &query, nullptr),
              SQLITE_OK);
    while (sqlite3_step(query) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 2)), "integer")
            << name;
        counters.state[name] = sqlite3_column_int64(query, 1);
    }
    sqlite3_finalize(query);
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), total(size), max(id) FROM events", -1,
                                 &query, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(query), SQLITE_ROW);
    counters.rows = sqlite3_column_int64(query, 0);
    counters.bytes = sqlite3_column_int64(query, 1);
    counters.newest = sqlite3_column_int64(query, 2);
    sqlite3_finalize(query);
    sqlite3_close(db);
    return counters;
}

// An event of a size that its text's length sets.
FieldsEvent* paddedEvent(std::size_t length) {
    return new FieldsEvent(L"Padded", {textField(L"pad", std::wstring(length, L'p'))});
}

TEST(StoreCommit, WritesTheChangedCountersInAsFewStatementsAsTheirRowsAllow) {
    struct Case {
        const char* name;
        std::uint64_t maxRows;
        // Between the first flush and the one counted (not recorded).
        std::function<void(LmEventStore&, const std::string&)> before;
        std::vector<std::string> statements;  // of the counted flush
        std::int64_t dropped;
        std::int64_t sampledOut;
        bool bytesRow;  // store_state still has its row for bytes
    };
    const std::string together = "store_state: rows bytes next_id";
    const Case cases[] = {
        {"one event",
         0,
         [](LmEventStore& store, const std::string&) { store.logEvent(paddedEvent(10)); },
         {together, "COMMIT"},
         0,
         0,
         true},
        {"three events",
         0,
         [](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 3; ++i) {
                 store.logEvent(paddedEvent(10 + i));
             }
         },
         {together, "COMMIT"},
         0,
         0,
         true},
        // rows and bytes stay as they were: next_id alone, in its own
        // update, after the dropped row's delete.
        {"a row of the same size dropped for the row bound",
         1,
         [](LmEventStore& store, const std::string&) { store.logEvent(paddedEvent(10)); },
         {"DELETE", "store_state: dropped", "store_state: next_id", "COMMIT"},
         1,
         0,
         true},
        {"a row of another size dropped for the row bound",
         1,
         [](LmEventStore& store, const std::string&) { store.logEvent(paddedEvent(20)); },
         {"DELETE", together, "store_state: dropped", "COMMIT"},
         1,
         0,
         true},
        // The flush opens the transaction that keeps the count.
        {"a sampled-out count alone",
         0,
         [](LmEventStore& store, const std::string&) { store.addSampledOut(5); },
         {"BEGIN", "SELECT", "SELECT", "store_state: sampled_out", "COMMIT"},
         0,
         5,
         true},
        {"nothing", 0, [](LmEventStore&, const std::string&) {}, {}, 0, 0, true},
        // Another program took the row away: the other counters are saved
        // one by one, and the missing one is not written back.
        {"the bytes counter's row deleted by another program",
         0,
         [](LmEventStore& store, const std::string& path) {
             sql(path, "DELETE FROM store_state WHERE name = 'bytes'");
             store.logEvent(paddedEvent(10));
         },
         {"store_state: rows", "store_state: next_id", "COMMIT"},
         0,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        StatementLog log;
        LmEventStore::Settings settings;
        settings.maxRows = c.maxRows;
        LmEventStore store(path, settings);
        store.logEvent(paddedEvent(10));
        store.flush();
        c.before(store, path);
        EXPECT_EQ(log.run([&] { store.flush(); }), c.statements);

        const Counters counters = countersOf(path);
        EXPECT_EQ(counters.state.size(), c.bytesRow ? 9u : 8u);
        EXPECT_EQ(counters.state.at("rows"), counters.rows);
        if (c.bytesRow) {
            EXPECT_EQ(counters.state.at("bytes"), counters.bytes);
        } else {
            EXPECT_EQ(counters.state.count("bytes"), 0u);
        }
        EXPECT_EQ(counters.state.at("next_id"), counters.newest + 1);
        EXPECT_EQ(counters.state.at("dropped"), c.dropped);
        EXPECT_EQ(counters.state.at("sampled_out"), c.sampledOut);
        EXPECT_EQ(counters.state.at("expired"), 0);
        EXPECT_EQ(counters.state.at("acknowledged"), 0);
    }
}

}  // namespace
