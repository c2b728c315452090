// A complete host: initialise, record an action and an anonymised event, clean up.
#include <cstdio>

#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using Common::LmString;

// The host's logger: it owns every event it receives.
class PrintingLogger : public Logging::LmLoggerBase {
public:
    void logEvent(Logging::LmLoggableEvent* event) override {
        std::printf("logged %ls\n", event->getTypeName().c_str());
        delete event;
    }
    void flush() override { std::printf("flushed\n"); }
};

int main() {
    Utility::Log::LmLog::open("quickstart.log");  // the JSON echo goes here
    LmAnalyticsLog::initialize(new PrintingLogger, /*flushEachAction=*/false,
                               /*echoToLogFile=*/true);

    Analytics::LmAnalyticsBaseAction* action = LmAnalyticsLog::createAction(
        LmString(L"app.example.org"), LmString(L"user-42"), LmString(L"ok"),
        LmString(L"openDocument"), LmString(L"desktop"), LmString(L"documents"));
    action->setDuration(125);           // milliseconds
    LmAnalyticsLog::addAction(action);  // the library owns the action now

    auto* login = new Logging::LmKeyValueEvent(L"Login");
    login->writeString(L"user_unencrypted", L"alice@example.org");
    LmAnalyticsLog::addUnencryptedAction(login);  // logged with "UUID" instead

    LmAnalyticsLog::cleanup(/*flushLogger=*/true);  // flushes, then deletes the logger
    Utility::Log::LmLog::close();
    return 0;
}
