// A host that puts the pipeline's loggers in front of its own logger, as the
// README composes them: consent gate, sampler, background logger. Consent is
// unknown at first (the events are held), then granted; the sampler keeps
// none of the "Tick" events; the background logger hands the rest to the
// host's logger on its own thread. It prints what reached its logger and
// what each piece counted.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "analytics/LmAnalyticsLog.h"
#include "host/LmLoggerBase.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"
#include "pipeline/LmBackgroundLogger.h"
#include "pipeline/LmConsentGate.h"
#include "pipeline/LmSampler.h"

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using Pipeline::LmBackgroundLogger;
using Pipeline::LmConsentGate;
using Pipeline::LmSampler;

class Named : public Logging::LmLoggableEvent {
public:
    Named(const wchar_t* type, int n) : mType(type), mN(n) {}
    std::wstring getTypeName() const override { return mType; }
    void write(IO::LmKeyValueSink& sink) const override { sink.writeInt(L"n", mN); }

private:
    std::wstring mType;
    int mN;
};

// The host's own logger: counts the events per type; called on the
// background logger's thread only.
struct Counted {
    int saves = 0;
    int ticks = 0;
    int flushes = 0;
};

class CountingLogger : public Logging::LmLoggerBase {
public:
    explicit CountingLogger(Counted& counted) : mCounted(counted) {}
    void logEvent(Logging::LmLoggableEvent* event) override {
        (event->getTypeName() == L"Tick" ? mCounted.ticks : mCounted.saves) += 1;
        delete event;
    }
    void flush() override { ++mCounted.flushes; }

private:
    Counted& mCounted;
};

int main() {
    Counted counted;
    LmBackgroundLogger::Counts background;
    LmBackgroundLogger::Settings settings;
    settings.onStopped = [&background](const LmBackgroundLogger::Counts& c) { background = c; };
    LmSampler::Settings sampling;
    sampling.rules.push_back(LmSampler::Rule::keepFraction(L"Tick", 0.0));
    auto* sampler =
        new LmSampler(new LmBackgroundLogger(new CountingLogger(counted), settings), sampling);
    auto* gate = new LmConsentGate(sampler, LmConsentGate::Settings());  // consent unknown
    LmAnalyticsLog::initialize(gate, /*flushEachAction=*/false, /*echoToLogFile=*/false);
    for (int i = 0; i < 3; ++i) {
        LmAnalyticsLog::addAction(new Named(L"Save", i));
        LmAnalyticsLog::addAction(new Named(L"Tick", i));
    }
    const std::uint64_t held = gate->counts().held;
    gate->setConsent(LmConsentGate::Consent::Granted);  // the held events go on
    const std::uint64_t sampledOut = sampler->droppedTotal();
    LmAnalyticsLog::cleanup(/*flushLogger=*/true);  // drains the thread, deletes the loggers
    std::printf("held %llu, sampled out %llu, handed on %llu, saves %d, ticks %d, flushed %s\n",
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(sampledOut),
                static_cast<unsigned long long>(background.handedOn), counted.saves, counted.ticks,
                counted.flushes > 0 ? "yes" : "no");
    return 0;
}
