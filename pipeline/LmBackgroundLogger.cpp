#include "pipeline/LmBackgroundLogger.h"

// The fork handlers exist only where fork does (winpthreads has no
// pthread_atfork function, only a macro).
#if !defined(_WIN32)
#include <pthread.h>
#define LM_PIPELINE_FORK_HANDLERS 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/LmLoggableEvent.h"
#include "pipeline/LmEventSize.h"
#include "pipeline/LmPipelineClock.h"

namespace Vantrel::Lumenfold::Pipeline {

LmFlushError::LmFlushError(Kind kind, const char* what) : std::runtime_error(what), mKind(kind) {}
LmFlushError::~LmFlushError() = default;
LmFlushError::Kind LmFlushError::kind() const noexcept {
    return mKind;
}

struct LmBackgroundLogger::Impl {
    Impl(Logging::LmLoggerBase* wrapped, const Settings& settings);
    ~Impl();

    struct Entry {
        Logging::LmLoggableEvent* event;
        std::uint64_t bytes;
    };

    // The worker thread's loop; never throws.
    void run() noexcept;
    void work(std::unique_lock<std::mutex>& lock);
    bool flushDue(std::int64_t now) const;
    void flushWrapped(std::unique_lock<std::mutex>& lock);
    void handOnBatch(std::unique_lock<std::mutex>& lock);

    void push(Entry entry);
    Entry popFront();
    // Deletes what is queued, counted as lost. Called with the thread gone.
    void discardQueue() noexcept;

    // Hands the pending sampled-out count to the receiver; called unlocked
    // by the thread.
    void passSampledOut(std::unique_lock<std::mutex>& lock);

    Logging::LmLoggerBase* mWrapped;
    Logging::LmSampledOutReceiver* mReceiver;
    std::uint64_t mSampledOut = 0;
    Logging::LmPurgeable* mPurgeable;
    // Purge requests, numbered; the result of the last one the thread ran.
    std::uint64_t mPurgeSeq = 0;
    std::uint64_t mPurgeDoneSeq = 0;
    bool mPurgeResult = false;
    std::exception_ptr mPurgeError;
    void runPurge(std::unique_lock<std::mutex>& lock);
    Settings mSettings;
    LmPipelineClock* mClock;
    // The queue length that wakes the thread from a shallow sleep.
    std::uint64_t mWakeAtEvents = 1;

    mutable std::mutex mMutex;
    std::condition_variable mWorkCv;  // wakes the thread
    std::condition_variable mDoneCv;  // wakes waiting flushes and the destructor

    // The queue: a ring of maxQueuedEvents entries, allocated once.
    std::vector<Entry> mRing;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
    std::uint64_t mBytes = 0;
    // Events that ever entered the queue, and that left it (handed on or
    // dropped from the front). Every event below mDoneThrough has been
    // handed on or dropped.
    std::uint64_t mEntered = 0;
    std::uint64_t mLeft = 0;
    std::uint64_t mDoneThrough = 0;

    // Flush requests are numbered; the thread serves them in rounds, each
    // round flushing once every event that entered before its latest request.
    std::uint64_t mRequestSeq = 0;
    std::uint64_t mRequestTarget = 0;
    bool mServing = false;
    std::uint64_t mServingSeq = 0;
    std::uint64_t mServingTarget = 0;
    std::uint64_t mDoneSeq = 0;
    std::uint64_t mFlushFailures = 0;

    // Handed on since the last flush, and when the first of them was.
    std::uint64_t mUnflushed = 0;
    std::int64_t mUnflushedSince = 0;

    // Deep: the thread waits for the next event; Shallow: it looks at the
    // queue again within handOnWithinMs by itself.
    // Written under the lock; read without it by a flush that does not wait.
    enum class Sleep { Awake, Shallow, Deep };
    std::atomic<Sleep> mSleep{Sleep::Awake};
    // A flush that does not wait only sets this (the host's thread takes no
    // lock then); the thread turns it into a request at its next look. With
    // mSleep it forms a pair of sequentially consistent stores and loads:
    // the flush sets it and then reads mSleep, the thread sets mSleep and
    // then reads it, so either the thread sees the request before it sleeps
    // or the flush sees the sleep (and wakes a deep one under the lock).
    std::atomic<bool> mFlushAsked{false};
    bool mStopping = false;
    bool mAbandon = false;
    bool mExited = false;
    bool mForkedChild = false;

    Counts mCounts;
    std::exception_ptr mLastError;

    std::vector<Entry> mBatch;
    std::unique_ptr<std::thread> mThread;

    // The process's background loggers, for the fork handlers, which lock
    // the registry and every logger in it, so that no producer and no thread
    // is inside one while the process forks.
    Impl* mPrev = nullptr;
    Impl* mNext = nullptr;
    void link();
    void unlink() noexcept;
    static std::mutex sRegistryMutex;
    static Impl* sRegistry;
    static void prepareFork();
    static void parentAfterFork();
    static void childAfterFork();
};

namespace {

constexpr std::size_t kBatch = 64;

#if defined(LM_PIPELINE_FORK_HANDLERS)
std::once_flag gForkHandlersOnce;
#endif

}  // namespace

std::mutex LmBackgroundLogger::Impl::sRegistryMutex;
LmBackgroundLogger::Impl* LmBackgroundLogger::Impl::sRegistry = nullptr;

void LmBackgroundLogger::Impl::prepareFork() {
    sRegistryMutex.lock();
    for (Impl* impl = sRegistry; impl != nullptr; impl = impl->mNext) {
        impl->mMutex.lock();
    }
}

void LmBackgroundLogger::Impl::parentAfterFork() {
    for (Impl* impl = sRegistry; impl != nullptr; impl = impl->mNext) {
        impl->mMutex.unlock();
    }
    sRegistryMutex.unlock();
}

void LmBackgroundLogger::Impl::childAfterFork() {
    for (Impl* impl = sRegistry; impl != nullptr; impl = impl->mNext) {
        impl->mForkedChild = true;
        impl->mMutex.unlock();
    }
    sRegistryMutex.unlock();
}

void LmBackgroundLogger::Impl::link() {
    std::lock_guard<std::mutex> registry(sRegistryMutex);
    mNext = sRegistry;
    if (sRegistry != nullptr) {
        sRegistry->mPrev = this;
    }
    sRegistry = this;
}

void LmBackgroundLogger::Impl::unlink() noexcept {
    std::lock_guard<std::mutex> registry(sRegistryMutex);
    (mPrev != nullptr ? mPrev->mNext : sRegistry) = mNext;
    if (mNext != nullptr) {
        mNext->mPrev = mPrev;
    }
}

LmBackgroundLogger::Impl::Impl(Logging::LmLoggerBase* wrapped, const Settings& settings)
    : mWrapped(wrapped),
      mReceiver(dynamic_cast<Logging::LmSampledOutReceiver*>(wrapped)),
      mPurgeable(dynamic_cast<Logging::LmPurgeable*>(wrapped)),
      mSettings(settings) {
    if (wrapped == nullptr) {
        throw std::invalid_argument("LmBackgroundLogger: no logger to wrap");
    }
    if (mSettings.maxQueuedEvents == 0) {
        throw std::invalid_argument("LmBackgroundLogger: maxQueuedEvents is 0");
    }
    mClock = mSettings.clock != nullptr ? mSettings.clock : &LmPipelineClock::steady();
    mRing.resize(mSettings.maxQueuedEvents);
    mWakeAtEvents =
        std::max<std::uint64_t>(1, std::min(mSettings.wakeAtEvents, mSettings.maxQueuedEvents / 2));
    mBatch.reserve(kBatch);
#if defined(LM_PIPELINE_FORK_HANDLERS)
    std::call_once(gForkHandlersOnce, [] {
        const int error = ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
    });
#endif
    link();
    try {
        mThread = std::make_unique<std::thread>([this] { run(); });
    } catch (...) {
        unlink();
        throw;
    }
}

LmBackgroundLogger::Impl::~Impl() {
    unlink();
}

void LmBackgroundLogger::Impl::push(Entry entry) {
    mRing[(mHead + mCount) % mRing.size()] = entry;
    ++mCount;
    mBytes += entry.bytes;
    ++mEntered;
}

LmBackgroundLogger::Impl::Entry LmBackgroundLogger::Impl::popFront() {
    const Entry entry = mRing[mHead];
    mHead = (mHead + 1) % mRing.size();
    --mCount;
    mBytes -= entry.bytes;
    ++mLeft;
    return entry;
}

void LmBackgroundLogger::Impl::discardQueue() noexcept {
    while (mCount > 0) {
        delete popFront().event;
        ++mCounts.lost;
    }
}

bool LmBackgroundLogger::Impl::flushDue(std::int64_t now) const {
    if (mServing && mDoneThrough >= mServingTarget) {
        return true;
    }
    if (mUnflushed == 0) {
        return false;
    }
    if (mSettings.flushEveryEvents != 0 && mUnflushed >= mSettings.flushEveryEvents) {
        return true;
    }
    if (mSettings.flushEveryMs > 0 && now - mUnflushedSince >= mSettings.flushEveryMs) {
        return true;
    }
    return mStopping && mCount == 0;
}

void LmBackgroundLogger::Impl::passSampledOut(std::unique_lock<std::mutex>& lock) {
    if (mReceiver == nullptr || mSampledOut == 0) {
        return;
    }
    const std::uint64_t count = mSampledOut;
    mSampledOut = 0;
    lock.unlock();
    std::exception_ptr error;
    try {
        mReceiver->addSampledOut(count);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error) {
        ++mCounts.errors;
        mLastError = error;
    }
}

void LmBackgroundLogger::Impl::runPurge(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t seq = mPurgeSeq;
    lock.unlock();
    bool result = false;
    std::exception_ptr error;
    try {
        result = mPurgeable != nullptr && mPurgeable->purge();
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error) {
        ++mCounts.errors;
        mLastError = error;
    }
    mPurgeDoneSeq = seq;
    mPurgeResult = result;
    mPurgeError = error;
    mDoneCv.notify_all();
}

void LmBackgroundLogger::Impl::flushWrapped(std::unique_lock<std::mutex>& lock) {
    // This flush serves the round only if every event of its target was
    // handed on before it starts.
    const bool serving = mServing && mDoneThrough >= mServingTarget;
    const std::uint64_t seq = mServingSeq;
    mUnflushed = 0;
    lock.unlock();
    std::exception_ptr error;
    try {
        mWrapped->flush();
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error) {
        ++mCounts.errors;
        mLastError = error;
        ++mFlushFailures;
    } else {
        ++mCounts.flushes;
    }
    if (serving) {
        mDoneSeq = seq;
        mServing = false;
        mDoneCv.notify_all();
    }
}

void LmBackgroundLogger::Impl::handOnBatch(std::unique_lock<std::mutex>& lock) {
    // A batch ends where the flush by count is due.
    std::size_t limit = kBatch;
    if (mSettings.flushEveryEvents != 0) {
        limit = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit, mSettings.flushEveryEvents - mUnflushed));
    }
    // The flush interval counts from when the batch leaves the queue, read
    // before the wrapped logger sees it (a read after it returns could land
    // past a later event and postpone the timed flush), and before anything
    // leaves the queue, so that a clock that throws strands no event.
    const std::int64_t takenAt = mClock->nowMs();
    while (mCount > 0 && mBatch.size() < limit) {
        mBatch.push_back(popFront());  // within the reserved capacity
    }
    lock.unlock();
    std::uint64_t errors = 0;
    std::exception_ptr error;
    for (const Entry& entry : mBatch) {
        try {
            mWrapped->logEvent(entry.event);
        } catch (...) {
            ++errors;
            error = std::current_exception();
        }
    }
    lock.lock();
    if (mUnflushed == 0) {
        mUnflushedSince = takenAt;
    }
    mUnflushed += mBatch.size();
    mCounts.handedOn += mBatch.size();
    if (errors != 0) {
        mCounts.errors += errors;
        mLastError = error;
    }
    mBatch.clear();
}

void LmBackgroundLogger::Impl::work(std::unique_lock<std::mutex>& lock) {
    bool handedOnSinceWait = false;
    // The end of the window, opened by handing events on, in which the thread
    // looks again by itself; a wake inside it (a notification, a spurious
    // wake) keeps it open.
    std::int64_t looksUntil = 0;
    bool looking = false;
    for (;;) {
        if (mAbandon) {
            return;
        }
        // No batch is in flight: whatever left the queue was handed on, or
        // dropped from its front.
        mDoneThrough = mLeft;
        // Every event logged before the flush that asked has entered by now.
        if (mFlushAsked.exchange(false)) {
            ++mRequestSeq;
            mRequestTarget = mEntered;
        }
        if (mPurgeSeq > mPurgeDoneSeq) {
            runPurge(lock);
            continue;
        }
        if (!mServing && mRequestSeq > mDoneSeq) {
            mServing = true;
            mServingSeq = mRequestSeq;
            mServingTarget = mRequestTarget;
        }
        const std::int64_t now = mClock->nowMs();
        if (flushDue(now)) {
            passSampledOut(lock);
            flushWrapped(lock);
            continue;
        }
        if (mCount > 0) {
            passSampledOut(lock);
            handOnBatch(lock);
            handedOnSinceWait = true;
            continue;
        }
        if (mStopping) {
            return;
        }
        // Nothing to do, and every request made so far is served (the checks
        // above ran under the lock the host's calls take): wait for the timed
        // flush, and look again shortly after handing events on, since more
        // are likely. While the next look is that close the sleep is
        // shallow: the host's calls leave their requests without a wake.
        if (handedOnSinceWait && mSettings.handOnWithinMs > 0) {
            looksUntil = now + mSettings.handOnWithinMs;
            looking = true;
        }
        handedOnSinceWait = false;
        if (looking && looksUntil <= now) {
            looking = false;
        }
        std::int64_t deadline = LmPipelineClock::kNoDeadline;
        if (mSettings.flushEveryMs > 0 && mUnflushed > 0) {
            deadline = mUnflushedSince + mSettings.flushEveryMs;
        }
        if (looking) {
            deadline = std::min(deadline, looksUntil);
        }
        mSleep =
            deadline != LmPipelineClock::kNoDeadline && deadline - now <= mSettings.handOnWithinMs
                ? Sleep::Shallow
                : Sleep::Deep;
        if (mFlushAsked.load()) {
            mSleep = Sleep::Awake;
            continue;
        }
        mClock->waitUntil(mWorkCv, lock, deadline);
        mSleep = Sleep::Awake;
    }
}

void LmBackgroundLogger::Impl::run() noexcept {
    std::unique_lock<std::mutex> lock(mMutex);
    try {
        work(lock);
    } catch (...) {
        // Only a clock can throw here; the thread ends, and the destructor
        // counts what is left as lost.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        ++mCounts.errors;
        mLastError = std::current_exception();
    }
    mExited = true;
    mDoneCv.notify_all();
}

LmBackgroundLogger::LmBackgroundLogger(Logging::LmLoggerBase* wrapped)
    : LmBackgroundLogger(wrapped, Settings()) {}

LmBackgroundLogger::LmBackgroundLogger(Logging::LmLoggerBase* wrapped, const Settings& settings)
    : mImpl(nullptr) {
    try {
        mImpl = new Impl(wrapped, settings);
    } catch (...) {
        delete wrapped;
        throw;
    }
}

LmBackgroundLogger::~LmBackgroundLogger() {
    Impl& d = *mImpl;
    std::unique_lock<std::mutex> lock(d.mMutex);
    if (d.mForkedChild) {
        // The thread and the wrapped logger are the parent's: only the queued
        // events and the ring are released here.
        d.discardQueue();
        std::vector<Impl::Entry>().swap(d.mRing);
        const Counts counts = d.mCounts;
        lock.unlock();
        if (d.mSettings.onStopped) {
            try {
                d.mSettings.onStopped(counts);
            } catch (...) {
            }
        }
        return;
    }
    d.mStopping = true;
    d.mWorkCv.notify_one();
    const std::int64_t deadline = d.mClock->nowMs() + d.mSettings.drainDeadlineMs;
    try {
        while (!d.mExited && d.mClock->nowMs() < deadline) {
            d.mClock->waitUntil(d.mDoneCv, lock, deadline);
        }
    } catch (...) {
    }
    d.mAbandon = true;
    d.mWorkCv.notify_one();
    lock.unlock();
    d.mThread->join();
    lock.lock();
    d.discardQueue();
    const Counts counts = d.mCounts;
    lock.unlock();
    delete d.mWrapped;
    std::function<void(const Counts&)> onStopped = std::move(d.mSettings.onStopped);
    delete mImpl;
    if (onStopped) {
        try {
            onStopped(counts);
        } catch (...) {
        }
    }
}

void LmBackgroundLogger::logEvent(Logging::LmLoggableEvent* event) {
    if (event == nullptr) {
        return;
    }
    Impl& d = *mImpl;
    std::uint64_t bytes = 0;
    if (d.mSettings.maxQueuedBytes != 0) {
        try {
            bytes = Detail::eventSize(*event);
        } catch (...) {
            delete event;
            throw;
        }
    }
    Logging::LmLoggableEvent* rejected = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mMutex);
        const std::uint64_t maxBytes = d.mSettings.maxQueuedBytes;
        const auto fits = [&] {
            return d.mCount < d.mRing.size() && (maxBytes == 0 || d.mBytes + bytes <= maxBytes);
        };
        if (d.mForkedChild) {
            ++d.mCounts.droppedAfterFork;
            rejected = event;
        } else if (maxBytes != 0 && bytes > maxBytes) {
            ++d.mCounts.droppedFull;
            rejected = event;
        } else if (!fits() && d.mSettings.whenFull == DropPolicy::Newest) {
            ++d.mCounts.droppedFull;
            rejected = event;
        } else {
            // Oldest: the deleted events are the host's, deleted on its thread.
            while (!fits()) {
                delete d.popFront().event;
                ++d.mCounts.droppedFull;
            }
            d.push({event, bytes});
            ++d.mCounts.accepted;
            // From a shallow sleep the thread is woken only when the queue
            // could fill before its own look.
            if (d.mSleep == Impl::Sleep::Deep ||
                (d.mSleep == Impl::Sleep::Shallow &&
                 (d.mCount >= d.mWakeAtEvents || (maxBytes != 0 && d.mBytes >= maxBytes / 2)))) {
                d.mSleep = Impl::Sleep::Awake;
                ++d.mCounts.wakes;
                // Under the lock, as every wake here: a clock whose wait
                // polls cannot miss it between two of its steps.
                d.mWorkCv.notify_one();
            }
        }
    }
    delete rejected;
}

void LmBackgroundLogger::flush() {
    Impl& d = *mImpl;
    // mForkedChild is written only in a forked child, before it has a second
    // thread.
    if (!d.mSettings.flushWaits) {
        if (d.mForkedChild) {
            return;
        }
        // Left to the thread's next look, unless it sleeps deep.
        d.mFlushAsked.store(true);
        if (d.mSleep.load() != Impl::Sleep::Deep) {
            return;
        }
        std::lock_guard<std::mutex> lock(d.mMutex);
        if (d.mSleep.load() == Impl::Sleep::Deep) {
            d.mSleep = Impl::Sleep::Awake;
            ++d.mCounts.wakes;
            d.mWorkCv.notify_one();
        }
        return;
    }
    std::unique_lock<std::mutex> lock(d.mMutex);
    if (d.mForkedChild) {
        return;
    }
    const std::uint64_t token = ++d.mRequestSeq;
    d.mRequestTarget = d.mEntered;
    const std::uint64_t failuresBefore = d.mFlushFailures;
    if (d.mSleep.load() != Impl::Sleep::Awake) {
        d.mSleep = Impl::Sleep::Awake;
        ++d.mCounts.wakes;
        d.mWorkCv.notify_one();
    }
    const std::int64_t deadline = d.mClock->nowMs() + d.mSettings.flushDeadlineMs;
    while (d.mDoneSeq < token) {
        if (d.mClock->nowMs() >= deadline) {
            ++d.mCounts.flushDeadlinesPassed;
            throw LmFlushError(LmFlushError::Kind::DeadlinePassed,
                               "LmBackgroundLogger: the flush did not return before the deadline");
        }
        d.mClock->waitUntil(d.mDoneCv, lock, deadline);
    }
    if (d.mFlushFailures > failuresBefore) {
        throw LmFlushError(LmFlushError::Kind::FlushFailed,
                           "LmBackgroundLogger: the wrapped logger's flush failed");
    }
}

bool LmBackgroundLogger::purge() {
    Impl& d = *mImpl;
    std::unique_lock<std::mutex> lock(d.mMutex);
    while (d.mCount > 0) {
        delete d.popFront().event;
        ++d.mCounts.purged;
    }
    if (d.mForkedChild) {
        return false;
    }
    const std::uint64_t token = ++d.mPurgeSeq;
    if (d.mSleep != Impl::Sleep::Awake) {
        d.mSleep = Impl::Sleep::Awake;
        ++d.mCounts.wakes;
        d.mWorkCv.notify_one();
    }
    const std::int64_t deadline = d.mClock->nowMs() + d.mSettings.flushDeadlineMs;
    while (d.mPurgeDoneSeq < token) {
        if (d.mClock->nowMs() >= deadline) {
            ++d.mCounts.flushDeadlinesPassed;
            throw LmFlushError(LmFlushError::Kind::DeadlinePassed,
                               "LmBackgroundLogger: the purge did not return before the deadline");
        }
        d.mClock->waitUntil(d.mDoneCv, lock, deadline);
    }
    if (d.mPurgeError) {
        std::rethrow_exception(d.mPurgeError);
    }
    return d.mPurgeResult;
}

void LmBackgroundLogger::addSampledOut(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mSampledOut += count;
}

LmBackgroundLogger::Counts LmBackgroundLogger::counts() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    Counts counts = mImpl->mCounts;
    counts.queuedEvents = mImpl->mCount;
    counts.queuedBytes = mImpl->mBytes;
    return counts;
}

std::exception_ptr LmBackgroundLogger::lastError() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mLastError;
}

}  // namespace Vantrel::Lumenfold::Pipeline
