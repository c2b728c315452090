// When the host's calls wake the background logger's thread (a system call
// each, counted in Counts::wakes) and when they leave their request to the
// thread's own next look; and that a request left as the thread goes from a
// shallow sleep to a deep one is still served. The test's clock wakes no
// sleeping thread by itself, so the thread's state is what the test made it.
#include "pipeline/LmBackgroundLogger.h"

#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipelineDoubles.h"

namespace {

using namespace LumenfoldPipelineTest;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmPipelineClock;
using Settings = LmBackgroundLogger::Settings;
using Counts = LmBackgroundLogger::Counts;

constexpr std::int64_t kNoDeadline = LmPipelineClock::kNoDeadline;
constexpr std::int64_t kLookMs = 5;

class BackgroundWakeTest : public ::testing::Test {
protected:
    void SetUp() override { clock.spurious = false; }
    void TearDown() override {
        EXPECT_EQ(live.events.load(), 0);
        EXPECT_EQ(live.loggers.load(), 0);
    }

    // No timed flush, no flush by count, a look kLookMs after handing on.
    Settings settings() {
        Settings s;
        s.clock = &clock;
        s.flushEveryEvents = 0;
        s.flushEveryMs = 0;
        s.handOnWithinMs = kLookMs;
        return s;
    }
    LmBackgroundLogger* make(Settings s) {
        recorder = new RecordingLogger(&live);
        return new LmBackgroundLogger(recorder, s);
    }
    // The thread asleep with nothing done: a deep sleep.
    void waitDeep() { clock.waitForWaitUntil(kNoDeadline); }
    // Event 1 handed on (its logEvent wakes the deep sleep), then the thread
    // asleep until its own look at lookAt: a shallow sleep.
    void makeShallow(LmBackgroundLogger& logger) {
        waitDeep();
        logger.logEvent(new SeqEvent(1, &live));
        clock.waitForWaitUntil(lookAt);
    }

    Live live;
    ManualClock clock;
    const std::int64_t lookAt = clock.nowMs() + kLookMs;
    RecordingLogger* recorder = nullptr;
};

struct WakeCase {
    const char* name;
    bool shallow;
    bool flushWaits;
    std::uint64_t maxQueuedEvents;
    std::uint64_t maxQueuedBytes;
    std::uint64_t wakeAtEvents;
    int events;  // logged (numbered from 2) before flushing, if flushing
    bool flush;
    std::uint64_t wakesByTheCalls;
};

void PrintTo(const WakeCase& c, std::ostream* out) {
    *out << c.name;
}

class BackgroundWakeCaseTest : public BackgroundWakeTest,
                               public ::testing::WithParamInterface<WakeCase> {};

TEST_P(BackgroundWakeCaseTest, TheHostWakesTheThreadOnlyWhenItsOwnLookIsNotSoon) {
    const WakeCase& c = GetParam();
    Settings s = settings();
    s.flushWaits = c.flushWaits;
    s.maxQueuedEvents = c.maxQueuedEvents;
    s.maxQueuedBytes = c.maxQueuedBytes;
    s.wakeAtEvents = c.wakeAtEvents;
    auto* logger = make(s);
    std::vector<std::string> expected;
    if (c.shallow) {
        makeShallow(*logger);
        expected.push_back("e1");
    } else {
        waitDeep();
    }
    const std::uint64_t wakesBefore = logger->counts().wakes;
    for (int i = 0; i < c.events; ++i) {
        logger->logEvent(new SeqEvent(i + 2, &live));
        expected.push_back("e" + std::to_string(i + 2));
    }
    if (c.flush) {
        logger->flush();
        expected.push_back("F");
    }
    EXPECT_EQ(logger->counts().wakes - wakesBefore, c.wakesByTheCalls);
    // Whatever was left to the thread's look is served by it.
    clock.setTo(lookAt);
    recorder->waitFor([&] { return recorder->calls.size() == expected.size(); });
    EXPECT_EQ(recorder->callsNow(), expected);
    EXPECT_EQ(logger->counts().wakes - wakesBefore, c.wakesByTheCalls);
    delete logger;
}

const std::uint64_t kEventBytes = seqEventBytes(0);

INSTANTIATE_TEST_SUITE_P(
    Calls, BackgroundWakeCaseTest,
    ::testing::Values(WakeCase{"DeepFlush", false, false, 100, 0, 50, 0, true, 1},
                      WakeCase{"DeepEvent", false, false, 100, 0, 50, 1, false, 1},
                      WakeCase{"ShallowFlush", true, false, 100, 0, 50, 0, true, 0},
                      WakeCase{"ShallowEventsAndFlush", true, false, 100, 0, 50, 3, true, 0},
                      WakeCase{"ShallowWaitingFlush", true, true, 100, 0, 50, 0, true, 1},
                      WakeCase{"ShallowQueueAtWakeAtEvents", true, false, 100, 0, 3, 3, false, 1},
                      WakeCase{"ShallowQueueBelowWakeAtEvents", true, false, 100, 0, 3, 2, false,
                               0},
                      // wakeAtEvents above half the queue: half the queue wakes.
                      WakeCase{"ShallowQueueAtHalfItsEvents", true, false, 6, 0, 5000, 3, false, 1},
                      WakeCase{"ShallowQueueAtHalfItsBytes", true, false, 100, 4 * kEventBytes,
                               5000, 2, false, 1},
                      WakeCase{"ShallowQueueBelowHalfItsBytes", true, false, 100, 4 * kEventBytes,
                               5000, 1, false, 0}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// The thread's shallow sleep ends (its look is due) and, before it takes its
// lock again, the host leaves a request without waking it: the thread must
// serve it before it sleeps again (deep after a flush alone: nothing but a
// wake would reach it there).
struct LeftCase {
    const char* name;
    std::function<void(LmBackgroundLogger&, Live&)> call;
    std::vector<std::string> served;
    bool thenDeep;  // otherwise a new shallow window after the events
};

void PrintTo(const LeftCase& c, std::ostream* out) {
    *out << c.name;
}

class BackgroundLeftRequestTest : public BackgroundWakeTest,
                                  public ::testing::WithParamInterface<LeftCase> {};

TEST_P(BackgroundLeftRequestTest, ARequestLeftAsTheShallowSleepEndsIsServedBeforeTheNextSleep) {
    const LeftCase& c = GetParam();
    auto* logger = make(settings());
    std::atomic<std::uint64_t> wakesOfTheCall{99};
    std::atomic<std::size_t> waitsThen{0};
    clock.skipAtUnlocked(lookAt, [&] {
        const std::uint64_t before = logger->counts().wakes;
        c.call(*logger, live);
        wakesOfTheCall = logger->counts().wakes - before;
        waitsThen = clock.waitCount();
    });
    makeShallow(*logger);
    // The call runs as that sleep ends; then the thread sleeps again.
    for (;;) {
        const std::size_t waits = clock.waitCount();
        if (waitsThen.load() != 0) {
            break;
        }
        clock.waitForWaitsBeyond(waits);
    }
    clock.waitForWaitsBeyond(waitsThen.load());
    EXPECT_EQ(wakesOfTheCall, 0u);
    EXPECT_EQ(recorder->callsNow(), c.served);
    EXPECT_EQ(clock.deadlineOfWait(waitsThen), c.thenDeep ? kNoDeadline : lookAt + kLookMs);
    delete logger;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BackgroundLeftRequestTest,
    ::testing::Values(
        LeftCase{
            "Flush", [](LmBackgroundLogger& logger, Live&) { logger.flush(); }, {"e1", "F"}, true},
        LeftCase{
            "Event",
            [](LmBackgroundLogger& logger, Live& live) { logger.logEvent(new SeqEvent(2, &live)); },
            {"e1", "e2"},
            false},
        LeftCase{"EventAndFlush",
                 [](LmBackgroundLogger& logger, Live& live) {
                     logger.logEvent(new SeqEvent(2, &live));
                     logger.flush();
                 },
                 {"e1", "e2", "F"},
                 false}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.name); });

// A flush that does not wait takes no lock: it may ask just after the thread
// looked for requests and before it sleeps. The thread reads the clock in
// between, so the test asks there; the thread must see the request before
// its deep sleep.
TEST_F(BackgroundWakeTest, AFlushAskingAsTheThreadDecidesToSleepIsServedBeforeTheSleep) {
    std::promise<LmBackgroundLogger*> made;
    std::shared_future<LmBackgroundLogger*> logger = made.get_future().share();
    // On the thread, with its lock held: only the flush, which takes none.
    clock.onNextNow([&] { logger.get()->flush(); });
    made.set_value(make(settings()));
    waitDeep();
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"F"}));
    EXPECT_EQ(logger.get()->counts().wakes, 0u);
    EXPECT_EQ(clock.deadlineOfWait(0), kNoDeadline);
    delete logger.get();
}

// A wake inside the shallow window (a spurious one here) keeps the window:
// the thread waits for the same look, and a flush meanwhile still leaves its
// request rather than waking it.
TEST_F(BackgroundWakeTest, TheShallowWindowOutlastsASpuriousWakeInsideIt) {
    auto* logger = make(settings());
    makeShallow(*logger);
    const std::size_t waits = clock.waitCount();
    clock.spurious = true;
    clock.waitForWaitsBeyond(waits);
    clock.spurious = false;
    EXPECT_EQ(clock.deadlineOfWait(waits), lookAt);
    logger->flush();
    EXPECT_EQ(logger->counts().wakes, 1u);  // event 1's, from the deep sleep
    clock.setTo(lookAt);
    recorder->waitFor([&] { return recorder->flushesSeen == 1; });
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "F"}));
    delete logger;
}

// Without a shallow window every call that finds the thread asleep wakes it:
// it sleeps deep after each event and each flush.
TEST_F(BackgroundWakeTest, WithoutAWindowEveryCallWakesTheSleepingThread) {
    Settings s = settings();
    s.handOnWithinMs = 0;
    auto* logger = make(s);
    for (int i = 1; i <= 3; ++i) {
        clock.waitForWaitsBeyond(static_cast<std::size_t>(2 * i - 2));
        logger->logEvent(new SeqEvent(i, &live));
        clock.waitForWaitsBeyond(static_cast<std::size_t>(2 * i - 1));
        logger->flush();
    }
    recorder->waitFor([&] { return recorder->flushesSeen == 3; });
    EXPECT_EQ(logger->counts().wakes, 6u);
    EXPECT_EQ(clock.deadlineOfWait(1), kNoDeadline);
    delete logger;
}

}  // namespace
