// The background logger as a host uses it: order, the bounded queue and
// which end it drops, errors of the wrapped logger on the thread, the flush
// policy, waiting flushes and the destructor with their deadlines (on a clock
// the test moves), several producer threads, and fork.
#include "pipeline/LmBackgroundLogger.h"

#include "support/TestPlatform.h"

#if LUMENFOLD_TEST_FORK
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>
#include <thread>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "PipelineDoubles.h"
#include "analytics/LmAnalyticsLog.h"

namespace {

using namespace LumenfoldPipelineTest;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmFlushError;
using Settings = LmBackgroundLogger::Settings;
using Counts = LmBackgroundLogger::Counts;

// Settings on the test's clock, with no timed flush, so that nothing happens
// unless the test makes it happen.
Settings quiet(ManualClock& clock) {
    Settings s;
    s.clock = &clock;
    s.flushEveryEvents = 0;
    s.flushEveryMs = 0;
    return s;
}

std::vector<std::string> eventCalls(std::int64_t from, std::int64_t to) {
    std::vector<std::string> calls;
    for (std::int64_t i = from; i <= to; ++i) {
        calls.push_back("e" + std::to_string(i));
    }
    return calls;
}

class BackgroundLoggerTest : public ::testing::Test {
protected:
    // A background logger around a recording logger; stopped keeps the
    // final counts.
    LmBackgroundLogger* make(Settings settings) {
        recorder = new RecordingLogger(&live);
        recorder->clock = &clock;
        settings.onStopped = [this](const Counts& c) { stopped = c; };
        return new LmBackgroundLogger(recorder, settings);
    }
    void TearDown() override {
        EXPECT_EQ(live.events.load(), 0);
        EXPECT_EQ(live.loggers.load(), 0);
    }

    Live live;
    ManualClock clock;
    RecordingLogger* recorder = nullptr;
    Counts stopped;
};

TEST_F(BackgroundLoggerTest, HandsEventsOnInOrderAndFlushesWhenAskedAndAtTheEnd) {
    Settings s = quiet(clock);
    s.flushWaits = true;
    auto* logger = make(s);
    for (int i = 1; i <= 500; ++i) {
        logger->logEvent(new SeqEvent(i, &live));
    }
    logger->logEvent(nullptr);
    logger->flush();
    auto expected = eventCalls(1, 500);
    expected.push_back("F");
    EXPECT_EQ(recorder->callsNow(), expected);
    for (int i = 501; i <= 510; ++i) {
        logger->logEvent(new SeqEvent(i, &live));
    }
    delete logger;
    auto more = eventCalls(501, 510);
    expected.insert(expected.end(), more.begin(), more.end());
    expected.push_back("F");
    // The wrapped logger is deleted after its last call.
    EXPECT_EQ(stopped.accepted, 510u);
    EXPECT_EQ(stopped.handedOn, 510u);
    EXPECT_EQ(stopped.lost, 0u);
    EXPECT_EQ(stopped.flushes, 2u);
}

TEST_F(BackgroundLoggerTest, FlushesEveryNEventsExactly) {
    Settings s = quiet(clock);
    s.flushEveryEvents = 3;
    s.flushWaits = true;
    auto* logger = make(s);
    for (int i = 1; i <= 7; ++i) {
        logger->logEvent(new SeqEvent(i, &live));
    }
    logger->flush();
    EXPECT_EQ(recorder->callsNow(),
              (std::vector<std::string>{"e1", "e2", "e3", "F", "e4", "e5", "e6", "F", "e7", "F"}));
    delete logger;
}

TEST_F(BackgroundLoggerTest, FlushesTheIntervalAfterAnEventWasHandedOn) {
    Settings s = quiet(clock);
    s.flushEveryMs = 1000;
    auto* logger = make(s);
    const std::int64_t start = clock.nowMs();
    logger->logEvent(new SeqEvent(1, &live));
    recorder->waitFor([&] { return recorder->eventsSeen == 1; });
    clock.advance(999);
    logger->logEvent(new SeqEvent(2, &live));
    recorder->waitFor([&] { return recorder->eventsSeen == 2; });
    clock.advance(1);
    recorder->waitFor([&] { return recorder->flushesSeen == 1; });
    // Time moves only when the test moves it: the flush came at the interval
    // after the first event, not before and not an interval after the second.
    EXPECT_EQ(recorder->flushTimes.at(0), start + 1000);
    delete logger;
}

// The wrapped logger may take long over an event: the interval still counts
// from when the event left the queue, so a slow logger cannot push the timed
// flush back (nor, with the test's own clock moves, make the test above race).
TEST_F(BackgroundLoggerTest, ASlowWrappedLoggerDoesNotPostponeTheTimedFlush) {
    Settings s = quiet(clock);
    s.flushEveryMs = 1000;
    auto* logger = make(s);
    const std::int64_t start = clock.nowMs();
    recorder->holdAtSeq = 1;
    logger->logEvent(new SeqEvent(1, &live));
    recorder->waitHeld();
    clock.advance(999);
    recorder->release();
    recorder->waitFor([&] { return recorder->eventsSeen == 1; });
    clock.waitForWaitUntil(start + 1000);
    clock.advance(1);
    recorder->waitFor([&] { return recorder->flushesSeen == 1; });
    EXPECT_EQ(recorder->flushTimes.at(0), start + 1000);
    delete logger;
}

struct DropCase {
    const char* name;
    LmBackgroundLogger::DropPolicy policy;
    std::uint64_t maxEvents;
    std::uint64_t maxBytes;
    std::vector<std::size_t> textLengths;  // of events 2, 3, ... while 1 is held
    std::vector<std::string> handedOn;     // after event 1
    std::uint64_t dropped;
};

// gtest prints a parameter by its name, not its bytes (padding included).
void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.name;
}

class BackgroundDropTest : public BackgroundLoggerTest,
                           public ::testing::WithParamInterface<DropCase> {};

TEST_P(BackgroundDropTest, AFullQueueDropsTheDocumentedEndAndCountsIt) {
    const DropCase& c = GetParam();
    Settings s = quiet(clock);
    s.whenFull = c.policy;
    s.maxQueuedEvents = c.maxEvents;
    s.maxQueuedBytes = c.maxBytes;
    s.flushWaits = true;
    auto* logger = make(s);
    recorder->holdAtSeq = 1;
    logger->logEvent(new SeqEvent(1, &live));
    recorder->waitHeld();  // event 1 has left the queue; the queue is empty
    for (std::size_t i = 0; i < c.textLengths.size(); ++i) {
        logger->logEvent(
            new SeqEvent(static_cast<std::int64_t>(i) + 2, &live, L"SeqEvent", c.textLengths[i]));
    }
    const Counts whileFull = logger->counts();
    EXPECT_EQ(whileFull.droppedFull, c.dropped);
    EXPECT_EQ(whileFull.queuedEvents, c.handedOn.size());
    recorder->release();
    logger->flush();
    auto expected = std::vector<std::string>{"e1"};
    expected.insert(expected.end(), c.handedOn.begin(), c.handedOn.end());
    expected.push_back("F");
    EXPECT_EQ(recorder->callsNow(), expected);
    delete logger;
    EXPECT_EQ(stopped.droppedFull, c.dropped);
    EXPECT_EQ(stopped.handedOn, 1 + c.handedOn.size());
}

const std::uint64_t kSmall = seqEventBytes(0);

INSTANTIATE_TEST_SUITE_P(
    Bounds, BackgroundDropTest,
    ::testing::Values(DropCase{"NewestByCount",
                               LmBackgroundLogger::DropPolicy::Newest,
                               3,
                               0,
                               {0, 0, 0, 0, 0},
                               {"e2", "e3", "e4"},
                               2},
                      DropCase{"OldestByCount",
                               LmBackgroundLogger::DropPolicy::Oldest,
                               3,
                               0,
                               {0, 0, 0, 0, 0},
                               {"e4", "e5", "e6"},
                               2},
                      DropCase{"NewestByBytes",
                               LmBackgroundLogger::DropPolicy::Newest,
                               100,
                               3 * kSmall,
                               {0, 0, 0, 0},
                               {"e2", "e3", "e4"},
                               1},
                      // A large event makes room for itself by dropping two small ones.
                      DropCase{"OldestByBytes",
                               LmBackgroundLogger::DropPolicy::Oldest,
                               100,
                               3 * kSmall,
                               {0, 0, 0, 10},
                               {"e4", "e5"},
                               2},
                      // An event larger than the whole byte bound is dropped alone.
                      DropCase{"NewestTooLargeAlone",
                               LmBackgroundLogger::DropPolicy::Newest,
                               100,
                               2 * kSmall,
                               {0, 1000, 0},
                               {"e2", "e4"},
                               1},
                      DropCase{"OldestTooLargeAlone",
                               LmBackgroundLogger::DropPolicy::Oldest,
                               100,
                               2 * kSmall,
                               {0, 1000, 0},
                               {"e2", "e4"},
                               1},
                      DropCase{"Unbounded bytes",
                               LmBackgroundLogger::DropPolicy::Newest,
                               4,
                               0,
                               {100000, 100000, 100000, 100000},
                               {"e2", "e3", "e4", "e5"},
                               0}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(BackgroundLoggerTest, ErrorsOfTheWrappedLoggerAreCountedKeptAndTheThreadGoesOn) {
    Settings s = quiet(clock);
    s.flushWaits = true;
    auto* logger = make(s);
    recorder->throwAtSeq = 2;
    for (int i = 1; i <= 4; ++i) {
        logger->logEvent(new SeqEvent(i, &live));
    }
    logger->flush();
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "e2", "e3", "e4", "F"}));
    Counts c = logger->counts();
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(c.handedOn, 4u);
    ASSERT_TRUE(logger->lastError());
    try {
        std::rethrow_exception(logger->lastError());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "logEvent failed at 2");
    }

    // A failed wrapped flush: the waiting flush says so, the next one works.
    recorder->throwOnFlush = true;
    logger->logEvent(new SeqEvent(5, &live));
    try {
        logger->flush();
        ADD_FAILURE() << "the failed flush was reported as done";
    } catch (const LmFlushError& e) {
        EXPECT_EQ(e.kind(), LmFlushError::Kind::FlushFailed);
    }
    EXPECT_EQ(logger->counts().errors, 2u);
    recorder->waitFor([&] {
        recorder->throwOnFlush = false;
        return true;
    });
    logger->logEvent(new SeqEvent(6, &live));
    logger->flush();
    EXPECT_EQ(logger->counts().errors, 2u);
    delete logger;
}

TEST_F(BackgroundLoggerTest, AWaitingFlushPastItsDeadlineThrowsAndTheFlushStillHappens) {
    Settings s = quiet(clock);
    s.flushWaits = true;
    s.flushDeadlineMs = 2000;
    auto* logger = make(s);
    logger->logEvent(new SeqEvent(1, &live));
    recorder->holdFlush = true;
    clock.skipAt(clock.nowMs() + 2000);
    try {
        logger->flush();
        ADD_FAILURE() << "the flush returned while the wrapped flush was held";
    } catch (const LmFlushError& e) {
        EXPECT_EQ(e.kind(), LmFlushError::Kind::DeadlinePassed);
    }
    EXPECT_EQ(logger->counts().flushDeadlinesPassed, 1u);
    recorder->waitHeld();
    recorder->release();
    recorder->waitFor([&] { return recorder->flushesSeen == 1; });
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "F"}));
    delete logger;
}

TEST_F(BackgroundLoggerTest, AFlushWithoutWaitingReturnsWhileTheWrappedFlushIsHeld) {
    auto* logger = make(quiet(clock));
    recorder->holdFlush = true;
    logger->logEvent(new SeqEvent(1, &live));
    logger->flush();  // returns: nothing here waits for the held flush
    recorder->waitHeld();
    logger->logEvent(new SeqEvent(2, &live));
    EXPECT_EQ(logger->counts().accepted, 2u);
    recorder->release();
    delete logger;
    EXPECT_EQ(stopped.handedOn, 2u);
}

TEST_F(BackgroundLoggerTest, TheDestructorStopsAtItsDeadlineAndCountsTheRestAsLost) {
    Settings s = quiet(clock);
    s.drainDeadlineMs = 3000;
    auto* logger = make(s);
    recorder->holdAtSeq = 1;
    logger->logEvent(new SeqEvent(1, &live));
    recorder->waitHeld();
    for (int i = 2; i <= 6; ++i) {
        logger->logEvent(new SeqEvent(i, &live));
    }
    // The destructor's wait reaches its deadline while event 1 is held; the
    // hold ends only then, with the destructor holding the logger's lock,
    // so the thread finds the stop before it takes another event.
    clock.skipAt(clock.nowMs() + 3000, [this] { recorder->release(); });
    std::thread destroyer([logger] { delete logger; });
    destroyer.join();
    EXPECT_EQ(stopped.handedOn, 1u);
    EXPECT_EQ(stopped.lost, 5u);
    EXPECT_EQ(stopped.flushes, 0u);
}

TEST_F(BackgroundLoggerTest, TheConstructorOwnsTheWrappedLoggerAtOnce) {
    EXPECT_THROW(LmBackgroundLogger(nullptr), std::invalid_argument);
    Settings s = quiet(clock);
    s.maxQueuedEvents = 0;
    EXPECT_THROW(LmBackgroundLogger(new RecordingLogger(&live), s), std::invalid_argument);
    EXPECT_EQ(live.loggers.load(), 0);
}

TEST_F(BackgroundLoggerTest, AThrowingWriteWhileMeasuringPassesThroughAndTheEventIsDeleted) {
    class ThrowingEvent : public SeqEvent {
    public:
        using SeqEvent::SeqEvent;
        void write(LF::IO::LmKeyValueSink&) const override {
            throw std::runtime_error("write failed");
        }
    };
    auto* logger = make(quiet(clock));
    EXPECT_THROW(logger->logEvent(new ThrowingEvent(1, &live)), std::runtime_error);
    EXPECT_EQ(live.events.load(), 0);
    EXPECT_EQ(logger->counts().accepted, 0u);
    delete logger;
}

TEST_F(BackgroundLoggerTest, SeveralProducersKeepEachOnesOrder) {
    Settings s;  // the steady clock, the default policy
    s.maxQueuedEvents = 1000000;
    s.flushEveryEvents = 50;
    recorder = new RecordingLogger(&live);
    auto* logger = new LmBackgroundLogger(recorder, s);
    constexpr int kProducers = 6;
    constexpr int kEach = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([logger, p] {
            for (int i = 0; i < kEach; ++i) {
                logger->logEvent(new SeqEvent(p * 1000000 + i));
                if (i % 500 == 0) {
                    logger->flush();
                    (void)logger->counts();
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    logger->flush();
    recorder->waitFor([&] { return recorder->eventsSeen == kProducers * kEach; });
    std::map<int, int> next;
    for (const std::string& call : recorder->callsNow()) {
        if (call == "F") {
            continue;
        }
        const long seq = std::stol(call.substr(1));
        const int producer = static_cast<int>(seq / 1000000);
        ASSERT_EQ(seq % 1000000, next[producer]) << "producer " << producer;
        ++next[producer];
    }
    EXPECT_EQ(logger->counts().droppedFull, 0u);
    delete logger;
}

TEST_F(BackgroundLoggerTest, AsTheLibrarysLoggerThroughTheFacade) {
    using LF::Analytics::LmAnalyticsLog;
    Settings s = quiet(clock);
    s.flushWaits = true;
    LmAnalyticsLog::initialize(make(s), true, false);
    for (int i = 1; i <= 3; ++i) {
        LmAnalyticsLog::addAction(new SeqEvent(i, &live));
    }
    // Each addAction flushed: every flush waited for its own event.
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "F", "e2", "F", "e3", "F"}));
    LmAnalyticsLog::cleanup(true);
    EXPECT_EQ(stopped.handedOn, 3u);
}

#if LUMENFOLD_TEST_FORK
// What a forked child may do: log (deleted and counted), flush (nothing) and
// destroy its copy (the queued events go; the wrapped logger and the thread
// stay the parent's). The parent goes on as before.
TEST_F(BackgroundLoggerTest, AForkedChildHasNoThreadAndLeavesTheWrappedLoggerAlone) {
    Settings s = quiet(clock);
    s.flushWaits = true;
    auto* logger = make(s);
    bool wrappedDeletedInChild = false;
    recorder->onDelete = [&] { wrappedDeletedInChild = true; };
    recorder->holdAtSeq = 1;
    logger->logEvent(new SeqEvent(1, &live));
    recorder->waitHeld();
    logger->logEvent(new SeqEvent(2, &live));  // queued at the fork
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int failures = 0;
        logger->logEvent(new SeqEvent(100, &live));
        logger->flush();  // waits for nothing: there is no thread
        const Counts c = logger->counts();
        failures += c.droppedAfterFork == 1 ? 0 : 1;
        failures += c.queuedEvents == 1 ? 0 : 2;
        // The child cannot reach the parent's gtest: it reports by exit code.
        delete logger;
        failures += stopped.lost == 1 ? 0 : 4;
        failures += wrappedDeletedInChild ? 8 : 0;
        failures += live.events.load() == 1 ? 0 : 16;  // event 1, held by the parent's thread
        // As a child usually ends: by running a program, here one that
        // exits with the result (what the parent's thread owned is not
        // reclaimed in the child, and a program run by exec starts afresh).
        const std::string code = "exit " + std::to_string(failures);
        ::execl("/bin/sh", "sh", "-c", code.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    recorder->release();
    logger->logEvent(new SeqEvent(3, &live));
    logger->flush();
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "e2", "e3", "F"}));
    recorder->onDelete = nullptr;
    delete logger;
    EXPECT_EQ(stopped.droppedAfterFork, 0u);
}

#endif  // LUMENFOLD_TEST_FORK

}  // namespace
