#include "host/LmString.h"

#include <string>
#include <utility>

namespace Vantrel::Lumenfold::Common {

struct LmString::Impl {
    std::wstring mText;
};

LmString::LmString(const wchar_t* text)
    : mImpl(new Impl{text ? std::wstring(text) : std::wstring()}) {}

LmString::LmString(const wchar_t* text, std::size_t length)
    : mImpl(new Impl{text ? std::wstring(text, length) : std::wstring()}) {}

// The state is allocated before text is moved into it, so that a failure
// leaves text as it was. A moved-from string is left valid but unspecified:
// it is emptied.
LmString::LmString(std::wstring&& text) : mImpl(new Impl{std::move(text)}) {
    text.clear();
}

LmString::~LmString() {
    delete mImpl;
}

LmString::LmString(const LmString& other) : mImpl(new Impl(*other.mImpl)) {}

LmString& LmString::operator=(const LmString& other) {
    if (this != &other) {
        mImpl->mText = other.mImpl->mText;
    }
    return *this;
}

const wchar_t* LmString::w_str() const {
    return mImpl->mText.c_str();
}

std::size_t LmString::length() const {
    return mImpl->mText.size();
}

}  // namespace Vantrel::Lumenfold::Common
