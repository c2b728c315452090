#include "logging/LmLoggableEvent.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "io/LmKeyValueSink.h"

namespace Vantrel::Lumenfold::Logging {

namespace {

const std::wstring kTimestampKey = L"timestamp";
const std::wstring kThreadIdKey = L"threadId";

}  // namespace

struct LmLoggableEvent::Impl {
    Impl()
        : mTimestamp(boost::posix_time::to_iso_extended_wstring(
              boost::posix_time::microsec_clock::universal_time())),
          // The decimal text of the unsigned integer zero for every event, not
          // the constructing thread's identifier. A single digit is "0" under
          // every locale, so no stream is needed to write it.
          mThreadId(L"0") {}

    std::wstring mTimestamp;
    std::wstring mThreadId;
};

LmLoggableEvent::LmLoggableEvent() : mImpl(new Impl) {}

LmLoggableEvent::~LmLoggableEvent() {
    delete mImpl;
}

std::vector<std::wstring> LmLoggableEvent::getKeys() const {
    return {kTimestampKey, kThreadIdKey};
}

void LmLoggableEvent::write(IO::LmKeyValueSink& sink) const {
    sink.writeString(kTimestampKey, mImpl->mTimestamp);
    sink.writeString(kThreadIdKey, mImpl->mThreadId);
}

}  // namespace Vantrel::Lumenfold::Logging
