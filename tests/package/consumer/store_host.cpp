// A host that keeps its events in the durable event store and uses nothing
// of the host layer itself: its own event type, the facade and the store.
// Linked with --as-needed it does not name the host library, which the
// analytics library still needs at run time: the installed libraries must
// find each other.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analytics/LmAnalyticsLog.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;

// A document the host opened, and how long that took.
class DocumentOpened : public Logging::LmLoggableEvent {
public:
    explicit DocumentOpened(std::int64_t durationMs) : mDurationMs(durationMs) {}

    std::wstring getTypeName() const override { return L"DocumentOpened"; }
    std::vector<std::wstring> getKeys() const override { return {L"document", L"duration"}; }
    void write(IO::LmKeyValueSink& sink) const override {
        sink.writeString(L"document", L"report.odt");
        sink.writeInt64(L"duration", mDurationMs);
    }

private:
    std::int64_t mDurationMs;
};

int main() {
    try {
        auto* store = new Store::LmEventStore("events.db");  // opens or creates
        LmAnalyticsLog::initialize(store, /*flushEachAction=*/false, /*echoToLogFile=*/false);
        for (int i = 0; i < 3; ++i) {
            LmAnalyticsLog::addAction(new DocumentOpened(125 + i));  // the library owns it
        }
        LmAnalyticsLog::cleanup(/*flushLogger=*/true);  // commits and closes

        Store::LmEventStoreReader reader("events.db");
        std::vector<Store::LmStoredEvent> batch;
        reader.readPending(/*afterId=*/0, /*limit=*/2, batch);
        std::printf("read %zu %ls, acknowledged %llu\n", batch.size(),
                    batch.front().typeName.c_str(),
                    static_cast<unsigned long long>(reader.acknowledge(batch.back().id)));
    } catch (const Store::LmStoreError& e) {
        std::fprintf(stderr, "store: %s\n", e.what());
        return 1;
    }
    return 0;
}
