// The uploader against Debian's ClickHouse on loopback: the events table,
// exactly-once counts under FINAL, hostile content, a server stopped in the
// middle, refusals; and two servers as the two shards of a cluster.
#include "upload/LmStoreUploader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "UploadServers.h"
#include "store/LmEventStoreReader.h"
#include "storeexport/LmStoreExport.h"
#include "upload/LmUploadEncoding.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Upload::LmStoreUploader;
using LF::Upload::LmUploadResult;
using std::chrono::milliseconds;
using namespace LumenfoldUploadTest;
using namespace LumenfoldStoreTest;

// The query string is appended to the endpoint, which lets the cluster test pass a server setting
// with each insert. Short backoffs keep the tests that lose their server quick.
LmStoreUploader::Settings clickHouseSettings(const ClickHouse& ch, const std::string& query = "") {
    LmStoreUploader::Settings s;
    s.sink = LmStoreUploader::Sink::ClickHouse;
    s.endpoint = ch.url() + query;
    s.headers = ch.authHeaders();
    s.batchEvents = 500;
    s.backoffInitial = milliseconds(50);
    s.backoffCap = milliseconds(500);
    return s;
}

// Builds a new uploader for each call, so nothing carries over between passes but the store
// itself. Running out of the three minutes shows as a result that isn't drained.
LmUploadResult drain(const std::string& store, const LmStoreUploader::Settings& s) {
    LmStoreUploader uploader(store, s);
    return uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::minutes(3));
}

// Upper-case digits, to match what ClickHouse's hex() returns. The cast to unsigned char matters
// where char is signed: byte 0xC3 gives indexes 12 and 3, thus "C3", while a negative value would
// index outside the table.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// Copies the database file alone, so the writer must have closed the store first. The copy keeps
// the store id, and its rows therefore have the same keys on the server as the original's.
void copyFile(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << readFile(from);
}

// Gives each test an empty events table and its own directory. Dropping the table first removes
// rows left by an earlier test, which would otherwise spoil the counts.
class UploadClickHouse : public ::testing::Test {
protected:
    void SetUp() override {
        if (clickHouseDir() == nullptr) {
            GTEST_SKIP() << "no ClickHouse (run through tests/upload/with-servers.sh --clickhouse)";
        }
        mCh = std::make_unique<ClickHouse>(clickHouseDir());
        mCh->query("DROP TABLE IF EXISTS lumenfold_events");
        mCh->query(eventsTableSql());
    }
    // Stays null when the test is skipped, as the server object is only built once its directory
    // is known.
    std::unique_ptr<ClickHouse> mCh;
    TempDir mDir;
};

TEST_F(UploadClickHouse, TheTableIsCreatedOnceAndHoldsEveryEventOnceUnderFinal) {
    // IF NOT EXISTS: running the schema again changes nothing.
    mCh->query(eventsTableSql());
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 2500);
    // The same store twice (a batch sent again after an interruption).
    {
        LF::Store::LmEventStoreReader reader(store);  // the writer has closed: one file
    }
    copyFile(store, mDir.file("copy.db"));
    // Read before the upload, because delivered rows are no longer pending afterwards.
    const std::vector<LmStoredEvent> rows = readAll(store);
    const LmUploadResult r = drain(store, clickHouseSettings(*mCh));
    EXPECT_TRUE(r.drained) << r.error;
    EXPECT_EQ(r.eventsSent, 2500u);
    // 2500 events in batches of 500.
    EXPECT_EQ(r.requests, 5u);
    const LmUploadResult again = drain(mDir.file("copy.db"), clickHouseSettings(*mCh));
    EXPECT_TRUE(again.drained) << again.error;
    EXPECT_EQ(again.eventsSent, 2500u);
    // 5000 rows sent (merges may have folded some already): 2500 events.
    EXPECT_EQ(trim(mCh->query("SELECT count() FROM lumenfold_events FINAL")), "2500");

    // One row as an analyst reads it.
    const std::string id = storeIdOf(store);
    // The numbers are selected as strings so that the comparisons don't depend on how the server
    // writes 64-bit integers in JSON.
    const nlohmann::json row = nlohmann::json::parse(mCh->query(
        "SELECT store_id, toString(event_id) AS id, toString(event_date) AS d, "
        "toString(toUnixTimestamp(logged_at)) AS t, toString(logged_at_micros) AS micros, type, "
        "field_keys, field_values, fields FROM lumenfold_events FINAL WHERE event_id = 3 "
        "FORMAT JSONEachRow"));
    // Ids start at 1, so event 3 is at index 2; its seq field is 2 because the sequence starts at
    // 0.
    ASSERT_GE(rows.size(), 3u);
    const LmStoredEvent& e = rows[2];
    EXPECT_EQ(row["store_id"], id);
    EXPECT_EQ(row["id"], "3");
    EXPECT_EQ(row["micros"], std::to_string(e.loggedAtMicros));
    // Integer division drops the fraction of a second, as the column holds whole seconds.
    EXPECT_EQ(row["t"], std::to_string(e.loggedAtMicros / 1000000));
    EXPECT_EQ(row["type"], "SequenceEvent");
    EXPECT_EQ(row["field_keys"],
              nlohmann::json::array({"seq", "text.value", "ratio", "odd", "small"}));
    EXPECT_EQ(row["field_values"][0], "2");
    EXPECT_EQ(row["field_values"][3], "false");
    EXPECT_EQ(row["fields"], LF::Upload::jsonLinesFields(e));
    // The query the schema's comment shows.
    EXPECT_EQ(trim(mCh->query("SELECT field_values[indexOf(field_keys, 'small')] FROM "
                              "lumenfold_events FINAL WHERE event_id = 3")),
              "-498");
}

// Sends names and values that could break quoting, line framing or UTF-8 conversion, then compares
// the stored bytes with the text the JSON Lines export produces for the same rows.
TEST_F(UploadClickHouse, HostileContentArrivesExactlyAsTheJsonLinesExportHasIt) {
    const std::string store = mDir.file("s.db");
    {
        LF::Store::LmEventStore writer(store);
        // Half of a surrogate pair, which has no valid UTF-8 form. It is built by a cast because a
        // string literal can't name it with a universal character name.
        const std::wstring lone(1, static_cast<wchar_t>(0xDC00));
        writer.logEvent(new FieldsEvent(L"Quote\"s'\\", {textField(L"q", L"\"'`\\;--")}));
        writer.logEvent(
            new FieldsEvent(L"Nul", {textField(L"a\u0000b", std::wstring(L"x\0y", 3))}));
        writer.logEvent(new FieldsEvent(L"Lone" + lone, {textField(L"s" + lone, L"v" + lone)}));
        // Line and paragraph separators may stand unescaped in JSON, but newline, carriage return
        // and tab may not; a raw newline would also split the row in a line-based format.
        writer.logEvent(new FieldsEvent(L"Sep", {textField(L"l\u2028", L"p\u2029\u2028\n\r\t")}));
        // 1,048,576 characters of two UTF-8 bytes each make 2 MiB, four times the batch limit set
        // below. An event larger than the limit still has to be sent.
        writer.logEvent(
            new FieldsEvent(L"Big", {textField(L"mib", std::wstring(1 << 20, L'\u00e9'))}));
        std::vector<LmStoredField> many;
        for (int i = 0; i < 10000; ++i) {
            many.push_back(int32Field(L"k" + std::to_wstring(i), i));
        }
        writer.logEvent(new FieldsEvent(L"Many", many));
        // A character beyond the 16-bit range, an infinity, for which JSON has no number, and a
        // field with an empty name.
        writer.logEvent(
            new FieldsEvent(L"\U0001F600", {doubleField(L"inf", 1.0 / 0.0), boolField(L"", true)}));
    }
    const std::vector<LmStoredEvent> rows = readAll(store);
    ASSERT_EQ(rows.size(), 7u);
    LmStoreUploader::Settings s = clickHouseSettings(*mCh);
    s.batchBytes = 512 * 1024;
    const LmUploadResult r = drain(store, s);
    ASSERT_TRUE(r.drained) << r.error;
    EXPECT_EQ(r.eventsSent, 7u);

    // Type and fields come back as hex, so tabs and newlines inside them can't be confused with
    // TSV's own separators and each event stays on one line.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(mCh->query(
            "SELECT event_id, hex(type), hex(fields), length(field_keys) FROM lumenfold_events "
            "FINAL ORDER BY event_id FORMAT TSV"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // The export's own line for the event: its type as a JSON string,
        // its fields object as text.
        std::string line;
        LF::StoreExport::appendJsonLine(rows[i], line);
        const nlohmann::json exported = nlohmann::json::parse(line);
        const std::string type = exported["type"];
        const std::string fields = LF::Upload::jsonLinesFields(rows[i]);
        // Ties the two encoders together: the fields object must appear unchanged as the last
        // member of the exported line, right before the closing brace and newline.
        EXPECT_NE(line.find(",\"fields\":" + fields + "}\n"), std::string::npos);
        // The type is compared after JSON decoding, since the column holds the plain name, while
        // fields is compared as raw JSON text. The last column shows that no field was dropped,
        // even among the 10,000.
        EXPECT_EQ(lines[i], std::to_string(rows[i].id) + "\t" + hex(type) + "\t" + hex(fields) +
                                "\t" + std::to_string(rows[i].fields.size()));
    }
}

// The request callback kills and restarts the server from within the pass, so the outage falls at
// a fixed count of requests and not at a moment that depends on timing.
TEST_F(UploadClickHouse, AServerKilledDuringTheUploadAndStartedAgainGetsTheWholeBacklog) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 3000);
    LmStoreUploader::Settings s = clickHouseSettings(*mCh);
    // Makes 30 batches of the 3000 events, so the fifth request falls well inside the backlog.
    s.batchEvents = 100;
    int requests = 0;
    bool stopped = false;
    bool restarted = false;
    s.onRequest = [&](const LmUploadResult&) {
        ++requests;
        if (requests == 5) {
            mCh->control("kill");
            stopped = true;
        } else if (requests == 9) {
            mCh->control("restart");
            restarted = true;
        }
    };
    const LmUploadResult r = drain(store, s);
    // Without both events the rest would only show an ordinary upload.
    EXPECT_TRUE(stopped && restarted);
    EXPECT_TRUE(r.drained) << r.error;
    EXPECT_EQ(r.eventsSent, 3000u);
    // Four requests fall between the kill at the fifth call and the restart at the ninth, and each
    // has to be tried again.
    EXPECT_GE(r.retries, 4u);
    EXPECT_EQ(trim(mCh->query("SELECT count() FROM lumenfold_events FINAL")), "3000");
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
}

// Contrasts two kinds of refusal. When the server rejects the rows, they are set aside and the
// pass goes on; when it rejects the request as such, the pass stops and the rows stay pending.
TEST_F(UploadClickHouse, DataRefusalsAreSetAsideAndRequestRefusalsKeepEverything) {
    // A table whose type column cannot hold the events' type names.
    mCh->query("DROP TABLE IF EXISTS lumenfold_strict");
    // The type column is a Date, and a name such as "SequenceEvent" can't be parsed as one, so
    // each insert fails on its data.
    mCh->query(
        "CREATE TABLE lumenfold_strict (store_id String, event_id Int64, event_date Date, "
        "logged_at DateTime('UTC'), logged_at_micros Int64, type Date, fields String, "
        "field_keys Array(String), field_values Array(String)) ENGINE = ReplacingMergeTree "
        "ORDER BY (store_id, event_id)");
    {
        const std::string store = mDir.file("data.db");
        logSequence(store, 0, 120);
        LmStoreUploader::Settings s = clickHouseSettings(*mCh);
        s.table = "default.lumenfold_strict";
        s.batchEvents = 50;
        const LmUploadResult r = drain(store, s);
        // Drained means that nothing is pending, so a pass whose rows were all refused still
        // counts as drained.
        EXPECT_TRUE(r.drained) << r.error;
        EXPECT_EQ(r.refusedEvents, 120u);
        // Batches of 50, 50 and 20: a refused batch is neither sent again nor split.
        EXPECT_EQ(r.requests, 3u);
        LF::Store::LmEventStoreReader reader(store);
        EXPECT_EQ(reader.stats().refusedRows, 120u);
        std::vector<LF::Store::LmRefusedEvent> refused;
        reader.readRefused(0, 1, refused);
        ASSERT_EQ(refused.size(), 1u);
        // The stored reason carries the server's own error text, which starts its error number
        // with "Code: ".
        EXPECT_NE(refused[0].reason.find("Code: "), std::string::npos) << refused[0].reason;
    }
    struct Case {
        const char* name;
        std::string table;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {"unknown table", "no_such_table", mCh->authHeaders()},
        {"wrong password",
         "lumenfold_events",
         {"X-ClickHouse-User: lumenfold", "X-ClickHouse-Key: wrong-" + mCh->password()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string store = dir.file("s.db");
        logSequence(store, 0, 80);
        LmStoreUploader::Settings s = clickHouseSettings(*mCh);
        s.table = c.table;
        s.headers = c.headers;
        const LmUploadResult r = drain(store, s);
        EXPECT_FALSE(r.drained);
        // All 80 events fit one batch, and its refusal ends the pass without a retry, since the
        // same request would be refused again.
        EXPECT_EQ(r.requests, 1u);
        EXPECT_EQ(r.refusedEvents, 0u);
        EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
        // The wrong password contains the real one, so in that case this also fails if the error
        // repeats the header that was sent.
        EXPECT_EQ(r.error.find(mCh->password()), std::string::npos);
        EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 80u);
    }
}

// Sets up two servers whose directories come from the environment, separated by whitespace. Each
// gets a local events table and a Distributed table that reads from and writes to both.
class UploadCluster : public ::testing::Test {
protected:
    void SetUp() override {
        const char* shards = std::getenv("LUMENFOLD_CLICKHOUSE_SHARDS");
        if (shards == nullptr) {
            GTEST_SKIP() << "no ClickHouse cluster (run through with-servers.sh --cluster)";
        }
        std::istringstream in(shards);
        for (std::string d; in >> d;) {
            mShards.emplace_back(d);
        }
        // A failed assertion here keeps the test body from running, which indexes the shards as 0
        // and 1.
        ASSERT_EQ(mShards.size(), 2u);
        // The DDL the README shows for a cluster: the events table on each
        // shard, and a Distributed table over them, sharded by store.
        for (const ClickHouse& shard : mShards) {
            shard.query("DROP TABLE IF EXISTS lumenfold_events_all");
            shard.query("DROP TABLE IF EXISTS lumenfold_events");
            shard.query(eventsTableSql());
            shard.query(
                "CREATE TABLE IF NOT EXISTS lumenfold_events_all AS lumenfold_events "
                "ENGINE = Distributed(lumenfold_shards, default, lumenfold_events, "
                "sipHash64(store_id))");
        }
    }
    std::vector<ClickHouse> mShards;
    TempDir mDir;
};

// Uploads eight stores through alternating shards, and one of them a second time, then checks the
// totals through the Distributed table and the placement through the local ones.
TEST_F(UploadCluster, EveryEventOfEveryStoreIsReadBackExactlyOnceAcrossTwoShards) {
    constexpr int kStores = 8;
    constexpr int kEvents = 400;
    std::set<std::string> ids;
    for (int i = 0; i < kStores; ++i) {
        const std::string store = mDir.file("s" + std::to_string(i) + ".db");
        logSequence(store, 0, kEvents);
        ids.insert(storeIdOf(store));
        // Copied before its upload, while all 400 events are still pending.
        if (i == 0) {
            copyFile(store, mDir.file("again.db"));
        }
        // Each store through another shard's HTTP interface; the insert is
        // accepted once the shards have it.
        LmStoreUploader::Settings s =
            clickHouseSettings(mShards[i % 2], "?insert_distributed_sync=1");
        s.table = "lumenfold_events_all";
        s.batchEvents = 150;
        const LmUploadResult r = drain(store, s);
        ASSERT_TRUE(r.drained) << r.error;
        EXPECT_EQ(r.eventsSent, static_cast<std::uint64_t>(kEvents));
    }
    // One store twice: its rows land on the same shard, and count once.
    LmStoreUploader::Settings s = clickHouseSettings(mShards[1], "?insert_distributed_sync=1");
    s.table = "lumenfold_events_all";
    ASSERT_TRUE(drain(mDir.file("again.db"), s).drained);

    const std::string total = std::to_string(kStores * kEvents);
    for (const ClickHouse& shard : mShards) {
        // Each shard must report the full 8 * 400 = 3200, whichever one is asked. FINAL folds
        // duplicates within a shard, so the repeated store counts once only because the sharding
        // key sends its rows to the same place again.
        EXPECT_EQ(trim(shard.query("SELECT count() FROM lumenfold_events_all FINAL")), total);
        // Counts distinct keys without FINAL, so it confirms that no event is missing whether or
        // not duplicates have been merged.
        EXPECT_EQ(
            trim(shard.query("SELECT uniqExact(store_id, event_id) FROM lumenfold_events_all")),
            total);
    }
    // Each store lives wholly on one shard.
    std::map<std::string, int> shardOf;
    long sum = 0;
    for (std::size_t i = 0; i < mShards.size(); ++i) {
        // Asks the local table, which shows only the rows this shard holds.
        std::istringstream in(mShards[i].query(
            "SELECT store_id, count() FROM lumenfold_events FINAL GROUP BY store_id FORMAT TSV"));
        for (std::string store; in >> store;) {
            long n = 0;
            in >> n;
            EXPECT_EQ(n, kEvents) << store;
            // The query groups by store, so a shard lists a store once; meeting it again means its
            // rows are split.
            EXPECT_EQ(shardOf.count(store), 0u) << store << " on both shards";
            shardOf[store] = static_cast<int>(i);
            EXPECT_EQ(ids.count(store), 1u);
            sum += n;
        }
    }
    // Together with the 400 per store above, this shows that all eight stores were found.
    EXPECT_EQ(sum, kStores * kEvents);
    // Printed and not checked, because the hash of the store ids decides the split and may leave
    // it uneven.
    std::printf("stores per shard: %d and %d\n",
                static_cast<int>(std::count_if(shardOf.begin(), shardOf.end(),
                                               [](const auto& p) { return p.second == 0; })),
                static_cast<int>(std::count_if(shardOf.begin(), shardOf.end(),
                                               [](const auto& p) { return p.second == 1; })));
}

}  // namespace
