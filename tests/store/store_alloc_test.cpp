// Allocation failure at every point of the store's operations, on both of
// its allocators: SQLite's own (replaced through SQLITE_CONFIG_MALLOC by one
// that fails the Nth allocation) and the C++ side's operator new (the
// project's injector). For N = 1, 2, ... until the operation completes,
// once and from N on: the failure is std::bad_alloc, nothing crashes or
// leaks (the sanitizer and valgrind runs check that), every committed row is
// still there and whole, and the next call works.
#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../robustness/AllocInjector.h"
#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"
#include "storeexport/LmStoreExport.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;
namespace Alloc = LumenfoldRobust::Alloc;

// SQLite's allocator, failing the Nth allocation (or reallocation) while
// armed. SQLite calls it from the test's thread only: the store starts no
// thread and neither does this test.
namespace SqliteAlloc {

sqlite3_mem_methods gDefault;
bool gArmed = false;
bool gFromNOn = false;
bool gFired = false;
long gFailAt = 0;
long gSeen = 0;

bool shouldFail() {
    if (!gArmed) {
        return false;
    }
    ++gSeen;
    if (gSeen == gFailAt || (gFromNOn && gSeen > gFailAt)) {
        gFired = true;
        return true;
    }
    return false;
}

void* failingMalloc(int size) {
    return shouldFail() ? nullptr : gDefault.xMalloc(size);
}
void* failingRealloc(void* p, int size) {
    return shouldFail() ? nullptr : gDefault.xRealloc(p, size);
}

// Must run before SQLite is initialised: SQLITE_CONFIG_MALLOC is refused
// afterwards. SQLite is initialised once to learn its default methods, shut
// down, and started again with the failing ones.
void install() {
    static bool installed = false;
    if (installed) {
        return;
    }
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &gDefault), SQLITE_OK);
    static sqlite3_mem_methods failing = gDefault;
    failing.xMalloc = failingMalloc;
    failing.xRealloc = failingRealloc;
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &failing), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    installed = true;
}

}  // namespace SqliteAlloc

enum class Injector { Sqlite, OperatorNew };

void arm(Injector injector, long n, bool fromNOn) {
    if (injector == Injector::Sqlite) {
        SqliteAlloc::gSeen = 0;
        SqliteAlloc::gFired = false;
        SqliteAlloc::gFailAt = n;
        SqliteAlloc::gFromNOn = fromNOn;
        SqliteAlloc::gArmed = true;
    } else {
        Alloc::arm(n, fromNOn ? Alloc::Mode::FromNOn : Alloc::Mode::Once);
    }
}

// Disarms both; answers whether a failure was injected.
bool disarm() {
    SqliteAlloc::gArmed = false;
    Alloc::disarm();
    return SqliteAlloc::gFired || Alloc::fired();
}

enum class Outcome { Completed, BadAlloc, StoreError, Other };

// Runs the operation armed; never uses the test framework while armed.
Outcome runArmed(Injector injector, long n, bool fromNOn, const std::function<void()>& operation,
                 bool& fired, std::string& what) {
    Outcome outcome = Outcome::Completed;
    arm(injector, n, fromNOn);
    try {
        operation();
    } catch (const std::bad_alloc&) {
        outcome = Outcome::BadAlloc;
    } catch (const LmStoreError& e) {
        outcome = Outcome::StoreError;
        fired = disarm();
        what = e.what();
        return outcome;
    } catch (...) {
        outcome = Outcome::Other;
    }
    fired = disarm();
    return outcome;
}

class StoreAllocation : public ::testing::TestWithParam<Injector> {
protected:
    static void SetUpTestSuite() { SqliteAlloc::install(); }

    void SetUp() override {
        mPath = mDir.file("events.db");
        LmEventStore::Settings settings;
        settings.durability = LmEventStore::Durability::Normal;  // no fsync in the loops
        mSettings = settings;
        mStore = std::make_unique<LmEventStore>(mPath, mSettings);
        for (int i = 0; i < 3; ++i) {
            logNext();
        }
        mStore->flush();
        mChecker = std::make_unique<LmEventStoreReader>(mPath);
    }

    // The store's rows, read unarmed through a connection kept for it.
    std::vector<LmStoredEvent> rowsNow() { return readAll(*mChecker); }

    void logNext() { mStore->logEvent(sequenceEvent(mNextSeq++)); }

    // The committed rows are the ones before, whole, in order; every row is
    // a whole sequence event with a greater seq than the one before it.
    // With acknowledged set, the oldest rows may be gone (acknowledged).
    void expectIntact(const std::vector<LmStoredEvent>& before, bool acknowledged) {
        const auto rows = rowsNow();
        std::size_t skipped = 0;
        if (acknowledged) {
            while (skipped < before.size() && !rows.empty() && before[skipped].id < rows[0].id) {
                ++skipped;
            }
        }
        ASSERT_GE(rows.size() + skipped, before.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_FALSE(rows[i].fields.empty());
            const std::int64_t seq = rows[i].fields[0].integer;
            ASSERT_TRUE(sameFields(rows[i].fields, sequenceFields(seq))) << "row " << rows[i].id;
            if (i + skipped < before.size()) {
                ASSERT_EQ(rows[i].id, before[i + skipped].id);
            } else if (i > 0) {
                ASSERT_GT(seq, rows[i - 1].fields[0].integer);
            }
        }
    }

    // The writer still works: an event logged and flushed is the last row,
    // and the store passes its check. The oldest rows are acknowledged now
    // and then, so that the loops' store stays small.
    void expectWriterWorks() {
        const std::int64_t seq = mNextSeq;
        logNext();
        mStore->flush();
        const auto rows = rowsNow();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().fields.at(0).integer, seq);
        const auto problems = mChecker->check();
        EXPECT_TRUE(problems.empty()) << problems.front();
        if (rows.size() > 20) {
            mChecker->acknowledge(rows[rows.size() - 10].id);
        }
    }

    // Fails allocation N of the operation for N = 1, 2, ... in both modes;
    // prepare runs unarmed before each try, then the checks.
    void loop(const char* name, const std::function<void()>& prepare,
              const std::function<void()>& operation, const std::function<void()>& after,
              bool acknowledges = false, bool allocates = true, bool touchesStore = true) {
        for (const bool fromNOn : {false, true}) {
            long injected = 0;
            for (long n = 1; n < 100000; ++n) {
                SCOPED_TRACE(std::string(name) + (fromNOn ? ", from N on" : ", once") +
                             ", N = " + std::to_string(n));
                prepare();
                const auto before = touchesStore ? rowsNow() : std::vector<LmStoredEvent>();
                bool fired = false;
                std::string what;
                const Outcome outcome = runArmed(GetParam(), n, fromNOn, operation, fired, what);
                if (outcome == Outcome::StoreError) {
                    ADD_FAILURE() << "out of memory raised an LmStoreError: " << what;
                }
                EXPECT_NE(outcome, Outcome::Other) << "an undocumented exception";
                if (outcome == Outcome::BadAlloc) {
                    EXPECT_TRUE(fired) << "std::bad_alloc without an injected failure";
                }
                if (touchesStore) {
                    expectIntact(before, acknowledges);
                }
                after();
                if (HasFailure()) {
                    return;
                }
                if (!fired) {
                    break;
                }
                ++injected;
            }
            std::printf("%s (%s, %s): %ld allocation failures injected\n", name,
                        GetParam() == Injector::Sqlite ? "SQLite" : "operator new",
                        fromNOn ? "from N on" : "once", injected);
            if (allocates) {
                EXPECT_GT(injected, 0) << name << " allocated nothing";
            } else {
                EXPECT_EQ(injected, 0) << name << " allocates now";
            }
        }
    }

    // In memory where the machine offers it: the loops open and close
    // stores thousands of times, and the disk's synchronisation is not
    // what they test.
    TempDir mDir{::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
    std::string mPath;
    LmEventStore::Settings mSettings;
    std::unique_ptr<LmEventStore> mStore;
    std::unique_ptr<LmEventStoreReader> mChecker;
    std::int64_t mNextSeq = 0;
};

TEST_P(StoreAllocation, LogEvent) {
    loop(
        "logEvent", [] {}, [this] { logNext(); }, [this] { expectWriterWorks(); });
}

TEST_P(StoreAllocation, Flush) {
    // The C++ side of a flush allocates nothing.
    loop(
        "flush", [this] { logNext(); }, [this] { mStore->flush(); },
        [this] { expectWriterWorks(); }, false, GetParam() == Injector::Sqlite);
}

TEST_P(StoreAllocation, OpenExisting) {
    loop(
        "open", [] {}, [this] { LmEventStore other(mPath, mSettings); },
        [this] { expectWriterWorks(); });
}

TEST_P(StoreAllocation, Create) {
    int created = 0;
    loop(
        "create", [] {},
        [this, &created] {
            ++created;
            LmEventStore fresh(mDir.file("new" + std::to_string(created) + ".db"), mSettings);
        },
        [this, &created] {
            // Whatever the failed creation left, the store opens and works.
            LmEventStore fresh(mDir.file("new" + std::to_string(created) + ".db"), mSettings);
            fresh.logEvent(sequenceEvent(0));
            fresh.flush();
            EXPECT_EQ(fresh.uncommittedEvents(), 0u);
        },
        false, true, /*touchesStore=*/false);
}

TEST_P(StoreAllocation, ReadPending) {
    LmEventStoreReader reader(mPath);
    std::vector<LmStoredEvent> rows;
    // A batch of three rows into a new vector: the same allocations each time.
    loop(
        "readPending", [] {},
        [&] {
            std::vector<LmStoredEvent> batch;
            reader.readPending(0, 3, batch);
        },
        [&] {
            EXPECT_EQ(reader.readPending(0, 3, rows), 3u);
            EXPECT_TRUE(sameFields(rows[2].fields, rowsNow()[2].fields));
        });
}

TEST_P(StoreAllocation, ReadPendingRows) {
    LmEventStoreReader reader(mPath);
    std::vector<LF::Store::LmStoredRow> rows;
    loop(
        "readPendingRows", [] {},
        [&] {
            std::vector<LF::Store::LmStoredRow> batch;
            reader.readPendingRows(0, 3, batch);
        },
        [&] {
            EXPECT_EQ(reader.readPendingRows(0, 3, rows), 3u);
            LmStoredEvent decoded;
            LF::Store::decodeStoredRow(rows[2], decoded);
            EXPECT_TRUE(sameFields(decoded.fields, rowsNow()[2].fields));
        });
}

TEST_P(StoreAllocation, Acknowledge) {
    LmEventStoreReader reader(mPath);
    std::int64_t oldest = 0;
    loop(
        "acknowledge",
        [&] {
            logNext();
            mStore->flush();
            oldest = rowsNow().front().id;
        },
        [&] { reader.acknowledge(oldest); }, [&] { expectWriterWorks(); },
        /*acknowledges=*/true, /*allocates=*/GetParam() == Injector::Sqlite);
}

TEST_P(StoreAllocation, StatsAndCheck) {
    LmEventStoreReader reader(mPath);
    loop(
        "stats", [] {}, [&] { reader.stats(); },
        [&] { EXPECT_EQ(reader.stats().pendingRows, rowsNow().size()); });
    loop(
        "check", [] {}, [&] { reader.check(); }, [&] { EXPECT_TRUE(reader.check().empty()); });
}

// A sound store is never called damaged: a check that completes finds
// nothing, whatever allocation failed inside it (a page SQLite's integrity
// check could not read for want of memory is out of memory). A reader opened
// afresh for each try reads the tables' pages inside the check; rows enough
// for pages beyond the ones SQLite's cache holds from its start.
TEST_P(StoreAllocation, CheckOfAStoreOfManyPages) {
    const std::string path = mDir.file("pages.db");
    {
        LmEventStore store(path, mSettings);
        for (int i = 0; i < 400; ++i) {
            store.logEvent(new FieldsEvent(
                L"Padded", {int64Field(L"seq", i), textField(L"pad", std::wstring(400, L'p'))}));
        }
    }
    std::unique_ptr<LmEventStoreReader> fresh;
    std::vector<std::string> found;
    loop(
        "check of many pages",
        [&] {
            found.clear();
            fresh = std::make_unique<LmEventStoreReader>(path);
        },
        [&] { found = fresh->check(); },
        [&] {
            EXPECT_TRUE(found.empty()) << found.front();
            EXPECT_TRUE(LmEventStoreReader(path).check().empty());
        },
        /*acknowledges=*/false, /*allocates=*/true, /*touchesStore=*/false);
}

TEST_P(StoreAllocation, OpenReader) {
    loop(
        "open reader", [] {}, [this] { LmEventStoreReader other(mPath); },
        [this] { EXPECT_FALSE(rowsNow().empty()); });
}

// The commit of the commit policy, inside logEvent: here every event.
TEST_P(StoreAllocation, LogEventThatCommits) {
    mStore.reset();
    mSettings.commitEveryEvents = 1;
    mStore = std::make_unique<LmEventStore>(mPath, mSettings);
    loop(
        "logEvent that commits", [] {}, [this] { logNext(); },
        [this] {
            // Committed, or kept in the open transaction: never half of it.
            EXPECT_LE(mStore->uncommittedEvents(), 1u);
            expectWriterWorks();
        });
}

// Rows set aside, read, put back and deleted: every row is pending or
// refused, whole, whatever failed, and the counters agree with the rows.
TEST_P(StoreAllocation, RefusedRows) {
    LmEventStoreReader reader(mPath);
    const auto total = [&] {
        std::vector<LF::Store::LmRefusedEvent> refused;
        reader.readRefused(0, 0, refused);
        for (const auto& row : refused) {
            EXPECT_TRUE(
                sameFields(row.event.fields, sequenceFields(row.event.fields.at(0).integer)));
            EXPECT_EQ(row.reason, "refused");
        }
        return rowsNow().size() + refused.size();
    };
    const auto sound = [&](std::size_t expected) {
        EXPECT_EQ(total(), expected);
        const auto problems = mChecker->check();
        EXPECT_TRUE(problems.empty()) << problems.front();
        const auto stats = mChecker->stats();
        EXPECT_EQ(stats.pendingRows + stats.refusedRows, expected);
    };
    std::size_t expected = 0;
    std::int64_t oldest = 0;
    loop(
        "setAside",
        [&] {
            reader.restoreRefused(0, std::numeric_limits<std::int64_t>::max());
            expected = total();
            oldest = rowsNow().front().id;
        },
        [&] { reader.setAside(oldest, oldest + 1, "refused"); }, [&] { sound(expected); },
        /*acknowledges=*/true, /*allocates=*/GetParam() == Injector::Sqlite);
    const auto setAsideOne = [&] {
        reader.restoreRefused(0, std::numeric_limits<std::int64_t>::max());
        logNext();
        mStore->flush();
        reader.setAside(rowsNow().front().id, rowsNow().front().id, "refused");
        expected = total();
    };
    loop(
        "readRefused", setAsideOne,
        [&] {
            std::vector<LF::Store::LmRefusedEvent> rows;
            reader.readRefused(0, 0, rows);
        },
        [&] { sound(expected); }, false, true, /*touchesStore=*/false);
    loop(
        "restoreRefused", setAsideOne,
        [&] { reader.restoreRefused(0, std::numeric_limits<std::int64_t>::max()); },
        [&] { sound(expected); }, false, GetParam() == Injector::Sqlite, /*touchesStore=*/false);
    loop(
        "deleteRefused", setAsideOne,
        [&] {
            if (reader.deleteRefused(0, std::numeric_limits<std::int64_t>::max()) == 1) {
                --expected;  // committed: one row fewer in all
            }
        },
        [&] { sound(expected); }, false, GetParam() == Injector::Sqlite, /*touchesStore=*/false);
}

// A writer opening a store of the versions before the store id, which it
// gives an id and the refused rows' table.
TEST_P(StoreAllocation, UpgradeAnOldStore) {
    int made = 0;
    std::string path;
    loop(
        "upgrade",
        [&] {
            path = mDir.file("old" + std::to_string(++made) + ".db");
            {
                LmEventStore old(path, mSettings);
                old.logEvent(sequenceEvent(0));
            }
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db,
                                   "DROP TABLE store_info; DROP TABLE refused_events;"
                                   " DELETE FROM store_state WHERE name IN"
                                   " ('refused_rows', 'refused_bytes');",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        },
        [&] { LmEventStore upgraded(path, mSettings); },
        [&] {
            std::string id;
            {
                LmEventStore upgraded(path, mSettings);
                id = upgraded.storeId();
            }
            EXPECT_EQ(id.size(), 32u);
            LmEventStoreReader reader(path);
            EXPECT_EQ(reader.storeId(), id);
            EXPECT_EQ(readAll(reader).size(), 1u);
            const auto problems = reader.check();
            EXPECT_TRUE(problems.empty()) << problems.front();
        },
        false, true, /*touchesStore=*/false);
}

INSTANTIATE_TEST_SUITE_P(Allocators, StoreAllocation,
                         ::testing::Values(Injector::Sqlite, Injector::OperatorNew),
                         [](const ::testing::TestParamInfo<Injector>& info) {
                             return info.param == Injector::Sqlite ? "Sqlite" : "OperatorNew";
                         });

}  // namespace

namespace {

// A record reused from event to event: once the store has seen events of a
// shape, logging another of the same shape allocates nothing on the C++
// side, however many keys it has (the event's own allocations, made before
// the count, aside; its type name is short enough to need none).
TEST(StoreSteadyState, LogsARepeatedEventWithoutAllocatingAtAnyNumberOfKeys) {
    for (const int keys : {1, 16, 500}) {
        TempDir dir;
        LmEventStore::Settings settings;
        settings.commitEveryEvents = 0;
        settings.commitEveryMs = 0;
        LmEventStore store(dir.file("s.db"), settings);
        std::vector<LmStoredField> fields;
        for (int i = 0; i < keys; ++i) {
            fields.push_back(
                textField(L"key_" + std::to_wstring(i), L"value-" + std::to_wstring(i)));
            fields.push_back(int64Field(L"n_" + std::to_wstring(i), i));
        }
        constexpr int kEvents = 20;
        std::vector<std::unique_ptr<FieldsEvent>> events;
        for (int i = 0; i < 2 * kEvents; ++i) {
            events.push_back(std::make_unique<FieldsEvent>(L"T", fields));
        }
        for (int i = 0; i < kEvents; ++i) {
            store.logEvent(events[i].release());
        }
        Alloc::arm(std::numeric_limits<long>::max(), Alloc::Mode::Once);
        for (int i = kEvents; i < 2 * kEvents; ++i) {
            store.logEvent(events[i].release());
        }
        const long seen = Alloc::seen();
        Alloc::disarm();
        EXPECT_EQ(seen, 0) << keys << " keys: " << seen << " allocations over " << kEvents
                           << " events";
        store.flush();
        EXPECT_EQ(LmEventStoreReader(dir.file("s.db")).stats().pendingRows,
                  static_cast<std::uint64_t>(2 * kEvents));
    }
}

// Reading a batch of rows as stored and encoding them, a second time into
// the same vector and output, allocates nothing on the C++ side: no
// allocation per row or field, texts kept wide included.
TEST(StoreSteadyState, ReadsAndEncodesRowsAgainWithoutAllocating) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    {
        LmEventStore store(path);
        for (int i = 0; i < 50; ++i) {
            std::vector<LmStoredField> fields;
            for (int k = 0; k < 20; ++k) {
                fields.push_back(
                    textField(L"key_" + std::to_wstring(k),
                              L"value \"\u00e9\u2028\U0001F600 " + std::to_wstring(i)));
                fields.push_back(int64Field(L"n_" + std::to_wstring(k), i * k));
                fields.push_back(doubleField(L"d_" + std::to_wstring(k), i / 7.0));
            }
            fields.push_back(textField(L"lone", std::wstring(1, static_cast<wchar_t>(0xD800))));
            store.logEvent(new FieldsEvent(L"T", fields));
        }
    }
    LmEventStoreReader reader(path);
    std::vector<LF::Store::LmStoredRow> rows;
    LF::StoreExport::LmRowEncoder encoder;
    std::string jsonLines;
    std::string otlp;
    const std::string storeId(32, 'a');
    const auto pass = [&] {
        jsonLines.clear();
        otlp.clear();
        const std::size_t n = reader.readPendingRows(0, 0, rows);
        for (std::size_t i = 0; i < n; ++i) {
            encoder.appendJsonLine(rows[i], jsonLines);
            encoder.appendJsonLineWithId(rows[i], jsonLines, storeId);
        }
        encoder.appendOtlpLine(rows, 0, n, "1.0.0", otlp, storeId);
        return n;
    };
    ASSERT_EQ(pass(), 50u);
    const std::string firstLines = jsonLines;
    const std::string firstOtlp = otlp;
    Alloc::arm(std::numeric_limits<long>::max(), Alloc::Mode::Once);
    const std::size_t n = pass();
    const long seen = Alloc::seen();
    Alloc::disarm();
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(seen, 0) << seen << " allocations over 50 rows of 61 fields";
    EXPECT_TRUE(jsonLines == firstLines);
    EXPECT_TRUE(otlp == firstOtlp);
}

}  // namespace
