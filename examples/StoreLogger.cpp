#include "StoreLogger.h"

#include "store/LmEventStore.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

class StoreLogger final : public Logging::LmLoggerBase {
public:
    StoreLogger(const std::string& path, LoggerReport& report) : mStore(path), mReport(report) {}
    // The host reads this to know the logger is gone (see LoggerReport).
    ~StoreLogger() override { mReport.closed = true; }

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
                                                       LoggerReport& report) {
    return std::make_unique<StoreLogger>(path, report);
}

}  // namespace Vantrel::Lumenfold::SampleHost
