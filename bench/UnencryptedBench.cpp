// addUnencryptedAction with the echo off against its parts done directly.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "BenchSupport.h"
#include "analytics/LmAnalyticsLog.h"
#include "analytics/LmDigest.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmStringUtils.h"

namespace LumenfoldBench {

namespace {

using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmKeyValueEvent;
using LF::Logging::LmLoggableEvent;
using LF::Logging::LmLoggerBase;

// The key has to contain "unencrypted": unencryptedParts finds the entry by that substring and
// relies on there being a match.
const std::wstring kClearKey = L"user_unencrypted";
const std::wstring kClearValue = L"jane.doe@lumenfold.example";
const std::wstring kUuid = L"UUID";

// A key-value event as a host builds one; each iteration stores the clear
// text again, since the submission removes it.
LmKeyValueEvent* newEvent() {
    auto* event = new LmKeyValueEvent(L"DocumentExported");
    event->writeString(L"event", L"export");
    event->writeString(L"document_type", L"pdf");
    event->writeString(L"session", L"7c1e5b2a-9d44-4f0e-8a61-3b2d9e7f1c05");
    event->writeInt64(L"pages", 12);
    return event;
}

// One submission is checked before the timing; the timed ones repeat it.
void unencryptedLibrary(benchmark::State& state) {
    // The log works with this raw pointer, and the benchmark keeps its own copy to take each event
    // back; nothing here deletes the logger.
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, false);
    auto* event = newEvent();
    event->writeString(kClearKey, kClearValue);
    LmAnalyticsLog::addUnencryptedAction(event);
    event = static_cast<LmKeyValueEvent*>(logger->take());
    if (event == nullptr ||
        event->getValueTree().find(kUuid) == event->getValueTree().not_found()) {
        // In Google Benchmark the timing loop runs no iteration after SkipWithError, so a null
        // event is never written to below. The lines after the loop still run, and deleting null
        // does nothing.
        state.SkipWithError("the event was not submitted with its digest");
    }
    // Read after the checked submission, so what that one allocated stays out of the reported
    // figure.
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        event->writeString(kClearKey, kClearValue);
        LmAnalyticsLog::addUnencryptedAction(event);
        event = static_cast<LmKeyValueEvent*>(logger->take());
    }
    reportAllocations(state, start);
    delete static_cast<LmLoggableEvent*>(event);
    LmAnalyticsLog::cleanup(false);
}

// Does by hand, in order: find the key, read its value, erase the entry, store the digest, log the
// event.
void unencryptedParts(benchmark::State& state) {
    HandBackLogger logger;
    LmLoggerBase* base = &logger;
    // Hides the concrete type from the optimizer, which could otherwise turn the virtual call into
    // a direct one and make this reference too cheap.
    benchmark::DoNotOptimize(base);
    auto* event = newEvent();
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        event->writeString(kClearKey, kClearValue);
        const std::vector<std::wstring> keys =
            static_cast<const LmLoggableEvent&>(*event).getKeys();
        const auto match = std::find_if(keys.begin(), keys.end(), [](const std::wstring& key) {
            return key.find(L"unencrypted") != std::wstring::npos;
        });
        // The value is copied out before the erase, because the digest is computed from it
        // afterwards.
        std::wstring value;
        static_cast<const LF::Logging::LmKeyValueSource&>(*event).readString(*match, value);
        event->getValueTree().erase(*match);
        const std::wstring digest = LF::Utility::String::LmStringUtils::format(
            L"%016Ix", static_cast<std::size_t>(LF::Analytics::foldedFnv1a(value)));
        static_cast<LF::IO::LmKeyValueSink&>(*event).writeString(kUuid, digest);
        base->logEvent(event);
        event = static_cast<LmKeyValueEvent*>(logger.take());
    }
    reportAllocations(state, start);
    delete static_cast<LmLoggableEvent*>(event);
}

}  // namespace

void registerUnencryptedBenchmarks() {
    registerBenchmark("unencrypted/library", unencryptedLibrary);
    registerBenchmark("unencrypted/parts", unencryptedParts);
}

}  // namespace LumenfoldBench
