// The consent gate: every transition from each state to each, with and
// without purge; the bound of what it holds while the answer is unknown; a
// purge through the sampler and the background logger; consent changed from
// another thread while the host logs.
#include "pipeline/LmConsentGate.h"

#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include "PipelineDoubles.h"
#include "pipeline/LmBackgroundLogger.h"
#include "pipeline/LmSampler.h"

namespace {

using namespace LumenfoldPipelineTest;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmConsentGate;
using LF::Pipeline::LmSampler;
using Consent = LmConsentGate::Consent;

// One row of the transition table. The first event meets the gate in state `from`, the second in
// state `to`, so a row fixes both what the change does to earlier events and how later ones are
// treated.
struct Transition {
    const char* name;
    Consent from;
    Consent to;
    bool purge;
    // What the wrapped logger saw when event 1 was logged before the change
    // and event 2 after it; how many events the gate holds at the end.
    std::vector<std::string> calls;
    // Counts what is still held after both events. Unknown to Unknown gives 2 without a purge but
    // 1 with it, because the purge erases event 1 and event 2 arrives afterwards.
    std::uint64_t heldAtEnd;
};

// gtest prints a parameter by its name, not its bytes (padding included).
void PrintTo(const Transition& c, std::ostream* out) {
    *out << c.name;
}

class ConsentTransition : public ::testing::TestWithParam<Transition> {};

TEST_P(ConsentTransition, EventsBeforeAndAfterGoWhereTheConsentSays) {
    const Transition& t = GetParam();
    Live live;
    // The gate owns this logger and deletes it at the end of the inner block, so its recorded
    // calls must be read inside that block. The live counts outlast both and are checked
    // afterwards.
    auto* wrapped = new PurgeableLogger(&live);
    {
        LmConsentGate::Settings s;
        s.initial = t.from;
        LmConsentGate gate(wrapped, s);
        gate.logEvent(new SeqEvent(1, &live));
        // The wrapped logger can purge, so the answer is true exactly when a purge was asked for,
        // whatever the two states are.
        EXPECT_EQ(gate.setConsent(t.to, t.purge), t.purge);
        EXPECT_EQ(gate.consent(), t.to);
        gate.logEvent(new SeqEvent(2, &live));
        EXPECT_EQ(wrapped->callsNow(), t.calls);
        EXPECT_EQ(gate.counts().held, t.heldAtEnd);
    }
    EXPECT_EQ(live.events.load(), 0);  // held events go with the gate
    EXPECT_EQ(live.loggers.load(), 0);
}

using V = std::vector<std::string>;
// Three states to three states, each with and without purge, make 18 rows. A purge reaches the
// wrapped logger as "P" even from Denied or Unknown, when event 1 was never handed on, and it
// comes before event 2.
INSTANTIATE_TEST_SUITE_P(
    EachToEach, ConsentTransition,
    ::testing::Values(
        Transition{"GrantedToGranted", Consent::Granted, Consent::Granted, false, V{"e1", "e2"}, 0},
        Transition{"GrantedToGrantedPurged", Consent::Granted, Consent::Granted, true,
                   V{"e1", "P", "e2"}, 0},
        Transition{"GrantedToDenied", Consent::Granted, Consent::Denied, false, V{"e1"}, 0},
        Transition{"GrantedToDeniedPurged", Consent::Granted, Consent::Denied, true, V{"e1", "P"},
                   0},
        Transition{"GrantedToUnknown", Consent::Granted, Consent::Unknown, false, V{"e1"}, 1},
        Transition{"GrantedToUnknownPurged", Consent::Granted, Consent::Unknown, true, V{"e1", "P"},
                   1},
        Transition{"DeniedToGranted", Consent::Denied, Consent::Granted, false, V{"e2"}, 0},
        Transition{"DeniedToGrantedPurged", Consent::Denied, Consent::Granted, true, V{"P", "e2"},
                   0},
        Transition{"DeniedToDenied", Consent::Denied, Consent::Denied, false, V{}, 0},
        Transition{"DeniedToDeniedPurged", Consent::Denied, Consent::Denied, true, V{"P"}, 0},
        Transition{"DeniedToUnknown", Consent::Denied, Consent::Unknown, false, V{}, 1},
        Transition{"DeniedToUnknownPurged", Consent::Denied, Consent::Unknown, true, V{"P"}, 1},
        // The held event 1 is handed on before event 2.
        Transition{"UnknownToGranted", Consent::Unknown, Consent::Granted, false, V{"e1", "e2"}, 0},
        // The purge erases the held event 1 too.
        Transition{"UnknownToGrantedPurged", Consent::Unknown, Consent::Granted, true, V{"P", "e2"},
                   0},
        Transition{"UnknownToDenied", Consent::Unknown, Consent::Denied, false, V{}, 0},
        Transition{"UnknownToDeniedPurged", Consent::Unknown, Consent::Denied, true, V{"P"}, 0},
        Transition{"UnknownToUnknown", Consent::Unknown, Consent::Unknown, false, V{}, 2},
        Transition{"UnknownToUnknownPurged", Consent::Unknown, Consent::Unknown, true, V{"P"}, 1}),
    [](const ::testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

// The gate starts in the default state, which holds events. With room for 3, events 1 to 3 are
// held and 4 and 5 are dropped: a full gate refuses the newest and keeps the oldest.
TEST(ConsentGate, WhileUnknownItHoldsBoundedAndCountsWhatDidNotFit) {
    Live live;
    auto* wrapped = new RecordingLogger(&live);
    LmConsentGate::Settings s;
    s.maxHeldEvents = 3;
    LmConsentGate gate(wrapped, s);
    for (int i = 1; i <= 5; ++i) {
        gate.logEvent(new SeqEvent(i, &live));
    }
    gate.flush();  // not granted: the wrapped logger is not flushed
    EXPECT_EQ(gate.counts().held, 3u);
    EXPECT_EQ(gate.counts().droppedFull, 2u);
    EXPECT_FALSE(gate.setConsent(Consent::Granted, true));  // nothing purgeable inside
    gate.logEvent(new SeqEvent(6, &live));
    gate.flush();
    // Granting with a purge does not hand on the held events, so event 6 comes first. The single
    // "F" belongs to the second flush; the one made before the grant left no trace.
    EXPECT_EQ(wrapped->callsNow(), (std::vector<std::string>{"e6", "F"}));
    EXPECT_EQ(gate.counts().purged, 3u);

    LmConsentGate::Settings bytes;
    // Room for exactly two events without extra text. Event 1 takes half, event 2 is one character
    // over the rest and is dropped, and event 3 then fills the limit exactly. One refused event
    // does not shut out a later one that fits.
    bytes.maxHeldBytes = 2 * seqEventBytes(0);
    auto* second = new RecordingLogger(&live);
    LmConsentGate byBytes(second, bytes);
    byBytes.logEvent(new SeqEvent(1, &live));
    byBytes.logEvent(new SeqEvent(2, &live, L"SeqEvent", 1));  // one character too many
    byBytes.logEvent(new SeqEvent(3, &live));
    byBytes.setConsent(Consent::Granted);
    EXPECT_EQ(second->callsNow(), (std::vector<std::string>{"e1", "e3"}));
}

TEST(ConsentGate, APurgeGoesThroughTheSamplerAndTheBackgroundLoggerAndErasesTheirQueue) {
    Live live;
    auto* store = new PurgeableLogger(&live);
    ManualClock clock;
    LmBackgroundLogger::Settings b;
    b.clock = &clock;
    b.flushEveryEvents = 0;
    b.flushEveryMs = 0;
    LmBackgroundLogger::Counts stopped;
    // The background logger is destroyed along with the gate, so its final counts are copied out
    // here. `stopped` and `clock` are declared outside the gate's block because they must outlive
    // it.
    b.onStopped = [&](const LmBackgroundLogger::Counts& c) { stopped = c; };
    auto* background = new LmBackgroundLogger(store, b);
    LmConsentGate::Settings g;
    g.initial = Consent::Granted;
    {
        LmConsentGate gate(new LmSampler(background, LmSampler::Settings()), g);
        // Must be set before event 1 is logged. The store then stays inside that call, which keeps
        // event 2 waiting in the queue where the purge can find it.
        store->holdAtSeq = 1;
        gate.logEvent(new SeqEvent(1, &live));
        store->waitHeld();
        gate.logEvent(new SeqEvent(2, &live));  // queued in the background logger
        const std::int64_t purgeDeadline = clock.nowMs() + b.flushDeadlineMs;
        std::thread revoke([&] { EXPECT_TRUE(gate.setConsent(Consent::Denied, true)); });
        // The purge erased the queue and waits for the call in progress.
        clock.waitForWaitUntil(purgeDeadline);
        // Released only once the purge is seen waiting. Any earlier, event 2 could reach the store
        // before the purge and the calls would read e1, e2, P.
        store->release();
        revoke.join();
        gate.logEvent(new SeqEvent(3, &live));
        EXPECT_EQ(store->callsNow(), (std::vector<std::string>{"e1", "P"}));
    }
    // Event 2 is the one purged and event 1 the one handed on. Event 3 is in neither count, since
    // the gate had already denied it.
    EXPECT_EQ(stopped.purged, 1u);
    EXPECT_EQ(stopped.handedOn, 1u);
    EXPECT_EQ(live.events.load(), 0);
    EXPECT_EQ(live.loggers.load(), 0);
}

TEST(ConsentGate, ConsentChangedFromAnotherThreadWhileTheHostLogs) {
    Live live;
    auto* wrapped = new RecordingLogger(&live);
    constexpr int kEvents = 3000;
    {
        LmConsentGate gate(wrapped, LmConsentGate::Settings());
        std::thread toggler([&] {
            for (int i = 0; i < 300; ++i) {
                // The state repeats every 3 steps and the purge every 7, so purges meet all three
                // states: Granted at step 0, Unknown at 7, Denied at 14.
                gate.setConsent(i % 3 == 0 ? Consent::Granted
                                           : (i % 3 == 1 ? Consent::Unknown : Consent::Denied),
                                i % 7 == 0);
            }
            gate.setConsent(Consent::Granted);
        });
        for (int i = 0; i < kEvents; ++i) {
            gate.logEvent(new SeqEvent(i, &live));
        }
        // Joined before the counts are read, since a change of consent can itself hand on, drop or
        // purge held events and so move them between counts.
        toggler.join();
        const auto c = gate.counts();
        // Each event must end in exactly one of these counts. A sum above or below 3000 would mean
        // that a change racing with logEvent counted an event twice or lost it.
        EXPECT_EQ(c.handedOn + c.droppedDenied + c.droppedFull + c.purged + c.held,
                  static_cast<std::uint64_t>(kEvents));
        EXPECT_EQ(c.handedOn, static_cast<std::uint64_t>(wrapped->eventsSeen));
    }
    EXPECT_EQ(live.events.load(), 0);
}

}  // namespace
