// The event store as a host uses it: what a row holds, when it becomes
// visible, what the bounds drop, draining, ownership of every event, locks,
// and the store behind the facade.
#include "store/LmEventStore.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "StoreDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmString.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"
#include "support/TestPlatform.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;

// Uses the system clock in microseconds since the epoch, the scale of loggedAtMicros, so that a
// row's time can be checked against readings taken before and after logging.
std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keeps the order in which the reader returned the rows, so comparing the result checks order as
// well as content.
std::vector<std::int64_t> idsOf(const std::vector<LmStoredEvent>& rows) {
    std::vector<std::int64_t> ids;
    for (const LmStoredEvent& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

// Works only for rows of sequence events, whose first field is seq. A row without fields makes
// at(0) throw.
std::vector<std::int64_t> seqsOf(const std::vector<LmStoredEvent>& rows) {
    std::vector<std::int64_t> seqs;
    for (const LmStoredEvent& row : rows) {
        seqs.push_back(row.fields.at(0).integer);
    }
    return seqs;
}

TEST(EventStore, KeepsTypedFieldsInFirstWriteOrderWithTheLastValue) {
    TempDir dir;
    // Covers the edges of each kind: the smallest Int32 (written as a subtraction because
    // 2147483648 does not fit an int), the largest Int64, a negative zero and a NaN.
    const std::vector<LmStoredField> written = {
        textField(L"name", L"first"),
        int32Field(L"int32", -2147483647 - 1),
        int64Field(L"int64", 9223372036854775807),
        doubleField(L"a.b.c", -0.0),
        boolField(L"flag", true),
        textField(L"name", L"last"),  // a key written twice
        doubleField(L"nan", std::nan("")),
    };
    // Seven writes give six fields: name keeps the place of its first write but takes the text of
    // its last, so written[5] has no place of its own.
    const std::vector<LmStoredField> expected = {
        textField(L"name", L"last"), written[1], written[2], written[3], written[4], written[6],
    };
    const std::int64_t before = nowMicros();
    {
        // There is no flush here; the row reaches the file when the store is destroyed at the end
        // of this scope.
        LmEventStore store(dir.file("events.db"));
        store.logEvent(new FieldsEvent(L"HostEvent", written));
    }
    const std::int64_t after = nowMicros();
    const auto rows = readAll(dir.file("events.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].typeName, L"HostEvent");
    // sameFields compares doubles by their bits. An ordinary == would reject the NaN and would
    // accept 0.0 in place of -0.0.
    EXPECT_TRUE(sameFields(rows[0].fields, expected));
    EXPECT_GE(rows[0].loggedAtMicros, before);
    EXPECT_LE(rows[0].loggedAtMicros, after);
}

TEST(EventStore, ReadersSeeWhatAFlushCommittedAndTheDestructorCommitsTheRest) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    for (const LmEventStore::Durability durability :
         {LmEventStore::Durability::Full, LmEventStore::Durability::Normal}) {
        SCOPED_TRACE(durability == LmEventStore::Durability::Full ? "full" : "normal");
        // The second pass needs an empty store, or the three rows of the first would still be
        // pending in it.
        std::remove(path.c_str());
        LmEventStore::Settings settings;
        settings.durability = durability;
        settings.commitEveryMs = 0;  // what this test sees must not depend on the clock
        auto store = std::make_unique<LmEventStore>(path, settings);
        // Opened before any event is logged, and kept open for the whole pass, so each read below
        // shows what a commit has added for a connection already in place.
        LmEventStoreReader reader(path);
        store->logEvent(sequenceEvent(0));
        store->logEvent(sequenceEvent(1));
        EXPECT_EQ(store->uncommittedEvents(), 2u);
        // The reader has a connection of its own, so it does not see rows of the store's open
        // transaction.
        EXPECT_TRUE(readAll(reader).empty());
        store->flush();
        EXPECT_EQ(store->uncommittedEvents(), 0u);
        EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{0, 1}));
        store->flush();  // nothing open: nothing changes
        store->logEvent(sequenceEvent(2));
        // The third event has been logged but not flushed, so the reader still finds two rows.
        EXPECT_EQ(readAll(reader).size(), 2u);
        // Destroying the store commits the open transaction; the next read must find the third row
        // without a flush.
        store.reset();
        EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{0, 1, 2}));
    }
}

TEST(EventStore, MarksItsFileAndUsesTheWriteAheadLog) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    { LmEventStore store(path); }
    sqlite3* db = nullptr;
    // Plain SQLite is used here so that the file's marks are read without the project's own
    // reader.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Returns the first column of the first row as text. If the statement fails or yields no row
    // the result is empty, so the comparison below fails instead of reading a null column.
    const auto query = [db](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        // Finalizing a null statement does nothing, so this also holds when the prepare failed.
        sqlite3_finalize(st);
        return value;
    };
    // SQLite records WAL mode in the database file, so a new connection reports it after the store
    // has closed.
    EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query("PRAGMA user_version"), "1");
    EXPECT_EQ(query("PRAGMA application_id"), "1282229622");
    sqlite3_close(db);
    LmEventStoreReader reader(path);
    EXPECT_EQ(reader.stats().schemaVersion, 1);
    EXPECT_TRUE(reader.check().empty());
}

TEST(EventStore, DeletesEveryEventItIsHandedAlsoWhenItThrows) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    int live = 0;
    LmEventStore::Settings quick;
    // With no wait for a lock, the refused case below fails at once.
    quick.busyTimeoutMs = 0;
    LmEventStore store(path, quick);

    // Stored.
    store.logEvent(new FieldsEvent(L"E", sequenceFields(0), &live));
    // The event is gone as soon as logEvent returns; its deletion does not wait for a commit.
    EXPECT_EQ(live, 0);

    // The event's write throws: the host's exception, nothing stored.
    auto* failing = new FieldsEvent(L"E", sequenceFields(1), &live);
    // Lets two fields through and throws at the third, so the failure comes with the event partly
    // written. The pointer must not be used once logEvent has been called.
    failing->throwAfter = 2;
    EXPECT_THROW(store.logEvent(failing), std::runtime_error);
    EXPECT_EQ(live, 0);
    // Commits event 0 and so ends the store's transaction. Without this the store would still hold
    // the write lock and the other connection could not take it below.
    store.flush();

    // SQLite refuses: another connection holds the write lock.
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // Takes the write lock at once, without having to change anything.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        try {
            store.logEvent(new FieldsEvent(L"E", sequenceFields(2), &live));
            // This records a failure without leaving the test, so the rollback and close below
            // still run.
            ADD_FAILURE() << "a locked store took the event";
        } catch (const LmStoreError& e) {
            EXPECT_EQ(e.kind(), LmStoreError::Kind::Busy);
            EXPECT_EQ(e.path(), path);
            // SQLite keeps the primary code in the low byte of an extended code.
            // SQLITE_BUSY_SNAPSHOT, for example, is 517 = 5 + 2 * 256, and the mask leaves 5,
            // SQLITE_BUSY.
            EXPECT_EQ(e.sqliteCode() & 0xFF, SQLITE_BUSY);
            EXPECT_EQ(std::string(e.what()), path + ": " + e.message());
        }
        EXPECT_EQ(live, 0);
        // Releases the lock, so the same store object can show that it still works after being
        // refused.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }

    // A null event does nothing; the store goes on.
    store.logEvent(nullptr);
    store.logEvent(new FieldsEvent(L"E", sequenceFields(3), &live));
    store.flush();
    // Events 1 and 2 both failed and must leave no trace, not even the two fields that event 1 had
    // written.
    EXPECT_EQ(seqsOf(readAll(path)), (std::vector<std::int64_t>{0, 3}));
}

TEST(EventStore, DropsTheOldestRowsForItsBoundsAndCountsThem) {
    // The size of one sequence event's row, to state byte bounds in rows.
    TempDir probeDir;
    std::uint64_t rowBytes = 0;
    {
        LmEventStore probe(probeDir.file("probe.db"));
        // Event 10 stands for all the events below: sequence numbers 10 to 34 each have two
        // digits, so their texts are equally long and their rows count the same number of bytes.
        probe.logEvent(sequenceEvent(10));
    }
    // The probe store has been destroyed by now, so its single row is committed and pendingBytes
    // is the size of that row.
    rowBytes = LmEventStoreReader(probeDir.file("probe.db")).stats().pendingBytes;
    // A size of 0 would turn the byte bounds below into 0, which means no bound.
    ASSERT_GT(rowBytes, 32u);

    struct Case {
        const char* name;
        std::uint64_t maxRows;
        std::uint64_t maxBytes;
        std::vector<std::int64_t> kept;  // seqs of the 25 logged (10..34)
    };
    // The bounds keep the newest rows. Ten rows of 10 to 34 leave 25 to 34. A byte bound of four
    // and a half rows still keeps four, since a fifth would exceed it. With both bounds set, the
    // tighter one decides: three rows, although four would fit by bytes. An empty list stands for
    // all 25.
    const Case cases[] = {
        {"rows", 10, 0, {25, 26, 27, 28, 29, 30, 31, 32, 33, 34}},
        {"bytes", 0, rowBytes * 4, {31, 32, 33, 34}},
        {"bytes, not a whole row more", 0, rowBytes * 4 + rowBytes / 2, {31, 32, 33, 34}},
        {"rows tighter than bytes", 3, rowBytes * 4, {32, 33, 34}},
        {"no bound", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        LmEventStore::Settings settings;
        settings.maxRows = c.maxRows;
        settings.maxBytes = c.maxBytes;
        std::uint64_t dropped = 0;
        {
            LmEventStore store(path, settings);
            // Half committed in between, so drops reach committed rows and
            // rows of the open transaction alike.
            for (std::int64_t seq = 10; seq < 35; ++seq) {
                store.logEvent(sequenceEvent(seq));
                // Commits 13 of the 25 events here. In the ten-row case 15 events are dropped, 10
                // to 24, so the drops go past this commit and reach 23 and 24, which were logged
                // after it.
                if (seq == 22) {
                    store.flush();
                }
            }
            // Read while the store still exists, to be compared below with the count that the file
            // itself keeps.
            dropped = store.droppedEvents();
        }
        LmEventStoreReader reader(path);
        const auto rows = readAll(reader);
        std::vector<std::int64_t> kept = c.kept;
        if (kept.empty()) {
            for (std::int64_t seq = 10; seq < 35; ++seq) {
                kept.push_back(seq);
            }
        }
        EXPECT_EQ(seqsOf(rows), kept);
        for (const LmStoredEvent& row : rows) {
            // The expected fields are rebuilt from the row's own seq, so a row that mixed the
            // fields of two events would fail here.
            EXPECT_TRUE(sameFields(row.fields, sequenceFields(row.fields.at(0).integer)));
        }
        const auto stats = reader.stats();
        EXPECT_EQ(stats.pendingRows, kept.size());
        EXPECT_EQ(stats.pendingBytes, kept.size() * rowBytes);
        // In the ten-row case both counts must be 25 - 10 = 15.
        EXPECT_EQ(stats.droppedRows, 25 - kept.size());
        EXPECT_EQ(dropped, 25 - kept.size());
        EXPECT_TRUE(reader.check().empty());
    }
}

// Many drops in one transaction: the oldest rows run out of what the store
// read ahead of them, and the drops reach rows of the same transaction, also
// across a commit in the middle and a reader acknowledging rows in between.
TEST(EventStore, DropsHundredsOfRowsInOneTransactionInOrder) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore::Settings settings;
    settings.maxRows = 7;
    settings.commitEveryMs = 0;  // one transaction, however slow the machine
    std::uint64_t dropped = 0;
    {
        LmEventStore store(path, settings);
        for (std::int64_t seq = 0; seq < 150; ++seq) {
            store.logEvent(sequenceEvent(seq));
        }
        // Commits the first 150 events, of which the bound has left 143 to 149, and frees the
        // write lock that the reader needs for acknowledging.
        store.flush();
        {
            LmEventStoreReader reader(path);
            std::vector<LmStoredEvent> pending;
            reader.readPending(0, 2, pending);
            ASSERT_EQ(seqsOf(pending), (std::vector<std::int64_t>{143, 144}));
            // Deletes 143 and 144 behind the store's back, leaving five rows. The next two events
            // then fit under the bound of seven without a drop, so the store must not count these
            // two as dropped.
            reader.acknowledge(pending.back().id);
        }
        for (std::int64_t seq = 150; seq < 451; ++seq) {
            store.logEvent(sequenceEvent(seq));
            // Counts the events logged since the flush, including those already dropped again in
            // the same transaction: 1 at seq 150 and 301 at seq 450, although no more than seven
            // rows stay.
            EXPECT_EQ(store.uncommittedEvents(), static_cast<std::uint64_t>(seq - 149));
        }
        dropped = store.droppedEvents();
    }
    LmEventStoreReader reader(path);
    EXPECT_EQ(seqsOf(readAll(reader)),
              (std::vector<std::int64_t>{444, 445, 446, 447, 448, 449, 450}));
    const auto stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 7u);
    // Of 451 events logged, 7 are kept and 2 were acknowledged, which leaves 442 dropped.
    EXPECT_EQ(dropped, 451u - 7u - 2u);
    EXPECT_EQ(stats.droppedRows, dropped);
    EXPECT_TRUE(reader.check().empty());
}

TEST(EventStore, KeepsANewEventLargerThanTheByteBoundAlone) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore::Settings settings;
    settings.maxBytes = 4096;
    {
        LmEventStore store(path, settings);
        store.logEvent(sequenceEvent(1));
        store.logEvent(sequenceEvent(2));
        // The text alone has 8000 characters against a bound of 4096 bytes. Both older rows are
        // dropped to make room, but the new event stays even though it exceeds the bound by
        // itself.
        store.logEvent(new FieldsEvent(L"Big", {textField(L"blob", std::wstring(8000, L'x'))}));
    }
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].typeName, L"Big");
    EXPECT_EQ(rows[0].fields.at(0).text.size(), 8000u);
    EXPECT_EQ(LmEventStoreReader(path).stats().droppedRows, 2u);
}

TEST(EventStore, DrainsInIdOrderAndNeverReturnsAnAcknowledgedRow) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore store(path);
    for (std::int64_t seq = 0; seq < 10; ++seq) {
        store.logEvent(sequenceEvent(seq));
    }
    store.flush();
    LmEventStoreReader reader(path);

    std::vector<LmStoredEvent> batch;
    // Reads up to four rows with ids above the first argument. The vector is refilled, not
    // appended to: the second read below leaves only ids 5 to 8 in it.
    EXPECT_EQ(reader.readPending(0, 4, batch), 4u);
    EXPECT_EQ(idsOf(batch), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Passing the last id already seen continues the drain, even before anything has been
    // acknowledged.
    EXPECT_EQ(reader.readPending(4, 4, batch), 4u);
    EXPECT_EQ(idsOf(batch), (std::vector<std::int64_t>{5, 6, 7, 8}));
    // Acknowledging includes the id given and returns the number of rows deleted, so ids 1 to 4
    // give 4. Repeating the call is harmless and returns 0.
    EXPECT_EQ(reader.acknowledge(4), 4u);
    EXPECT_EQ(reader.acknowledge(4), 0u);
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10}));

    auto stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 6u);
    EXPECT_EQ(stats.oldestId, 5);
    EXPECT_EQ(stats.newestId, 10);
    EXPECT_EQ(stats.acknowledgedThrough, 4);
    EXPECT_LE(stats.oldestLoggedAtMicros, stats.newestLoggedAtMicros);

    // Acknowledging past the newest row deletes what there is and records
    // only the ids given out; a later row takes a new id all the same.
    EXPECT_EQ(reader.acknowledge(1000), 6u);
    stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 0u);
    EXPECT_EQ(stats.pendingBytes, 0u);
    // Ids start at 1, so 0 can stand for an empty store.
    EXPECT_EQ(stats.oldestId, 0);
    // Had 1000 been recorded, the row logged next, with id 11, would already lie in the
    // acknowledged range.
    EXPECT_EQ(stats.acknowledgedThrough, 10);
    store.logEvent(sequenceEvent(10));
    store.flush();
    // The id continues from 10 although the table was empty, so an id once acknowledged is not
    // given to another row.
    EXPECT_EQ(idsOf(readAll(reader)), (std::vector<std::int64_t>{11}));
    EXPECT_TRUE(reader.check().empty());
}

TEST(EventStore, ReadersDoNotWaitForTheWriterButAcknowledgingWaitsForItsFlush) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore store(path);
    store.logEvent(sequenceEvent(0));
    store.flush();
    store.logEvent(sequenceEvent(1));  // an open transaction holds the write lock

    // A short timeout, since the acknowledge below is meant to run into the lock and would
    // otherwise hold up the test.
    LmEventStoreReader reader(path, /*busyTimeoutMs=*/50);
    // In WAL mode a reader works from the last commit, so it neither waits for the open
    // transaction nor sees its row.
    EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(reader.stats().pendingRows, 1u);
    try {
        reader.acknowledge(1);
        ADD_FAILURE() << "acknowledged while the writer held the lock";
    } catch (const LmStoreError& e) {
        EXPECT_EQ(e.kind(), LmStoreError::Kind::Busy);
    }
    // The refused acknowledge must have deleted nothing.
    EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{0}));
    store.flush();
    // The flush has released the lock. Ids run one ahead of seq here, so acknowledging id 1
    // deletes seq 0 and leaves seq 1, which has id 2.
    EXPECT_EQ(reader.acknowledge(1), 1u);
    EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{1}));
}

TEST(EventStore, ASecondWriterWaitsForTheFirstOnesTransaction) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore first(path);
    LmEventStore::Settings quick;
    quick.busyTimeoutMs = 50;
    LmEventStore second(path, quick);
    first.logEvent(sequenceEvent(0));
    // The first store holds the write lock from its logEvent until its flush, so the second gives
    // up after 50 ms. Event 1 is lost to the store, as the result below shows.
    EXPECT_THROW(second.logEvent(sequenceEvent(1)), LmStoreError);
    first.flush();
    // The store that was refused needs no reopening; its next event is accepted once the lock is
    // free.
    second.logEvent(sequenceEvent(2));
    second.flush();
    EXPECT_EQ(seqsOf(readAll(path)), (std::vector<std::int64_t>{0, 2}));
}

TEST(EventStore, StoresWhatTheFacadeHandsItAndCommitsAtCleanup) {
    namespace A = LF::Analytics;
    using LF::Common::LmString;
    TempDir dir;
    const std::string path = dir.file("events.db");
    // The test keeps no pointer to the store, so from here on only the facade can commit its rows.
    // Without a flush for each action they stay in the open transaction until cleanup.
    A::LmAnalyticsLog::initialize(new LmEventStore(path), /*flushEachAction=*/false,
                                  /*echoToLogFile=*/false);
    A::LmAnalyticsBaseAction* action = A::LmAnalyticsLog::createAction(
        LmString(L"app.example.org"), LmString(L"user-42"), LmString(L"ok"),
        LmString(L"openDocument"), LmString(L"desktop"), LmString(L"documents"));
    action->setDuration(125);
    A::LmAnalyticsLog::addAction(action);
    auto* login = new LF::Logging::LmKeyValueEvent(L"Login");
    login->writeString(L"user_unencrypted", L"alice@example.org");
    A::LmAnalyticsLog::addUnencryptedAction(login);
    // Shows that neither action was committed by adding it, so the two rows found later come from
    // cleanup.
    EXPECT_TRUE(readAll(path).empty());
    A::LmAnalyticsLog::cleanup(/*flushLogger=*/true);

    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].typeName, L"AnalyticsEvent");
    std::vector<std::wstring> keys;
    for (const LmStoredField& f : rows[0].fields) {
        keys.push_back(f.key);
    }
    // Fields are stored in the order of their first write, so this list pins the order in which
    // the action writes its keys. It also makes index 3, used below, the duration.
    EXPECT_EQ(keys, (std::vector<std::wstring>{
                        L"start_time", L"version", L"origin_server", L"duration", L"status",
                        L"context_call", L"context_identity", L"source_service", L"consumer_src",
                        L"api_category", L"api_scope", L"api_level", L"facets_included"}));
    // The duration must arrive as a typed 64-bit number, not as text.
    EXPECT_EQ(rows[0].fields[3].kind, LmStoredField::Kind::Int64);
    EXPECT_EQ(rows[0].fields[3].integer, 125);
    EXPECT_EQ(rows[1].typeName, L"Login");
    ASSERT_EQ(rows[1].fields.size(), 1u);
    // The host wrote its value under another key, but the stored row holds a single field named
    // UUID in its place.
    EXPECT_EQ(rows[1].fields[0].key, L"UUID");
    // The value the host wrote has 17 characters, so a text of 16 cannot be that value stored as
    // it was.
    EXPECT_EQ(rows[1].fields[0].text.size(), 16u);
}

}  // namespace

// SQLite reads a name that starts with "file:" as a URI (Debian builds it so)
// and ":memory:" as no file at all: the store always means the file named.
TEST(EventStore, ANameThatLooksLikeAUriOrMemoryIsAFileOfThatName) {
    if (!LUMENFOLD_TEST_ANY_FILE_NAME) {
        GTEST_SKIP() << "no file name with ':' or '?' on this platform";
    }
    TempDir dir;
    // Back to the folder the test started in, whatever happens.
    struct InFolder {
        explicit InFolder(const std::string& path) {
            // The current folder must be saved before the change, since the destructor needs it to
            // go back.
            if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(path.c_str()) != 0) {
                throw std::runtime_error("cannot change folder");
            }
        }
        // inFolder is declared after dir and so is destroyed first: the process has left the
        // scratch folder before TempDir removes it.
        ~InFolder() { static_cast<void>(::chdir(previous)); }
        char previous[4096];
    } inFolder(dir.path());
    // The names are relative, so each file belongs in the scratch folder. Taken as URIs or as the
    // memory name, they would give databases that vanish when the store closes.
    for (const std::string name : {"file:events.db?mode=memory", ":memory:", "file::memory:"}) {
        SCOPED_TRACE(name);
        {
            LmEventStore store(name);
            store.logEvent(sequenceEvent(7));
        }
        // Looks for a file spelled exactly like the name, with its colon and query part, so a file
        // called just events.db would not pass.
        EXPECT_EQ(::access(name.c_str(), F_OK), 0) << "no file named " << name;
        // The reader must treat the name the same way as the store did; otherwise it would open a
        // different database and not find event 7.
        EXPECT_EQ(seqsOf(readAll(name)), (std::vector<std::int64_t>{7}));
    }
}
