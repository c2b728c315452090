/*
 * Thins out events by type name before they reach the wrapped logger. The constructor checks the
 * rules and builds one state per type; after that the set of types is fixed. For each event,
 * keep() finds the state, applies the rule and records a drop, and logEvent then either forwards
 * the event or deletes it and tells the receiver. The per-type state is used without a lock, which
 * is why logEvent must not run on two threads at once; only the drop counts have a mutex.
 */
#include "pipeline/LmSampler.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "host/LmSampledOutReceiver.h"
#include "logging/LmLoggableEvent.h"
#include "pipeline/LmPipelineClock.h"

namespace Vantrel::Lumenfold::Pipeline {

namespace {

std::uint64_t mix(std::uint64_t x) {
    // SplitMix64's finaliser: every input bit reaches every output bit.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Does not depend on the width of wchar_t, since each character is mixed in as one 32-bit value.
std::uint64_t typeHash(const std::wstring& type) {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the characters' values
    for (const wchar_t c : type) {
        h = (h ^ static_cast<std::uint32_t>(c)) * 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

LmSampler::Rule LmSampler::Rule::keepAll(std::wstring typeName) {
    Rule r;
    r.typeName = std::move(typeName);
    return r;
}

// The range is not checked here; a bad fraction or interval is rejected when the rule reaches the
// LmSampler constructor.
LmSampler::Rule LmSampler::Rule::keepFraction(std::wstring typeName, double fraction) {
    Rule r;
    r.typeName = std::move(typeName);
    r.kind = Kind::KeepFraction;
    r.fraction = fraction;
    return r;
}

LmSampler::Rule LmSampler::Rule::keepAtMost(std::wstring typeName, std::uint64_t count,
                                            std::int64_t intervalMs) {
    Rule r;
    r.typeName = std::move(typeName);
    r.kind = Kind::KeepAtMost;
    r.count = count;
    r.intervalMs = intervalMs;
    return r;
}

struct LmSampler::Impl {
    struct TypeState {
        Rule rule;
        std::uint64_t salt = 0;
        std::uint64_t seen = 0;
        std::uint64_t keptInWindow = 0;
        std::int64_t windowEnd = 0;
        bool windowOpen = false;
        // Position of this type in mDropped; SIZE_MAX until its first drop.
        std::size_t droppedIndex = SIZE_MAX;
    };

    Impl(Logging::LmLoggerBase* wrapped, const Settings& settings);
    ~Impl() { delete mWrapped; }

    // Decides for one event of the type; counts a drop.
    bool keep(const std::wstring& type);

    Logging::LmLoggerBase* mWrapped;
    Logging::LmSampledOutReceiver* mReceiver;
    LmPipelineClock* mClock;
    std::uint64_t mSeed;
    std::unordered_map<std::wstring, TypeState> mTypes;

    // Guards mDropped and mDroppedTotal, which other threads may read while events are logged.
    mutable std::mutex mCountsMutex;
    std::vector<std::pair<std::wstring, std::uint64_t>> mDropped;
    std::uint64_t mDroppedTotal = 0;
};

LmSampler::Impl::Impl(Logging::LmLoggerBase* wrapped, const Settings& settings)
    : mWrapped(nullptr),
      mReceiver(dynamic_cast<Logging::LmSampledOutReceiver*>(wrapped)),
      mClock(settings.clock != nullptr ? settings.clock : &LmPipelineClock::steady()),
      mSeed(settings.seed) {
    if (wrapped == nullptr) {
        throw std::invalid_argument("LmSampler: no logger to wrap");
    }
    for (const Rule& rule : settings.rules) {
        // Each limit is checked only for the kind that uses it, so the default intervalMs of 0 is
        // accepted in the other kinds.
        const bool fractionOk =
            rule.kind != Rule::Kind::KeepFraction ||
            (std::isfinite(rule.fraction) && rule.fraction >= 0.0 && rule.fraction <= 1.0);
        if (!fractionOk || (rule.kind == Rule::Kind::KeepAtMost && rule.intervalMs <= 0)) {
            throw std::invalid_argument("LmSampler: a rule out of range");
        }
        TypeState state;
        state.rule = rule;
        // Ties the draws to both seed and type name, so two types with the same fraction do not
        // drop in step.
        state.salt = mix(mSeed ^ typeHash(rule.typeName));
        mTypes[rule.typeName] = std::move(state);
    }
    // A type is appended at most once, so this capacity is enough and later appends never move the
    // entries.
    mDropped.reserve(mTypes.size());
    // If anything above throws, ~Impl does not run, and the catch in the LmSampler constructor
    // deletes the wrapped logger exactly once.
    mWrapped = wrapped;
}

bool LmSampler::Impl::keep(const std::wstring& type) {
    const auto it = mTypes.find(type);
    if (it == mTypes.end()) {
        return true;
    }
    TypeState& s = it->second;
    bool kept = true;
    switch (s.rule.kind) {
        case Rule::Kind::KeepAll:
            break;
        case Rule::Kind::KeepFraction: {
            // The multiplier is odd, so different values of seen give different inputs to mix.
            const std::uint64_t drawn = mix(s.salt + s.seen * 0xd1b54a32d192ed03ULL);
            // The top 53 bits fit a double exactly and give a value from 0 up to but not including
            // 1. A fraction of 1 therefore keeps everything and 0 nothing. For example, drawn =
            // 2^63 gives 0.5, which is kept at fraction 0.75 and dropped at 0.5.
            const double unit = static_cast<double>(drawn >> 11) * 0x1.0p-53;
            kept = unit < s.rule.fraction;
            break;
        }
        case Rule::Kind::KeepAtMost: {
            const std::int64_t now = mClock->nowMs();
            // Windows start with an event, not on a fixed grid. With an interval of 1000, an event
            // at 5000 opens a window that ends at 6000; one at 5999 still counts in it, and one at
            // 6000 opens the next.
            if (!s.windowOpen || now >= s.windowEnd) {
                s.windowOpen = true;
                s.windowEnd = now + s.rule.intervalMs;
                s.keptInWindow = 0;
            }
            kept = s.keptInWindow < s.rule.count;
            if (kept) {
                ++s.keptInWindow;
            }
            break;
        }
    }
    // Advances for dropped events too, after the draw, so the first event of a type uses index 0
    // and the sequence depends only on its position.
    ++s.seen;
    if (!kept) {
        std::lock_guard<std::mutex> lock(mCountsMutex);
        if (s.droppedIndex == SIZE_MAX) {
            mDropped.emplace_back(type, 0);  // within the reserved capacity
            s.droppedIndex = mDropped.size() - 1;
        }
        ++mDropped[s.droppedIndex].second;
        ++mDroppedTotal;
    }
    return kept;
}

LmSampler::LmSampler(Logging::LmLoggerBase* wrapped, const Settings& settings) : mImpl(nullptr) {
    try {
        mImpl = new Impl(wrapped, settings);
    } catch (...) {
        delete wrapped;
        throw;
    }
}

LmSampler::~LmSampler() {
    delete mImpl;
}

void LmSampler::logEvent(Logging::LmLoggableEvent* event) {
    if (event == nullptr) {
        return;
    }
    std::unique_ptr<Logging::LmLoggableEvent> owned(event);
    if (!mImpl->keep(event->getTypeName())) {
        // The event is deleted before the receiver is called; keep() has already counted the drop.
        owned.reset();
        if (mImpl->mReceiver != nullptr) {
            mImpl->mReceiver->addSampledOut(1);
        }
        return;
    }
    mImpl->mWrapped->logEvent(owned.release());
}

void LmSampler::flush() {
    mImpl->mWrapped->flush();
}

// Leaves the sampler's own drop counts, draw positions and open windows as they are.
bool LmSampler::purge() {
    auto* purgeable = dynamic_cast<Logging::LmPurgeable*>(mImpl->mWrapped);
    return purgeable != nullptr && purgeable->purge();
}

std::vector<std::pair<std::wstring, std::uint64_t>> LmSampler::droppedCounts() const {
    std::lock_guard<std::mutex> lock(mImpl->mCountsMutex);
    return mImpl->mDropped;
}

std::uint64_t LmSampler::droppedTotal() const {
    std::lock_guard<std::mutex> lock(mImpl->mCountsMutex);
    return mImpl->mDroppedTotal;
}

}  // namespace Vantrel::Lumenfold::Pipeline
