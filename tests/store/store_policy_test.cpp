// The store's commit policy, on a clock the test moves: when logEvent
// commits (after N events, after T ms from the first uncommitted event,
// never before), that flush still commits at once, and that a reader can
// acknowledge between two windows without waiting for the writer.
#include "store/LmEventStore.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StoreDoubles.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test moves it.
struct ManualClock {
    Clock::time_point now{};
    void advance(long ms) { now += std::chrono::milliseconds(ms); }
};

LmEventStore::Settings onClock(ManualClock& clock, std::uint64_t everyEvents,
                               std::uint64_t everyMs) {
    LmEventStore::Settings settings;
    settings.durability = LmEventStore::Durability::Normal;
    settings.commitEveryEvents = everyEvents;
    settings.commitEveryMs = everyMs;
    settings.clock = [&clock] { return clock.now; };
    return settings;
}

TEST(StoreCommitPolicy, CommitsAfterItsEventsOrItsTimeAndNeverBefore) {
    struct Step {
        long advanceMs;         // the clock moves, then one event is logged
        std::size_t committed;  // the rows a reader sees after it
    };
    struct Case {
        const char* name;
        std::uint64_t everyEvents;
        std::uint64_t everyMs;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"every 3 events", 3, 0, {{0, 0}, {0, 0}, {0, 3}, {5000, 3}, {0, 3}, {0, 6}, {0, 6}}},
        {"every 100 ms", 0, 100, {{0, 0}, {50, 0}, {49, 0}, {1, 4}, {0, 4}, {200, 6}}},
        // The time counts from the first event of the window, not from the
        // last commit: a quiet second before an event does not commit it.
        {"the window starts at its first event",
         0,
         100,
         {{0, 0}, {100, 2}, {1000, 2}, {99, 2}, {1, 5}}},
        {"whichever comes first", 3, 100, {{0, 0}, {150, 2}, {0, 2}, {0, 2}, {0, 5}, {99, 5}}},
        {"both off", 0, 0, {{0, 0}, {100000, 0}, {0, 0}, {100000, 0}}},
        {"one event", 1, 0, {{0, 1}, {0, 2}, {0, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        ManualClock clock;
        LmEventStore store(path, onClock(clock, c.everyEvents, c.everyMs));
        LmEventStoreReader reader(path);
        std::int64_t seq = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("event " + std::to_string(seq));
            clock.advance(step.advanceMs);
            store.logEvent(sequenceEvent(seq++));
            const auto rows = readAll(reader);
            ASSERT_EQ(rows.size(), step.committed);
            EXPECT_EQ(store.uncommittedEvents(), static_cast<std::uint64_t>(seq) - step.committed);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_TRUE(
                    sameFields(rows[i].fields, sequenceFields(static_cast<std::int64_t>(i))));
            }
        }
        // flush commits at once, whatever the policy says.
        store.flush();
        EXPECT_EQ(store.uncommittedEvents(), 0u);
        EXPECT_EQ(readAll(reader).size(), c.steps.size());
        EXPECT_TRUE(reader.check().empty());
    }
}

TEST(StoreCommitPolicy, TheDefaultsCommitEveryThousandEventsOrSecond) {
    const LmEventStore::Settings defaults;
    EXPECT_EQ(defaults.commitEveryEvents, 1000u);
    EXPECT_EQ(defaults.commitEveryMs, 1000u);
    ASSERT_TRUE(static_cast<bool>(defaults.clock));

    TempDir dir;
    const std::string path = dir.file("events.db");
    ManualClock clock;
    LmEventStore::Settings settings;
    settings.durability = LmEventStore::Durability::Normal;
    settings.clock = [&clock] { return clock.now; };
    LmEventStore store(path, settings);
    LmEventStoreReader reader(path);
    for (std::int64_t seq = 0; seq < 999; ++seq) {
        store.logEvent(sequenceEvent(seq));
    }
    EXPECT_EQ(reader.stats().pendingRows, 0u);
    store.logEvent(sequenceEvent(999));
    EXPECT_EQ(reader.stats().pendingRows, 1000u);

    store.logEvent(sequenceEvent(1000));
    clock.advance(999);
    store.logEvent(sequenceEvent(1001));
    EXPECT_EQ(reader.stats().pendingRows, 1000u);
    clock.advance(1);
    store.logEvent(sequenceEvent(1002));
    EXPECT_EQ(reader.stats().pendingRows, 1003u);
}

// Between two windows the writer holds no transaction, so a reader's
// acknowledge goes through at once (a busy timeout of 0), where before the
// policy it waited for the writer's next flush.
TEST(StoreCommitPolicy, AReaderAcknowledgesBetweenWindowsWithoutWaiting) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    ManualClock clock;
    LmEventStore store(path, onClock(clock, 4, 0));
    LmEventStoreReader reader(path, /*busyTimeoutMs=*/0);
    for (std::int64_t seq = 0; seq < 4; ++seq) {
        store.logEvent(sequenceEvent(seq));
    }
    EXPECT_EQ(reader.acknowledge(2), 2u);
    store.logEvent(sequenceEvent(4));  // a new window holds the lock again
    EXPECT_THROW(reader.acknowledge(4), LmStoreError);
    for (std::int64_t seq = 5; seq < 8; ++seq) {
        store.logEvent(sequenceEvent(seq));
    }
    EXPECT_EQ(reader.acknowledge(4), 2u);
    const auto rows = readAll(reader);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front().fields.at(0).integer, 4);
    const auto stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 4u);
    EXPECT_EQ(stats.acknowledgedThrough, 4);
    EXPECT_TRUE(reader.check().empty());
}

// The policy's commits keep the size bound's counters and drops right: the
// drops of several windows add up, and the destructor commits the rest.
TEST(StoreCommitPolicy, DropsForTheBoundAcrossItsCommits) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    ManualClock clock;
    LmEventStore::Settings settings = onClock(clock, 5, 0);
    settings.maxRows = 7;
    std::uint64_t dropped = 0;
    {
        LmEventStore store(path, settings);
        for (std::int64_t seq = 0; seq < 33; ++seq) {
            store.logEvent(sequenceEvent(seq));
        }
        dropped = store.droppedEvents();
        EXPECT_EQ(store.uncommittedEvents(), 3u);
    }
    LmEventStoreReader reader(path);
    const auto rows = readAll(reader);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows.front().fields.at(0).integer, 26);
    EXPECT_EQ(rows.back().fields.at(0).integer, 32);
    EXPECT_EQ(dropped, 26u);
    EXPECT_EQ(reader.stats().droppedRows, 26u);
    EXPECT_TRUE(reader.check().empty());
}

}  // namespace
