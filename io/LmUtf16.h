// Internal: wide text as UTF-16 code units, whatever the width of wchar_t.
//
// The library's texts are counted, escaped and digested as UTF-16 code units,
// as on the 16-bit platform the interfaces were made for. Where wchar_t is
// wider, a character above U+FFFF is taken as its surrogate pair, a value
// above U+10FFFF (no character at all) as U+FFFD, and a lone surrogate as
// itself.
#pragma once

#include <cstdint>
#include <string>

namespace Vantrel::Lumenfold::IO::Utf16 {

inline constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;
inline constexpr std::uint32_t kReplacement = 0xFFFD;

// Calls unit(u) for each UTF-16 code unit of the text, in order.
template <typename UnitFn>
inline void forEachUnit(const wchar_t* text, std::size_t length, UnitFn&& unit) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (kWideIsUtf16 || c <= 0xFFFF) {
            unit(static_cast<std::uint16_t>(c));
        } else if (c <= 0x10FFFF) {
            const std::uint32_t v = c - 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(kReplacement));
        }
    }
}

// True when the text holds a wchar_t that is not a single UTF-16 code unit.
inline bool needsSplitting(const std::wstring& text) {
    if constexpr (kWideIsUtf16) {
        return false;
    } else {
        // Every key and value of an echo passes here: one OR over the text,
        // without a branch per character, so the compiler vectorises it. The
        // OR stays below 0x10000 exactly when every character does.
        std::uint32_t bits = 0;
        for (const wchar_t c : text) {
            bits |= static_cast<std::uint32_t>(c);
        }
        return bits > 0xFFFF;
    }
}

// Rewrites the text in place so that every wchar_t holds one UTF-16 code unit.
// Leaves texts that are already in that form untouched (no allocation).
inline void splitInPlace(std::wstring& text) {
    if (!needsSplitting(text)) {
        return;
    }
    std::wstring units;
    units.reserve(text.size() + 8);
    forEachUnit(text.data(), text.size(),
                [&units](std::uint16_t u) { units.push_back(static_cast<wchar_t>(u)); });
    text.swap(units);
}

}  // namespace Vantrel::Lumenfold::IO::Utf16
