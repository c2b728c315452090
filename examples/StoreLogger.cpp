#include "StoreLogger.h"

#include <algorithm>
#include <array>

#include "host/LmSampledOutReceiver.h"
#include "store/LmEventStore.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

using Range = LoggerReport::Range;

// Numbers of events, as a few ranges in order, without allocating: the
// events the store holds in its open transaction. A new range starts only
// after an event the store refused while it kept its transaction open; when
// every range is taken, the last one is widened instead (counts stay exact).
class EventRanges {
public:
    std::uint64_t count() const noexcept { return mCount; }

    void push(std::uint64_t event) noexcept {
        ++mCount;
        if (mUsed != 0 && (mRanges[mUsed - 1].last + 1 == event || mUsed == mRanges.size())) {
            mRanges[mUsed - 1].last = event;
            return;
        }
        mRanges[mUsed++] = {event, event};
    }

    // Takes the first n events out; hands each range taken to done.
    template <typename Done>
    void takeFront(std::uint64_t n, Done&& done) noexcept {
        mCount -= n;
        while (n != 0 && mUsed != 0) {
            Range& front = mRanges[0];
            const std::uint64_t span = front.last - front.first + 1;
            const std::uint64_t take = std::min(n, span);
            done(Range{front.first, front.first + take - 1}, take);
            n -= take;
            if (take == span) {
                std::copy(mRanges.begin() + 1, mRanges.begin() + mUsed, mRanges.begin());
                --mUsed;
            } else {
                front.first += take;
            }
        }
    }

private:
    std::array<Range, 8> mRanges{};
    std::size_t mUsed = 0;
    std::uint64_t mCount = 0;
};

class StoreLogger final : public Logging::LmLoggerBase, public Logging::LmSampledOutReceiver {
public:
    StoreLogger(const std::string& path, const Store::LmEventStore::Settings& settings,
                LoggerReport& report)
        : mStore(path, settings), mReport(report) {}
    // The host reads the report once the logger is gone (see LoggerReport).
    // What is still open is committed here, so that the report can say
    // whether it was; what stays uncommitted is counted as lost, although
    // the store's own destructor tries once more.
    ~StoreLogger() override {
        try {
            mStore.flush();
        } catch (...) {
        }
        settle(/*failed=*/true);
        mPending.takeFront(mPending.count(), [this](Range r, std::uint64_t n) { lose(r, n); });
        mReport.dropped = mStore.droppedEvents();
        mReport.closed = true;
    }

    void logEvent(Logging::LmLoggableEvent* event) override {
        const std::uint64_t number = ++mReport.events;
        try {
            mStore.logEvent(event);
        } catch (...) {
            settle(/*failed=*/true);
            throw;
        }
        mPending.push(number);
        settle(/*failed=*/false);
    }

    void flush() override {
        try {
            mStore.flush();
        } catch (...) {
            settle(/*failed=*/true);
            throw;
        }
        settle(/*failed=*/false);
        ++mReport.flushes;
    }

    // A sampler in front of it reaches the store's sampled-out count.
    void addSampledOut(std::uint64_t count) override { mStore.addSampledOut(count); }

private:
    // The store's counter says how many events its open transaction holds:
    // the others of ours have left it, committed when the call succeeded,
    // lost (rolled back) when it failed.
    void settle(bool failed) noexcept {
        const std::uint64_t open = mStore.uncommittedEvents();
        if (open >= mPending.count()) {
            return;
        }
        const std::uint64_t left = mPending.count() - open;
        if (failed) {
            mPending.takeFront(left, [this](Range r, std::uint64_t n) { lose(r, n); });
        } else {
            mPending.takeFront(left, [this](Range, std::uint64_t n) { mReport.written += n; });
        }
    }

    void lose(Range range, std::uint64_t n) noexcept {
        mReport.lostCount += n;
        if (mReport.lostRanges != 0 &&
            (mReport.lost[mReport.lostRanges - 1].last + 1 == range.first ||
             mReport.lostRanges == mReport.lost.size())) {
            mReport.lost[mReport.lostRanges - 1].last = range.last;
            return;
        }
        mReport.lost[mReport.lostRanges++] = range;
    }

    Store::LmEventStore mStore;
    LoggerReport& mReport;
    EventRanges mPending;  // logged, not committed yet
};

}  // namespace

std::unique_ptr<Logging::LmLoggerBase> openStoreLogger(const std::string& path,
                                                       std::optional<std::uint64_t> maxBytes,
                                                       LoggerReport& report) {
    Store::LmEventStore::Settings settings;
    if (maxBytes) {
        settings.maxBytes = *maxBytes;
    }
    return std::make_unique<StoreLogger>(path, settings, report);
}

}  // namespace Vantrel::Lumenfold::SampleHost
