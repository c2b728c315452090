// Test doubles shared by the test suites: a recording logger, a capturing log
// file, a recording sink and a plain event. Each implements a public
// interface, so the tests exercise the library the way a host does.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "io/LmKeyValueFormatter.h"
#include "logging/LmLoggableEvent.h"

namespace LumenfoldTest {

namespace LF = Vantrel::Lumenfold;

// One line per call, in call order, shared by the doubles of one test so that
// the order across objects can be checked ("logEvent", "flush", "delete
// logger", "message", ...).
using CallLog = std::vector<std::string>;

// Counts live instances so that a test can see leaks and double deletions.
struct LiveCount {
    int loggers = 0;
    int events = 0;
};

// A plain event that keeps the base keys and writes; it counts itself and
// says when it is destroyed.
class TestEvent : public LF::Logging::LmLoggableEvent {
public:
    explicit TestEvent(LiveCount* live = nullptr, CallLog* calls = nullptr)
        : mLive(live), mCalls(calls) {
        if (mLive != nullptr) {
            ++mLive->events;
        }
    }
    ~TestEvent() override {
        if (mLive != nullptr) {
            --mLive->events;
        }
        if (mCalls != nullptr) {
            mCalls->push_back("delete event");
        }
    }
    std::wstring getTypeName() const override { return L"TestEvent"; }

private:
    LiveCount* mLive;
    CallLog* mCalls;
};

// Keeps the events it is handed (it owns them) and records each call.
class RecordingLogger : public LF::Logging::LmLoggerBase {
public:
    explicit RecordingLogger(CallLog* calls = nullptr, LiveCount* live = nullptr)
        : mCalls(calls), mLive(live) {
        if (mLive != nullptr) {
            ++mLive->loggers;
        }
    }
    ~RecordingLogger() override {
        if (mLive != nullptr) {
            --mLive->loggers;
        }
        record("delete logger");
    }
    void logEvent(LF::Logging::LmLoggableEvent* event) override {
        record("logEvent");
        events.emplace_back(event);
        if (throwOnLogEvent) {
            throw std::runtime_error("logEvent failed");
        }
    }
    void flush() override {
        record("flush");
        ++flushes;
        if (throwOnFlush) {
            throw std::runtime_error("flush failed");
        }
    }

    std::vector<std::unique_ptr<LF::Logging::LmLoggableEvent>> events;
    int flushes = 0;
    bool throwOnLogEvent = false;
    bool throwOnFlush = false;

private:
    void record(const char* what) {
        if (mCalls != nullptr) {
            mCalls->push_back(what);
        }
    }
    CallLog* mCalls;
    LiveCount* mLive;
};

// When set, called with the text of every message a CapturingLog keeps (the
// record checks of schema/tests set it to keep each echo of a test run).
inline void (*gKeptMessageObserver)(const std::wstring& message) = nullptr;

// A log file that keeps each message's text; installed as the process's log
// file for its lifetime, and the previous one put back when it goes.
class CapturingLog : public LF::Utility::Log::LmLog {
public:
    explicit CapturingLog(CallLog* calls = nullptr)
        : mCalls(calls), mPrevious(LmLog::setLogFile(this)) {}
    ~CapturingLog() override { LmLog::setLogFile(mPrevious); }

    void addMessage(const LF::Common::LmString& message, bool verbatim) override {
        if (mCalls != nullptr) {
            mCalls->push_back("message");
        }
        if (throwOnMessage) {
            throw std::runtime_error("addMessage failed");
        }
        messages.emplace_back(message.w_str());
        verbatimFlags.push_back(verbatim);
        if (gKeptMessageObserver != nullptr) {
            gKeptMessageObserver(messages.back());
        }
    }

    std::vector<std::wstring> messages;
    std::vector<bool> verbatimFlags;
    bool throwOnMessage = false;

private:
    CallLog* mCalls;
    LmLog* mPrevious;
};

// One recorded sink call: the operation's name, the key and the value as text.
struct SinkCall {
    std::string op;
    std::wstring key;
    std::wstring value;
    bool operator==(const SinkCall& o) const {
        return op == o.op && key == o.key && value == o.value;
    }
};

// Records every call, in order. throwAt, when set, makes the call with that
// index (0-based, counting writes only) throw std::runtime_error.
class RecordingSink : public LF::IO::LmKeyValueFormatter {
public:
    void writeWordPair(const std::wstring& key, std::uintptr_t a, std::uintptr_t b) override {
        add("writeWordPair", key, std::to_wstring(a) + L"," + std::to_wstring(b));
    }
    void writeInt(const std::wstring& key, std::int32_t v) override {
        add("writeInt", key, std::to_wstring(v));
    }
    void writeDouble(const std::wstring& key, double v) override {
        add("writeDouble", key, std::to_wstring(v));
    }
    void writeString(const std::wstring& key, const std::wstring& v) override {
        add("writeString", key, v);
    }
    void writeBool(const std::wstring& key, bool v) override {
        add("writeBool", key, v ? L"true" : L"false");
    }
    void writeInt64(const std::wstring& key, std::int64_t v) override {
        add("writeInt64", key, std::to_wstring(v));
    }
    void extraOperation() override { add("extraOperation", L"", L""); }
    void beginRecord(const std::wstring& name) override { add("beginRecord", name, L""); }
    void endRecord(const std::wstring& name) override { add("endRecord", name, L""); }

    std::vector<SinkCall> calls;
    long throwAt = -1;

private:
    void add(const char* op, const std::wstring& key, const std::wstring& value) {
        if (throwAt >= 0 && static_cast<long>(calls.size()) == throwAt) {
            throw std::runtime_error("sink failed");
        }
        calls.push_back({op, key, value});
    }
};

}  // namespace LumenfoldTest
