// What survives an allocation failure in the operations a host calls to fill
// in an action or a key-value event.
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>

#include "AllocInjector.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmString.h"
#include "support/Fixtures.h"

namespace {

namespace Alloc = LumenfoldRobust::Alloc;
namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsBaseAction;
using LF::Analytics::LmAnalyticsLog;
using LF::Common::LmString;

// Each loop pass builds a fresh action here before arming the injector, so these allocations are
// not among those counted and no pass inherits the state of a failed one.
std::unique_ptr<LmAnalyticsBaseAction> makeAction() {
    const LmString text(L"t");
    return std::unique_ptr<LmAnalyticsBaseAction>(
        LmAnalyticsLog::createAction(text, text, text, text, text, text));
}

// The value the action writes under key.
std::wstring written(const LmAnalyticsBaseAction& action, const std::wstring& key) {
    // Goes through the action's own write, so the tests see what a sink would receive. The first
    // call under the key wins, and the marker at the end tells a key never written from one
    // written with empty text.
    LumenfoldTest::RecordingSink sink;
    action.write(sink);
    for (const auto& call : sink.calls) {
        if (call.key == key) {
            return call.value;
        }
    }
    return L"<absent>";
}

// Counts its live instances through a reference, so the counter must outlive the facet.
class CountedFacet final : public LF::Analytics::LmAnalyticsFacet {
public:
    explicit CountedFacet(int& live) : mLive(live) { ++mLive; }
    ~CountedFacet() override { --mLive; }
    void write(LF::IO::LmKeyValueSink&) const override {}
    std::wstring getName() const override { return L"counted"; }
    std::wstring getVersion() const override { return L"1"; }

private:
    int& mLive;
};

TEST(SetterAllocationFailure, AddFacetDeletesTheFacetWhenTheListCannotGrow) {
    long points = 0;
    // Fails the first allocation, then the second, and so on, until a pass gets through without a
    // throw. If the call allocates twice, n = 1 and n = 2 throw, n = 3 succeeds and points ends at
    // 2.
    for (long n = 1;; ++n) {
        auto action = makeAction();
        int live = 0;
        auto* facet = new CountedFacet(live);
        bool threw = false;
        // Armed only after the facet exists, so n counts allocations from the call under test
        // onwards.
        Alloc::arm(n, Alloc::Mode::Once);
        try {
            action->addFacet(facet);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Disarmed before the checks, because they allocate too.
        Alloc::disarm();
        if (!threw) {
            EXPECT_EQ(live, 1);
            EXPECT_EQ(written(*action, L"facets_included"), L"counted");
            // The reset must come while live still exists: live is declared after action, so at
            // the end of the scope it would go first.
            action.reset();
            EXPECT_EQ(live, 0);
            break;
        }
        ++points;
        EXPECT_EQ(live, 0) << "the facet was not deleted at failing allocation " << n;
        EXPECT_EQ(written(*action, L"facets_included"), L"");
    }
    // Without this, a call that never reached the injector would pass at n = 1 with nothing
    // tested.
    EXPECT_GT(points, 0);
}

TEST(SetterAllocationFailure, SetConsumerSrcKeepsTheOldText) {
    const std::wstring longer(100, L'n');  // beyond any short-string buffer
    long points = 0;
    for (long n = 1;; ++n) {
        auto action = makeAction();
        action->setConsumerSrc(L"old");
        bool threw = false;
        Alloc::arm(n, Alloc::Mode::Once);
        try {
            action->setConsumerSrc(longer);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        Alloc::disarm();
        if (!threw) {
            EXPECT_EQ(written(*action, L"consumer_src"), longer);
            break;
        }
        ++points;
        // The old text must survive whole: neither empty nor partly overwritten.
        EXPECT_EQ(written(*action, L"consumer_src"), L"old") << "failing allocation " << n;
    }
    EXPECT_GT(points, 0);
}

TEST(SetterAllocationFailure, KeyValueWritesKeepAnExistingTextAndAddAtMostAnEmptyPair) {
    const std::wstring longer(100, L'v');
    for (const bool existing : {true, false}) {
        long points = 0;
        for (long n = 1;; ++n) {
            LF::Logging::LmKeyValueEvent event;
            if (existing) {
                event.writeString(L"key", L"old");
            }
            bool threw = false;
            bool conversion = false;
            Alloc::arm(n, Alloc::Mode::Once);
            try {
                // Both writes run under one arming, so rising n walks through the allocations of
                // the first write and then those of the second.
                event.writeInt(L"key", 123456789);
                event.writeString(L"key", longer);
            } catch (const std::bad_alloc&) {
                threw = true;
            } catch (const boost::property_tree::ptree_bad_data&) {
                // Counted as a failure so the loop goes on to the next n; the separate flag lets
                // the check below report the wrong exception type.
                threw = true;
                conversion = true;
            }
            Alloc::disarm();
            EXPECT_FALSE(conversion)
                << "failing allocation " << n << ": memory exhaustion raised as a refused value";
            std::wstring value = L"<absent>";
            event.readString(L"key", value);
            if (!threw) {
                EXPECT_EQ(value, longer);
                break;
            }
            ++points;
            // The failure hit either write: the value is one of the texts the
            // pair held, never a partial one.
            if (existing) {
                // The old text remains if the first write failed, the number if the second did.
                EXPECT_TRUE(value == L"old" || value == L"123456789")
                    << "failing allocation " << n << ": " << testing::PrintToString(value);
            } else {
                EXPECT_TRUE(value == L"<absent>" || value.empty() || value == L"123456789")
                    << "failing allocation " << n << ": " << testing::PrintToString(value);
            }
            // A failed write must not leave a second pair under the same key.
            EXPECT_LE(event.getKeys().size(), 1u);
        }
        EXPECT_GT(points, 0) << (existing ? "existing key" : "new key");
    }
}

}  // namespace
