#include "analytics/LmEchoText.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <limits>
#include <new>

namespace Vantrel::Lumenfold::Analytics {

namespace {

// The first block: an action's echo (about 450 characters) fits in it.
constexpr std::size_t kFirstCharacters = 512;

}  // namespace

LmEchoText::~LmEchoText() = default;

void LmEchoText::clear() noexcept {
    setWritten(0);
}

void LmEchoText::release() noexcept {
    if (mCapacity > kKeptCharacters) {
        mBlock.reset();
        mCapacity = 0;
    }
    setWritten(0);
}

const wchar_t* LmEchoText::terminated() noexcept {
    if (!mBlock) {
        return L"";
    }
    // The put area ends one place before the block does: the null
    // character's.
    *pptr() = L'\0';
    return pbase();
}

std::size_t LmEchoText::size() const noexcept {
    return static_cast<std::size_t>(pptr() - pbase());
}

LmEchoText::int_type LmEchoText::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    reserve(size() + 1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize LmEchoText::xsputn(const char_type* s, std::streamsize n) {
    if (n <= 0) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(n);
    const std::size_t written = size();
    if (count > static_cast<std::size_t>(epptr() - pptr())) {
        reserve(written + count);
    }
    std::wmemcpy(pptr(), s, count);
    setWritten(written + count);
    return n;
}

void LmEchoText::reserve(std::size_t needed) {
    constexpr std::size_t kLargest =
        std::numeric_limits<std::size_t>::max() / sizeof(char_type) / 2;
    if (needed >= kLargest) {
        throw std::bad_alloc();
    }
    if (needed < mCapacity) {
        return;
    }
    const std::size_t capacity = std::max({needed + 1, mCapacity * 2, kFirstCharacters});
    // Uninitialised: every character is written before it is read.
    std::unique_ptr<char_type[]> block(new char_type[capacity]);
    const std::size_t written = mBlock ? size() : 0;
    if (written != 0) {
        std::wmemcpy(block.get(), mBlock.get(), written);
    }
    mBlock = std::move(block);
    mCapacity = capacity;
    setWritten(written);
}

void LmEchoText::setWritten(std::size_t size) noexcept {
    if (!mBlock) {
        setp(nullptr, nullptr);
        return;
    }
    setp(mBlock.get(), mBlock.get() + mCapacity - 1);
    // pbump moves by an int at a time.
    while (size > 0) {
        const std::size_t step = std::min<std::size_t>(size, INT_MAX);
        pbump(static_cast<int>(step));
        size -= step;
    }
}

}  // namespace Vantrel::Lumenfold::Analytics
