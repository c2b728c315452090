// Test doubles for the failure tests. None of them allocates in the calls the
// library makes on it (storage is reserved up front), so that an injected
// allocation failure always lands in library code; each can be told to throw
// from the one call a failure rule is about.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/LmAnalyticsFacet.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"

namespace LumenfoldRobust {

namespace LF = Vantrel::Lumenfold;

// Live instances of every double, to see leaks and double deletions.
struct Live {
    int loggers = 0;
    int events = 0;
    int facets = 0;
};

// What happened to one logger, kept outside it so that it can be read after
// the logger is gone.
struct LoggerTrace {
    int flushes = 0;
    int logged = 0;
    int deletions = 0;
};

class TraceLogger : public LF::Logging::LmLoggerBase {
public:
    TraceLogger(Live& live, LoggerTrace& trace) : mLive(live), mTrace(trace) {
        ++mLive.loggers;
        events.reserve(kCapacity);
    }
    ~TraceLogger() override {
        --mLive.loggers;
        ++mTrace.deletions;
    }
    void logEvent(LF::Logging::LmLoggableEvent* event) override {
        if (events.size() == kCapacity) {
            std::terminate();  // the tests never log this many
        }
        events.emplace_back(event);
        ++mTrace.logged;
        if (throwOnLogEvent) {
            throw std::runtime_error("logEvent failed");
        }
    }
    void flush() override {
        ++mTrace.flushes;
        if (throwOnFlush) {
            throw std::runtime_error("flush failed");
        }
    }

    static constexpr std::size_t kCapacity = 64;
    std::vector<std::unique_ptr<LF::Logging::LmLoggableEvent>> events;
    bool throwOnLogEvent = false;
    bool throwOnFlush = false;

private:
    Live& mLive;
    LoggerTrace& mTrace;
};

// A log file that keeps every message in reserved storage; installed as the
// process's log file for its lifetime.
class TapeLog : public LF::Utility::Log::LmLog {
public:
    TapeLog() : mPrevious(LmLog::setLogFile(this)) {
        mTape.reserve(kCapacity);
        mEnds.reserve(256);
    }
    ~TapeLog() override { LmLog::setLogFile(mPrevious); }

    void addMessage(const LF::Common::LmString& message, bool verbatim) override {
        if (throwOnMessage) {
            throw std::runtime_error("addMessage failed");
        }
        if (!verbatim || mTape.size() + message.length() > kCapacity || mEnds.size() == 256) {
            std::terminate();  // the library always adds verbatim; the tests stay small
        }
        mTape.append(message.w_str());
        mEnds.push_back(mTape.size());
    }

    std::size_t messageCount() const { return mEnds.size(); }
    std::size_t bytes() const { return mTape.size(); }
    std::wstring message(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : mEnds[i - 1];
        return mTape.substr(begin, mEnds[i] - begin);
    }

    bool throwOnMessage = false;

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    LmLog* mPrevious;
    std::wstring mTape;
    std::vector<std::size_t> mEnds;
};

// An event that writes the given pairs with writeString, in order. With
// throwAfter >= 0 it throws after that many writes.
class PairsEvent : public LF::Logging::LmLoggableEvent {
public:
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

    explicit PairsEvent(Live& live, Pairs pairs = {}, int throwAfter = -1)
        : mLive(live), mPairs(std::move(pairs)), mThrowAfter(throwAfter) {
        ++mLive.events;
    }
    ~PairsEvent() override { --mLive.events; }

    std::wstring getTypeName() const override { return L"PairsEvent"; }
    void write(LF::IO::LmKeyValueSink& sink) const override {
        if (mPairs.empty()) {
            LmLoggableEvent::write(sink);
        }
        int written = 0;
        for (const auto& pair : mPairs) {
            if (written == mThrowAfter) {
                throw std::runtime_error("event write failed");
            }
            sink.writeString(pair.first, pair.second);
            ++written;
        }
        if (written == mThrowAfter) {
            throw std::runtime_error("event write failed");
        }
    }

private:
    Live& mLive;
    Pairs mPairs;
    int mThrowAfter;
};

class TraceFacet : public LF::Analytics::LmAnalyticsFacet {
public:
    TraceFacet(Live& live, std::wstring name, bool throwOnWrite = false)
        : mLive(live), mName(std::move(name)), mThrowOnWrite(throwOnWrite) {
        ++mLive.facets;
    }
    ~TraceFacet() override { --mLive.facets; }

    void write(LF::IO::LmKeyValueSink& sink) const override {
        sink.writeString(L"mode", L"batch");
        if (mThrowOnWrite) {
            throw std::runtime_error("facet write failed");
        }
        sink.writeInt64(L"rows", 42);
    }
    std::wstring getName() const override { return mName; }
    std::wstring getVersion() const override { return L"2.1"; }

private:
    Live& mLive;
    std::wstring mName;
    bool mThrowOnWrite;
};

// The host's key-value event, counted, with its reader, its writer (for the
// key "UUID") and its key list able to throw.
class TraceKvEvent : public LF::Logging::LmKeyValueEvent {
public:
    explicit TraceKvEvent(Live& live) : mLive(live) { ++mLive.events; }
    ~TraceKvEvent() override { --mLive.events; }

    std::vector<std::wstring> getKeys() const override {
        if (throwOnGetKeys) {
            throw std::runtime_error("getKeys failed");
        }
        return LmKeyValueEvent::getKeys();
    }
    bool readString(const std::wstring& key, std::wstring& value) const override {
        if (throwOnRead) {
            throw std::runtime_error("readString failed");
        }
        return LmKeyValueEvent::readString(key, value);
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        if (throwOnUuidWrite && key == L"UUID") {
            throw std::runtime_error("writeString failed");
        }
        LmKeyValueEvent::writeString(key, value);
    }

    bool throwOnGetKeys = false;
    bool throwOnRead = false;
    bool throwOnUuidWrite = false;

private:
    Live& mLive;
};

// The pairs of a key-value event, in order.
inline std::vector<std::pair<std::wstring, std::wstring>> pairsOf(
    const LF::Logging::LmKeyValueEvent& event) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const std::wstring& key :
         static_cast<const LF::Logging::LmLoggableEvent&>(event).getKeys()) {
        std::wstring value;
        static_cast<const LF::Logging::LmKeyValueSource&>(event).readString(key, value);
        pairs.emplace_back(key, value);
    }
    return pairs;
}

}  // namespace LumenfoldRobust
