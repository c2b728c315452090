// A small host: initialises the library with a logger that counts what it
// receives, records a few events with the echo on, and cleans up. The echoes
// go to the log file named on the command line.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "io/LmKeyValueSink.h"

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using Common::LmString;

namespace {

// Keeps every event it is handed and says so on standard output.
class PrintingLogger final : public Logging::LmLoggerBase {
public:
    void logEvent(Logging::LmLoggableEvent* event) override {
        mEvents.emplace_back(event);
        std::printf("logger: received %ls\n", event->getTypeName().c_str());
    }
    void flush() override { std::printf("logger: flush (%zu events)\n", mEvents.size()); }

private:
    std::vector<std::unique_ptr<Logging::LmLoggableEvent>> mEvents;
};

// A host event that keeps the base behaviour: "timestamp" and "threadId".
class StartupEvent final : public Logging::LmLoggableEvent {
public:
    std::wstring getTypeName() const override { return L"StartupEvent"; }
};

class ScreenFacet final : public Analytics::LmAnalyticsFacet {
public:
    void write(IO::LmKeyValueSink& sink) const override {
        sink.writeString(L"name", L"settings");
        sink.writeInt(L"width", 1280);
    }
    std::wstring getName() const override { return L"screen"; }
    std::wstring getVersion() const override { return L"2.1"; }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "example-host.log";
    if (!Utility::Log::LmLog::open(path)) {
        std::perror(("cannot open " + path).c_str());
        return 1;
    }

    LmAnalyticsLog::initialize(new PrintingLogger, /*flushEachAction=*/false,
                               /*echoToLogFile=*/true);

    LmAnalyticsLog::addAction(new StartupEvent);

    Analytics::LmAnalyticsBaseAction* action = LmAnalyticsLog::createAction(
        LmString(L"app.example.org"), LmString(L"user-42"), LmString(L"ok"),
        LmString(L"openSettings"), LmString(L"desktop"), LmString(L"ui"));
    action->setDuration(125);
    action->addFacet(new ScreenFacet);
    LmAnalyticsLog::addAction(action);

    auto* login = new Logging::LmKeyValueEvent(L"Login");
    login->writeString(L"user_unencrypted", L"alice@example.org");
    login->writeString(L"method", L"password");
    LmAnalyticsLog::addUnencryptedAction(login);

    LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    Utility::Log::LmLog::close();
    return 0;
}
