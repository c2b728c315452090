#include "logging/LmLoggableEvent.h"

#include <new>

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
          // digit for zero. Appended to the empty text, which the compiler
          // writes in place, rather than built by the library's fill.
          mThreadId() {
        mThreadId.push_back(L'0');
    }

    std::wstring mTimestamp;
    std::wstring mThreadId;
    bool mInPlace = false;  // built in storage the event does not own
};

LmLoggableEvent::LmLoggableEvent() : mImpl(new Impl) {}

LmLoggableEvent::LmLoggableEvent(void* recordStorage) : mImpl(new (recordStorage) Impl) {
    mImpl->mInPlace = true;
}

std::size_t LmLoggableEvent::recordSize() {
    return sizeof(Impl);
}

LmLoggableEvent::~LmLoggableEvent() {
    if (mImpl->mInPlace) {
        mImpl->~Impl();
    } else {
        delete mImpl;
    }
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
