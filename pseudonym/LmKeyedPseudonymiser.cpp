#include "pseudonym/LmKeyedPseudonymiser.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>
#include <boost/property_tree/ptree.hpp>

#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "pseudonym/LmKeyedDigest.h"

namespace Vantrel::Lumenfold::Privacy {

using Logging::LmKeyValueEvent;
using Logging::LmLoggableEvent;

static_assert(LmKeyedPseudonymiser::kKeySize == kKeyedDigestKeySize);

// The key in a plain member, wiped at destruction. Not in sodium_malloc's
// guarded, locked pages: those cost several pages and system calls per
// object, and the host, which supplies the key in code, holds its own copy in
// ordinary memory anyway; locking this copy would not keep the key out of a
// memory dump of the process.
struct LmKeyedPseudonymiser::Impl {
    unsigned char mKey[kKeyedDigestKeySize];

    explicit Impl(const unsigned char* key) { std::memcpy(mKey, key, sizeof mKey); }
    ~Impl() { sodium_memzero(mKey, sizeof mKey); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

namespace {

const unsigned char* checkedKey(const unsigned char* key, std::size_t size) {
    if (key == nullptr || size != LmKeyedPseudonymiser::kKeySize) {
        throw std::invalid_argument("LmKeyedPseudonymiser: the key must be 16 bytes");
    }
    if (sodium_is_zero(key, size) == 1) {
        throw std::invalid_argument(
            "LmKeyedPseudonymiser: the key is sixteen zero bytes, a buffer never filled");
    }
    // Thread-safe, and only the first successful call in a process does work.
    if (sodium_init() < 0) {
        throw std::runtime_error("LmKeyedPseudonymiser: libsodium could not be initialised");
    }
    return key;
}

// Built on first use and never destroyed, like the library's other constant
// texts.
const std::wstring& uuidKey() {
    static const std::wstring* const key = new const std::wstring(L"UUID");
    return *key;
}

// Wipes a text's characters when it goes, on every path out.
class WipedText {
public:
    WipedText() = default;
    ~WipedText() { sodium_memzero(&mText[0], mText.size() * sizeof(wchar_t)); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    std::wstring& text() { return mText; }

private:
    std::wstring mText;
};

std::wstring hex16(std::uint64_t value) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text(16, L'0');
    for (std::size_t i = 16; i-- > 0;) {
        text[i] = kDigits[value & 0xFu];
        value >>= 4;
    }
    return text;
}

}  // namespace

LmKeyedPseudonymiser::LmKeyedPseudonymiser(const unsigned char (&key)[kKeySize])
    : LmKeyedPseudonymiser(key, kKeySize) {}

LmKeyedPseudonymiser::LmKeyedPseudonymiser(const unsigned char* key, std::size_t size)
    : mImpl(new Impl(checkedKey(key, size))) {}

LmKeyedPseudonymiser::~LmKeyedPseudonymiser() {
    delete mImpl;
}

void LmKeyedPseudonymiser::addUnencryptedAction(LmKeyValueEvent* event) const {
    if (event == nullptr) {
        return;
    }
    const std::vector<std::wstring> keys = static_cast<const LmLoggableEvent&>(*event).getKeys();
    const std::wstring* match = nullptr;
    std::size_t matches = 0;
    for (const std::wstring& key : keys) {
        if (key.find(L"unencrypted") != std::wstring::npos) {
            match = match != nullptr ? match : &key;
            ++matches;
        }
    }
    if (matches == 0) {
        delete static_cast<LmLoggableEvent*>(event);
        return;
    }
    if (matches > 1) {
        throw std::invalid_argument(
            "LmKeyedPseudonymiser: the event holds more than one key containing \"unencrypted\"");
    }
    WipedText value;
    static_cast<const Logging::LmKeyValueSource&>(*event).readString(*match, value.text());
    // Everything that can fail for want of memory happens before the event
    // changes.
    const std::wstring digest = hex16(keyedDigest(mImpl->mKey, value.text()));
    const std::wstring& uuid = uuidKey();
    event->getValueTree().erase(*match);
    static_cast<IO::LmKeyValueSink&>(*event).writeString(uuid, digest);
    Analytics::LmAnalyticsLog::addAction(event);
}

}  // namespace Vantrel::Lumenfold::Privacy
