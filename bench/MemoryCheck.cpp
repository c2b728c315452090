// Memory of the echo: resident memory over one million echoed actions in one
// process, the heap allocations of one echo against those of its floor, and
// what is left held after one echo of a 4 M-character value and a small echo
// after it, and what that long echo allocates.
//
//   lumenfold_bench_memory [actions]      (default 1000000)
//
// Prints its figures and exits with 1 when a goal is not met: resident memory
// at the end more than 1 MiB above that after the first thousand actions;
// more allocations per echo than half the floor's; more than 4 KiB held by
// the JSON target, or by the whole library, after the long echo and the small
// one; or no allocation
// counted at all (the program's operator new is not in force, as under a
// memory checker that replaces it, so none of the allocation figures means
// anything).
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "logging/LmJsonLogTarget.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace pt = boost::property_tree;
using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmLoggableEvent;
using LF::Utility::Log::LmLog;
using LumenfoldBench::allocationCount;
using LumenfoldBench::residentBytes;

constexpr int kWarmUp = 100;
constexpr int kCounted = 1000;

// Allocations per echo of the floor, in its steady state.
double floorAllocations() {
    LmLoggableEvent* event = LumenfoldBench::newAction();
    const LumenfoldBench::Record record(*event);
    delete event;
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    for (int i = 0; i < kWarmUp; ++i) {
        LumenfoldBench::floorEcho(tree, stream, record, text);
    }
    const auto start = allocationCount();
    for (int i = 0; i < kCounted; ++i) {
        LumenfoldBench::floorEcho(tree, stream, record, text);
    }
    return static_cast<double>(allocationCount() - start) / kCounted;
}

// Allocations per echo of addAction with the echo on, the same action
// submitted again each time; the log file given receives the messages.
double echoAllocations(LmLog* logFile) {
    LmLog* previous = LmLog::setLogFile(logFile);
    auto* logger = new LumenfoldBench::HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, true);
    LmLoggableEvent* event = LumenfoldBench::newAction();
    for (int i = 0; i < kWarmUp; ++i) {
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    }
    const auto start = allocationCount();
    for (int i = 0; i < kCounted; ++i) {
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    }
    const auto count = allocationCount() - start;
    delete event;
    LmAnalyticsLog::cleanup(false);
    LmLog::setLogFile(previous);
    return static_cast<double>(count) / kCounted;
}

// Allocations made by building the host string the log file receives.
double hostStringAllocations() {
    const std::wstring text = LumenfoldBench::actionEchoText();
    const auto start = allocationCount();
    for (int i = 0; i < kCounted; ++i) {
        const LF::Common::LmString message(text.c_str());
        benchmark::DoNotOptimize(message.w_str());
    }
    return static_cast<double>(allocationCount() - start) / kCounted;
}

// Heap bytes in use: the arenas' and the separately mapped blocks'.
long heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

constexpr std::size_t kLongValue = 4 * 1024 * 1024;
constexpr long kRetainedGoal = 4 * 1024;

// An action whose consumer source is the given number of characters.
LmLoggableEvent* newActionWithConsumer(std::size_t characters) {
    LmLoggableEvent* event = LumenfoldBench::newAction();
    static_cast<LF::Analytics::LmAnalyticsBaseAction*>(event)->setConsumerSrc(
        std::wstring(characters, L'c'));
    return event;
}

// What the JSON target holds after echoing the long action and then the
// small one, beyond what it held after the small one alone. The stream,
// which is not the target's, is given a fresh buffer after each echo; both
// actions exist throughout.
long targetRetention() {
    const std::unique_ptr<LmLoggableEvent> small(newActionWithConsumer(8));
    const std::unique_ptr<LmLoggableEvent> large(newActionWithConsumer(kLongValue));
    std::wostringstream stream;
    LF::Logging::LmJsonLogTarget target(stream);
    const auto echo = [&](const LmLoggableEvent& event) {
        target.beginRecord(std::wstring());
        event.write(target);
        target.endRecord(std::wstring());
        std::wostringstream fresh;
        stream.swap(fresh);
    };
    echo(*small);
    echo(*small);
    const long before = heapInUse();
    echo(*large);
    echo(*small);
    return heapInUse() - before;
}

// What one echo of the long action allocates.
struct LongEcho {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
};

// The same through the facade: the target and the state's text stream; and
// what the long echo allocates.
long libraryRetention(LongEcho& longEcho) {
    LmLog* previous = LmLog::setLogFile(nullptr);
    auto* logger = new LumenfoldBench::HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, true);
    LmLoggableEvent* small = newActionWithConsumer(8);
    LmLoggableEvent* large = newActionWithConsumer(kLongValue);
    const auto submit = [logger](LmLoggableEvent*& event) {
        LmAnalyticsLog::addAction(event);
        event = logger->take();
    };
    submit(small);
    submit(small);
    const long before = heapInUse();
    const std::uint64_t allocations = allocationCount();
    const std::uint64_t bytes = LumenfoldBench::allocatedBytes();
    submit(large);
    longEcho.allocations = allocationCount() - allocations;
    longEcho.bytes = LumenfoldBench::allocatedBytes() - bytes;
    submit(small);
    const long retained = heapInUse() - before;
    delete small;
    delete large;
    LmAnalyticsLog::cleanup(false);
    LmLog::setLogFile(previous);
    return retained;
}

}  // namespace

int main(int argc, char** argv) {
    const long actions = argc > 1 ? std::atol(argv[1]) : 1000000;
    bool met = true;

    const double floorCount = floorAllocations();
    LumenfoldBench::DroppingLogFile dropping;
    const double echoCount = echoAllocations(&dropping);
    if (!LmLog::open("/dev/null")) {
        std::fprintf(stderr, "cannot open /dev/null\n");
        return 2;
    }
    const double echoWithFile = echoAllocations(LmLog::getLogFile());
    const double hostString = hostStringAllocations();
    std::printf(
        "allocations per echo: floor %.2f, addAction %.2f (%.3f of the floor's), with the "
        "/dev/null log file %.2f; of them the host string LmString(text): %.2f\n",
        floorCount, echoCount, floorCount > 0 ? echoCount / floorCount : 0.0, echoWithFile,
        hostString);
    if (floorCount <= 0) {
        std::printf(
            "no allocation was counted: this program's allocation functions are not in force (a "
            "memory checker replaced them), so the allocation and heap figures mean nothing\n");
        met = false;
    } else if (echoCount > floorCount / 2) {
        met = false;
    }

    const long target = targetRetention();
    LongEcho longEcho;
    const long library = libraryRetention(longEcho);
    std::printf(
        "an echo of a %zu-character value: %llu allocations of %.1f MiB in all, %.2f times the "
        "value's characters (2: the JSON target's copy of the value and one text)\n",
        kLongValue, static_cast<unsigned long long>(longEcho.allocations),
        static_cast<double>(longEcho.bytes) / (1024 * 1024),
        static_cast<double>(longEcho.bytes) / static_cast<double>(kLongValue * sizeof(wchar_t)));
    std::printf(
        "held after an echo of a %zu-character value and a small echo, beyond what was held "
        "before: JSON target %+.1f KiB, whole library (the target and the state's text "
        "stream) %+.1f KiB; goal at most %+.1f KiB each\n",
        kLongValue, static_cast<double>(target) / 1024, static_cast<double>(library) / 1024,
        static_cast<double>(kRetainedGoal) / 1024);
    if (target > kRetainedGoal || library > kRetainedGoal) {
        met = false;
    }

    // One million actions created, echoed into the log file and deleted by
    // the logger.
    LmAnalyticsLog::initialize(new LumenfoldBench::DeletingLogger, false, true);
    long afterThousand = 0;
    for (long i = 0; i < actions; ++i) {
        LmAnalyticsLog::addAction(LumenfoldBench::newAction());
        if (i + 1 == 1000) {
            afterThousand = residentBytes();
        }
    }
    const long atEnd = residentBytes();
    LmAnalyticsLog::cleanup(true);
    LmLog::close();
    const long grown = atEnd - afterThousand;
    std::printf(
        "resident memory over %ld echoed actions: %.1f KiB after 1000, %.1f KiB at the "
        "end, %+.1f KiB\n",
        actions, static_cast<double>(afterThousand) / 1024, static_cast<double>(atEnd) / 1024,
        static_cast<double>(grown) / 1024);
    if (afterThousand <= 0 || atEnd <= 0 || grown > 1024L * 1024) {
        met = false;
    }
    std::printf("memory goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
