// The store's age bound on a wall clock the test moves (which rows go, in
// what order, counted apart from the size bound's drops, also when the clock
// steps back), and the sampled-out count a sampler in front of it reports.
#include "store/LmEventStore.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StoreDoubles.h"
#include "store/LmEventStoreReader.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using WallClock = std::chrono::system_clock;

// A wall clock that moves only when the test moves it, from a fixed day.
struct ManualWallClock {
    WallClock::time_point now = WallClock::time_point(std::chrono::seconds(1700000000));
    std::int64_t micros() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
            .count();
    }
};

std::vector<std::int64_t> seqsOf(const std::vector<LmStoredEvent>& rows) {
    std::vector<std::int64_t> seqs;
    for (const LmStoredEvent& row : rows) {
        seqs.push_back(row.fields.at(0).integer);
    }
    return seqs;
}

LmEventStore::Settings onWallClock(ManualWallClock& clock, std::uint64_t maxAgeSeconds) {
    LmEventStore::Settings settings;
    settings.durability = LmEventStore::Durability::Normal;
    settings.maxAgeSeconds = maxAgeSeconds;
    settings.wallClock = [&clock] { return clock.now; };
    return settings;
}

TEST(StoreAgeBound, DropsTheRowsOlderThanTheBoundBeforeANewOneAndCountsThemApart) {
    struct Step {
        std::int64_t moveMicros;  // the clock moves, then event number seq is logged
        bool flushAfter;
    };
    struct Case {
        const char* name;
        std::uint64_t maxAgeSeconds;
        std::uint64_t maxRows;
        std::vector<Step> steps;
        std::vector<std::int64_t> kept;  // seqs
        std::uint64_t expired;
        std::uint64_t dropped;  // for the size bound
    };
    constexpr std::int64_t s = 1000000;
    const Case cases[] = {
        {"no age bound", 0, 0, {{0, false}, {1000000 * s, false}, {0, false}}, {0, 1, 2}, 0, 0},
        {"a row exactly as old as the bound stays",
         10,
         0,
         {{0, false}, {10 * s, false}},
         {0, 1},
         0,
         0},
        {"one microsecond older goes", 10, 0, {{0, false}, {10 * s + 1, false}}, {1}, 1, 0},
        {"several at once, the young ones stay",
         10,
         0,
         {{0, false}, {0, false}, {1, false}, {5 * s, false}, {10 * s, false}},
         {3, 4},
         3,
         0},
        {"committed rows and rows of the open transaction alike",
         10,
         0,
         {{0, true}, {1, false}, {20 * s, false}, {0, true}, {11 * s, false}},
         {4},
         4,
         0},
        {"with the size bound: each counted on its own",
         10,
         2,
         {{0, false}, {1, false}, {1, false}, {11 * s, false}, {0, false}, {0, false}},
         {4, 5},
         2,
         2},
        // The rows after the first young one stay even if they are older:
        // the clock stepped back, so they are dropped late, never early.
        {"the clock steps back",
         10,
         0,
         {{100 * s, false}, {100 * s, false}, {-150 * s, false}, {155 * s, false}},
         {1, 2, 3},
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        ManualWallClock clock;
        std::vector<std::int64_t> loggedAt;
        std::uint64_t expired = 0;
        std::uint64_t dropped = 0;
        {
            LmEventStore::Settings settings = onWallClock(clock, c.maxAgeSeconds);
            settings.maxRows = c.maxRows;
            LmEventStore store(path, settings);
            std::int64_t seq = 0;
            for (const Step& step : c.steps) {
                clock.now += std::chrono::microseconds(step.moveMicros);
                loggedAt.push_back(clock.micros());
                store.logEvent(sequenceEvent(seq++));
                if (step.flushAfter) {
                    store.flush();
                }
            }
            expired = store.expiredEvents();
            dropped = store.droppedEvents();
        }
        LmEventStoreReader reader(path);
        const auto rows = readAll(reader);
        EXPECT_EQ(seqsOf(rows), c.kept);
        for (const LmStoredEvent& row : rows) {
            // The logged time is the injected clock's.
            EXPECT_EQ(row.loggedAtMicros,
                      loggedAt.at(static_cast<std::size_t>(row.fields.at(0).integer)));
        }
        const auto stats = reader.stats();
        EXPECT_EQ(stats.expiredRows, c.expired);
        EXPECT_EQ(stats.droppedRows, c.dropped);
        EXPECT_EQ(stats.pendingRows, c.kept.size());
        EXPECT_EQ(expired, c.expired);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_TRUE(reader.check().empty());
    }
}

// Hundreds of rows expire at one event: the store reads past its first look
// at the oldest row, in batches, and deletes them in ranges; and the count
// adds up over opens of the file.
TEST(StoreAgeBound, ExpiresHundredsOfRowsAtOnceAndKeepsTheCountInTheFile) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    ManualWallClock clock;
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE("open " + std::to_string(open));
        LmEventStore::Settings settings = onWallClock(clock, 60);
        settings.commitEveryMs = 0;
        LmEventStore store(path, settings);
        for (std::int64_t seq = 0; seq < 300; ++seq) {
            store.logEvent(sequenceEvent(seq));
            if (seq == 150) {
                store.flush();
            }
        }
        clock.now += std::chrono::seconds(61);
        store.logEvent(sequenceEvent(1000 + open));
        EXPECT_EQ(store.expiredEvents(), open == 0 ? 300u : 301u);
    }
    LmEventStoreReader reader(path);
    EXPECT_EQ(seqsOf(readAll(reader)), (std::vector<std::int64_t>{1001}));
    const auto stats = reader.stats();
    EXPECT_EQ(stats.expiredRows, 601u);
    EXPECT_EQ(stats.droppedRows, 0u);
    EXPECT_TRUE(reader.check().empty());
}

TEST(StoreSampledOut, KeepsTheCountsItIsGivenWithItsNextCommit) {
    struct Case {
        const char* name;
        bool eventBefore;  // an event opens a transaction before the counts
        bool flush;        // flush, rather than leave it to the destructor
    };
    const Case cases[] = {
        {"no transaction open, flushed", false, true},
        {"no transaction open, at the destructor", false, false},
        {"with the open transaction, flushed", true, true},
        {"with the open transaction, at the destructor", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        for (int open = 0; open < 2; ++open) {
            LmEventStore store(path);
            if (c.eventBefore) {
                store.logEvent(sequenceEvent(open));
            }
            store.addSampledOut(3);
            store.addSampledOut(4);
            if (c.flush) {
                store.flush();
                // Committed: a reader sees it before the store closes.
                EXPECT_EQ(LmEventStoreReader(path).stats().sampledOut, open == 0 ? 7u : 14u);
            }
        }
        const auto stats = LmEventStoreReader(path).stats();
        EXPECT_EQ(stats.sampledOut, 14u);
        EXPECT_EQ(stats.pendingRows, c.eventBefore ? 2u : 0u);
        EXPECT_EQ(stats.droppedRows, 0u);
    }
}

TEST(StoreSampledOut, SaturatesAtTheLargestCountTheFileKeeps) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    {
        LmEventStore store(path);
        store.addSampledOut(UINT64_MAX - 1);
        store.addSampledOut(5);
    }
    {
        LmEventStore store(path);
        store.addSampledOut(1);
    }
    EXPECT_EQ(LmEventStoreReader(path).stats().sampledOut, static_cast<std::uint64_t>(INT64_MAX));
}

}  // namespace
