// The write-ahead log beside a store, counted in bytes: it stays bounded
// while a drainer reads and acknowledges between the writer's batches, also
// when other readers read across the writer's commits, and the reader keeps
// no transaction open between its calls.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;

std::uint64_t sizeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Another program's connection, reading in a transaction of its own.
class OtherReader {
public:
    explicit OtherReader(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // A first read, so that the connection knows the file's log.
        EXPECT_EQ(
            sqlite3_exec(mDb, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    ~OtherReader() { sqlite3_close(mDb); }
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;

    void begin() {
        ASSERT_EQ(
            sqlite3_exec(mDb, "BEGIN; SELECT count(*) FROM events;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        mReading = true;
    }
    void end() {
        ASSERT_EQ(sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        mReading = false;
    }
    bool reading() const { return mReading; }
    sqlite3* get() const { return mDb; }

private:
    sqlite3* mDb = nullptr;
    bool mReading = false;
};

constexpr int kRowsPerBatch = 50;

// Logs a batch and commits it; halfway is called after half of its events.
void logBatch(LmEventStore& store, std::int64_t& seq,
              const std::function<void()>& halfway = nullptr) {
    for (int i = 0; i < kRowsPerBatch; ++i) {
        if (i == kRowsPerBatch / 2 && halfway) {
            halfway();
        }
        store.logEvent(new FieldsEvent(
            L"Padded", {int64Field(L"seq", seq++), textField(L"pad", std::wstring(1000, L'x'))}));
    }
    store.flush();
}

TEST(StoreWriteAheadLog, StaysBoundedWhileADrainerEmptiesTheStoreBetweenBatches) {
    struct Case {
        const char* name;
        bool acrossEachCommit;  // another reader reads from the middle of each
                                // batch across its commit
        int heldUntil;          // or holds one read from the start to this batch
        int measureFrom;        // the batches after which the log is measured
        bool acknowledge;       // the drainer acknowledges each batch it reads
    };
    const Case cases[] = {
        {"a drainer alone", false, 0, 0, true},
        {"another reader's read across each commit", true, 0, 0, true},
        // An exporter that reads each batch as it comes and acknowledges
        // later: no commit but the writer's.
        {"another reader's read across each commit, no acknowledgement", true, 0, 0, false},
        // While it is held nothing can be done (SQLite keeps every frame it
        // may read); soon after, the log is back under the bound.
        {"another reader's read held across 60 batches, then ended", false, 60, 62, true},
    };
    constexpr int kBatches = 240;                             // 12 MB of rows
    constexpr std::uint64_t kBound = std::uint64_t{5} << 20;  // 4 MiB and a margin
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        LmEventStore::Settings settings;
        settings.durability = LmEventStore::Durability::Normal;
        settings.maxBytes = 1024 * 1024;
        LmEventStore store(path, settings);
        LmEventStoreReader drainer(path);
        OtherReader other(path);
        std::vector<LmStoredEvent> rows;
        std::int64_t seq = 0;
        std::uint64_t largest = 0;
        std::int64_t drained = 0;
        std::int64_t last = 0;
        for (int batch = 0; batch < kBatches; ++batch) {
            if (batch == 0 && c.heldUntil > 0) {
                other.begin();
            }
            logBatch(store, seq, [&] {
                if (c.acrossEachCommit) {
                    other.begin();
                }
            });
            if (other.reading() && (c.acrossEachCommit || batch + 1 == c.heldUntil)) {
                other.end();
            }
            const std::size_t n = drainer.readPending(last, 0, rows);
            if (n != 0) {
                drained += static_cast<std::int64_t>(n);
                last = rows[n - 1].id;
                if (c.acknowledge) {
                    drainer.acknowledge(last);
                }
            }
            if (batch >= c.measureFrom) {
                const std::uint64_t wal = sizeOf(path + "-wal");
                largest = wal > largest ? wal : largest;
            }
        }
        EXPECT_EQ(drained, seq);
        EXPECT_LE(largest, kBound);
        std::printf("%s: the log's largest size %llu bytes\n", c.name,
                    static_cast<unsigned long long>(largest));
    }
}

// The log's restarts, read from its header: SQLite counts them in its
// checkpoint sequence number (bytes 12 to 15, big-endian).
std::uint32_t logRestarts(const std::string& walPath) {
    std::FILE* file = std::fopen(walPath.c_str(), "rb");
    unsigned char header[16] = {};
    const bool read =
        file != nullptr && std::fread(header, 1, sizeof header, file) == sizeof header;
    if (file != nullptr) {
        std::fclose(file);
    }
    return read ? std::uint32_t{header[12]} << 24 | std::uint32_t{header[13]} << 16 |
                      std::uint32_t{header[14]} << 8 | header[15]
                : 0;
}

// Each commit of a small event writes two pages (its row's and the
// counters'); the log is copied into the database once per 256 such commits,
// as often as a log of the rows' pages alone would be, not once per 128, and
// its size stays bounded. Counted in the log's restarts over 2,048 commits.
TEST(StoreWriteAheadLog, IsCopiedOncePer256CommitsOfOneSmallEvent) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore::Settings settings;
    settings.durability = LmEventStore::Durability::Normal;
    LmEventStore store(path, settings);
    store.logEvent(sequenceEvent(0));
    store.flush();
    const std::uint32_t first = logRestarts(path + "-wal");
    std::uint64_t largest = 0;
    for (int i = 1; i <= 2048; ++i) {
        store.logEvent(sequenceEvent(i));
        store.flush();
        const std::uint64_t wal = sizeOf(path + "-wal");
        largest = wal > largest ? wal : largest;
    }
    const std::uint32_t restarts = logRestarts(path + "-wal") - first;
    EXPECT_GE(restarts, 7u);
    EXPECT_LE(restarts, 8u);
    // 512 frames of a 4 KiB page and its 24-byte header, and the log's header.
    EXPECT_LE(largest, 32u + 513u * (4096u + 24u));
}

// After each of the reader's operations, another connection's checkpoint
// copies the whole log and empties it: it would wait, and fail, for a read
// transaction the reader kept open.
TEST(StoreWriteAheadLog, TheReaderKeepsNoTransactionOpenBetweenCalls) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    LmEventStore store(path);
    std::int64_t seq = 0;
    logBatch(store, seq);
    LmEventStoreReader reader(path);
    std::vector<LmStoredEvent> rows;
    std::vector<LF::Store::LmRefusedEvent> refused;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"readPending of a part", [&] { reader.readPending(0, 3, rows); }},
        {"readPending of all", [&] { reader.readPending(0, 0, rows); }},
        {"stats", [&] { reader.stats(); }},
        {"check", [&] { reader.check(); }},
        {"setAside", [&] { reader.setAside(1, 2, "refused"); }},
        {"readRefused of a part", [&] { reader.readRefused(0, 1, refused); }},
        {"restoreRefused", [&] { reader.restoreRefused(1, 1); }},
        {"deleteRefused", [&] { reader.deleteRefused(2, 2); }},
        {"acknowledge", [&] { reader.acknowledge(10); }},
    };
    OtherReader other(path);
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.first);
        logBatch(store, seq);  // something in the log to copy
        operation.second();
        int logFrames = -1;
        int copiedFrames = -1;
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(other.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                            &logFrames, &copiedFrames),
                  SQLITE_OK)
            << sqlite3_errmsg(other.get());
        EXPECT_EQ(sizeOf(path + "-wal"), 0u) << logFrames << " " << copiedFrames;
    }
}

}  // namespace
