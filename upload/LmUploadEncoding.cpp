/*
 * Builds ClickHouse row text from stored events, checks the table name meant for the INSERT, and
 * masks header values in text that comes back from a receiver. A row is appended to the caller's
 * string, so repeated calls gather a batch into one body. Its fields column starts as the event's
 * JSON Lines line, is cut out by jsonLinesFields and then escaped again by appendJsonString, while
 * the key and value arrays are written straight from event.fields. The functions keep no changing
 * state between calls, and the name check and the masking work independently of the row code.
 */
#include "upload/LmUploadEncoding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "jsonlines/LmJsonLinesRecord.h"
#include "storeexport/LmStoreExport.h"

namespace Vantrel::Lumenfold::Upload {

namespace {

using Store::LmStoredEvent;
using Store::LmStoredField;

void appendQuotedText(const std::wstring& text, std::string& out) {
    out.push_back('"');
    JsonLines::appendJsonText(text, out);
    out.push_back('"');
}

// Each kind comes out as a quoted JSON string, so field_values has one element type: the integer 5
// becomes "5". A double that is not finite still writes an empty string, which keeps its place in
// the array.
void appendValueText(const LmStoredField& field, std::string& out) {
    switch (field.kind) {
        case LmStoredField::Kind::Text:
            appendQuotedText(field.text, out);
            return;
        case LmStoredField::Kind::Int32:
        case LmStoredField::Kind::Int64:
            out += "\"" + std::to_string(field.integer) + "\"";
            return;
        case LmStoredField::Kind::Double:
            if (std::isfinite(field.number)) {
                out.push_back('"');
                JsonLines::appendFiniteNumber(field.number, out);
                out.push_back('"');
            } else {
                out += "\"\"";
            }
            return;
        case LmStoredField::Kind::Bool:
            out += field.boolean ? "\"true\"" : "\"false\"";
            return;
    }
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// non-ASCII letters.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNamePart(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

void appendJsonString(const std::string& text, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

std::string jsonLinesFields(const LmStoredEvent& event) {
    std::string line;
    StoreExport::appendJsonLine(event, line);
    // {"type":"...","fields":{...}}\n
    std::string prefix = "{\"type\":";
    appendQuotedText(event.typeName, prefix);
    prefix += ",\"fields\":";
    // The size test comes first because the subtraction below would wrap on a shorter line. A line
    // with another layout yields an empty object.
    if (line.size() < prefix.size() + 2 || line.compare(0, prefix.size(), prefix) != 0) {
        return "{}";
    }
    // The 2 drops the outer closing brace and the line feed, leaving the inner object with its own
    // braces.
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

void appendClickHouseRow(const std::string& storeId, const LmStoredEvent& event, std::string& out) {
    // Division truncates toward zero, so a negative remainder takes one more second off: -1
    // microsecond gives second -1, which the clamp then raises to 0. Only event_date and logged_at
    // use the clamped value; logged_at_micros keeps the original.
    std::int64_t seconds = event.loggedAtMicros / 1000000;
    if (event.loggedAtMicros % 1000000 < 0) {
        --seconds;
    }
    // DateTime holds 1970 to 2105: a time outside is written as its bound.
    const std::int64_t clamped =
        std::min<std::int64_t>(std::max<std::int64_t>(seconds, 0), std::int64_t{4294967295});
    const auto t = static_cast<std::time_t>(clamped);
    std::tm tm{};
    char date[48] = "1970-01-01";
    if (::gmtime_r(&t, &tm) != nullptr) {
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday);
    }
    out += "{\"store_id\":\"" + storeId + "\",\"event_id\":" + std::to_string(event.id) +
           ",\"event_date\":\"" + date + "\",\"logged_at\":\"" + std::to_string(clamped) +
           "\",\"logged_at_micros\":" + std::to_string(event.loggedAtMicros) + ",\"type\":";
    appendQuotedText(event.typeName, out);
    out += ",\"fields\":";
    appendJsonString(jsonLinesFields(event), out);
    // Both arrays walk event.fields in the same order, so a key and its value share an index, and
    // repeated keys stay separate entries.
    out += ",\"field_keys\":[";
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out.push_back('"');
        JsonLines::appendJsonKey(event.fields[i].key, out);
        out.push_back('"');
    }
    out += "],\"field_values\":[";
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        appendValueText(event.fields[i], out);
    }
    out += "]}\n";
}

// start is true where a name part must begin, at first and after the dot. So "db.events" passes,
// while "", ".a", "a.", "a.b.c" and "1a" fail. The 200 limit counts both parts and the dot.
bool isSafeTableName(const std::string& name) {
    bool start = true;
    bool dotSeen = false;
    for (const char c : name) {
        if (c == '.') {
            if (start || dotSeen) {
                return false;
            }
            dotSeen = true;
            start = true;
            continue;
        }
        if (start ? !isNameStart(c) : !isNamePart(c)) {
            return false;
        }
        start = false;
    }
    return !start && name.size() <= 200;
}

std::string withoutHeaderValues(std::string text, const std::vector<std::string>& headers) {
    static const char kHidden[] = "***";
    // A start shorter than this at the answer's end names nothing.
    constexpr std::size_t kLeastStart = 4;
    std::vector<std::string> secrets;
    for (const std::string& header : headers) {
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::size_t begin = header.find_first_not_of(" \t", colon + 1);
        const std::size_t end = header.find_last_not_of(" \t\r\n");
        // For a value of only "\r\n", begin lands on the \r and end on the colon before it, so the
        // header is skipped. Every entry in secrets is therefore non-empty, which the search and
        // the size() - 1 below rely on.
        if (begin == std::string::npos || end == std::string::npos || end < begin) {
            continue;
        }
        const std::string value = header.substr(begin, end + 1 - begin);
        secrets.push_back(value);
        const std::size_t space = value.find(' ');
        if (space != std::string::npos) {
            const std::size_t rest = value.find_first_not_of(' ', space);
            if (rest != std::string::npos) {
                secrets.push_back(value.substr(rest));
            }
        }
    }
    // The longest first, so that a value is hidden whole before its part.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        // The search resumes after the inserted mask, so a value such as "*" cannot match its own
        // replacement forever.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + sizeof kHidden - 1)) {
            text.replace(at, secret.size(), kHidden);
        }
    }
    for (const std::string& secret : secrets) {
        // Tries the longest start first: with the value "abcdefgh" and an answer ending in
        // "abcde", 7 and 6 fail and 5 is masked. Values under five characters skip this loop.
        for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= kLeastStart; --n) {
            if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
                text.replace(text.size() - n, n, kHidden);
                break;
            }
        }
    }
    return text;
}

}  // namespace Vantrel::Lumenfold::Upload
