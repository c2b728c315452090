// Doubles and inputs shared by the benchmarks.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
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

// The run's private folder: every file a benchmark writes goes inside it, so
// that two runs in one working folder share nothing and no file lands beside
// the working folder. Made with mkdtemp under the working folder (on the disk,
// as a host's files would be) or, when that cannot be written, under TMPDIR;
// never under a path that a failed or empty lookup left. The programs call
// makeRunFolder before any benchmark and refuse to run when it fails.
inline std::string& runFolderPath() {
    static std::string path;
    return path;
}

// Makes the run's folder, named PREFIX-XXXXXX. Answers false, with what was
// tried in error, when neither place can take it.
inline bool makeRunFolder(const char* prefix, std::string& error) {
    std::vector<std::string> parents;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
        parents.emplace_back(cwd);
    } else {
        error += std::string("the working folder is unknown (") + std::strerror(errno) + "); ";
    }
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0') {
        parents.emplace_back(tmpdir);
    } else {
        error += "TMPDIR is not set; ";
    }
    for (const std::string& parent : parents) {
        std::string pattern = parent + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            error += "cannot make a folder in " + parent + " (" + std::strerror(errno) + "); ";
            continue;
        }
        char absolute[PATH_MAX];
        if (::realpath(pattern.c_str(), absolute) == nullptr) {
            ::rmdir(pattern.c_str());
            error += "cannot resolve " + pattern + "; ";
            continue;
        }
        runFolderPath() = absolute;
        return true;
    }
    if (error.size() >= 2) {
        error.resize(error.size() - 2);
    }
    return false;
}

// The path of a file in the run's folder; empty while there is no folder, so
// that a caller can never turn a missing folder into a path at the root.
inline std::string runFile(const std::string& name) {
    return runFolderPath().empty() ? std::string() : runFolderPath() + "/" + name;
}

// Removes a folder and everything in it (symbolic links are not followed).
inline void removeTree(const std::string& path) {
    if (!path.empty()) {
        ::nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
}

// Removes the run's folder with its files; called once the benchmarks ended.
inline void removeRunFolder() {
    removeTree(runFolderPath());
    runFolderPath().clear();
}

// Makes the run's folder for a program's main, or says why not on standard
// error (exit status 2 follows).
inline bool startRun(const char* program) {
    std::string error;
    if (!makeRunFolder(program, error)) {
        std::fprintf(stderr, "%s: refusing to run: no folder for the run's files: %s\n", program,
                     error.c_str());
        return false;
    }
    std::fprintf(stderr, "%s: the run's files are in %s (removed at the end)\n", program,
                 runFolderPath().c_str());
    return true;
}

// The names of the benchmarks that failed in an earlier repetition.
inline std::set<std::string>& failedBenchmarks() {
    static std::set<std::string> names;
    return names;
}

// Registers a benchmark whose failures end it cleanly: an exception (a store
// error on a full disk, an allocation failure) is reported with SkipWithError
// instead of ending the program, and once a repetition failed, every later
// one fails before it starts: the benchmark library's statistics over the
// repetitions crash when the first of them failed and later ones did not.
// A benchmark that calls SkipWithError inside its loop must break at once
// (PauseTiming and ResumeTiming abort after it). The run's settings
// (configure) are applied.
template <typename Function, typename... Args>
benchmark::internal::Benchmark* registerBenchmark(const std::string& name, Function function,
                                                  Args... args) {
    return configure(benchmark::RegisterBenchmark(
        name.c_str(), [name, function, args...](benchmark::State& state) {
            if (failedBenchmarks().count(name) != 0) {
                state.SkipWithError("an earlier repetition failed");
                return;
            }
            try {
                function(state, args...);
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
            }
            if (state.error_occurred()) {
                failedBenchmarks().insert(name);
            }
        }));
}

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
