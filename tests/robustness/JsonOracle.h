// An oracle for the JSON echo that does not share code with the library: the
// echo's text is checked and parsed with nlohmann::json (a strict parser), and
// the values it should hold are computed here from the wide texts written.
//
// One deliberate bridge: the echo prints a lone surrogate code unit as its own
// \u escape, as the 16-bit platform does, and a strict Unicode parser rejects
// that. Before parsing, each lone surrogate escape \uD800..\uDFFF is rewritten
// as the escaped surrogate pair of U+F0000 + (unit - 0xD800), a private-use
// character; the expected texts map a lone surrogate the same way. A real
// character in U+F0000..U+F07FF would compare equal to its lone surrogate:
// the tables and fuzzers here never write one (the fuzzers map them away).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace LumenfoldTest::Oracle {

using Json = nlohmann::ordered_json;

// The UTF-16 code units of a wide text: a character above U+FFFF as its
// surrogate pair, a value above U+10FFFF (no character) as U+FFFD.
inline std::vector<std::uint16_t> utf16Units(const std::wstring& text) {
    std::vector<std::uint16_t> units;
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c <= 0xFFFF) {
            units.push_back(static_cast<std::uint16_t>(c));
        } else if (c <= 0x10FFFF) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(0xFFFD);
        }
    }
    return units;
}

inline void appendUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline bool isHigh(std::uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool isLow(std::uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
inline std::uint32_t loneSurrogateStandIn(std::uint32_t unit) {
    return 0xF0000 + (unit - 0xD800);
}

// The UTF-8 text that the parser should give back for a wide text written
// into the echo.
inline std::string expectedUtf8(const std::wstring& text) {
    const std::vector<std::uint16_t> units = utf16Units(text);
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
            appendUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
            ++i;
        } else if (isHigh(u) || isLow(u)) {
            appendUtf8(loneSurrogateStandIn(u), out);
        } else {
            appendUtf8(u, out);
        }
    }
    return out;
}

// The echo's wide text as UTF-8, with the checks that hold for every echo:
// every character is at most 0xFF (all others are escaped) and the only raw
// character below 0x20 is the line feed of the layout. Returns false and says
// why in error otherwise.
inline bool echoTextToUtf8(const std::wstring& text, std::string& out, std::string& error) {
    out.clear();
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c > 0xFF) {
            error = "unescaped character above 0xFF: " + std::to_string(c);
            return false;
        }
        if (c < 0x20 && c != '\n') {
            error = "raw control character " + std::to_string(c);
            return false;
        }
        appendUtf8(c, out);
    }
    return true;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads the four hex digits after "\u" at text[at]; -1 when there are none.
inline long escapeAt(const std::string& text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    long value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

inline std::string escapeUnit(std::uint32_t unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(unit));
    return buffer;
}

// Rewrites every lone surrogate escape of a UTF-8 JSON text (see the top of
// this file); a pair of escapes that forms a surrogate pair is kept. Also
// reports a \u escape with lowercase hex digits, which the echo never prints.
inline bool rewriteLoneSurrogates(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] != 'u') {
            out += text[i];
            out += text[i + 1];
            ++i;
            continue;
        }
        const long unit = escapeAt(text, i);
        if (unit < 0) {
            error = "malformed \\u escape";
            return false;
        }
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            if (text[k] >= 'a' && text[k] <= 'f') {
                error = "lowercase hex digit in \\u escape";
                return false;
            }
        }
        const long next = escapeAt(text, i + 6);
        if (isHigh(static_cast<std::uint32_t>(unit)) && next >= 0 &&
            isLow(static_cast<std::uint32_t>(next))) {
            out.append(text, i, 12);
            i += 11;
            continue;
        }
        if (isHigh(static_cast<std::uint32_t>(unit)) || isLow(static_cast<std::uint32_t>(unit))) {
            const std::uint32_t v =
                loneSurrogateStandIn(static_cast<std::uint32_t>(unit)) - 0x10000;
            out += escapeUnit(0xD800 + (v >> 10));
            out += escapeUnit(0xDC00 + (v & 0x3FF));
        } else {
            out.append(text, i, 6);
        }
        i += 5;
    }
    return true;
}

// Parses one echoed record (UTF-8 bytes, as the log file holds them) with the
// strict parser: exactly one JSON value and nothing after it but white space.
inline bool parseRecord(const std::string& utf8, Json& result, std::string& error) {
    std::string rewritten;
    if (!rewriteLoneSurrogates(utf8, rewritten, error)) {
        return false;
    }
    try {
        result = Json::parse(rewritten);
    } catch (const Json::exception& e) {
        error = e.what();
        return false;
    }
    if (!result.is_object()) {
        error = "the record is not an object";
        return false;
    }
    return true;
}

// The same for the echo's wide text, after echoTextToUtf8's checks.
inline bool parseEchoText(const std::wstring& text, Json& result, std::string& error) {
    std::string utf8;
    return echoTextToUtf8(text, utf8, error) && parseRecord(utf8, result, error);
}

// The key's path segments as the echo splits it: at every '.', after the key
// is taken as UTF-16 code units; the empty key names the root (no segment).
inline std::vector<std::string> pathSegments(const std::wstring& key) {
    std::vector<std::string> segments;
    if (key.empty()) {
        return segments;
    }
    std::wstring segment;
    for (const wchar_t c : key) {
        if (c == L'.') {
            segments.push_back(expectedUtf8(segment));
            segment.clear();
        } else {
            segment += c;
        }
    }
    segments.push_back(expectedUtf8(segment));
    return segments;
}

// The value at the key's path in a parsed record, or null. A node whose only
// child has the empty name prints as an array of one element: the segment ""
// selects that element.
inline const Json* atPath(const Json& record, const std::wstring& key) {
    const Json* node = &record;
    for (const std::string& segment : pathSegments(key)) {
        if (node->is_object()) {
            const auto found = node->find(segment);
            if (found == node->end()) {
                return nullptr;
            }
            node = &*found;
        } else if (node->is_array() && segment.empty() && node->size() == 1) {
            node = &(*node)[0];
        } else {
            return nullptr;
        }
    }
    return node;
}

// True when the record holds the wide text as a string at the key's path.
inline bool holds(const Json& record, const std::wstring& key, const std::wstring& value) {
    const Json* node = atPath(record, key);
    return node != nullptr && node->is_string() && node->get<std::string>() == expectedUtf8(value);
}

// The anonymising digest computed the plain way: first the UTF-16LE bytes of
// the text, then 64-bit FNV-1a over them, then the fold, as 16 lowercase hex
// digits.
inline std::string referenceDigestText(const std::wstring& text) {
    std::vector<unsigned char> bytes;
    for (const std::uint16_t unit : utf16Units(text)) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 32;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
    return buffer;
}

inline std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

}  // namespace LumenfoldTest::Oracle
