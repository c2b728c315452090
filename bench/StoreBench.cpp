// The event store's paths against their references: logEvent of an action,
// with a commit every 1,000 events, against the echo of the same action;
// logEvent of events of 1, 16 and 500 keys against a bare prepared SQLite
// insert of the bytes the store writes for them; a flush against a bare
// SQLite commit with the same pragmas (and, for context, one that also
// writes the counters' page), and the two in turn; logEvent and a flush of
// every event against a bare BEGIN IMMEDIATE, insert and COMMIT; the export
// of 100,000 rows against SQLite reading the same rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "storeexport/LmStoreExport.h"

namespace LumenfoldBench {

namespace {

using LF::Logging::LmLoggableEvent;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoredEvent;

constexpr std::size_t kCommitEvery = 1000;
constexpr std::int64_t kExportRows = 100000;

// A fresh folder in the run's folder, removed with its files. Not ok() when
// there is no run folder or the folder cannot be made; file() is then empty.
class BenchDir {
public:
    BenchDir() {
        std::string pattern = runFile("store-bench-XXXXXX");
        if (!pattern.empty() && ::mkdtemp(&pattern[0]) != nullptr) {
            mPath = pattern;
        }
    }
    ~BenchDir() { removeTree(mPath); }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    bool ok() const { return !mPath.empty(); }
    std::string file(const char* name) const {
        return mPath.empty() ? std::string() : mPath + "/" + name;
    }

private:
    std::string mPath;
};

// Events made outside the timing, handed out one at a time.
class ActionPool {
public:
    explicit ActionPool(std::size_t size, std::function<LmLoggableEvent*()> make = newAction)
        : mSize(size), mMake(std::move(make)) {
        refill();
    }
    ~ActionPool() {
        for (std::size_t i = mNext; i < mEvents.size(); ++i) {
            delete mEvents[i];
        }
    }
    ActionPool(const ActionPool&) = delete;
    ActionPool& operator=(const ActionPool&) = delete;

    LmLoggableEvent* next() { return mEvents[mNext++]; }
    bool empty() const { return mNext == mEvents.size(); }
    // Answers the allocations it made, to be left out of the benchmark's count.
    std::uint64_t refill() {
        const std::uint64_t start = allocationCount();
        mEvents.clear();
        mNext = 0;
        for (std::size_t i = 0; i < mSize; ++i) {
            mEvents.push_back(mMake());
        }
        return allocationCount() - start;
    }

private:
    std::size_t mSize;
    std::function<LmLoggableEvent*()> mMake;
    std::vector<LmLoggableEvent*> mEvents;
    std::size_t mNext = 0;
};

// logEvent of one action made by createAction, the store committing after
// every 1,000th (the commit, with its fsync, inside the timing). The store
// has its default settings (FULL durability, a 64 MiB bound).
void storeLogEvent(benchmark::State& state) {
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    LmEventStore store(dir.file("events.db"));
    ActionPool pool(kCommitEvery);
    std::uint64_t excluded = 0;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        store.logEvent(pool.next());
        if (pool.empty()) {
            store.flush();
            state.PauseTiming();
            excluded += pool.refill();
            state.ResumeTiming();
        }
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocationCount() - start - excluded),
                           benchmark::Counter::kAvgIterations);
    store.flush();
}

// The least a durable commit costs: one page written in place into a file of
// the same folder, and one fsync.
void fsyncFloor(benchmark::State& state) {
    BenchDir dir;
    const int fd = dir.ok() ? ::open(dir.file("page.bin").c_str(), O_RDWR | O_CREAT, 0644) : -1;
    if (fd < 0) {
        state.SkipWithError("cannot open a file");
        return;
    }
    std::vector<char> page(4096, 'p');
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
        ::fsync(fd) != 0) {
        state.SkipWithError("cannot write the file");
    }
    for (auto _ : state) {
        state.PauseTiming();  // as the flush pauses to log its event
        ++page[0];
        state.ResumeTiming();
        if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("cannot write the file");
            break;
        }
    }
    ::close(fd);
}

// The store's pragmas and durability, set on a bare connection as the store
// sets them on its own.
bool setStorePragmas(sqlite3* db, LmEventStore::Durability durability) {
    const char* const pragmas[] = {
        "PRAGMA journal_mode=WAL",
        durability == LmEventStore::Durability::Normal ? "PRAGMA synchronous=NORMAL"
                                                       : "PRAGMA synchronous=FULL",
        "PRAGMA wal_autocheckpoint=256", "PRAGMA journal_size_limit=4194304"};
    for (const char* pragma : pragmas) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// One row as the store writes it: its type name column (TEXT or BLOB) and
// its fields, read back from a store that logged the event.
struct EncodedRow {
    std::string type;
    bool typeIsText = true;
    std::string fields;
    std::int64_t size = 0;
};

bool encodedRowOf(const BenchDir& dir, LmLoggableEvent* event, EncodedRow& row) {
    const std::string file = dir.file("sample.db");
    {
        LmEventStore store(file);
        store.logEvent(event);
    }
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                              nullptr) == SQLITE_OK;
    sqlite3_stmt* select = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "SELECT type, fields, size FROM events", -1, &select,
                                  nullptr) == SQLITE_OK;
    ok = ok && sqlite3_step(select) == SQLITE_ROW;
    if (ok) {
        row.typeIsText = sqlite3_column_type(select, 0) == SQLITE_TEXT;
        const auto* type = static_cast<const char*>(sqlite3_column_blob(select, 0));
        row.type.assign(type, static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        const auto* fields = static_cast<const char*>(sqlite3_column_blob(select, 1));
        row.fields.assign(fields, static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
        row.size = sqlite3_column_int64(select, 2);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return ok;
}

// What a bare commit writes beside the rows.
enum class BareCounters {
    None,  // nothing
    // One counter's row of store_state (next_id): the least the store's file
    // needs beside the rows, one page more in every commit.
    One,
    // rows, bytes and next_id, in the statement the store saves them with.
    Store
};

// A bare connection to a new, empty store file (the schema made by the
// store), with the store's pragmas and its insert prepared. With counters
// other than None every commit writes two pages, so the log is copied every
// 512 frames: every 256 commits, as the store copies it (and as the log of
// the rows alone is copied every 256 frames).
class BareStore {
public:
    BareStore(const BenchDir& dir, LmEventStore::Durability durability,
              BareCounters counters = BareCounters::None) {
        const std::string file = dir.file("bare.db");
        { LmEventStore store(file); }
        mOk = sqlite3_open_v2(file.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                              nullptr) == SQLITE_OK &&
              setStorePragmas(mDb, durability) &&
              (counters == BareCounters::None ||
               sqlite3_exec(mDb, "PRAGMA wal_autocheckpoint=512", nullptr, nullptr, nullptr) ==
                   SQLITE_OK) &&
              sqlite3_prepare_v2(mDb,
                                 "INSERT INTO events (id, logged_at, type, fields, size)"
                                 " VALUES (?5, ?1, ?2, ?3, ?4)",
                                 -1, &mInsert, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(mDb, "BEGIN IMMEDIATE", -1, &mBegin, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(mDb, "COMMIT", -1, &mCommit, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(mDb, "UPDATE store_state SET value = ?1 WHERE name = 'next_id'",
                                 -1, &mCounter, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(mDb,
                                 "REPLACE INTO store_state (name, value)"
                                 " VALUES ('rows', ?1), ('bytes', ?2), ('next_id', ?3)",
                                 -1, &mCounters, nullptr) == SQLITE_OK;
    }
    ~BareStore() {
        sqlite3_finalize(mInsert);
        sqlite3_finalize(mBegin);
        sqlite3_finalize(mCommit);
        sqlite3_finalize(mCounter);
        sqlite3_finalize(mCounters);
        sqlite3_close(mDb);
    }
    BareStore(const BareStore&) = delete;
    BareStore& operator=(const BareStore&) = delete;

    bool ok() const { return mOk; }
    bool begin() { return run(mBegin); }
    bool commit() { return run(mCommit); }
    // The counters as counters says, then the commit. Not inlined, so that
    // callgrind counts it on its own (against LmEventStore::flush).
    [[gnu::noinline]] bool commitWith(BareCounters counters) {
        switch (counters) {
            case BareCounters::None:
                break;
            case BareCounters::One:
                sqlite3_bind_int64(mCounter, 1, mNextId);
                if (!run(mCounter)) {
                    return false;
                }
                break;
            case BareCounters::Store:
                mRows += mInserted;
                mBytes += mInsertedBytes;
                sqlite3_bind_int64(mCounters, 1, mRows);
                sqlite3_bind_int64(mCounters, 2, mBytes);
                sqlite3_bind_int64(mCounters, 3, mNextId);
                if (!run(mCounters)) {
                    return false;
                }
                break;
        }
        mInserted = 0;
        mInsertedBytes = 0;
        return run(mCommit);
    }
    // The row with the next id and the time now, as the store inserts it.
    bool insert(const EncodedRow& row) {
        const std::int64_t loggedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
        sqlite3_bind_int64(mInsert, 1, loggedAt);
        if (row.typeIsText) {
            sqlite3_bind_text(mInsert, 2, row.type.data(), static_cast<int>(row.type.size()),
                              SQLITE_STATIC);
        } else {
            sqlite3_bind_blob(mInsert, 2, row.type.data(), static_cast<int>(row.type.size()),
                              SQLITE_STATIC);
        }
        sqlite3_bind_blob(mInsert, 3, row.fields.data(), static_cast<int>(row.fields.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(mInsert, 4, row.size);
        sqlite3_bind_int64(mInsert, 5, mNextId++);
        ++mInserted;
        mInsertedBytes += row.size;
        return run(mInsert);
    }

private:
    static bool run(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        return rc == SQLITE_DONE;
    }

    sqlite3* mDb = nullptr;
    sqlite3_stmt* mInsert = nullptr;
    sqlite3_stmt* mBegin = nullptr;
    sqlite3_stmt* mCommit = nullptr;
    sqlite3_stmt* mCounter = nullptr;
    sqlite3_stmt* mCounters = nullptr;
    std::int64_t mNextId = 1;
    // The counters BareCounters::Store saves, and what the open transaction
    // inserted.
    std::int64_t mRows = 0;
    std::int64_t mBytes = 0;
    std::int64_t mInserted = 0;
    std::int64_t mInsertedBytes = 0;
    bool mOk = false;
};

// The writes of a key-value event of some number of keys: keys as the
// echo's key-value events have them ("event", "method", ..., numbered past
// five), texts of 10 characters.
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

const Pairs& pairsOf(int keys) {
    static std::map<int, Pairs> all;
    Pairs& pairs = all[keys];
    if (pairs.empty()) {
        static const wchar_t* const kNames[] = {L"event", L"method", L"attempt", L"platform",
                                                L"paired"};
        for (int i = 0; i < keys; ++i) {
            std::wstring key = kNames[i % 5];
            if (keys > 5) {
                key += L"_" + std::to_wstring(i);
            }
            pairs.emplace_back(key, L"value-" + std::to_wstring(1000 + 37 * i));
        }
    }
    return pairs;
}

// An event that writes shared texts and owns nothing, so that its own
// writing and deletion cost next to nothing and what is timed is the
// store's work (a host's event with a property tree of 500 keys costs more
// to delete than a bare insert of its row).
class KeyedEvent final : public LmLoggableEvent {
public:
    explicit KeyedEvent(const Pairs& pairs) : mPairs(&pairs) {}
    std::wstring getTypeName() const override { return L"KeyValueEvent"; }
    void write(LF::IO::LmKeyValueSink& sink) const override {
        LmLoggableEvent::write(sink);  // the timestamp and the thread
        for (const auto& [key, value] : *mPairs) {
            sink.writeString(key, value);
        }
    }

private:
    const Pairs* mPairs;
};

LmLoggableEvent* keyedEvent(int keys) {
    return new KeyedEvent(pairsOf(keys));
}

// logEvent of a keyed event of the given number of keys, made outside the
// timing, into a store without a size bound
// (so that both sides of the pair only insert) and the default commit
// policy (a commit every 1,000 events, inside the timing).
void storeLogKeyed(benchmark::State& state, int keys) {
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    LmEventStore::Settings settings;
    settings.maxBytes = 0;
    LmEventStore store(dir.file("events.db"), settings);
    ActionPool pool(kCommitEvery, [keys] { return keyedEvent(keys); });
    // A first round, so that the counted allocations are the steady state's.
    while (!pool.empty()) {
        store.logEvent(pool.next());
    }
    pool.refill();
    std::uint64_t excluded = 0;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        store.logEvent(pool.next());
        if (pool.empty()) {
            state.PauseTiming();
            excluded += pool.refill();
            state.ResumeTiming();
        }
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocationCount() - start - excluded),
                           benchmark::Counter::kAvgIterations);
}

// The least work that stores the same row: a bare prepared insert of the
// bytes the store writes for the same event (its own encoding, read back;
// takes ownership of the event), with the next id and the time now, in WAL
// with the store's pragmas, and a commit after every 1,000th.
void bareInsertOf(benchmark::State& state, LmLoggableEvent* event) {
    std::unique_ptr<LmLoggableEvent> owned(event);
    BenchDir dir;
    EncodedRow row;
    if (!dir.ok() || !encodedRowOf(dir, owned.release(), row)) {
        state.SkipWithError("cannot make the sample row");
        return;
    }
    BareStore bare(dir, LmEventStore::Durability::Full);
    if (!bare.ok() || !bare.begin()) {
        state.SkipWithError("cannot open the bare store");
        return;
    }
    std::size_t pending = 0;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        if (!bare.insert(row)) {
            state.SkipWithError("the insert failed");
            break;
        }
        if (++pending == kCommitEvery) {
            pending = 0;
            if (!bare.commit() || !bare.begin()) {
                state.SkipWithError("the commit failed");
                break;
            }
        }
    }
    reportAllocations(state, start);
    bare.commit();
}

void bareInsertKeyed(benchmark::State& state, int keys) {
    bareInsertOf(state, keyedEvent(keys));
}

// The same for the action of store/logEvent: what any store of its bytes
// costs at least, against the echo of the same action.
void bareInsertAction(benchmark::State& state) {
    bareInsertOf(state, newAction());
}

// flush of a transaction holding one logged action (logged outside the
// timing): the write-ahead log's frames, and with FULL durability one fsync.
void storeFlushWith(benchmark::State& state, LmEventStore::Durability durability) {
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    LmEventStore::Settings settings;
    settings.durability = durability;
    LmEventStore store(dir.file("events.db"), settings);
    for (int i = 0; i < 100; ++i) {
        store.logEvent(newAction());
        store.flush();
    }
    for (auto _ : state) {
        state.PauseTiming();
        store.logEvent(newAction());
        state.ResumeTiming();
        store.flush();
    }
}

// The least a commit of one such event costs: the store's bytes of the
// action inserted by a bare connection with the store's pragmas (outside the
// timing), and the bare commit; with counters, what the commit writes of
// store_state first, inside the timing.
void bareCommit(benchmark::State& state, LmEventStore::Durability durability,
                BareCounters counters) {
    BenchDir dir;
    EncodedRow row;
    if (!dir.ok() || !encodedRowOf(dir, newAction(), row)) {
        state.SkipWithError("cannot make the sample row");
        return;
    }
    BareStore bare(dir, durability, counters);
    if (!bare.ok()) {
        state.SkipWithError("cannot open the bare store");
        return;
    }
    for (int i = 0; i < 100; ++i) {
        bare.begin();
        bare.insert(row);
        bare.commitWith(counters);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool inserted = bare.begin() && bare.insert(row);
        state.ResumeTiming();
        if (!inserted || !bare.commitWith(counters)) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
}

// logEvent of one action (made outside the timing) and a flush, NORMAL
// durability: a host that commits every event pays this per event.
void storeLogEventFlush(benchmark::State& state) {
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    LmEventStore::Settings settings;
    settings.durability = LmEventStore::Durability::Normal;
    LmEventStore store(dir.file("events.db"), settings);
    ActionPool pool(kCommitEvery);
    for (int i = 0; i < 100; ++i) {
        store.logEvent(pool.next());
        store.flush();
    }
    for (auto _ : state) {
        if (pool.empty()) {
            state.PauseTiming();
            pool.refill();
            state.ResumeTiming();
        }
        store.logEvent(pool.next());
        store.flush();
    }
}

// The least work of the same cycle: BEGIN IMMEDIATE, a bare insert of the
// store's bytes of the action, COMMIT, NORMAL durability, nothing else.
void bareBeginInsertCommit(benchmark::State& state) {
    BenchDir dir;
    EncodedRow row;
    if (!dir.ok() || !encodedRowOf(dir, newAction(), row)) {
        state.SkipWithError("cannot make the sample row");
        return;
    }
    BareStore bare(dir, LmEventStore::Durability::Normal);
    if (!bare.ok()) {
        state.SkipWithError("cannot open the bare store");
        return;
    }
    for (int i = 0; i < 100; ++i) {
        bare.begin();
        bare.insert(row);
        bare.commit();
    }
    for (auto _ : state) {
        if (!bare.begin() || !bare.insert(row) || !bare.commit()) {
            state.SkipWithError("the transaction failed");
            break;
        }
    }
}

double medianOf(std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A flush and a bare commit (with counters as given) of the same action in
// turn, in the same folder, each timed on its own with the steady clock and
// the order alternating: on a shared disk the time of a synchronisation
// moves between runs by more than the two differ, and a pair sees the disk
// as it is at that moment; and the benchmark's own timer (paused and resumed
// around the work outside the timing) is not in either time. Reports the
// median of each side's times (flush_us, bare_us) and of the pairs' ratios
// (ratio); the benchmark's own time is both together.
void pairedFlush(benchmark::State& state, LmEventStore::Durability durability,
                 BareCounters counters) {
    BenchDir dir;
    EncodedRow row;
    if (!dir.ok() || !encodedRowOf(dir, newAction(), row)) {
        state.SkipWithError("cannot make the sample row");
        return;
    }
    LmEventStore::Settings settings;
    settings.durability = durability;
    LmEventStore store(dir.file("events.db"), settings);
    BareStore bare(dir, durability, counters);
    if (!bare.ok()) {
        state.SkipWithError("cannot open the bare store");
        return;
    }
    for (int i = 0; i < 100; ++i) {
        store.logEvent(newAction());
        store.flush();
        bare.begin();
        bare.insert(row);
        bare.commitWith(counters);
    }
    using Clock = std::chrono::steady_clock;
    const auto micros = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    std::vector<double> flushes;
    std::vector<double> commits;
    std::vector<double> ratios;
    bool flushFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        store.logEvent(newAction());
        const bool inserted = bare.begin() && bare.insert(row);
        state.ResumeTiming();
        if (!inserted) {
            state.SkipWithError("the insert failed");
            break;
        }
        double flush = 0;
        double commit = 0;
        bool committed = true;
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            if ((side == 0) == flushFirst) {
                store.flush();
                flush = micros(Clock::now() - start);
            } else {
                committed = bare.commitWith(counters);
                commit = micros(Clock::now() - start);
            }
        }
        if (!committed) {
            state.SkipWithError("the commit failed");
            break;
        }
        flushFirst = !flushFirst;
        flushes.push_back(flush);
        commits.push_back(commit);
        ratios.push_back(commit > 0 ? flush / commit : 0);
    }
    state.counters["flush_us"] = medianOf(flushes);
    state.counters["bare_us"] = medianOf(commits);
    state.counters["ratio"] = medianOf(ratios);
}

// A store of 100,000 actions, made once for every run of the export
// benchmarks and removed with the run's folder. Answers its path, or an
// empty path with the reason in error when it could not be made (then every
// later call answers the same).
const std::string& exportStore(std::string& error) {
    static BenchDir dir;
    static std::string failure;
    static const std::string path = []() -> std::string {
        const std::string file = dir.file("export.db");
        if (file.empty()) {
            failure = "cannot make a folder";
            return file;
        }
        try {
            LmEventStore::Settings settings;
            settings.maxBytes = 0;
            LmEventStore store(file, settings);
            for (std::int64_t i = 0; i < kExportRows; ++i) {
                store.logEvent(newAction());
                if ((i + 1) % 1000 == 0) {
                    store.flush();
                }
            }
        } catch (const std::exception& e) {
            failure = std::string("cannot make the store: ") + e.what();
            return std::string();
        }
        return file;
    }();
    error = failure;
    return path;
}

// Every row of the export's store read in batches of 1,000 with read
// (reader, after id, batch) and each batch's lines built with encode (row,
// out), not written out.
template <typename Batch, typename Read, typename Encode>
void exportEveryRow(benchmark::State& state, Read read, Encode encode) {
    std::string error;
    const std::string& path = exportStore(error);
    if (path.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    LmEventStoreReader reader(path);
    Batch batch;
    std::string out;
    for (auto _ : state) {
        std::int64_t last = 0;
        std::int64_t rows = 0;
        while (const std::size_t n = read(reader, last, batch)) {
            out.clear();
            for (std::size_t i = 0; i < n; ++i) {
                encode(batch[i], out);
            }
            benchmark::DoNotOptimize(out.data());
            last = batch[n - 1].id;
            rows += static_cast<std::int64_t>(n);
        }
        if (rows != kExportRows) {
            state.SkipWithError("the export did not read every row");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kExportRows);
}

// The tool's export of every row as JSON Lines: the rows read as stored, and
// their lines built from the rows' bytes.
void storeExport(benchmark::State& state) {
    LF::StoreExport::LmRowEncoder encoder;
    exportEveryRow<std::vector<LF::Store::LmStoredRow>>(
        state,
        [](LmEventStoreReader& reader, std::int64_t after, auto& batch) {
            return reader.readPendingRows(after, 1000, batch);
        },
        [&encoder](const LF::Store::LmStoredRow& row, std::string& out) {
            encoder.appendJsonLine(row, out);
        });
}

// The same through the decoded events (readPending, wide texts), as the
// tool exported before it read rows as stored: for comparison.
void storeExportDecoded(benchmark::State& state) {
    exportEveryRow<std::vector<LmStoredEvent>>(
        state,
        [](LmEventStoreReader& reader, std::int64_t after, auto& batch) {
            return reader.readPending(after, 1000, batch);
        },
        [](const LmStoredEvent& event, std::string& out) {
            LF::StoreExport::appendJsonLine(event, out);
        });
}

// SQLite alone: every row of the same store stepped through in id order,
// its columns fetched, nothing decoded.
void storeExportFloor(benchmark::State& state) {
    std::string error;
    const std::string& path = exportStore(error);
    if (path.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("cannot open the store");
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, logged_at, type, fields FROM events ORDER BY id", -1,
                       &select, nullptr);
    for (auto _ : state) {
        std::int64_t rows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
            benchmark::DoNotOptimize(sqlite3_column_blob(select, 2));
            benchmark::DoNotOptimize(sqlite3_column_blob(select, 3));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, 3));
            ++rows;
        }
        sqlite3_reset(select);
        benchmark::DoNotOptimize(bytes);
        if (rows != kExportRows) {
            state.SkipWithError("the floor did not read every row");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kExportRows);
    sqlite3_finalize(select);
    sqlite3_close(db);
}

}  // namespace

void registerStoreBenchmarks() {
    registerBenchmark("store/logEvent", storeLogEvent);
    registerBenchmark("store/bare/action", bareInsertAction);
    for (const int keys : {1, 16, 500}) {
        const std::string suffix = "/kv" + std::to_string(keys);
        registerBenchmark(("store/logEvent" + suffix).c_str(), storeLogKeyed, keys);
        registerBenchmark(("store/bare" + suffix).c_str(), bareInsertKeyed, keys);
    }
    const auto full = LmEventStore::Durability::Full;
    const auto normal = LmEventStore::Durability::Normal;
    const auto none = BareCounters::None;
    const auto one = BareCounters::One;
    const auto store = BareCounters::Store;
    registerBenchmark("store/flush", storeFlushWith, full)->UseRealTime();
    registerBenchmark("store/bare-commit", bareCommit, full, none)->UseRealTime();
    registerBenchmark("store/bare-commit/counter", bareCommit, full, one)->UseRealTime();
    registerBenchmark("store/bare-commit/counters", bareCommit, full, store)->UseRealTime();
    registerBenchmark("store/flush/normal", storeFlushWith, normal)->UseRealTime();
    registerBenchmark("store/bare-commit/normal", bareCommit, normal, none)->UseRealTime();
    registerBenchmark("store/bare-commit/counter/normal", bareCommit, normal, one)->UseRealTime();
    registerBenchmark("store/bare-commit/counters/normal", bareCommit, normal, store)
        ->UseRealTime();
    registerBenchmark("store/flush-paired", pairedFlush, full, none)->UseRealTime();
    registerBenchmark("store/flush-paired/normal", pairedFlush, normal, none)->UseRealTime();
    registerBenchmark("store/flush-paired/counter", pairedFlush, full, one)->UseRealTime();
    registerBenchmark("store/flush-paired/counter/normal", pairedFlush, normal, one)->UseRealTime();
    registerBenchmark("store/fsync-floor", fsyncFloor)->UseRealTime();
    registerBenchmark("store/logEvent-flush", storeLogEventFlush)->UseRealTime();
    registerBenchmark("store/bare/begin-insert-commit", bareBeginInsertCommit)->UseRealTime();
    registerBenchmark("store/export", storeExport)->UseRealTime()->Unit(benchmark::kMillisecond);
    registerBenchmark("store/export/decoded", storeExportDecoded)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    registerBenchmark("store/export-floor", storeExportFloor)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace LumenfoldBench
