// The background logger as a host sees it, through the facade with the echo
// off and the flush switch on, in front of the event store at FULL
// durability:
//
//   lumenfold_bench_pipeline latency [calls] [us] (default 200000, 10)
//     the time of each addAction on the host's thread, through
//     LmBackgroundLogger(LmEventStore) and through a logger that does
//     nothing: p50, p99, p99.9 and max, and their ratios; one call every us
//     microseconds (a busy wait between calls; 0: back to back, which fills
//     the queue faster than the store empties it, so that most calls take
//     the drop path);
//   lumenfold_bench_pipeline throughput [events] (default 100000)
//     events per second through LmBackgroundLogger(LmEventStore), the drain
//     at cleanup included, against LmEventStore alone on the host's thread,
//     with the flush switch on and off;
//   lumenfold_bench_pipeline memory [events]     (default 1000000)
//     resident memory at checkpoints over that many events through
//     LmBackgroundLogger(LmEventStore), the flush switch off.
//
// Prints the figures and whether each goal is met (p99.9 at most 1.5 times
// and max at most 10 times the do-nothing logger's; throughput at least the
// store's alone; memory within 1 MiB from 200,000 events on); exits with 1
// when one is not, 2 when it could not run. The actions are made with
// createAction outside the timing, a thousand at a time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "analytics/LmAnalyticsLog.h"
#include "pipeline/LmBackgroundLogger.h"
#include "store/LmEventStore.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using Clock = std::chrono::steady_clock;
using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmLoggableEvent;
using LF::Logging::LmLoggerBase;
using LF::Pipeline::LmBackgroundLogger;
using LF::Store::LmEventStore;
using LumenfoldBench::DeletingLogger;
using LumenfoldBench::residentBytes;

// A scratch folder in the run's folder, removed with its files.
class Folder {
public:
    Folder() : mPath(LumenfoldBench::runFile("pipeline-bench-XXXXXX")) {
        if (mPath.empty() || ::mkdtemp(&mPath[0]) == nullptr) {
            throw std::runtime_error("cannot make a folder");
        }
    }
    ~Folder() { LumenfoldBench::removeTree(mPath); }
    std::string file(const char* name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// The counts of the background logger as it stopped.
struct Stopped {
    LmBackgroundLogger::Counts counts;
};

LmBackgroundLogger* backgroundStore(const std::string& path, Stopped& stopped) {
    LmBackgroundLogger::Settings settings;
    settings.onStopped = [&stopped](const LmBackgroundLogger::Counts& c) { stopped.counts = c; };
    return new LmBackgroundLogger(new LmEventStore(path), settings);
}

struct Distribution {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
};

Distribution distributionOf(std::vector<std::int64_t>& nanos) {
    std::sort(nanos.begin(), nanos.end());
    const auto at = [&nanos](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(nanos.size() - 1));
        return static_cast<double>(nanos[i]) / 1000.0;
    };
    return {at(0.50), at(0.99), at(0.999), static_cast<double>(nanos.back()) / 1000.0};
}

// Times each addAction of calls actions through logger, one every paceUs,
// after 1,000 untimed.
Distribution timeCalls(LmLoggerBase* logger, long calls, long paceUs) {
    if (!LmAnalyticsLog::initialize(logger, /*flushEachAction=*/true, /*echoToLogFile=*/false)) {
        throw std::runtime_error("initialize failed");
    }
    std::vector<std::int64_t> nanos;
    nanos.reserve(static_cast<std::size_t>(calls));
    std::vector<LmLoggableEvent*> batch;
    batch.reserve(1000);
    const long warmUp = 1000;
    for (long done = -warmUp; done < calls;) {
        batch.clear();
        for (int i = 0; i < 1000; ++i) {
            batch.push_back(LumenfoldBench::newAction());
        }
        auto next = Clock::now();
        for (LmLoggableEvent* action : batch) {
            next += std::chrono::microseconds(paceUs);
            while (paceUs != 0 && Clock::now() < next) {
            }
            const auto start = Clock::now();
            LmAnalyticsLog::addAction(action);
            const auto end = Clock::now();
            if (done >= 0 && done < calls) {
                nanos.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
            }
            ++done;
        }
    }
    LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    return distributionOf(nanos);
}

int latency(long calls, long paceUs) {
    Folder folder;
    const Distribution nothing = timeCalls(new DeletingLogger, calls, paceUs);
    Stopped stopped;
    const Distribution background =
        timeCalls(backgroundStore(folder.file("events.db"), stopped), calls, paceUs);
    std::printf(
        "addAction latency over %ld calls, one every %ld us (echo off, flush switch on), "
        "us:\n",
        calls, paceUs);
    std::printf("  %-34s p50 %8.2f  p99 %8.2f  p99.9 %8.2f  max %9.2f\n",
                "a logger that does nothing", nothing.p50, nothing.p99, nothing.p999, nothing.max);
    std::printf("  %-34s p50 %8.2f  p99 %8.2f  p99.9 %8.2f  max %9.2f\n",
                "LmBackgroundLogger(LmEventStore)", background.p50, background.p99, background.p999,
                background.max);
    const double p999Ratio = background.p999 / nothing.p999;
    const double maxRatio = background.max / nothing.max;
    std::printf("  ratios: p50 %.2f, p99 %.2f, p99.9 %.2f (goal <= 1.5), max %.2f (goal <= 10)\n",
                background.p50 / nothing.p50, background.p99 / nothing.p99, p999Ratio, maxRatio);
    const auto& c = stopped.counts;
    std::printf(
        "  background: %llu handed on, %llu dropped for a full queue, %llu lost, %llu "
        "errors, %llu flushes of the store, %llu wakes of its thread by the host's calls "
        "(%.2f per 1,000 calls)\n",
        static_cast<unsigned long long>(c.handedOn), static_cast<unsigned long long>(c.droppedFull),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.errors),
        static_cast<unsigned long long>(c.flushes), static_cast<unsigned long long>(c.wakes),
        1000.0 * static_cast<double>(c.wakes) / static_cast<double>(calls + 1000));
    const bool met = p999Ratio <= 1.5 && maxRatio <= 10.0;
    std::printf("latency goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}

// Seconds to log events actions through logger and clean up (the drain and
// the last commit included).
double timeRun(LmLoggerBase* logger, long events, bool flushEach) {
    if (!LmAnalyticsLog::initialize(logger, flushEach, /*echoToLogFile=*/false)) {
        throw std::runtime_error("initialize failed");
    }
    std::vector<LmLoggableEvent*> batch;
    batch.reserve(1000);
    Clock::duration spent{};
    for (long done = 0; done < events;) {
        batch.clear();
        for (int i = 0; i < 1000 && done + i < events; ++i) {
            batch.push_back(LumenfoldBench::newAction());
        }
        const auto start = Clock::now();
        for (LmLoggableEvent* action : batch) {
            LmAnalyticsLog::addAction(action);
        }
        spent += Clock::now() - start;
        done += static_cast<long>(batch.size());
    }
    const auto start = Clock::now();
    LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    spent += Clock::now() - start;
    return std::chrono::duration<double>(spent).count();
}

int throughput(long events) {
    bool met = true;
    for (const bool flushEach : {true, false}) {
        // The store alone with the flush switch on does an fsync per event:
        // a tenth of the events is enough to measure it.
        const long storeEvents = flushEach ? std::max(1000L, events / 10) : events;
        Folder folder;
        const double alone =
            timeRun(new LmEventStore(folder.file("alone.db")), storeEvents, flushEach);
        Stopped stopped;
        const double through =
            timeRun(backgroundStore(folder.file("background.db"), stopped), events, flushEach);
        const double aloneRate = static_cast<double>(storeEvents) / alone;
        const double throughRate = static_cast<double>(stopped.counts.handedOn) / through;
        const double ratio = throughRate / aloneRate;
        std::printf(
            "throughput, flush switch %s: LmEventStore alone %.0f events/s (%ld events), "
            "LmBackgroundLogger(LmEventStore) %.0f events/s (%llu of %ld handed on, %llu "
            "dropped for a full queue); ratio %.2f (goal >= 1.0)\n",
            flushEach ? "on" : "off", aloneRate, storeEvents, throughRate,
            static_cast<unsigned long long>(stopped.counts.handedOn), events,
            static_cast<unsigned long long>(stopped.counts.droppedFull), ratio);
        met = met && ratio >= 1.0;
    }
    std::printf("throughput goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}

int memory(long events) {
    Folder folder;
    Stopped stopped;
    if (!LmAnalyticsLog::initialize(backgroundStore(folder.file("events.db"), stopped),
                                    /*flushEachAction=*/false, /*echoToLogFile=*/false)) {
        throw std::runtime_error("initialize failed");
    }
    constexpr long kSettled = 200000;
    const long settled = std::min(events, kSettled);
    long atSettled = 0;
    long atEnd = 0;
    for (long i = 0; i < events; ++i) {
        LmAnalyticsLog::addAction(LumenfoldBench::newAction());
        const long n = i + 1;
        if (n == 1000 || n == 10000 || n == 100000 || n == settled || n == events) {
            const long resident = residentBytes();
            std::printf("resident memory after %7ld events: %8.1f KiB\n", n,
                        static_cast<double>(resident) / 1024);
            atSettled = n == settled ? resident : atSettled;
            atEnd = n == events ? resident : atEnd;
        }
    }
    LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    const auto& c = stopped.counts;
    std::printf("background: %llu handed on, %llu dropped for a full queue, %llu lost\n",
                static_cast<unsigned long long>(c.handedOn),
                static_cast<unsigned long long>(c.droppedFull),
                static_cast<unsigned long long>(c.lost));
    if (events < kSettled) {
        std::printf("memory goal not judged: a run of fewer than %ld events\n", kSettled);
        return 0;
    }
    const long grown = atEnd - atSettled;
    std::printf("resident memory from %ld to %ld events: %+.1f KiB\n", settled, events,
                static_cast<double>(grown) / 1024);
    const bool met = atSettled > 0 && atEnd > 0 && grown <= 1024L * 1024;
    std::printf("memory goal %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const long n = argc > 2 ? std::atol(argv[2]) : 0;
    try {
        if (mode == "latency") {
            return latency(n > 0 ? n : 200000, argc > 3 ? std::atol(argv[3]) : 10);
        }
        if (mode == "throughput") {
            return throughput(n > 0 ? n : 100000);
        }
        if (mode == "memory") {
            return memory(n > 0 ? n : 1000000);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: lumenfold_bench_pipeline latency|throughput|memory [N]\n");
    return 2;
}

}  // namespace

// The run's files are in a private folder of its own (see startRun).
int main(int argc, char** argv) {
    if (!LumenfoldBench::startRun("lumenfold_bench_pipeline")) {
        return 2;
    }
    const int status = run(argc, argv);
    LumenfoldBench::removeRunFolder();
    return status;
}
