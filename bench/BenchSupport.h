// Doubles and inputs shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"

namespace LumenfoldBench {

namespace LF = Vantrel::Lumenfold;

// The process's resident memory in bytes (from /proc/self/statm), or -1.
inline long residentBytes() {
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// Takes each event it is handed and gives it back through take(), so that a
// benchmark submits the same event again on every iteration and builds none
// inside its timed loop. Deletes the event it still holds when it is deleted.
class HandBackLogger final : public LF::Logging::LmLoggerBase {
public:
    ~HandBackLogger() override { delete mEvent; }
    void logEvent(LF::Logging::LmLoggableEvent* event) override { mEvent = event; }
    void flush() override {}

    LF::Logging::LmLoggableEvent* take() {
        LF::Logging::LmLoggableEvent* event = mEvent;
        mEvent = nullptr;
        return event;
    }

private:
    LF::Logging::LmLoggableEvent* mEvent = nullptr;
};

// An event of the base record alone ("timestamp", "threadId").
class PlainEvent final : public LF::Logging::LmLoggableEvent {
public:
    std::wstring getTypeName() const override { return L"PlainEvent"; }
};

// Deletes every event it is handed, as a logger that sends events nowhere.
class DeletingLogger final : public LF::Logging::LmLoggerBase {
public:
    void logEvent(LF::Logging::LmLoggableEvent* event) override { delete event; }
    void flush() override {}
};

// A log file that drops every message, so that an echo is timed without the
// log file's own work.
class DroppingLogFile final : public LF::Utility::Log::LmLog {
public:
    void addMessage(const LF::Common::LmString& message, bool) override {
        benchmark::DoNotOptimize(message.w_str());
    }
    bool flush() override { return true; }
};

// A log file that keeps a copy of the last message.
class KeepingLogFile final : public LF::Utility::Log::LmLog {
public:
    void addMessage(const LF::Common::LmString& message, bool) override { mLast = message.w_str(); }
    bool flush() override { return true; }
    const std::wstring& last() const { return mLast; }

private:
    std::wstring mLast;
};

// Records every write as its key and its value's text, in call order.
class CapturingSink final : public LF::IO::LmKeyValueSink {
public:
    void writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) override {}
    void writeInt(const std::wstring& key, std::int32_t value) override {
        mPairs.emplace_back(key, std::to_wstring(value));
    }
    void writeDouble(const std::wstring& key, double value) override {
        mPairs.emplace_back(key, std::to_wstring(value));
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        mPairs.emplace_back(key, value);
    }
    void writeBool(const std::wstring& key, bool value) override {
        mPairs.emplace_back(key, value ? L"true" : L"false");
    }
    void writeInt64(const std::wstring& key, std::int64_t value) override {
        mPairs.emplace_back(key, std::to_wstring(value));
    }
    void extraOperation() override {}

    std::vector<std::pair<std::wstring, std::wstring>> mPairs;
};

// The six host texts of every action the benchmarks create, in the order of
// createAction.
struct ActionTexts {
    LF::Common::LmString originServer{L"analytics.lumenfold.example"};
    LF::Common::LmString contextIdentity{L"3f2a9c4e-1b7d-4e8a-9c3f-2a9c4e1b7d4e"};
    LF::Common::LmString status{L"success"};
    LF::Common::LmString contextCall{L"Document.Export.Pdf"};
    LF::Common::LmString sourceService{L"desktop-editor"};
    LF::Common::LmString apiCategory{L"export"};
};

// Reports the allocations per iteration made since start as a counter.
inline void reportAllocations(benchmark::State& state, std::uint64_t start) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - start),
                                                  benchmark::Counter::kAvgIterations);
}

// Applies the run's settings to a registered benchmark: with the environment
// variable LUMENFOLD_BENCH_ITERATIONS set to a count, every benchmark runs
// exactly that many iterations (for instruction counts under callgrind).
benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* bench);

// Registers every benchmark of one source file; called from main.
void registerEchoBenchmarks();
void registerSubmitBenchmarks();
void registerDigestBenchmarks();
void registerCreateBenchmarks();
void registerUnencryptedBenchmarks();
void registerContextBenchmarks();
void registerScalingBenchmarks();
void registerStoreBenchmarks();  // built with the event store

}  // namespace LumenfoldBench

namespace LumenfoldBench {

// The keys and value texts that an action created from ActionTexts writes, in
// write order ("duration" as the text of its integer).
std::vector<std::pair<std::wstring, std::wstring>> actionRecord();

// The JSON text that the echo of such an action adds to the log file.
std::wstring actionEchoText();

}  // namespace LumenfoldBench
