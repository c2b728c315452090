// What a flush runs, counted in statements: the counters the transaction
// changed and nothing else, rows, bytes and next_id together in one
// statement, never a counter without its row; and the counters' rows as a
// reader finds them afterwards. What a transaction after one of the same
// connection reads of them: nothing, unless another connection wrote or the
// last transaction failed, and then what a new store on the file would.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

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
    // counters it names for a write of store_state, "SELECT store_state" for
    // a read of it, as its first word otherwise.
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
            if (sql.compare(0, 30, "SELECT name, value FROM store_") == 0) {
                return "SELECT store_state";
            }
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
        // The flush opens the transaction that keeps the count; the counters
        // are as the first flush left them.
        {"a sampled-out count alone",
         0,
         [](LmEventStore& store, const std::string&) { store.addSampledOut(5); },
         {"BEGIN", "PRAGMA", "store_state: sampled_out", "COMMIT"},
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

// The second transaction of a connection that alone wrote since its first
// reads nothing of the counters: the file's data version, then the row.
TEST(StoreCommit, ASecondTransactionOfTheSameConnectionReadsNoCounters) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    StatementLog log;
    LmEventStore store(path);
    const std::vector<std::string> first = log.run([&] {
        store.logEvent(paddedEvent(10));
        store.flush();
    });
    EXPECT_EQ(first,
              (std::vector<std::string>{"BEGIN", "PRAGMA", "SELECT store_state", "SELECT", "INSERT",
                                        "store_state: rows bytes next_id", "COMMIT"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log.run([&] {
            store.logEvent(paddedEvent(10));
            store.flush();
        }),
                  (std::vector<std::string>{"BEGIN", "PRAGMA", "INSERT",
                                            "store_state: rows bytes next_id", "COMMIT"}));
    }
    // A store whose counter lost its row reads them in every transaction.
    sql(path, "DELETE FROM store_state WHERE name = 'bytes'");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            log.run([&] {
                store.logEvent(paddedEvent(10));
                store.flush();
            }),
            (std::vector<std::string>{"BEGIN", "PRAGMA", "SELECT store_state", "SELECT", "INSERT",
                                      "store_state: rows", "store_state: next_id", "COMMIT"}));
    }
}

// What the next transaction of a store gives after some history: the ids,
// the counters' rows, and the rows it drops.
struct Outcome {
    std::map<std::string, std::int64_t> state;
    std::vector<std::int64_t> ids;  // of the rows of events, in order
    std::uint64_t dropped = 0;      // droppedEvents and expiredEvents of it
    std::uint64_t expired = 0;
    std::vector<int> failures;  // each failed call's LmStoreError::Kind
    bool reloaded = false;      // it read the counters
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.state == b.state && a.ids == b.ids && a.dropped == b.dropped &&
           a.expired == b.expired && a.failures == b.failures;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "ids";
    for (const std::int64_t id : o.ids) {
        out << " " << id;
    }
    out << "; state";
    for (const auto& [name, value] : o.state) {
        out << " " << name << "=" << value;
    }
    out << "; dropped " << o.dropped << ", expired " << o.expired << "; failures";
    for (const int kind : o.failures) {
        out << " " << kind;
    }
    return out;
}

std::vector<std::int64_t> idsOf(const std::string& path) {
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM events ORDER BY id", -1, &query, nullptr),
              SQLITE_OK);
    while (sqlite3_step(query) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(query, 0));
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return ids;
}

TEST(StoreCommit, ATransactionAfterAnyHistoryGivesWhatANewStoreOnTheFileWould) {
    using History = std::function<void(LmEventStore&, const std::string&)>;
    struct Case {
        const char* name;
        LmEventStore::Settings settings;
        std::function<void(const std::string&)> prepare;  // before the store opens
        History history;
        int next;      // events the next transaction logs before its flush
        bool reloads;  // its store, kept open, reads the counters again
    };
    const auto failing = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "did not fail";
        } catch (const LF::Store::LmStoreError&) {
        }
    };
    const auto none = [](const std::string&) {};
    LmEventStore::Settings plain;
    plain.commitEveryEvents = 0;
    plain.commitEveryMs = 0;
    LmEventStore::Settings fewRows = plain;
    fewRows.maxRows = 3;
    LmEventStore::Settings fewBytes = plain;
    fewBytes.maxBytes = 400;
    LmEventStore::Settings shortLived = plain;
    shortLived.maxAgeSeconds = 2;
    // The failures below: a trigger installed before the store first reads
    // the counters, so that nothing of another connection comes after it.
    const auto refuseLargeRows = [](const std::string& path) {
        sql(path,
            "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.size > 1000"
            " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    };
    const auto refuseRows = [](const char* how) {
        return [how](const std::string& path) {
            const std::string when = " ON store_state WHEN NEW.name = 'rows' AND NEW.value = 3";
            const std::string raise =
                std::string(" BEGIN SELECT RAISE(") + how + ", 'refused'); END;";
            sql(path, ("CREATE TRIGGER refuse_insert BEFORE INSERT" + when + raise +
                       "CREATE TRIGGER refuse_update BEFORE UPDATE" + when + raise)
                          .c_str());
        };
    };
    const std::vector<Case> cases = {
        {"its own commits only", plain, none,
         [](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 3; ++i) {
                 store.logEvent(paddedEvent(10 + i));
             }
             store.flush();
             store.logEvent(paddedEvent(10));
             store.flush();
         },
         2, false},
        {"a sampled-out count committed", plain, none,
         [](LmEventStore& store, const std::string&) {
             store.addSampledOut(4);
             store.flush();
             store.addSampledOut(3);
             store.logEvent(paddedEvent(10));
             store.flush();
         },
         1, false},
        {"a full store dropping rows", fewRows, none,
         [](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 5; ++i) {
                 store.logEvent(paddedEvent(10));
             }
             store.flush();
         },
         4, false},
        {"a store full of bytes dropping rows", fewBytes, none,
         [](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 6; ++i) {
                 store.logEvent(paddedEvent(10 + 7 * i));
                 store.flush();
             }
         },
         4, false},
        {"rows expiring", shortLived, none,
         [](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 4; ++i) {
                 store.logEvent(paddedEvent(10));
             }
             store.flush();
         },
         3, false},
        {"ids near exhaustion", plain,
         [](const std::string& path) {
             sql(path, "UPDATE store_state SET value = 9223372036854775804 WHERE name = 'next_id'");
         },
         [](LmEventStore& store, const std::string&) {
             store.logEvent(paddedEvent(10));
             store.flush();
         },
         3, false},
        {"a failed commit kept open, then committed", plain, refuseRows("ABORT"),
         [failing](LmEventStore& store, const std::string&) {
             store.logEvent(paddedEvent(10));
             store.logEvent(paddedEvent(10));
             failing([&] { store.flush(); });
             store.logEvent(paddedEvent(10));
             store.flush();
         },
         2, false},
        {"a failed commit rolled back", plain, refuseRows("ROLLBACK"),
         [failing](LmEventStore& store, const std::string&) {
             store.logEvent(paddedEvent(10));
             store.logEvent(paddedEvent(10));
             failing([&] { store.flush(); });
         },
         3, true},
        {"a transaction rolled back by a failed insert", fewRows, refuseLargeRows,
         [failing](LmEventStore& store, const std::string&) {
             for (int i = 0; i < 3; ++i) {
                 store.logEvent(paddedEvent(10));
             }
             failing([&] { store.logEvent(paddedEvent(2000)); });
             store.flush();
         },
         2, true},
        {"purged", plain, none,
         [](LmEventStore& store, const std::string&) {
             store.logEvent(paddedEvent(10));
             store.flush();
             store.purge();
         },
         2, true},
        {"another store's events", plain, none,
         [](LmEventStore&, const std::string& path) {
             LmEventStore other(path);
             other.logEvent(paddedEvent(30));
             other.logEvent(paddedEvent(30));
         },
         2, true},
        {"the reader's acknowledgement", fewRows, none,
         [](LmEventStore& store, const std::string& path) {
             store.logEvent(paddedEvent(10));
             store.logEvent(paddedEvent(10));
             store.flush();
             LF::Store::LmEventStoreReader reader(path);
             reader.acknowledge(2);
         },
         3, true},
        {"a row set aside by the reader", plain, none,
         [](LmEventStore& store, const std::string& path) {
             store.logEvent(paddedEvent(10));
             store.flush();
             LF::Store::LmEventStoreReader reader(path);
             reader.setAside(2, 2, "refused");
         },
         2, true},
        {"the newest row deleted by hand", plain, none,
         [](LmEventStore& store, const std::string& path) {
             store.logEvent(paddedEvent(10));
             store.flush();
             sql(path, "DELETE FROM events WHERE id = (SELECT max(id) FROM events)");
         },
         2, true},
        {"every row of a full store deleted by hand", fewRows, none,
         [](LmEventStore& store, const std::string& path) {
             for (int i = 0; i < 3; ++i) {
                 store.logEvent(paddedEvent(10));
             }
             store.flush();
             sql(path, "DELETE FROM events");
         },
         3, true},
    };
    const auto run = [](const Case& c, bool reopen) {
        TempDir dir;
        const std::string path = dir.file("events.db");
        StatementLog log;  // on every connection opened from here on
        { LmEventStore made(path); }
        c.prepare(path);
        LmEventStore::Settings settings = c.settings;
        // One second later at every event, from the same moment in both runs.
        auto seconds = std::make_shared<std::int64_t>(1700000000);
        settings.wallClock = [seconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds((*seconds)++));
        };
        auto store = std::make_unique<LmEventStore>(path, settings);
        store->logEvent(paddedEvent(10));
        store->flush();
        c.history(*store, path);
        if (reopen) {
            store.reset();
            store = std::make_unique<LmEventStore>(path, settings);
        }
        Outcome outcome;
        const std::uint64_t dropped = store->droppedEvents();
        const std::uint64_t expired = store->expiredEvents();
        const std::vector<std::string> statements = log.run([&] {
            for (int i = 0; i < c.next; ++i) {
                try {
                    store->logEvent(paddedEvent(10 + 5 * static_cast<std::size_t>(i)));
                } catch (const LF::Store::LmStoreError& e) {
                    outcome.failures.push_back(static_cast<int>(e.kind()));
                }
            }
            store->flush();
        });
        for (const std::string& statement : statements) {
            outcome.reloaded = outcome.reloaded || statement == "SELECT store_state";
        }
        outcome.dropped = store->droppedEvents() - dropped;
        outcome.expired = store->expiredEvents() - expired;
        store.reset();
        outcome.state = countersOf(path).state;
        outcome.ids = idsOf(path);
        return outcome;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome kept = run(c, false);
        const Outcome reopened = run(c, true);
        EXPECT_EQ(kept, reopened);
        EXPECT_EQ(kept.reloaded, c.reloads);
        EXPECT_TRUE(reopened.reloaded);
    }
}

}  // namespace
