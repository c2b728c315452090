// Internal: the digest that anonymises identifiers.
#pragma once

#include <cstdint>
#include <string>

#include "io/LmUtf16.h"

namespace Vantrel::Lumenfold::Analytics {

// 64-bit FNV-1a over the text's UTF-16 code units, each as two bytes, low
// byte first (so the same on every width of wchar_t), folded to
// hash ^ (hash >> 32). Allocates nothing.
inline std::uint64_t foldedFnv1a(const std::wstring& text) {
    constexpr std::uint64_t kPrime = 1099511628211ULL;
    std::uint64_t hash = 14695981039346656037ULL;
    IO::Utf16::forEachUnit(text.data(), text.size(), [&hash](std::uint16_t unit) {
        hash = (hash ^ (unit & 0xFFu)) * kPrime;
        hash = (hash ^ (unit >> 8)) * kPrime;
    });
    return hash ^ (hash >> 32);
}

}  // namespace Vantrel::Lumenfold::Analytics
