#include "storeexport/LmStoreExport.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "jsonlines/LmJsonLinesRecord.h"

namespace Vantrel::Lumenfold::StoreExport {

namespace {

using Store::LmStoredEvent;
using Store::LmStoredField;

JsonLines::LmJsonLinesField::Kind jsonLinesKind(LmStoredField::Kind kind) {
    using K = JsonLines::LmJsonLinesField::Kind;
    switch (kind) {
        case LmStoredField::Kind::Text:
            return K::Text;
        case LmStoredField::Kind::Int32:
            return K::Int32;
        case LmStoredField::Kind::Int64:
            return K::Int64;
        case LmStoredField::Kind::Double:
            return K::Double;
        case LmStoredField::Kind::Bool:
            return K::Bool;
    }
    return K::Text;
}

void appendQuoted(const std::wstring& text, std::string& out) {
    out.push_back('"');
    JsonLines::appendJsonText(text, out);
    out.push_back('"');
}

void appendAttribute(const LmStoredField& field, std::string& out) {
    out += "{\"key\":";
    appendQuoted(field.key, out);
    out += ",\"value\":{";
    switch (field.kind) {
        case LmStoredField::Kind::Text:
            out += "\"stringValue\":";
            appendQuoted(field.text, out);
            break;
        case LmStoredField::Kind::Int32:
        case LmStoredField::Kind::Int64:
            out += "\"intValue\":\"" + std::to_string(field.integer) + "\"";
            break;
        case LmStoredField::Kind::Double:
            // Not finite: an empty value, as the JSON Lines form has null.
            if (std::isfinite(field.number)) {
                char text[32];
                std::snprintf(text, sizeof text, "%.17g", field.number);
                out += "\"doubleValue\":";
                out += text;
            }
            break;
        case LmStoredField::Kind::Bool:
            out += field.boolean ? "\"boolValue\":true" : "\"boolValue\":false";
            break;
    }
    out += "}}";
}

// Reads UTF-8 leniently: a byte that does not begin a valid sequence (an
// overlong form, a surrogate, a value above U+10FFFF) stands for U+FFFD.
std::wstring fromUtf8(const std::string& bytes) {
    std::wstring text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = b < 0x80         ? 1
                                   : (b >> 5) == 6  ? 2
                                   : (b >> 4) == 14 ? 3
                                   : (b >> 3) == 30 ? 4
                                                    : 0;
        std::uint32_t c = length == 1   ? b
                          : length == 2 ? b & 0x1Fu
                          : length == 3 ? b & 0x0Fu
                                        : b & 0x07u;
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= kLeast[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!valid) {
            text.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            c -= 0x10000;
            text.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            text.push_back(static_cast<wchar_t>(c));
        }
        i += length;
    }
    return text;
}

// Appends a store id as a JSON string: a sound id (32 lowercase hex digits)
// as it is, a damaged one escaped as appendJsonString escapes.
void appendStoreId(const std::string& storeId, std::string& out) {
    bool sound = storeId.size() == 32;
    for (std::size_t i = 0; sound && i < storeId.size(); ++i) {
        const char c = storeId[i];
        sound = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!sound) {
        appendJsonString(storeId, out);
        return;
    }
    out.push_back('"');
    out += storeId;
    out.push_back('"');
}

}  // namespace

void appendUtcTime(std::int64_t micros, std::string& out) {
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[64];
    if (::gmtime_r(&t, &tm) == nullptr) {
        std::snprintf(text, sizeof text, "@%lld", static_cast<long long>(micros));
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(fraction));
    }
    out += text;
}

void appendJsonLine(const LmStoredEvent& event, std::string& out) {
    JsonLines::LmJsonLinesRecord record;
    for (const LmStoredField& field : event.fields) {
        JsonLines::LmJsonLinesField f;
        f.key = field.key;
        f.kind = jsonLinesKind(field.kind);
        f.text = field.text;
        f.integer = field.integer;
        f.number = field.number;
        f.boolean = field.boolean;
        record.add(std::move(f));
    }
    JsonLines::appendJsonLine(event.typeName, record.fields(), out);
}

void appendJsonLineWithId(const LmStoredEvent& event, std::string& out,
                          const std::string& storeId) {
    const std::size_t start = out.size();
    appendJsonLine(event, out);
    std::string ids = "\"id\":" + std::to_string(event.id) + ",\"logged_at\":\"";
    appendUtcTime(event.loggedAtMicros, ids);
    ids += "\",\"store_id\":";
    if (storeId.empty()) {
        ids += "null";
    } else {
        appendStoreId(storeId, ids);
    }
    ids += ",";
    // After the line's opening brace.
    out.insert(start + 1, ids);
}

void appendOtlpLine(const std::vector<LmStoredEvent>& events, std::size_t begin, std::size_t end,
                    const char* version, std::string& out, const std::string& storeId) {
    const std::string v(version);
    out += "{\"resourceLogs\":[{\"resource\":{\"attributes\":[";
    out += "{\"key\":\"telemetry.sdk.name\",\"value\":{\"stringValue\":\"lumenfold\"}},";
    out += "{\"key\":\"telemetry.sdk.language\",\"value\":{\"stringValue\":\"cpp\"}},";
    out += "{\"key\":\"telemetry.sdk.version\",\"value\":{\"stringValue\":\"" + v + "\"}}]},";
    out += "\"scopeLogs\":[{\"scope\":{\"name\":\"lumenfold\",\"version\":\"" + v +
           "\"},\"logRecords\":[";
    for (std::size_t i = begin; i < end; ++i) {
        const LmStoredEvent& event = events[i];
        if (i != begin) {
            out.push_back(',');
        }
        // Microseconds written as nanoseconds without a multiplication
        // that could overflow. A time OTLP's unsigned 64-bit nanoseconds
        // cannot hold (before 1970, after 2554: a damaged row) is 0, which
        // OTLP reads as unknown; check reports such rows.
        constexpr std::int64_t kLatest = static_cast<std::int64_t>(UINT64_MAX / 1000);
        const bool representable = event.loggedAtMicros > 0 && event.loggedAtMicros <= kLatest;
        const std::string nanos =
            representable ? std::to_string(event.loggedAtMicros) + "000" : std::string("0");
        out += "{\"timeUnixNano\":\"" + nanos + "\",\"observedTimeUnixNano\":\"" + nanos +
               "\",\"severityNumber\":9,\"eventName\":";
        appendQuoted(event.typeName, out);
        out += ",\"attributes\":[";
        // An attribute's key must not be empty: such a field is dropped,
        // and counted.
        std::size_t written = 0;
        std::size_t dropped = 0;
        if (!storeId.empty()) {
            out += "{\"key\":\"lumenfold.store_id\",\"value\":{\"stringValue\":";
            appendStoreId(storeId, out);
            out += "}},{\"key\":\"lumenfold.event_id\",\"value\":{\"intValue\":\"" +
                   std::to_string(event.id) + "\"}}";
            written = 2;
        }
        for (const LmStoredField& field : event.fields) {
            if (field.key.empty()) {
                ++dropped;
                continue;
            }
            if (written++ != 0) {
                out.push_back(',');
            }
            appendAttribute(field, out);
        }
        out += "]";
        if (dropped != 0) {
            out += ",\"droppedAttributesCount\":" + std::to_string(dropped);
        }
        out += "}";
    }
    out += "]}]}]}\n";
}

}  // namespace Vantrel::Lumenfold::StoreExport

namespace Vantrel::Lumenfold::StoreExport {

void appendRefusedLine(const Store::LmRefusedEvent& refused, std::string& out) {
    out += "{\"id\":" + std::to_string(refused.event.id) + ",\"logged_at\":\"";
    appendUtcTime(refused.event.loggedAtMicros, out);
    out += "\",\"refused_at\":\"";
    appendUtcTime(refused.refusedAtMicros, out);
    out += "\",\"reason\":";
    appendQuoted(fromUtf8(refused.reason), out);
    out.push_back(',');
    // The event's own line without its opening brace.
    std::string line;
    appendJsonLine(refused.event, line);
    out.append(line, 1, std::string::npos);
}

void appendJsonString(const std::string& bytes, std::string& out) {
    // DEL and the C1 controls are valid JSON as they are, but a terminal
    // that shows the object may act on them.
    const std::wstring text = fromUtf8(bytes);
    out.push_back('"');
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool control = i < text.size() && text[i] >= 0x7F && text[i] <= 0x9F;
        if (i == text.size() || control) {
            JsonLines::appendJsonText(text.substr(begin, i - begin), out);
            begin = i + 1;
        }
        if (control) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(text[i]));
            out += escape;
        }
    }
    out.push_back('"');
}

}  // namespace Vantrel::Lumenfold::StoreExport
