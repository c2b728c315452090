// The keyed submission against the facade's FNV-1a submission of the same
// event, both with the echo off. Registers itself, so that the suite builds
// with or without the pseudonym library.
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "BenchSupport.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "pseudonym/LmKeyedPseudonymiser.h"

namespace LumenfoldBench {

namespace {

using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmKeyValueEvent;
using LF::Logging::LmLoggableEvent;

const std::wstring kClearKey = L"user_unencrypted";
const std::wstring kClearValue = L"jane.doe@lumenfold.example";

const unsigned char kKey[16] = {0x5e, 0x0b, 0xa3, 0x91, 0x7c, 0x24, 0xd8, 0x46,
                                0xf0, 0x3a, 0x6b, 0xc7, 0x12, 0x8d, 0xe5, 0x59};

// The event of the facade's own benchmark: four keys besides the clear one,
// which each iteration stores again, since the submission removes it.
LmKeyValueEvent* newEvent() {
    auto* event = new LmKeyValueEvent(L"DocumentExported");
    event->writeString(L"event", L"export");
    event->writeString(L"document_type", L"pdf");
    event->writeString(L"session", L"7c1e5b2a-9d44-4f0e-8a61-3b2d9e7f1c05");
    event->writeInt64(L"pages", 12);
    return event;
}

// True when the event came back with its digest and without the clear text.
bool pseudonymised(const LmKeyValueEvent* event) {
    if (event == nullptr) {
        return false;
    }
    const auto& tree = event->getValueTree();
    const auto uuid = tree.find(L"UUID");
    return uuid != tree.not_found() && uuid->second.data().size() == 16 &&
           tree.find(kClearKey) == tree.not_found();
}

// One submission is checked before the timing; the timed ones repeat it.
template <typename Submit>
void submitPseudonymised(benchmark::State& state, Submit submit) {
    auto* logger = new HandBackLogger;
    LmAnalyticsLog::initialize(logger, false, false);
    auto* event = newEvent();
    event->writeString(kClearKey, kClearValue);
    submit(event);
    event = static_cast<LmKeyValueEvent*>(logger->take());
    if (!pseudonymised(event)) {
        state.SkipWithError("the event was not submitted with its digest");
    }
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        event->writeString(kClearKey, kClearValue);
        submit(event);
        event = static_cast<LmKeyValueEvent*>(logger->take());
    }
    reportAllocations(state, start);
    delete static_cast<LmLoggableEvent*>(event);
    LmAnalyticsLog::cleanup(false);
}

void pseudonymKeyed(benchmark::State& state) {
    const LF::Privacy::LmKeyedPseudonymiser pseudonymiser(kKey);
    submitPseudonymised(state, [&pseudonymiser](LmKeyValueEvent* event) {
        pseudonymiser.addUnencryptedAction(event);
    });
}

void pseudonymFnv(benchmark::State& state) {
    submitPseudonymised(
        state, [](LmKeyValueEvent* event) { LmAnalyticsLog::addUnencryptedAction(event); });
}

[[maybe_unused]] const bool kRegistered = [] {
    registerBenchmark("pseudonym/keyed", pseudonymKeyed);
    registerBenchmark("pseudonym/fnv", pseudonymFnv);
    return true;
}();

}  // namespace

}  // namespace LumenfoldBench
