// Doubles of the core tests, beside the shared ones in support/Fixtures.h.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/LmKeyValueSink.h"
#include "support/Fixtures.h"

namespace LumenfoldTest {

// The exception an event's write throws on purpose.
struct EchoFailure : std::exception {
    explicit EchoFailure(int tag) : tag(tag) {}
    const char* what() const noexcept override { return "echo failed"; }
    int tag;
};

// While armed, every allocation of at least minBytes throws std::bad_alloc;
// 0 disarms. The test executable replaces the global operator new for this.
void failAllocationsFrom(std::size_t minBytes);

// The bytes allocated through the global operator new and not yet released,
// counted by the test executable's replacement.
long long liveBytes();

// The allocations made through the global operator new so far.
unsigned long long allocationCount();

// Counts the allocations of at least minBytes from now on, from 0; 0 stops
// counting.
void countAllocationsFrom(std::size_t minBytes);

// The allocations counted since countAllocationsFrom.
unsigned long long countedAllocations();

// Disarms the allocation failure when it goes.
struct AllocationFailureGuard {
    AllocationFailureGuard() = default;
    ~AllocationFailureGuard() { failAllocationsFrom(0); }
    AllocationFailureGuard(const AllocationFailureGuard&) = delete;
    AllocationFailureGuard& operator=(const AllocationFailureGuard&) = delete;
};

// An event with fixed string members, so that its echo is known exactly. It
// records "write" on each write; with throwTag set its write throws
// EchoFailure(throwTag) after writing its members, and with
// failAllocationsFrom set it arms the allocation failure at its end.
class FixedEvent : public TestEvent {
public:
    using Members = std::vector<std::pair<std::wstring, std::wstring>>;

    FixedEvent(Members members, LiveCount* live, CallLog* calls)
        : TestEvent(live, calls), mMembers(std::move(members)), mCalls(calls) {}

    std::vector<std::wstring> getKeys() const override {
        std::vector<std::wstring> keys;
        for (const auto& member : mMembers) {
            keys.push_back(member.first);
        }
        return keys;
    }

    void write(Vantrel::Lumenfold::IO::LmKeyValueSink& sink) const override {
        if (mCalls != nullptr) {
            mCalls->push_back("write");
        }
        for (const auto& member : mMembers) {
            sink.writeString(member.first, member.second);
        }
        if (throwTag != 0) {
            throw EchoFailure(throwTag);
        }
        if (armAllocationFailureFrom != 0) {
            failAllocationsFrom(armAllocationFailureFrom);
        }
        if (onWrite) {
            onWrite();
        }
    }

    int throwTag = 0;
    std::size_t armAllocationFailureFrom = 0;
    // Called at the end of write, after the members are written.
    std::function<void()> onWrite;

private:
    Members mMembers;
    CallLog* mCalls;
};

// Makes a locale the process's global one while it lives, and puts the
// previous one back.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : mPrevious(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(mPrevious); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale mPrevious;
};

// A logger that owns the events it takes and calls back into the caller's code
// at the end of logEvent or flush, as a host that breaks the facade's
// no-call-back rule would. The callback may delete the logger (through the
// facade's cleanup or initialize): the logger touches nothing of its own after
// it.
class CallingBackLogger : public Vantrel::Lumenfold::Logging::LmLoggerBase {
public:
    CallingBackLogger(CallLog* calls, LiveCount* live) : mCalls(calls), mLive(live) {
        ++mLive->loggers;
    }
    ~CallingBackLogger() override {
        --mLive->loggers;
        mCalls->push_back("delete logger");
    }
    void logEvent(Vantrel::Lumenfold::Logging::LmLoggableEvent* event) override {
        mCalls->push_back("logEvent");
        mEvents.emplace_back(event);
        callBack(onLogEvent);
    }
    void flush() override {
        mCalls->push_back("flush");
        callBack(onFlush);
    }

    std::function<void()> onLogEvent;
    std::function<void()> onFlush;

private:
    // The callback is moved out first: it may destroy this logger, and with it
    // the member that holds it.
    static void callBack(std::function<void()>& member) {
        const std::function<void()> callback = std::move(member);
        if (callback) {
            callback();
        }
    }

    CallLog* mCalls;
    LiveCount* mLive;
    std::vector<std::unique_ptr<Vantrel::Lumenfold::Logging::LmLoggableEvent>> mEvents;
};

// A capturing log file that calls back into the caller's code after it has
// kept each message.
class CallingBackLog : public CapturingLog {
public:
    using CapturingLog::CapturingLog;

    void addMessage(const LF::Common::LmString& message, bool verbatim) override {
        CapturingLog::addMessage(message, verbatim);
        const std::function<void()> callback = std::move(onMessage);
        if (callback) {
            callback();
        }
    }

    std::function<void()> onMessage;
};

}  // namespace LumenfoldTest
