// Writes one echo text into a file of its own, UTF-8, for the record checks.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "jsonlines/LmJsonLinesRecord.h"

namespace LumenfoldSchemaTest {

// The UTF-8 form of a wide text. The echo escapes every character above
// U+00FF, so a surrogate or a value above U+10FFFF only reaches here from a
// message that is not an echo; it is written as U+FFFD.
inline std::string utf8(const std::wstring& text) {
    std::string out;
    for (const wchar_t unit : text) {
        auto c = static_cast<std::uint32_t>(unit);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        Vantrel::Lumenfold::JsonLines::appendUtf8(c, out);
    }
    return out;
}

// Writes text into path, replacing the file; false when it cannot.
inline bool writeEchoFile(const std::string& path, const std::wstring& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << utf8(text);
    out.close();
    return static_cast<bool>(out);
}

}  // namespace LumenfoldSchemaTest
