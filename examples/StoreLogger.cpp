#include "StoreLogger.h"

#include "store/LmEventStore.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

class StoreLogger final : public Logging::LmLoggerBase {
public:
    StoreLogger(const std::string& path, const Store::LmEventStore::Settings& settings,
                LoggerReport& report)
        : mStore(path, settings), mReport(report) {}
    // The host reads the report once the logger is gone (see LoggerReport);
    // rows are dropped only while an event is logged.
    ~StoreLogger() override {
        mReport.dropped = mStore.droppedEvents();
        mReport.closed = true;
    }

    void logEvent(Logging::LmLoggableEvent* event) override {
        ++mReport.events;
        mStore.logEvent(event);
        ++mReport.written;
    }

    void flush() override {
        mStore.flush();
        ++mReport.flushes;
    }

private:
    Store::LmEventStore mStore;
    LoggerReport& mReport;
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
