// Doubles of the pipeline tests: a numbered event, a thread-safe recording
// logger whose calls can be held at a gate, and a clock that only moves when
// the test moves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/LmLoggerBase.h"
#include "host/LmPurgeable.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"
#include "pipeline/LmPipelineClock.h"

namespace LumenfoldPipelineTest {

namespace LF = Vantrel::Lumenfold;

// Live instances of the doubles, to see leaks and double deletions.
struct Live {
    std::atomic<int> events{0};
    std::atomic<int> loggers{0};
};

// An event numbered seq, of the given type name, writing "seq" and a text of
// textLength characters (its size for the bounds: 64 + 12 + 8 + 16 + 4 *
// textLength bytes with a 32-bit wchar_t).
class SeqEvent : public LF::Logging::LmLoggableEvent {
public:
    SeqEvent(std::int64_t seq, Live* live = nullptr, std::wstring type = L"SeqEvent",
             std::size_t textLength = 0)
        : mSeq(seq), mLive(live), mType(std::move(type)), mText(textLength, L'x') {
        if (mLive != nullptr) {
            ++mLive->events;
        }
    }
    ~SeqEvent() override {
        if (mLive != nullptr) {
            --mLive->events;
        }
    }
    std::wstring getTypeName() const override { return mType; }
    void write(LF::IO::LmKeyValueSink& sink) const override {
        sink.writeInt64(L"seq", mSeq);
        sink.writeString(L"text", mText);
    }
    std::int64_t seq() const { return mSeq; }
    void setText(std::wstring text) { mText = std::move(text); }

private:
    std::int64_t mSeq;
    Live* mLive;
    std::wstring mType;
    std::wstring mText;
};

inline std::uint64_t seqEventBytes(std::size_t textLength) {
    return 64 + (3 + 4) * sizeof(wchar_t) + 8 + textLength * sizeof(wchar_t);
}

// Records "e<seq>" for each event and "F" for each flush, in call order; may
// be called from any thread. A call can be held at the gate (holdAtSeq, or
// holdFlush) until release(); failures are injected by seq or for flushes.
class RecordingLogger : public LF::Logging::LmLoggerBase {
public:
    explicit RecordingLogger(Live* live = nullptr) : mLive(live) {
        if (mLive != nullptr) {
            ++mLive->loggers;
        }
    }
    ~RecordingLogger() override {
        if (mLive != nullptr) {
            --mLive->loggers;
        }
        if (onDelete) {
            onDelete();
        }
    }

    void logEvent(LF::Logging::LmLoggableEvent* event) override {
        std::unique_ptr<LF::Logging::LmLoggableEvent> owned(event);
        const auto* seqEvent = dynamic_cast<const SeqEvent*>(event);
        const std::int64_t seq = seqEvent != nullptr ? seqEvent->seq() : -1;
        std::unique_lock<std::mutex> lock(mMutex);
        if (seq == holdAtSeq) {
            holdHere(lock);
        }
        calls.push_back("e" + std::to_string(seq));
        types.push_back(event->getTypeName());
        ++eventsSeen;
        mChanged.notify_all();
        if (seq == throwAtSeq) {
            throw std::runtime_error("logEvent failed at " + std::to_string(seq));
        }
        if (keepEvents) {
            kept.push_back(std::move(owned));
        }
    }

    void flush() override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (holdFlush) {
            holdHere(lock);
        }
        calls.push_back("F");
        ++flushesSeen;
        if (clock != nullptr) {
            flushTimes.push_back(clock->nowMs());
        }
        mChanged.notify_all();
        if (throwOnFlush) {
            throw std::runtime_error("flush failed");
        }
    }

    // Waits (without a deadline: the test runner's timeout is the bound)
    // until the condition holds; the condition sees the logger locked.
    void waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, condition);
    }
    // Waits until a call is held at the gate.
    void waitHeld() {
        waitFor([this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        holdAtSeq = -2;
        holdFlush = false;
        mReleased = true;
        mChanged.notify_all();
    }
    // Adds a call of a subclass's own (a purge, ...).
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        calls.push_back(call);
        mChanged.notify_all();
    }
    std::vector<std::string> callsNow() {
        std::lock_guard<std::mutex> lock(mMutex);
        return calls;
    }

    // Set before the logger is handed over, or read under waitFor/callsNow.
    std::vector<std::string> calls;
    std::vector<std::wstring> types;
    std::vector<std::int64_t> flushTimes;
    std::vector<std::unique_ptr<LF::Logging::LmLoggableEvent>> kept;
    int eventsSeen = 0;
    int flushesSeen = 0;
    bool held = false;
    std::int64_t holdAtSeq = -2;
    bool holdFlush = false;
    std::int64_t throwAtSeq = -2;
    bool throwOnFlush = false;
    bool keepEvents = false;
    LF::Pipeline::LmPipelineClock* clock = nullptr;
    std::function<void()> onDelete;

private:
    void holdHere(std::unique_lock<std::mutex>& lock) {
        held = true;
        mReleased = false;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
        held = false;
    }

    Live* mLive;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReleased = false;
};

// A recording logger that can be purged, as the event store can: records
// "P" and deletes what it kept.
class PurgeableLogger : public RecordingLogger, public LF::Logging::LmPurgeable {
public:
    using RecordingLogger::RecordingLogger;
    bool purge() override {
        record("P");
        return true;
    }
};

// Time moves only by advance() or by a hook. waitUntil runs the hook (with the
// caller's lock held) and returns at once when the deadline has passed;
// otherwise it waits on the caller's condition variable for a millisecond of
// real time at most and returns, which the pipeline takes as a spurious wake:
// no outcome depends on real time. With spurious = false, a wait returns only
// when the condition variable is notified (the pipeline notifies with its
// lock held, so no notification falls between two steps of the wait), when
// setTo or advance moved time, or when time reached the deadline, so that a
// sleeping thread stays asleep.
class ManualClock : public LF::Pipeline::LmPipelineClock {
public:
    std::int64_t nowMs() override {
        std::function<void()> once;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            once = std::move(mOnNow);
            mOnNow = nullptr;
        }
        if (once) {
            once();
        }
        return mNow.load();
    }
    // Runs then in the next call of nowMs, on the caller's thread, before it
    // returns.
    void onNextNow(std::function<void()> then) {
        std::lock_guard<std::mutex> guard(mMutex);
        mOnNow = std::move(then);
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::int64_t deadlineMs) override {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            deadlines.push_back(deadlineMs);
            mChanged.notify_all();
        }
        std::function<void(std::int64_t)> hook;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            hook = onWait;
        }
        if (hook) {
            hook(deadlineMs);
        }
        std::function<void()> unlocked;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mUnlockedAt == deadlineMs && mUnlocked) {
                unlocked = std::move(mUnlocked);
                mUnlocked = nullptr;
            }
        }
        if (unlocked) {
            setTo(deadlineMs);
            lock.unlock();
            unlocked();
            lock.lock();
        }
        while (nowMs() < deadlineMs) {
            if (spurious) {
                cv.wait_for(lock, std::chrono::milliseconds(1));
                return;
            }
            // A step long enough that a notified wait is never reported as
            // timed out, however late the waiter runs; moving time notifies.
            setWaiting(&cv, true);
            const std::cv_status status = cv.wait_for(lock, std::chrono::seconds(2));
            setWaiting(&cv, false);
            if (status == std::cv_status::no_timeout) {
                return;
            }
        }
    }

    // In the first wait for exactly deadline, moves time to it and runs then
    // with the waiter's lock released: what then does happens between the
    // end of the wait and the waiter taking its lock again.
    void skipAtUnlocked(std::int64_t deadline, std::function<void()> then) {
        std::lock_guard<std::mutex> guard(mMutex);
        mUnlockedAt = deadline;
        mUnlocked = std::move(then);
    }
    // The waits so far, and the deadline of the index-th (from 0).
    std::size_t waitCount() {
        std::lock_guard<std::mutex> guard(mMutex);
        return deadlines.size();
    }
    std::int64_t deadlineOfWait(std::size_t index) {
        std::lock_guard<std::mutex> guard(mMutex);
        return deadlines.at(index);
    }
    // Waits (without a deadline) until there were more than count waits.
    void waitForWaitsBeyond(std::size_t count) {
        std::unique_lock<std::mutex> guard(mMutex);
        mChanged.wait(guard, [&] { return deadlines.size() > count; });
    }

    std::atomic<bool> spurious{true};

    void advance(std::int64_t ms) {
        mNow += ms;
        notifyWaiter();
    }
    void setTo(std::int64_t ms) {
        mNow = ms;
        notifyWaiter();
    }
    // Moves time to the deadline of the first wait for exactly deadline,
    // inside that wait, and then runs then (once).
    void skipAt(std::int64_t deadline, std::function<void()> then = {}) {
        std::lock_guard<std::mutex> guard(mMutex);
        onWait = [this, deadline, then, done = std::make_shared<bool>(false)](std::int64_t d) {
            if (d == deadline && !*done) {
                *done = true;
                setTo(deadline);
                if (then) {
                    then();
                }
            }
        };
    }
    // Waits (without a deadline) until someone waited for exactly deadline.
    void waitForWaitUntil(std::int64_t deadline) {
        std::unique_lock<std::mutex> guard(mMutex);
        mChanged.wait(guard, [&] {
            for (const std::int64_t d : deadlines) {
                if (d == deadline) {
                    return true;
                }
            }
            return false;
        });
    }
    bool sawDeadline(std::int64_t deadline) {
        std::lock_guard<std::mutex> guard(mMutex);
        for (const std::int64_t d : deadlines) {
            if (d == deadline) {
                return true;
            }
        }
        return false;
    }

private:
    void setWaiting(std::condition_variable* cv, bool waiting) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (waiting) {
            mWaitingOn.push_back(cv);
        } else {
            mWaitingOn.erase(std::find(mWaitingOn.begin(), mWaitingOn.end(), cv));
        }
    }
    void notifyWaiter() {
        std::lock_guard<std::mutex> guard(mMutex);
        for (std::condition_variable* cv : mWaitingOn) {
            cv->notify_all();
        }
    }

    std::atomic<std::int64_t> mNow{1000000};
    // The condition variables of the waits without spurious returns, while
    // they wait.
    std::vector<std::condition_variable*> mWaitingOn;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::int64_t> deadlines;
    std::function<void(std::int64_t)> onWait;
    std::function<void()> mOnNow;
    std::int64_t mUnlockedAt = -1;
    std::function<void()> mUnlocked;
};

}  // namespace LumenfoldPipelineTest
