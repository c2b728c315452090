/*
 * Turns bytes of unknown encoding into a quoted JSON string. appendJsonString walks the input, has
 * decodeAt read one character at a time, collects the results in a wide string and leaves the
 * escaping to the JSON Lines encoder, so both outputs escape alike. A byte that cannot be decoded
 * costs one replacement character, and the walk goes on.
 */
#include "JsonText.h"

#include <cstdint>

#include "jsonlines/LmJsonLinesRecord.h"

namespace Vantrel::Lumenfold::StoreTool {

namespace {

// The length of the valid UTF-8 sequence at bytes[i] and its character; 0
// when none begins there (overlong forms and surrogates included).
std::size_t decodeAt(const std::string& bytes, std::size_t i, std::uint32_t& c) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > bytes.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // min catches overlong forms that pass the lead byte test: E0 80 80 decodes to 0, below 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

void appendJsonString(const std::string& bytes, std::string& out) {
    std::wstring text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decodeAt(bytes, i, c);
        if (length == 0) {
            // Skipping one byte only lets a valid character right after a broken sequence still be
            // read.
            c = 0xFFFD;
            i += 1;
        } else {
            i += length;
        }
        // Where wchar_t holds UTF-16 units, a character above U+FFFF takes two.
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            // U+1F600 leaves 0xF600 after the subtraction, which gives the pair D83D DE00.
            text.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            text.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            text.push_back(static_cast<wchar_t>(c));
        }
    }
    out.push_back('"');
    JsonLines::appendJsonText(text, out);
    out.push_back('"');
}

}  // namespace Vantrel::Lumenfold::StoreTool
