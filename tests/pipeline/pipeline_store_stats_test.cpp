// The sampler's counts in the real event store's statistics: the events a
// sampler leaves out reach the store's sampled-out count when the store is
// wrapped directly, behind the background logger, and behind the consent
// gate as a host composes them, and they add up with the counts the file
// already holds.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../store/StoreDoubles.h"
#include "PipelineDoubles.h"
#include "pipeline/LmBackgroundLogger.h"
#include "pipeline/LmConsentGate.h"
#include "pipeline/LmSampler.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

namespace {

using LumenfoldPipelineTest::SeqEvent;
using LumenfoldStoreTest::TempDir;
namespace LF = Vantrel::Lumenfold;
using LF::Logging::LmLoggerBase;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmConsentGate;
using LF::Pipeline::LmSampler;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;

LmSampler::Settings dropsEveryTick() {
    LmSampler::Settings settings;
    settings.rules.push_back(LmSampler::Rule::keepFraction(L"Tick", 0.0));
    settings.rules.push_back(LmSampler::Rule::keepFraction(L"Half", 0.5));
    settings.seed = 7;
    return settings;
}

TEST(PipelineStoreStats, TheSampledOutCountReachesTheStoreHoweverItIsComposed) {
    struct Case {
        const char* name;
        // The pipeline around the sampler's wrapped store; answers the
        // outermost logger and the sampler inside it.
        LmLoggerBase* (*compose)(const std::string& path, LmSampler*& sampler);
    };
    const Case cases[] = {
        {"the store itself",
         [](const std::string& path, LmSampler*& sampler) -> LmLoggerBase* {
             sampler = new LmSampler(new LmEventStore(path), dropsEveryTick());
             return sampler;
         }},
        {"behind the background logger",
         [](const std::string& path, LmSampler*& sampler) -> LmLoggerBase* {
             sampler =
                 new LmSampler(new LmBackgroundLogger(new LmEventStore(path)), dropsEveryTick());
             return sampler;
         }},
        {"consent gate, sampler, background logger, store",
         [](const std::string& path, LmSampler*& sampler) -> LmLoggerBase* {
             LmConsentGate::Settings consent;
             consent.initial = LmConsentGate::Consent::Granted;
             sampler =
                 new LmSampler(new LmBackgroundLogger(new LmEventStore(path)), dropsEveryTick());
             return new LmConsentGate(sampler, consent);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        std::uint64_t expected = 0;
        for (int open = 0; open < 2; ++open) {
            LmSampler* sampler = nullptr;
            std::unique_ptr<LmLoggerBase> outer(c.compose(path, sampler));
            for (std::int64_t seq = 0; seq < 40; ++seq) {
                outer->logEvent(new SeqEvent(seq, nullptr, L"Tick"));
                outer->logEvent(new SeqEvent(seq, nullptr, L"Half"));
                outer->logEvent(new SeqEvent(seq, nullptr, L"Kept"));
            }
            outer->flush();
            expected += sampler->droppedTotal();
            outer.reset();  // drains the background logger and closes the store
            const auto stats = LmEventStoreReader(path).stats();
            EXPECT_EQ(stats.sampledOut, expected);
            EXPECT_EQ(stats.pendingRows, 120u * static_cast<std::uint64_t>(open + 1) - expected);
        }
        // Every Tick and some of the Half events, none of the Kept ones.
        EXPECT_GT(expected, 80u);
        EXPECT_LT(expected, 160u);
        EXPECT_EQ(LmEventStoreReader(path).stats().pendingRows + expected, 240u);
    }
}

}  // namespace
