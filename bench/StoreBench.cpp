// The event store's paths against their references: logEvent of an action,
// with a commit every 1,000 events, against the echo of the same action; a
// flush with FULL durability against one bare fsync after a one-page write;
// the export of 100,000 rows against SQLite reading the same rows.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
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

// A fresh folder in the working folder (build-bench/bench: on the disk, as a
// host's store would be), removed with its files.
class BenchDir {
public:
    BenchDir() {
        char pattern[] = "store-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            mPath = pattern;
        }
    }
    ~BenchDir() {
        if (!mPath.empty()) {
            ::nftw(
                mPath.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    bool ok() const { return !mPath.empty(); }
    std::string file(const char* name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Actions made outside the timing, handed out one at a time.
class ActionPool {
public:
    explicit ActionPool(std::size_t size) : mSize(size) { refill(); }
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
            mEvents.push_back(newAction());
        }
        return allocationCount() - start;
    }

private:
    std::size_t mSize;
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

// flush with FULL durability of a transaction holding one logged action
// (logged outside the timing): the write-ahead log's frames and one fsync.
void storeFlush(benchmark::State& state) {
    BenchDir dir;
    if (!dir.ok()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    LmEventStore store(dir.file("events.db"));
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

// A store of 100,000 actions, made once for every run of the export
// benchmarks and removed at exit.
const std::string& exportStore() {
    static BenchDir dir;
    static const std::string path = [] {
        const std::string file = dir.file("export.db");
        LmEventStore::Settings settings;
        settings.maxBytes = 0;
        LmEventStore store(file, settings);
        for (std::int64_t i = 0; i < kExportRows; ++i) {
            store.logEvent(newAction());
            if ((i + 1) % 1000 == 0) {
                store.flush();
            }
        }
        return file;
    }();
    return path;
}

// The tool's export of every row as JSON Lines, in batches of 1,000: the
// rows read and decoded, and their lines built (not written out).
void storeExport(benchmark::State& state) {
    LmEventStoreReader reader(exportStore());
    std::vector<LmStoredEvent> batch;
    std::string out;
    for (auto _ : state) {
        std::int64_t last = 0;
        std::int64_t rows = 0;
        while (const std::size_t n = reader.readPending(last, 1000, batch)) {
            out.clear();
            for (std::size_t i = 0; i < n; ++i) {
                LF::StoreExport::appendJsonLine(batch[i], out);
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

// SQLite alone: every row of the same store stepped through in id order,
// its columns fetched, nothing decoded.
void storeExportFloor(benchmark::State& state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(exportStore().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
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
    configure(benchmark::RegisterBenchmark("store/logEvent", storeLogEvent));
    configure(benchmark::RegisterBenchmark("store/flush", storeFlush))->UseRealTime();
    configure(benchmark::RegisterBenchmark("store/fsync-floor", fsyncFloor))->UseRealTime();
    configure(benchmark::RegisterBenchmark("store/export", storeExport))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    configure(benchmark::RegisterBenchmark("store/export-floor", storeExportFloor))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace LumenfoldBench
