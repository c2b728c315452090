// A host that keeps its events in the durable event store: initialise with
// the store as the logger, record, clean up (which commits), then drain.
#include <cstdio>
#include <vector>

#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using Common::LmString;

int main() {
    try {
        auto* store = new Store::LmEventStore("events.db");  // opens or creates
        LmAnalyticsLog::initialize(store, /*flushEachAction=*/false, /*echoToLogFile=*/false);
        for (int i = 0; i < 3; ++i) {
            Analytics::LmAnalyticsBaseAction* action = LmAnalyticsLog::createAction(
                LmString(L"app.example.org"), LmString(L"user-42"), LmString(L"ok"),
                LmString(L"openDocument"), LmString(L"desktop"), LmString(L"documents"));
            action->setDuration(125 + i);
            LmAnalyticsLog::addAction(action);
        }
        LmAnalyticsLog::cleanup(/*flushLogger=*/true);  // commits and closes

        Store::LmEventStoreReader reader("events.db");
        std::vector<Store::LmStoredEvent> batch;
        reader.readPending(/*afterId=*/0, /*limit=*/2, batch);
        std::printf("read %zu, acknowledged %llu\n", batch.size(),
                    static_cast<unsigned long long>(reader.acknowledge(batch.back().id)));
    } catch (const Store::LmStoreError& e) {
        std::fprintf(stderr, "store: %s\n", e.what());
        return 1;
    }
    return 0;
}
