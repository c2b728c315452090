#include "analytics/LmEchoText.h"

#include <algorithm>
#include <new>
#include <utility>

namespace Vantrel::Lumenfold::Analytics {

namespace {

// The first block, the null character's place included: an action's echo
// (about 450 characters) fits in it.
constexpr std::size_t kFirstCharacters = 512;

}  // namespace

LmEchoText::~LmEchoText() = default;

void LmEchoText::clear() noexcept {
    mText.clear();
}

void LmEchoText::release() noexcept {
    if (large()) {
        std::wstring().swap(mText);
    } else {
        mText.clear();
    }
}

Common::LmString LmEchoText::message() {
    if (!large()) {
        // Counted: the printer writes no null character, and the count
        // saves the search for the end.
        return Common::LmString(mText.data(), mText.size());
    }
    // Leaves mText empty, without a block.
    return Common::LmString(std::move(mText));
}

LmEchoText::int_type LmEchoText::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    if (mText.size() == mText.capacity()) {
        reserveMore(1);
    }
    mText.push_back(traits_type::to_char_type(c));
    return c;
}

std::streamsize LmEchoText::xsputn(const char_type* s, std::streamsize n) {
    if (n <= 0) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(n);
    if (count > mText.capacity() - mText.size()) {
        reserveMore(count);
    }
    mText.append(s, count);
    return n;
}

void LmEchoText::reserveMore(std::size_t count) {
    // Up to here neither the doubling nor the room can go beyond what a
    // string holds.
    const std::size_t largest = mText.max_size() / 2 - kRoomCharacters;
    if (count > largest - mText.size()) {
        throw std::bad_alloc();
    }
    const std::size_t needed = mText.size() + count + 1;
    std::size_t places = std::max(2 * (mText.capacity() + 1), kFirstCharacters);
    if (needed > places) {
        // A long write. A text that fits the kept block grows no larger than
        // it.
        places = needed + kRoomCharacters;
        if (needed <= kKeptCharacters) {
            places = std::min(places, kKeptCharacters);
        }
    }
    // Keeps the text when the allocation fails. The string's own growth would
    // double at most, or give a long write no room after it.
    mText.reserve(std::min(places, mText.max_size() + 1) - 1);
}

bool LmEchoText::large() const noexcept {
    return mText.capacity() + 1 > kKeptCharacters;
}

}  // namespace Vantrel::Lumenfold::Analytics
