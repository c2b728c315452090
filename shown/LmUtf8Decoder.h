// Strict UTF-8 decoding for the project's programs: the sample host's parser
// and the escaping of what they print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Vantrel::Lumenfold::ShownText {

// The length of the sequence that the byte lead starts (1 to 4), or 0 when
// lead starts none (a continuation byte, 0xC0, 0xC1, 0xF5 and above).
inline std::size_t utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// Decodes the character at text[at]: answers its length and sets c, or
// answers 0 when the bytes there are not one valid character (no overlong
// forms, no surrogates, nothing above U+10FFFF, nothing cut off by the end).
inline std::size_t decodeUtf8(std::string_view text, std::size_t at, std::uint32_t& c) {
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr std::uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8SequenceLength(lead);
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    std::uint32_t value = lead & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    c = value;
    return length;
}

}  // namespace Vantrel::Lumenfold::ShownText
