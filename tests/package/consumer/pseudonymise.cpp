// A host that pseudonymises with its own key, built against the installed
// package's optional component.
#include <cstdio>
#include <string>

#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "pseudonym/LmKeyedPseudonymiser.h"

using namespace Vantrel::Lumenfold;

// Prints each event's type and its "UUID", and deletes it.
class PrintingLogger : public Logging::LmLoggerBase {
public:
    void logEvent(Logging::LmLoggableEvent* event) override {
        std::wstring uuid;
        if (auto* pairs = dynamic_cast<Logging::LmKeyValueEvent*>(event)) {
            pairs->readString(L"UUID", uuid);
        }
        std::printf("logged %ls %ls\n", event->getTypeName().c_str(), uuid.c_str());
        delete event;
    }
    void flush() override {}
};

int main() {
    // The key of the published SipHash-2-4 test vectors, bytes 00 to 0f, so
    // that the digest can be checked against them; a host uses its own secret.
    static const unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Utility::Log::LmLog::open("pseudonymise.log");
    Analytics::LmAnalyticsLog::initialize(new PrintingLogger, false, true);
    const Privacy::LmKeyedPseudonymiser pseudonymiser(kKey);

    // The text of the one code unit 0x0100: the UTF-16LE bytes 00 01.
    auto* login = new Logging::LmKeyValueEvent(L"Login");
    login->writeString(L"user_unencrypted", std::wstring(1, static_cast<wchar_t>(0x0100)));
    pseudonymiser.addUnencryptedAction(login);

    Analytics::LmAnalyticsLog::cleanup(true);
    Utility::Log::LmLog::close();
    return 0;
}
