// Test doubles of the action and anonymisation suites: a scriptable facet, a
// sink that is not a formatter, a key-value event that records and can fail,
// and an FNV-1a reference computed over explicitly built bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmString.h"
#include "io/LmKeyValueSink.h"
#include "support/Fixtures.h"

namespace LumenfoldTest {

using LF::Analytics::LmAnalyticsBaseAction;
using LF::Analytics::LmAnalyticsLog;

// Readable failure messages for recorded sink calls.
inline std::string narrow(const std::wstring& text);
inline void PrintTo(const SinkCall& call, std::ostream* os) {
    *os << call.op << "(" << narrow(call.key) << ", " << narrow(call.value) << ")";
}

// ASCII keys of the call logs.
inline std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// A facet whose name, version and body are given; it records getName,
// getVersion, write and its deletion into a shared call log, and counts
// itself in *live.
class TestFacet : public LF::Analytics::LmAnalyticsFacet {
public:
    using Body = std::function<void(LF::IO::LmKeyValueSink&)>;

    TestFacet(std::wstring name, std::wstring version, Body body, CallLog* calls = nullptr,
              int* live = nullptr)
        : mName(std::move(name)),
          mVersion(std::move(version)),
          mBody(std::move(body)),
          mCalls(calls),
          mLive(live) {
        if (mLive != nullptr) {
            ++*mLive;
        }
    }
    ~TestFacet() override {
        if (mLive != nullptr) {
            --*mLive;
        }
        record("delete");
    }

    void write(LF::IO::LmKeyValueSink& sink) const override {
        record("write");
        if (mBody) {
            mBody(sink);
        }
    }
    std::wstring getName() const override {
        record("getName");
        return mName;
    }
    std::wstring getVersion() const override {
        record("getVersion");
        return mVersion;
    }

private:
    void record(const char* what) const {
        if (mCalls != nullptr) {
            mCalls->push_back(std::string(what) + " " + narrow(mName));
        }
    }

    std::wstring mName;
    std::wstring mVersion;
    Body mBody;
    CallLog* mCalls;
    int* mLive;
};

// A sink that is only an LmKeyValueSink, not a formatter; records its calls
// like RecordingSink.
class PlainSink : public LF::IO::LmKeyValueSink {
public:
    void writeWordPair(const std::wstring& key, std::uintptr_t a, std::uintptr_t b) override {
        calls.push_back({"writeWordPair", key, std::to_wstring(a) + L"," + std::to_wstring(b)});
    }
    void writeInt(const std::wstring& key, std::int32_t v) override {
        calls.push_back({"writeInt", key, std::to_wstring(v)});
    }
    void writeDouble(const std::wstring& key, double v) override {
        calls.push_back({"writeDouble", key, std::to_wstring(v)});
    }
    void writeString(const std::wstring& key, const std::wstring& v) override {
        calls.push_back({"writeString", key, v});
    }
    void writeBool(const std::wstring& key, bool v) override {
        calls.push_back({"writeBool", key, v ? L"true" : L"false"});
    }
    void writeInt64(const std::wstring& key, std::int64_t v) override {
        calls.push_back({"writeInt64", key, std::to_wstring(v)});
    }
    void extraOperation() override { calls.push_back({"extraOperation", L"", L""}); }

    std::vector<SinkCall> calls;
};

// A host key-value event that records the calls the library makes on it
// (once `recording` is set) and can throw from one of them.
class ProbeEvent : public LF::Logging::LmKeyValueEvent {
public:
    enum class Fail { None, GetKeys, ReadString, ValueTree, WriteString };

    explicit ProbeEvent(LiveCount* live = nullptr, CallLog* calls = nullptr)
        : mLive(live), mCalls(calls) {
        if (mLive != nullptr) {
            ++mLive->events;
        }
    }
    ~ProbeEvent() override {
        if (mLive != nullptr) {
            --mLive->events;
        }
        record("delete event");
    }

    std::vector<std::wstring> getKeys() const override {
        record("getKeys");
        failIf(Fail::GetKeys);
        return LmKeyValueEvent::getKeys();
    }
    void write(LF::IO::LmKeyValueSink& sink) const override {
        record("write");
        LmKeyValueEvent::write(sink);
    }
    bool readString(const std::wstring& key, std::wstring& value) const override {
        record("readString " + narrow(key));
        failIf(Fail::ReadString);
        if (readLeavesEmpty) {
            return false;
        }
        return LmKeyValueEvent::readString(key, value);
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        record("writeString " + narrow(key) + "=" + narrow(value));
        failIf(Fail::WriteString);
        LmKeyValueEvent::writeString(key, value);
    }
    boost::property_tree::wptree& getValueTree() override {
        record("getValueTree");
        failIf(Fail::ValueTree);
        return LmKeyValueEvent::getValueTree();
    }
    const boost::property_tree::wptree& getValueTree() const override {
        return LmKeyValueEvent::getValueTree();
    }

    // Set after the test has filled the event.
    bool recording = false;
    Fail fail = Fail::None;
    bool readLeavesEmpty = false;

private:
    void record(const std::string& what) const {
        if (recording && mCalls != nullptr) {
            mCalls->push_back(what);
        }
    }
    void failIf(Fail where) const {
        if (recording && fail == where) {
            throw std::runtime_error("event failed");
        }
    }

    LiveCount* mLive;
    CallLog* mCalls;
};

// The pairs of a key-value event, in its order, as the value tree holds them.
inline std::vector<std::pair<std::wstring, std::wstring>> pairsOf(
    const LF::Logging::LmKeyValueEvent& event) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const auto& child : event.getValueTree()) {
        pairs.emplace_back(child.first, child.second.data());
    }
    return pairs;
}

// UTF-16LE bytes of a text given as UTF-16 code units.
inline std::vector<std::uint8_t> utf16le(const std::u16string& units) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

// 64-bit FNV-1a over the bytes, folded to hash ^ (hash >> 32).
inline std::uint64_t referenceDigest(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    return hash ^ (hash >> 32);
}

// 16 lowercase hexadecimal digits, built without the library.
inline std::wstring hex16(std::uint64_t value) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text(16, L'0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

// createAction from six plain texts.
inline LmAnalyticsBaseAction* makeAction(const wchar_t* originServer = L"srv-1",
                                         const wchar_t* contextIdentity = L"ctx-id",
                                         const wchar_t* status = L"ok",
                                         const wchar_t* contextCall = L"open",
                                         const wchar_t* sourceService = L"svc",
                                         const wchar_t* apiCategory = L"cat") {
    return LmAnalyticsLog::createAction(
        LF::Common::LmString(originServer), LF::Common::LmString(contextIdentity),
        LF::Common::LmString(status), LF::Common::LmString(contextCall),
        LF::Common::LmString(sourceService), LF::Common::LmString(apiCategory));
}

// The value of the first call with that key, or a marker when there is none.
inline std::wstring valueOf(const std::vector<SinkCall>& calls, const std::wstring& key) {
    for (const SinkCall& c : calls) {
        if (c.key == key) {
            return c.value;
        }
    }
    return L"<absent>";
}

}  // namespace LumenfoldTest
