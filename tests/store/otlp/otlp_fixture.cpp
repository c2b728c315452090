// Writes the event store that the OTLP comparison exports: analytics actions
// through the facade, and host events with a field of every kind and texts
// that need escaping. Prints the logged time of each row, in microseconds,
// one a line in id order, as the store holds them.
//   lumenfold_store_otlp_fixture STORE > TIMES
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "../StoreDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

int main(int argc, char** argv) {
    using namespace LumenfoldStoreTest;
    namespace A = LF::Analytics;
    using LF::Common::LmString;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STORE\n", argv[0]);
        return 2;
    }
    try {
        A::LmAnalyticsLog::initialize(new LF::Store::LmEventStore(argv[1]), false, false);
        const wchar_t* const calls[] = {L"openDocument", L"exportPdf", L"search"};
        for (int i = 0; i < 3; ++i) {
            A::LmAnalyticsBaseAction* action = A::LmAnalyticsLog::createAction(
                LmString(L"app.example.org"), LmString(L"user-42"), LmString(L"ok"),
                LmString(calls[i]), LmString(L"desktop"), LmString(L"documents"));
            action->setDuration(125 * (i + 1));
            action->setConsumerSrc(L"Suche \u00fcber alle Dokumente \U0001F50D");
            A::LmAnalyticsLog::addAction(action);
        }
        A::LmAnalyticsLog::addAction(new FieldsEvent(
            L"HostEvent",
            {textField(L"plain", L"openDocument"),
             textField(L"escaped", L"quote \" backslash \\ line\nfeed \u2028 tab\t"),
             textField(L"nul", std::wstring(L"a\0b", 3)),
             textField(L"lone", std::wstring(L"x") + static_cast<wchar_t>(0xD800) + L"y"),
             textField(L"a.b.c", L"dotted key"), textField(L"empty", L""),
             textField(L"", L"an empty key"), int32Field(L"int32", -2147483647 - 1),
             int64Field(L"int64", 9007199254740991), doubleField(L"double", 0.1),
             doubleField(L"tiny", -1.5e-7), boolField(L"yes", true), boolField(L"no", false)}));
        // Keys that differ only in a unit without a character or in U+FFFD.
        const auto key = [](std::initializer_list<unsigned long> tail) {
            std::wstring k = L"k";
            for (const unsigned long unit : tail) {
                k.push_back(static_cast<wchar_t>(unit));
            }
            return k;
        };
        std::vector<LmStoredField> hostileKeys = {
            textField(key({}), L"plain"), textField(key({0xD800}), L"lone high"),
            textField(key({0xDC00}), L"lone low"), textField(key({0xFFFD}), L"U+FFFD")};
        if (sizeof(wchar_t) == 4) {
            hostileKeys.push_back(textField(key({0x110000}), L"above U+10FFFF"));
        }
        hostileKeys.push_back(textField(key({0xDBFF, 0xFFFD}), L"two"));
        A::LmAnalyticsLog::addAction(new FieldsEvent(L"HostileKeys", hostileKeys));
        A::LmAnalyticsLog::addAction(new FieldsEvent(L"NoFields", {}));
        A::LmAnalyticsLog::cleanup(/*flushLogger=*/true);
        for (const LmStoredEvent& row : readAll(argv[1])) {
            std::printf("%lld\n", static_cast<long long>(row.loggedAtMicros));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
