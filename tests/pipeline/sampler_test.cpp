// The sampler's rules by type name: what each keeps, the counts of what it
// drops, the reproducibility of a fraction under a seed, the rate limit on a
// clock the test moves, and the sampled-out count handed to a logger that
// keeps one, also through the background logger.
#include "pipeline/LmSampler.h"

#include <cmath>

#include <ostream>

#include <gtest/gtest.h>

#include "PipelineDoubles.h"
#include "host/LmSampledOutReceiver.h"
#include "pipeline/LmBackgroundLogger.h"

namespace {

using namespace LumenfoldPipelineTest;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmSampler;
using Rule = LmSampler::Rule;

// A recording logger that keeps a sampled-out count, as the store does.
class CountingLogger : public RecordingLogger, public LF::Logging::LmSampledOutReceiver {
public:
    using RecordingLogger::RecordingLogger;
    void addSampledOut(std::uint64_t count) override { sampledOut += count; }
    std::atomic<std::uint64_t> sampledOut{0};
};

// The seqs of the events of type "A" that a sampler with the rules and seed
// keeps out of n, with an event of type "B" after each when interleave.
std::vector<std::string> keptOfA(const std::vector<Rule>& rules, std::uint64_t seed, int n,
                                 bool interleave) {
    auto* recorder = new RecordingLogger;
    LmSampler::Settings s;
    s.rules = rules;
    s.seed = seed;
    LmSampler sampler(recorder, s);
    for (int i = 0; i < n; ++i) {
        sampler.logEvent(new SeqEvent(i, nullptr, L"A"));
        if (interleave) {
            sampler.logEvent(new SeqEvent(-1, nullptr, L"B"));
        }
    }
    std::vector<std::string> kept;
    for (const std::string& call : recorder->callsNow()) {
        if (call != "e-1") {
            kept.push_back(call);
        }
    }
    return kept;
}

TEST(Sampler, AFractionIsReproducibleUnderItsSeedWhateverOtherTypesDo) {
    const std::vector<Rule> rules = {Rule::keepFraction(L"A", 0.3), Rule::keepFraction(L"B", 0.5)};
    const auto first = keptOfA(rules, 42, 10000, false);
    EXPECT_EQ(keptOfA(rules, 42, 10000, true), first);
    EXPECT_NE(keptOfA(rules, 43, 10000, false), first);
    // About the fraction: the draws are fixed by the seed, so this is exact
    // for this seed, and a draw that ignored the fraction would miss it.
    EXPECT_GT(first.size(), 2800u);
    EXPECT_LT(first.size(), 3200u);
}

struct RuleCase {
    const char* name;
    Rule rule;
    std::size_t keptOfTen;
};

// gtest prints a parameter by its name, not its bytes (padding included).
void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << c.name;
}

class SamplerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SamplerRule, KeepsWhatTheRuleSaysAndCountsTheRest) {
    const RuleCase& c = GetParam();
    Live live;
    auto* recorder = new RecordingLogger(&live);
    ManualClock clock;
    LmSampler::Settings s;
    s.rules = {c.rule};
    s.clock = &clock;
    {
        LmSampler sampler(recorder, s);
        for (int i = 0; i < 10; ++i) {
            sampler.logEvent(new SeqEvent(i, &live, L"A"));
            sampler.logEvent(new SeqEvent(100 + i, &live, L"Other"));
        }
        sampler.logEvent(nullptr);
        std::size_t keptA = 0;
        std::size_t keptOther = 0;
        for (const std::wstring& type : recorder->types) {
            (type == L"A" ? keptA : keptOther) += 1;
        }
        EXPECT_EQ(keptA, c.keptOfTen);
        EXPECT_EQ(keptOther, 10u);  // no rule: kept
        EXPECT_EQ(sampler.droppedTotal(), 10 - c.keptOfTen);
        const auto counts = sampler.droppedCounts();
        if (c.keptOfTen == 10) {
            EXPECT_TRUE(counts.empty());
        } else {
            ASSERT_EQ(counts.size(), 1u);
            EXPECT_EQ(counts[0].first, L"A");
            EXPECT_EQ(counts[0].second, 10 - c.keptOfTen);
        }
    }
    EXPECT_EQ(live.events.load(), 0);
    EXPECT_EQ(live.loggers.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SamplerRule,
    ::testing::Values(RuleCase{"KeepAll", Rule::keepAll(L"A"), 10},
                      RuleCase{"FractionNone", Rule::keepFraction(L"A", 0.0), 0},
                      RuleCase{"FractionAll", Rule::keepFraction(L"A", 1.0), 10},
                      RuleCase{"AtMostThree", Rule::keepAtMost(L"A", 3, 1000), 3},
                      RuleCase{"AtMostNone", Rule::keepAtMost(L"A", 0, 1000), 0}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(Sampler, TheRateLimitsWindowStartsAgainAfterItsInterval) {
    auto* recorder = new RecordingLogger;
    ManualClock clock;
    LmSampler::Settings s;
    s.rules = {Rule::keepAtMost(L"A", 2, 1000)};
    s.clock = &clock;
    LmSampler sampler(recorder, s);
    const auto log = [&](int seq) { sampler.logEvent(new SeqEvent(seq, nullptr, L"A")); };
    log(1);
    log(2);
    log(3);  // third in the window
    clock.advance(999);
    log(4);  // still the first window
    clock.advance(1);
    log(5);  // a new window
    log(6);
    log(7);
    EXPECT_EQ(recorder->callsNow(), (std::vector<std::string>{"e1", "e2", "e5", "e6"}));
    EXPECT_EQ(sampler.droppedTotal(), 3u);
}

TEST(Sampler, RulesOutOfRangeAreRefusedAndTheWrappedLoggerDeleted) {
    Live live;
    for (const Rule& rule :
         {Rule::keepFraction(L"A", -0.1), Rule::keepFraction(L"A", 1.5),
          Rule::keepFraction(L"A", std::nan("")), Rule::keepAtMost(L"A", 1, 0)}) {
        LmSampler::Settings s;
        s.rules = {rule};
        EXPECT_THROW(LmSampler(new RecordingLogger(&live), s), std::invalid_argument);
    }
    EXPECT_THROW(LmSampler(nullptr, LmSampler::Settings()), std::invalid_argument);
    EXPECT_EQ(live.loggers.load(), 0);
}

TEST(Sampler, TheSampledOutCountReachesALoggerThatKeepsOneThroughTheBackgroundLogger) {
    auto* counting = new CountingLogger;
    LmSampler::Settings s;
    s.rules = {Rule::keepFraction(L"A", 0.0), Rule::keepAtMost(L"B", 1, 1000000)};
    ManualClock clock;
    s.clock = &clock;
    LmBackgroundLogger::Settings b;
    b.flushWaits = true;
    LmSampler sampler(new LmBackgroundLogger(counting, b), s);
    for (int i = 0; i < 5; ++i) {
        sampler.logEvent(new SeqEvent(i, nullptr, L"A"));
        sampler.logEvent(new SeqEvent(i, nullptr, L"B"));
    }
    sampler.flush();
    EXPECT_EQ(counting->sampledOut.load(), 9u);
    EXPECT_EQ(counting->callsNow(), (std::vector<std::string>{"e0", "F"}));
}

}  // namespace
