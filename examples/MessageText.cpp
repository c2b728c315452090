/*
 * Turns input text into UTF-8 that can be printed, replacing characters a terminal might act on
 * with visible escapes. appendShownText starts from wide characters and quotedText wraps its
 * result in quotes, while shownMessage starts from UTF-8 bytes. Both routes share mustEscape and
 * appendEscape, so they agree on which characters are replaced.
 */
#include "MessageText.h"

#include <cstdint>

#include "Utf8Decoder.h"
#include "jsonlines/LmJsonLinesRecord.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

// Characters a terminal may act on, or that split a line for some readers.
bool mustEscape(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

void appendEscape(std::uint32_t c, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    // Four hex digits cannot hold such a value. Of those above 0xFFFF, mustEscape selects only the
    // ones beyond 0x10FFFF.
    if (c > 0xFFFF) {
        c = 0xFFFD;
    }
    const char escape[] = {
        '\\',         'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
        kHex[c & 0xF]};
    out.append(escape, sizeof escape);
}

}  // namespace

void appendShownText(const std::wstring& text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        // Where wchar_t has 16 bits, a surrogate pair is one character; a lone
        // surrogate stays itself (and is escaped).
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (mustEscape(c)) {
            appendEscape(c, out);
        } else {
            JsonLines::appendUtf8(c, out);
        }
    }
}

std::string quotedText(const std::wstring& text) {
    std::string out = "\"";
    appendShownText(text, out);
    out.push_back('"');
    return out;
}

std::string shownMessage(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(utf8, i, c);
        // Only one byte is consumed, so decoding resumes at the very next one; a byte 0xFF becomes
        // \xff.
        if (length == 0) {
            static const char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(utf8[i]);
            const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escape, sizeof escape);
            ++i;
        } else if (mustEscape(c)) {
            appendEscape(c, out);
            i += length;
        } else {
            out.append(utf8, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace Vantrel::Lumenfold::SampleHost
