// Allocation failure at every point of a background logger's life (the
// constructor, logging, a waiting flush, the thread's calls of the wrapped
// logger, the destructor), once and from N on: nothing crashes, hangs or
// leaks, the wrapped logger is deleted whatever failed, and every event that
// was taken is accounted for (handed on, dropped or lost).
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "../robustness/AllocInjector.h"
#include "PipelineDoubles.h"
#include "pipeline/LmBackgroundLogger.h"

namespace {

using namespace LumenfoldPipelineTest;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmFlushError;
namespace Alloc = LumenfoldRobust::Alloc;

struct Outcome {
    bool stopped = false;
    LmBackgroundLogger::Counts counts;
    int logged = 0;  // events the test created and handed to logEvent
};

// Never uses the test framework: it runs armed.
void lifeOfALogger(Live& live, Outcome& outcome) {
    try {
        LmBackgroundLogger::Settings s;
        s.flushWaits = true;
        s.flushEveryEvents = 2;
        s.onStopped = [&outcome](const LmBackgroundLogger::Counts& c) {
            outcome.stopped = true;
            outcome.counts = c;
        };
        auto* logger = new LmBackgroundLogger(new RecordingLogger(&live), s);
        for (int i = 1; i <= 5; ++i) {
            SeqEvent* event = nullptr;
            try {
                event = new SeqEvent(i, &live);
            } catch (const std::bad_alloc&) {
                continue;  // the host's own allocation
            }
            try {
                logger->logEvent(event);
                ++outcome.logged;
            } catch (const std::bad_alloc&) {
                // The event's own write, measured: the event is deleted.
            }
        }
        try {
            logger->flush();
        } catch (const LmFlushError&) {
        } catch (const std::bad_alloc&) {
            // The error's own text could not be allocated.
        }
        delete logger;
    } catch (const std::bad_alloc&) {
    }
}

TEST(BackgroundLoggerAllocation, SurvivesEveryFailedAllocation) {
    for (const auto mode : {Alloc::Mode::Once, Alloc::Mode::FromNOn}) {
        long injected = 0;
        for (long n = 1; n < 10000; ++n) {
            Live live;
            Outcome outcome;
            Alloc::arm(n, mode);
            lifeOfALogger(live, outcome);
            Alloc::disarm();
            const bool fired = Alloc::fired();
            SCOPED_TRACE("allocation " + std::to_string(n) +
                         (mode == Alloc::Mode::Once ? ", once" : ", from N on"));
            ASSERT_EQ(live.events.load(), 0);
            ASSERT_EQ(live.loggers.load(), 0);
            if (outcome.stopped) {
                const auto& c = outcome.counts;
                EXPECT_EQ(c.accepted, static_cast<std::uint64_t>(outcome.logged));
                EXPECT_EQ(c.accepted, c.handedOn + c.lost + c.droppedFull);
            }
            if (!fired) {
                // The whole life ran without a failure: the loop is done.
                EXPECT_TRUE(outcome.stopped);
                EXPECT_EQ(outcome.counts.handedOn, 5u);
                EXPECT_EQ(outcome.counts.errors, 0u);
                break;
            }
            ++injected;
        }
        EXPECT_GT(injected, 5);
    }
}

}  // namespace
