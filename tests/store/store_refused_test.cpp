// A store's identity and its ids: the random store id (its form, kept across
// opens, distinct per store, given to a file made before it existed), the
// end of the 64-bit ids, and the rows set aside for a receiver's refusal
// (moved, counted, read, deleted, put back, and untouched by the size bound
// and by acknowledge).
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmRefusedEvent;
using LF::Store::LmStoreError;

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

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

// A store as the versions before the store id wrote it: the same schema
// without the id's table, the refused rows' table and their counters.
void makeOld(const std::string& path) {
    sql(path,
        "DROP TABLE store_info; DROP TABLE refused_events;"
        " DELETE FROM store_state WHERE name IN ('refused_rows', 'refused_bytes');");
}

bool isStoreIdForm(const std::string& id) {
    if (id.size() != 32) {
        return false;
    }
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::int64_t> idsOf(const std::vector<LmStoredEvent>& rows) {
    std::vector<std::int64_t> ids;
    for (const LmStoredEvent& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

std::vector<std::int64_t> idsOf(const std::vector<LmRefusedEvent>& rows) {
    std::vector<std::int64_t> ids;
    for (const LmRefusedEvent& row : rows) {
        ids.push_back(row.event.id);
    }
    return ids;
}

std::vector<LmRefusedEvent> allRefused(LmEventStoreReader& reader) {
    std::vector<LmRefusedEvent> rows;
    reader.readRefused(0, 0, rows);
    return rows;
}

void logSequence(const std::string& path, std::int64_t from, std::int64_t to,
                 LmEventStore::Settings settings = LmEventStore::Settings()) {
    LmEventStore store(path, settings);
    for (std::int64_t seq = from; seq < to; ++seq) {
        store.logEvent(sequenceEvent(seq));
    }
}

TEST(StoreId, IsRandomHexKeptInTheFileAndTheSameForWriterAndReader) {
    TempDir dir;
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string path = dir.file("events" + std::to_string(i) + ".db");
        std::string id;
        {
            LmEventStore store(path);
            id = store.storeId();
        }
        EXPECT_TRUE(isStoreIdForm(id)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "two stores share the id " << id;
        EXPECT_EQ(LmEventStore(path).storeId(), id);
        LmEventStoreReader reader(path);
        EXPECT_EQ(reader.storeId(), id);
        EXPECT_TRUE(reader.check().empty());
    }
}

TEST(StoreId, AnOldFileStaysReadableAndGetsAnIdFromItsFirstWriter) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    logSequence(path, 0, 3);
    makeOld(path);

    {
        // A reader leaves an old file as it is: no id, nothing refused.
        LmEventStoreReader reader(path);
        EXPECT_EQ(reader.storeId(), "");
        EXPECT_EQ(readAll(reader).size(), 3u);
        EXPECT_EQ(allRefused(reader).size(), 0u);
        EXPECT_EQ(reader.stats().refusedRows, 0u);
        EXPECT_EQ(reader.deleteRefused(1, 3), 0u);
        EXPECT_EQ(reader.restoreRefused(1, 3), 0u);
        EXPECT_TRUE(reader.check().empty());
    }
    {
        LmEventStoreReader before(path);
        LmEventStore store(path);
        EXPECT_TRUE(isStoreIdForm(store.storeId()));
        store.logEvent(sequenceEvent(3));
        store.flush();
        EXPECT_EQ(before.storeId(), "") << "the id as read when the reader opened";
        LmEventStoreReader reader(path);
        EXPECT_EQ(reader.storeId(), store.storeId());
        EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{1, 2, 3, 4}));
        EXPECT_EQ(reader.stats().schemaVersion, 1);
        EXPECT_TRUE(reader.check().empty());
    }

    // Setting rows aside in an old file gives it its id and its tables.
    const std::string other = dir.file("other.db");
    logSequence(other, 0, 3);
    makeOld(other);
    LmEventStoreReader reader(other);
    EXPECT_EQ(reader.setAside(2, 2, "refused"), 1u);
    EXPECT_TRUE(isStoreIdForm(reader.storeId()));
    EXPECT_EQ(LmEventStore(other).storeId(), reader.storeId());
    EXPECT_EQ(idsOf(allRefused(reader)), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(reader.check().empty());
}

TEST(StoreId, ADamagedIdIsReportedByCheckAndNotHandedOut) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    logSequence(path, 0, 1);
    sql(path, "UPDATE store_info SET value = '0123456789ABCDEF0123456789abcdef'");
    LmEventStoreReader reader(path);
    EXPECT_EQ(reader.storeId(), "");
    const auto problems = reader.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("store id"), std::string::npos) << problems[0];
}

// Ids end one below the largest 64-bit integer: the store refuses the next
// event instead of overflowing, and never starts again at 1, also once
// every row is acknowledged or when a row holds the largest id.
TEST(StoreIds, RefusesAnEventBeforeItsIdWouldOverflowAndNeverReusesOne) {
    struct Case {
        const char* name;
        const char* setUp;     // run on a store of one committed row
        std::size_t storable;  // events that still get an id
    };
    const Case cases[] = {
        {"the counter two below the end",
         "UPDATE store_state SET value = 9223372036854775805 WHERE name = 'next_id'", 2},
        {"the counter at the end",
         "UPDATE store_state SET value = 9223372036854775807 WHERE name = 'next_id'", 0},
        {"a row at the largest id",
         "INSERT INTO events (id, logged_at, type, fields, size)"
         " SELECT 9223372036854775807, logged_at, type, fields, size FROM events WHERE id = 1;"
         " UPDATE store_state SET value = value + 1 WHERE name = 'rows';"
         " UPDATE store_state SET value = value + (SELECT size FROM events WHERE id = 1)"
         " WHERE name = 'bytes';",
         0},
        {"a refused row at the largest id, the counter behind",
         "INSERT INTO refused_events (id, logged_at, type, fields, size, reason, refused_at)"
         " SELECT 9223372036854775807, logged_at, type, fields, size, 'r', 0 FROM events;"
         " UPDATE store_state SET value = 1 WHERE name = 'next_id';",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        logSequence(path, 0, 1);
        sql(path, c.setUp);
        {
            LmEventStore::Settings settings;
            settings.commitEveryMs = 0;  // what this test sees must not depend on the clock
            LmEventStore store(path, settings);
            for (std::size_t i = 0; i < c.storable; ++i) {
                store.logEvent(sequenceEvent(static_cast<std::int64_t>(i) + 1));
            }
            try {
                store.logEvent(sequenceEvent(99));
                ADD_FAILURE() << "an event took an id past the end";
            } catch (const LmStoreError& e) {
                EXPECT_EQ(e.kind(), LmStoreError::Kind::IdsExhausted) << e.what();
                EXPECT_EQ(e.lostEvents(), 0u);
            }
            // The events before it stay, and the store commits them.
            EXPECT_EQ(store.uncommittedEvents(), c.storable);
            store.flush();
        }
        LmEventStoreReader reader(path);
        const auto rows = readAll(reader);
        if (c.storable != 0) {
            ASSERT_EQ(rows.size(), 1 + c.storable);
            EXPECT_EQ(rows.back().id, kMaxId - 1);
        }
        // Every row acknowledged: ids still do not start again.
        reader.acknowledge(kMaxId);
        EXPECT_EQ(readAll(reader).size(), 0u);
        LmEventStore again(path);
        EXPECT_THROW(again.logEvent(sequenceEvent(100)), LmStoreError);
        again.flush();
        EXPECT_EQ(readAll(reader).size(), 0u);
    }
}

TEST(StoreRefused, SetAsideReadDeleteAndRestoreKeepIdsOrderAndCounts) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    logSequence(path, 0, 10);
    LmEventStoreReader reader(path);
    const std::uint64_t rowBytes = reader.stats().pendingBytes / 10;
    ASSERT_EQ(reader.stats().pendingBytes, rowBytes * 10);

    // Any bytes as the reason: a receiver's answer is not ours to judge.
    const char kReason[] = "400 Bad Request: \"bad\"\0\xff\x1b[31m";
    const std::string reason(kReason, sizeof kReason - 1);
    const std::int64_t before = nowMicros();
    EXPECT_EQ(reader.setAside(3, 5, reason), 3u);
    const std::int64_t after = nowMicros();
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{1, 2, 6, 7, 8, 9, 10}));
    auto refused = allRefused(reader);
    ASSERT_EQ(idsOf(refused), (std::vector<std::int64_t>{3, 4, 5}));
    for (const LmRefusedEvent& row : refused) {
        EXPECT_EQ(row.reason, reason);
        EXPECT_GE(row.refusedAtMicros, before);
        EXPECT_LE(row.refusedAtMicros, after);
        EXPECT_TRUE(sameFields(row.event.fields, sequenceFields(row.event.id - 1)));
        EXPECT_EQ(row.event.typeName, L"SequenceEvent");
    }
    auto stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 7u);
    EXPECT_EQ(stats.pendingBytes, 7 * rowBytes);
    EXPECT_EQ(stats.refusedRows, 3u);
    EXPECT_EQ(stats.refusedBytes, 3 * rowBytes);

    // Only pending rows move: a range over refused and missing ids moves
    // the pending ones in it.
    EXPECT_EQ(reader.setAside(4, 6, "again"), 1u);
    EXPECT_EQ(reader.setAside(50, 60, "none"), 0u);
    EXPECT_EQ(reader.setAside(8, 7, "empty range"), 0u);
    std::vector<LmRefusedEvent> page;
    EXPECT_EQ(reader.readRefused(3, 2, page), 2u);
    EXPECT_EQ(idsOf(page), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(page[0].reason, reason);
    EXPECT_EQ(reader.readRefused(5, 0, page), 1u);
    EXPECT_EQ(page[0].reason, "again");

    // Acknowledging past them leaves every refused row.
    EXPECT_EQ(reader.acknowledge(10), 6u);
    EXPECT_EQ(idsOf(allRefused(reader)), (std::vector<std::int64_t>{3, 4, 5, 6}));
    stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 0u);
    EXPECT_EQ(stats.refusedRows, 4u);
    EXPECT_EQ(stats.acknowledgedThrough, 10);

    // The writer's size bound drops pending rows only.
    LmEventStore::Settings bounded;
    bounded.maxRows = 2;
    logSequence(path, 10, 15, bounded);
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{14, 15}));
    EXPECT_EQ(reader.stats().refusedRows, 4u);

    // Put back with their ids, before the later rows; deleted for good.
    const std::uint64_t laterBytes = reader.stats().pendingBytes;
    EXPECT_EQ(reader.restoreRefused(4, 5), 2u);
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{4, 5, 14, 15}));
    EXPECT_TRUE(sameFields(readAll(reader)[0].fields, sequenceFields(3)));
    EXPECT_EQ(reader.deleteRefused(3, 3), 1u);
    EXPECT_EQ(reader.deleteRefused(100, 200), 0u);
    EXPECT_EQ(reader.restoreRefused(3, 3), 0u);
    EXPECT_EQ(idsOf(allRefused(reader)), (std::vector<std::int64_t>{6}));
    stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 4u);
    EXPECT_EQ(stats.pendingBytes, laterBytes + 2 * rowBytes);
    EXPECT_EQ(stats.refusedRows, 1u);
    EXPECT_EQ(stats.refusedBytes, rowBytes);
    EXPECT_TRUE(reader.check().empty());

    // Restored rows count against the bound again; new rows take new ids.
    logSequence(path, 15, 16, bounded);
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{15, 16}));
    EXPECT_EQ(idsOf(allRefused(reader)), (std::vector<std::int64_t>{6}));
    EXPECT_TRUE(reader.check().empty());
}

TEST(StoreRefused, CheckComparesTheRefusedCountersWithTheirRows) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    logSequence(path, 0, 4);
    {
        LmEventStoreReader reader(path);
        ASSERT_EQ(reader.setAside(1, 2, "no"), 2u);
        EXPECT_TRUE(reader.check().empty());
    }
    sql(path, "UPDATE store_state SET value = 5 WHERE name = 'refused_rows'");
    LmEventStoreReader reader(path);
    const auto problems = reader.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("5 refused rows"), std::string::npos) << problems[0];
}

// A setAside while the writer holds its transaction waits, then fails as
// Busy and moves nothing.
TEST(StoreRefused, SettingAsideWaitsForTheWritersTransaction) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore::Settings settings;
    settings.commitEveryEvents = 0;
    settings.commitEveryMs = 0;
    LmEventStore store(path, settings);
    store.logEvent(sequenceEvent(0));
    store.flush();
    store.logEvent(sequenceEvent(1));
    LmEventStoreReader reader(path, /*busyTimeoutMs=*/0);
    try {
        reader.setAside(1, 1, "no");
        ADD_FAILURE() << "set aside while the writer held the lock";
    } catch (const LmStoreError& e) {
        EXPECT_EQ(e.kind(), LmStoreError::Kind::Busy);
    }
    EXPECT_EQ(allRefused(reader).size(), 0u);
    EXPECT_EQ(readAll(reader).size(), 1u);
    store.flush();
    EXPECT_EQ(reader.setAside(1, 1, "no"), 1u);
}

}  // namespace
