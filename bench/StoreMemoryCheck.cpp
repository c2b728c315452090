// Memory of the event store: resident memory over one million actions logged
// into one store in one process, with a commit every 1,000 and the default
// settings (FULL durability, a 64 MiB bound: past about 140,000 rows the
// oldest are dropped).
//
//   lumenfold_bench_store_memory [actions]      (default 1000000)
//
// Prints resident memory at checkpoints and exits with 1 when it grew by
// more than 1 MiB from 200,000 actions (the store full, SQLite's page cache
// filled) to the end. A shorter run (the smoke run) is not judged.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

using LumenfoldBench::residentBytes;

int main(int argc, char** argv) {
    namespace LF = Vantrel::Lumenfold;
    const long actions = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (!LumenfoldBench::startRun("lumenfold_bench_store_memory")) {
        return 2;
    }
    const std::string path = LumenfoldBench::runFile("events.db");
    constexpr long kSettled = 200000;
    const long settled = actions >= kSettled ? kSettled : actions;
    long atSettled = 0;
    long atEnd = 0;
    std::uint64_t dropped = 0;
    try {
        LF::Store::LmEventStore store(path);
        for (long i = 0; i < actions; ++i) {
            store.logEvent(LumenfoldBench::newAction());
            if ((i + 1) % 1000 == 0) {
                store.flush();
            }
            const long n = i + 1;
            if (n == 1000 || n == 10000 || n == 100000 || n == settled || n == actions) {
                const long resident = residentBytes();
                std::printf("resident memory after %7ld actions: %8.1f KiB\n", n,
                            static_cast<double>(resident) / 1024);
                if (n == settled) {
                    atSettled = resident;
                }
                if (n == actions) {
                    atEnd = resident;
                }
            }
        }
        store.flush();
        dropped = store.droppedEvents();
        const auto stats = LF::Store::LmEventStoreReader(path).stats();
        std::printf("store: %llu rows pending (%.1f MiB), %llu dropped, file %.1f MiB\n",
                    static_cast<unsigned long long>(stats.pendingRows),
                    static_cast<double>(stats.pendingBytes) / (1024 * 1024),
                    static_cast<unsigned long long>(dropped),
                    static_cast<double>(stats.fileBytes) / (1024 * 1024));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        LumenfoldBench::removeRunFolder();
        return 2;
    }
    LumenfoldBench::removeRunFolder();
    if (actions < kSettled) {
        std::printf("store memory goal not judged: a run of fewer than %ld actions\n", kSettled);
        return 0;
    }
    const long grown = atEnd - atSettled;
    std::printf("resident memory from %ld to %ld actions: %+.1f KiB\n", settled, actions,
                static_cast<double>(grown) / 1024);
    const bool met = atSettled > 0 && atEnd > 0 && grown <= 1024L * 1024;
    std::printf("store memory goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
