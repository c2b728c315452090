#include "logging/LmLoggableEvent.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "io/LmKeyValueSink.h"
#include "logging/LmIsoTime.h"

namespace Vantrel::Lumenfold::Logging {

namespace {

// Built on first use and never destroyed: loading and unloading the library do
// no work, and a host may still write events from its own exit-time code.
struct BaseKeys {
    std::wstring timestamp{L"timestamp"};
    std::wstring threadId{L"threadId"};
};
const BaseKeys& baseKeys() {
    static const BaseKeys* const keys = new const BaseKeys;
    return *keys;
}

}  // namespace

struct LmLoggableEvent::Impl {
    Impl()
        : mTimestamp(isoExtendedText(boost::posix_time::microsec_clock::universal_time())),
          // The decimal text of the unsigned integer zero for every event, not
          // the constructing thread's identifier. Always the classic digit,
          // whatever the global locale: a stream would write the locale's own
          // digit for zero.
          mThreadId(L"0") {}

    std::wstring mTimestamp;
    std::wstring mThreadId;
};

LmLoggableEvent::LmLoggableEvent() : mImpl(new Impl) {}

LmLoggableEvent::~LmLoggableEvent() {
    delete mImpl;
}

std::vector<std::wstring> LmLoggableEvent::getKeys() const {
    const BaseKeys& keys = baseKeys();
    return {keys.timestamp, keys.threadId};
}

void LmLoggableEvent::write(IO::LmKeyValueSink& sink) const {
    const BaseKeys& keys = baseKeys();
    sink.writeString(keys.timestamp, mImpl->mTimestamp);
    sink.writeString(keys.threadId, mImpl->mThreadId);
}

}  // namespace Vantrel::Lumenfold::Logging
