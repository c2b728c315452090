/*
 * Stands between callers and a wrapped logger and lets the current consent decide whether an event
 * is handed on, deleted or kept in a queue. One mutex guards the consent, the queue, its byte
 * total and the counters, and it stays locked during calls into the wrapped logger. A wrapped
 * logger that called back into the gate on the same thread would therefore deadlock. Changing the
 * consent settles the queue before the lock is released, so no later event can overtake a held
 * one.
 */
#include "pipeline/LmConsentGate.h"

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "logging/LmLoggableEvent.h"
#include "pipeline/LmEventSize.h"

namespace Vantrel::Lumenfold::Pipeline {

struct LmConsentGate::Impl {
    struct Held {
        Logging::LmLoggableEvent* event;
        std::uint64_t bytes;
    };

    // The counter passed here only satisfies dropHeld, as nobody can read it any more. The queue
    // holds raw pointers, so the events must be deleted explicitly.
    ~Impl() {
        dropHeld(mCounts.droppedDenied);
        delete mWrapped;
    }

    void dropHeld(std::uint64_t& counter) noexcept {
        for (const Held& h : mHeld) {
            delete h.event;
            ++counter;
        }
        mHeld.clear();
        mHeldBytes = 0;
    }

    // Hands the held events on in order; on a failure the rest stay held.
    void handOnHeld() {
        // Each event leaves the queue and the byte total before the call, because the wrapped
        // logger owns it from then on. If the call throws, that event is not handed on or deleted
        // a second time.
        while (!mHeld.empty()) {
            const Held h = mHeld.front();
            mHeld.pop_front();
            mHeldBytes -= h.bytes;
            ++mCounts.handedOn;
            mWrapped->logEvent(h.event);
        }
    }

    bool purgeAll() {
        dropHeld(mCounts.purged);
        return mPurgeable != nullptr && mPurgeable->purge();
    }

    Logging::LmLoggerBase* mWrapped = nullptr;
    Logging::LmPurgeable* mPurgeable = nullptr;
    Logging::LmSampledOutReceiver* mReceiver = nullptr;
    Settings mSettings;
    Consent mConsent = Consent::Unknown;
    mutable std::mutex mMutex;
    std::deque<Held> mHeld;
    std::uint64_t mHeldBytes = 0;
    Counts mCounts;
};

LmConsentGate::LmConsentGate(Logging::LmLoggerBase* wrapped, const Settings& settings)
    : mImpl(nullptr) {
    try {
        if (wrapped == nullptr) {
            throw std::invalid_argument("LmConsentGate: no logger to wrap");
        }
        mImpl = new Impl;
    } catch (...) {
        delete wrapped;
        throw;
    }
    mImpl->mWrapped = wrapped;
    // Both optional interfaces are looked up once and stay null when the wrapped logger lacks
    // them. Nothing from the assignment of mWrapped onwards throws, so the catch above need not
    // cover it.
    mImpl->mPurgeable = dynamic_cast<Logging::LmPurgeable*>(wrapped);
    mImpl->mReceiver = dynamic_cast<Logging::LmSampledOutReceiver*>(wrapped);
    mImpl->mSettings = settings;
    mImpl->mConsent = settings.initial;
}

LmConsentGate::~LmConsentGate() {
    delete mImpl;
}

void LmConsentGate::logEvent(Logging::LmLoggableEvent* event) {
    if (event == nullptr) {
        return;
    }
    // Declared before the lock, so an early return unlocks the mutex first and deletes the event
    // afterwards.
    std::unique_ptr<Logging::LmLoggableEvent> owned(event);
    Impl& d = *mImpl;
    std::unique_lock<std::mutex> lock(d.mMutex);
    switch (d.mConsent) {
        case Consent::Granted:
            ++d.mCounts.handedOn;
            d.mWrapped->logEvent(owned.release());
            return;
        case Consent::Denied:
            ++d.mCounts.droppedDenied;
            return;
        case Consent::Unknown:
            break;
    }
    const std::uint64_t maxBytes = d.mSettings.maxHeldBytes;
    std::uint64_t bytes = 0;
    if (maxBytes != 0) {
        lock.unlock();  // the event's write is host code
        bytes = Detail::eventSize(*event);
        lock.lock();
        if (d.mConsent != Consent::Unknown) {
            // Answered meanwhile: go by the answer.
            lock.unlock();
            logEvent(owned.release());
            return;
        }
    }
    // An exact fit is accepted: with a bound of 1000 bytes and 900 held, an event of 100 is kept
    // and one of 101 is dropped.
    if (d.mHeld.size() >= d.mSettings.maxHeldEvents ||
        (maxBytes != 0 && d.mHeldBytes + bytes > maxBytes)) {
        ++d.mCounts.droppedFull;
        return;
    }
    // Ownership is released only after push_back succeeds; if it throws, owned still deletes the
    // event.
    d.mHeld.push_back({event, bytes});
    owned.release();
    d.mHeldBytes += bytes;
}

void LmConsentGate::flush() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (mImpl->mConsent == Consent::Granted) {
        mImpl->mWrapped->flush();
    }
}

bool LmConsentGate::setConsent(Consent consent, bool purge) {
    Impl& d = *mImpl;
    std::lock_guard<std::mutex> lock(d.mMutex);
    d.mConsent = consent;
    bool purged = false;
    // Purging comes before the answer is applied, so a grant with purge hands on none of the
    // earlier events, and a denial with purge counts them as purged, not as denied.
    if (purge) {
        purged = d.purgeAll();
    }
    if (consent == Consent::Denied) {
        d.dropHeld(d.mCounts.droppedDenied);
    } else if (consent == Consent::Granted) {
        d.handOnHeld();
    }
    return purged;
}

LmConsentGate::Consent LmConsentGate::consent() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mConsent;
}

bool LmConsentGate::purge() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->purgeAll();
}

void LmConsentGate::addSampledOut(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (mImpl->mReceiver != nullptr) {
        mImpl->mReceiver->addSampledOut(count);
    }
}

LmConsentGate::Counts LmConsentGate::counts() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    Counts c = mImpl->mCounts;
    // The stored counters never track held; it is filled in from the queue in this copy.
    c.held = mImpl->mHeld.size();
    return c;
}

}  // namespace Vantrel::Lumenfold::Pipeline
