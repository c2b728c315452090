#include "analytics/LmAnalyticsLog.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "analytics/LmDigest.h"
#include "analytics/LmEchoText.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "host/LmStringUtils.h"
#include "logging/LmJsonLogTarget.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::Analytics {

using Logging::LmKeyValueEvent;
using Logging::LmLoggableEvent;
using Logging::LmLoggerBase;

// The process-wide state. The logger is taken over first, so that a failure
// later in the construction deletes it. The echo's text buffer comes before
// the stream that writes into it, and the stream before the JSON target that
// prints into it: binding an object that is not yet constructed would be
// undefined, and no constructor or destructor touches another object.
struct LmAnalyticsLog::Impl {
    Impl(LmLoggerBase* logger, bool flushEachAction, bool echoToLogFile)
        : mLogger(logger),
          mFlushEachAction(flushEachAction),
          mEchoToLogFile(echoToLogFile),
          mJsonText(&mJsonBuffer),
          mJsonTarget(mJsonText) {}

    std::unique_ptr<LmLoggerBase> mLogger;
    bool mFlushEachAction;
    bool mEchoToLogFile;
    LmEchoText mJsonBuffer;
    std::wostream mJsonText;
    Logging::LmJsonLogTarget mJsonTarget;
};

LmAnalyticsLog::Impl* LmAnalyticsLog::mInstance = nullptr;

namespace {

// Counts the changes of mInstance. Whoever calls out to the host while the
// facade works with a state (an event's write, the log file, the logger)
// compares it afterwards with the count it started with: a host that calls
// back into the facade, which the contract forbids, may have ended or replaced
// the state meanwhile, and then nothing more is done with it. A count rather
// than the pointer, since a new state can be allocated where the old one was.
unsigned long gStateChanges = 0;

// Gives back a large echo's text buffer when the echo ends, also when it
// throws, unless the state has ended or been replaced meanwhile.
class ReleaseLargeText {
public:
    ReleaseLargeText(LmEchoText& text, unsigned long changes) : mText(text), mChanges(changes) {}
    ~ReleaseLargeText() {
        if (gStateChanges == mChanges) {
            mText.release();
        }
    }
    ReleaseLargeText(const ReleaseLargeText&) = delete;
    ReleaseLargeText& operator=(const ReleaseLargeText&) = delete;

private:
    LmEchoText& mText;
    unsigned long mChanges;
};

// Writes the event as one JSON message into the host's log file. Answers false
// when the event's write or the log file ended or replaced the state; the
// state must not be touched then. A free function, not a member of the state,
// so that it is not exported with the facade's class. Kept out of line:
// inlined, its registers and stack frame would be set up on every addAction,
// also with the echo off.
[[gnu::noinline]] bool echo(LmAnalyticsLog::Impl& state, const LmLoggableEvent& event) {
    const unsigned long changes = gStateChanges;
    // Start from an empty text, in the buffer kept from the last echo. The
    // error state is cleared too, so that one failed echo does not fail every
    // later one; formatting settings carry over.
    state.mJsonBuffer.clear();
    state.mJsonText.clear();
    const ReleaseLargeText release(state.mJsonBuffer, changes);
    state.mJsonTarget.beginRecord(std::wstring());
    event.write(state.mJsonTarget);
    if (gStateChanges != changes) {
        return false;
    }
    state.mJsonTarget.endRecord(std::wstring());
    // A large text moves into the message, whose end gives its block back;
    // a short one is copied, and the buffer is kept for the next echo.
    const Common::LmString message = state.mJsonBuffer.message();
    if (Utility::Log::LmLog* log = Utility::Log::LmLog::getLogFile()) {
        log->addMessage(message, true);
    }
    return gStateChanges == changes;
}

}  // namespace

bool LmAnalyticsLog::initialize(LmLoggerBase* logger, bool flushEachAction, bool echoToLogFile) {
    if (mInstance != nullptr) {
        if (mInstance->mLogger) {
            mInstance->mLogger->flush();
        }
        // A flush that called back may have ended the state already.
        if (mInstance != nullptr) {
            // The same logger handed over again survives its old state.
            if (mInstance->mLogger.get() == logger) {
                static_cast<void>(mInstance->mLogger.release());
            }
            delete mInstance;
            mInstance = nullptr;
            ++gStateChanges;
        }
    }
    mInstance = new Impl(logger, flushEachAction, echoToLogFile);
    ++gStateChanges;
    return true;
}

bool LmAnalyticsLog::isInitialized() {
    return mInstance != nullptr;
}

void LmAnalyticsLog::cleanup(bool flushLogger) {
    if (mInstance == nullptr) {
        return;
    }
    if (flushLogger && mInstance->mLogger) {
        mInstance->mLogger->flush();
    }
    // mInstance is read again: a flush that called back may have ended or
    // replaced the state, and the one current now is ended.
    delete mInstance;
    mInstance = nullptr;
    ++gStateChanges;
}

void LmAnalyticsLog::addAction(LmLoggableEvent* event) {
    if (event == nullptr) {
        return;
    }
    Impl* const state = mInstance;
    if (state != nullptr && state->mEchoToLogFile) {
        // The event is deleted if the echo throws, and if its write or the
        // log file ended the state.
        std::unique_ptr<LmLoggableEvent> owned(event);
        if (!echo(*state, *owned)) {
            return;
        }
        event = owned.release();
    }
    LmLoggerBase* const logger = state != nullptr ? state->mLogger.get() : nullptr;
    if (logger == nullptr) {
        delete event;
        return;
    }
    // The switches are fixed for the state's life, so the flush switch is read
    // before the hand-over: without a flush, the hand-over is the last thing
    // done, a jump rather than a call.
    if (!state->mFlushEachAction) {
        logger->logEvent(event);
        return;
    }
    const unsigned long changes = gStateChanges;
    logger->logEvent(event);
    // A logEvent that ended or replaced the state has deleted this logger.
    if (gStateChanges == changes) {
        logger->flush();
    }
}

namespace {

// Built on first use and never destroyed, like the library's other constant
// texts.
const std::wstring& uuidKey() {
    static const std::wstring* const key = new const std::wstring(L"UUID");
    return *key;
}

}  // namespace

void LmAnalyticsLog::addUnencryptedAction(LmKeyValueEvent* event) {
    if (event == nullptr) {
        return;
    }
    const std::vector<std::wstring> keys = static_cast<const LmLoggableEvent&>(*event).getKeys();
    const auto match = std::find_if(keys.begin(), keys.end(), [](const std::wstring& key) {
        return key.find(L"unencrypted") != std::wstring::npos;
    });
    if (match == keys.end()) {
        delete static_cast<LmLoggableEvent*>(event);
        return;
    }
    std::wstring value;
    static_cast<const Logging::LmKeyValueSource&>(*event).readString(*match, value);
    event->getValueTree().erase(*match);
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
                  "the digest is formatted as a pointer-sized argument");
    const std::wstring digest = Utility::String::LmStringUtils::format(
        L"%016Ix", static_cast<std::size_t>(foldedFnv1a(value)));
    static_cast<IO::LmKeyValueSink&>(*event).writeString(uuidKey(), digest);
    addAction(event);
}

}  // namespace Vantrel::Lumenfold::Analytics
