/*
 * Turns stored events into lines of JSON Lines or OTLP JSON, appended to a string the caller owns.
 * There are two routes: free functions take decoded events, and LmRowEncoder takes rows in the
 * store's own encoding and copies their UTF-8 with as little decoding as it can. Both share the
 * helpers for times, ids and the OTLP frame. When the encoder's direct JSON line meets a wide key
 * or keys that may repeat, it takes back what it wrote and sends the row through the decoding
 * functions.
 */
#include "storeexport/LmStoreExport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmStoreId.h"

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

// Writes one OTLP attribute, whose value object names its own type: a field n holding the Int32 5
// becomes {"key":"n","value":{"intValue":"5"}}. The caller puts the commas between attributes and
// leaves out empty keys.
void appendAttribute(const LmStoredField& field, std::string& out) {
    out += "{\"key\":\"";
    JsonLines::appendJsonKey(field.key, out);
    out.push_back('"');
    out += ",\"value\":{";
    switch (field.kind) {
        case LmStoredField::Kind::Text:
            out += "\"stringValue\":";
            appendQuoted(field.text, out);
            break;
        case LmStoredField::Kind::Int32:
        case LmStoredField::Kind::Int64:
            // OTLP's JSON form carries 64-bit integers as decimal strings, since many JSON readers
            // keep numbers as doubles and would round values beyond 2^53.
            out += "\"intValue\":\"" + std::to_string(field.integer) + "\"";
            break;
        case LmStoredField::Kind::Double:
            // Not finite: an empty value, as the JSON Lines form has null.
            if (std::isfinite(field.number)) {
                out += "\"doubleValue\":";
                JsonLines::appendFiniteNumber(field.number, out);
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
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4.
        // The rest, continuation bytes (10xxxxxx) among them, give 0 and are refused below.
        const std::size_t length = b < 0x80         ? 1
                                   : (b >> 5) == 6  ? 2
                                   : (b >> 4) == 14 ? 3
                                   : (b >> 3) == 30 ? 4
                                                    : 0;
        std::uint32_t c = length == 1   ? b
                          : length == 2 ? b & 0x1Fu
                          : length == 3 ? b & 0x0Fu
                                        : b & 0x07u;
        // Tested before the loop, so that a sequence cut off by the end of the text is refused and
        // nothing is read past it.
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast holds the least value each length may encode, which catches overlong forms: C0 80
        // decodes to 0, below 0x80, and is refused. A length of 0 has already made valid false.
        valid = valid && c >= kLeast[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!valid) {
            text.push_back(static_cast<wchar_t>(0xFFFD));
            // Goes on after one byte, not after the length the lead byte announced, so that good
            // characters behind a broken one survive: E2 41 gives U+FFFD and then A.
            ++i;
            continue;
        }
        // Where wchar_t has 16 bits, a character above U+FFFF takes a surrogate pair: for U+1F600
        // the remainder 0xF600 splits into 0x3D and 0x200, giving D83D and DE00.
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
    if (!Store::Detail::isStoreId(storeId)) {
        appendJsonString(storeId, out);
        return;
    }
    out.push_back('"');
    out += storeId;
    out.push_back('"');
}

// The parts both OTLP encoders (of decoded events and of rows as stored)
// write alike.

// The document up to its first log record: the SDK's resource attributes
// and the scope, both naming version.
void appendOtlpOpening(const char* version, std::string& out) {
    // Leaves the logRecords array open for the caller, who appends the records and then
    // kOtlpClosing. version is copied in unescaped, so it must already fit inside a JSON string as
    // it stands.
    out += "{\"resourceLogs\":[{\"resource\":{\"attributes\":[";
    out += "{\"key\":\"telemetry.sdk.name\",\"value\":{\"stringValue\":\"lumenfold\"}},";
    out += "{\"key\":\"telemetry.sdk.language\",\"value\":{\"stringValue\":\"cpp\"}},";
    out += "{\"key\":\"telemetry.sdk.version\",\"value\":{\"stringValue\":\"";
    out += version;
    out += "\"}}]},\"scopeLogs\":[{\"scope\":{\"name\":\"lumenfold\",\"version\":\"";
    out += version;
    out += "\"},\"logRecords\":[";
}

// A log record up to its event name's value: both its times and its
// severity. Microseconds are written as nanoseconds without a multiplication
// that could overflow; a time OTLP's unsigned 64-bit nanoseconds cannot hold
// (before 1970, after 2554: a damaged row) is 0, which OTLP reads as
// unknown; check reports such rows.
void appendOtlpRecordOpening(std::int64_t loggedAtMicros, std::string& out) {
    // The greatest count of microseconds whose thousandfold still fits 64 unsigned bits:
    // 18446744073709551, which becomes 18446744073709551000 nanoseconds.
    constexpr std::int64_t kLatest = static_cast<std::int64_t>(UINT64_MAX / 1000);
    char nanos[32];
    std::size_t nanosSize = 1;
    nanos[0] = '0';
    // Three zeros behind the digits multiply by 1000: 1500000 becomes 1500000000. The end handed
    // to to_chars lies 3 short of the buffer's, which keeps room for them.
    if (loggedAtMicros > 0 && loggedAtMicros <= kLatest) {
        const std::to_chars_result r =
            std::to_chars(nanos, nanos + sizeof nanos - 3, loggedAtMicros);
        std::memcpy(r.ptr, "000", 3);
        nanosSize = static_cast<std::size_t>(r.ptr + 3 - nanos);
    }
    out += "{\"timeUnixNano\":\"";
    out.append(nanos, nanosSize);
    out += "\",\"observedTimeUnixNano\":\"";
    out.append(nanos, nanosSize);
    out += "\",\"severityNumber\":9,\"eventName\":";
}

// The store's id and the event's as a record's first two attributes.
void appendOtlpIdAttributes(const std::string& storeId, std::int64_t id, std::string& out) {
    // Writes exactly two attributes and no comma after them; both OTLP encoders rely on this when
    // they set written to 2.
    out += "{\"key\":\"lumenfold.store_id\",\"value\":{\"stringValue\":";
    appendStoreId(storeId, out);
    out += "}},{\"key\":\"lumenfold.event_id\",\"value\":{\"intValue\":\"";
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, id);
    out.append(digits, r.ptr);
    out += "\"}}";
}

// After the last log record.
constexpr const char* kOtlpClosing = "]}]}]}\n";

}  // namespace

void appendUtcTime(std::int64_t micros, std::string& out) {
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder;
    // borrowing one second, and further down one day, makes it positive. For micros of -1 the
    // result is 1969-12-31T23:59:59.999999Z.
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // The proleptic Gregorian date of a day counted from 1970-01-01, computed
    // here rather than with gmtime: Windows' refuses times before 1970.
    const std::int64_t z = days + 719468;
    // Counts in 400-year eras of 146097 days, rounded down for a negative z too, and in years that
    // begin on 1 March, so that a leap day comes last in its year. Day 0 has z 719468: era 4,
    // dayOfEra 135080, yearOfEra 369, dayOfYear 306 and shiftedMonth 10, so day 1, month 1 and
    // year 369 + 1600 + 1 = 1970.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60), static_cast<long long>(fraction));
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
    // Ends in a comma, since the line's own members follow. An empty storeId stands for a store
    // without an id and is written as null, not as an empty string.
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
    appendOtlpOpening(version, out);
    for (std::size_t i = begin; i < end; ++i) {
        const LmStoredEvent& event = events[i];
        if (i != begin) {
            out.push_back(',');
        }
        appendOtlpRecordOpening(event.loggedAtMicros, out);
        appendQuoted(event.typeName, out);
        out += ",\"attributes\":[";
        // An attribute's key must not be empty: such a field is dropped,
        // and counted.
        std::size_t written = 0;
        std::size_t dropped = 0;
        // The ids count as written, so the first field then gets a comma before it; without them
        // written is still 0 and the first field gets none. An empty storeId leaves out the
        // event's id as well.
        if (!storeId.empty()) {
            appendOtlpIdAttributes(storeId, event.id, out);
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
    out += kOtlpClosing;
}

}  // namespace Vantrel::Lumenfold::StoreExport

namespace Vantrel::Lumenfold::StoreExport {

// Puts the row's id, both times and the reason in front of the members of the event's own JSON
// line, which also supplies the end of the object.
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

namespace Vantrel::Lumenfold::StoreExport {

namespace {

using Store::LmStoredFieldCursor;
using Store::LmStoredFieldView;
using Store::LmStoredRow;
using Store::LmStoredText;

// The bytes of valid UTF-8 that may need an escape: the controls, '"', '\\',
// and the lead bytes of U+0085 (C2 85) and U+2028, U+2029 (E2 80 A8, A9).
struct EscapeTable {
    bool marked[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) {
            marked[c] = true;
        }
        marked[static_cast<unsigned char>('"')] = true;
        marked[static_cast<unsigned char>('\\')] = true;
        marked[0xC2] = true;
        marked[0xE2] = true;
    }
};
constexpr EscapeTable kEscapes;

// The body of a JSON string for valid UTF-8 of scalar values, as
// JsonLines::appendJsonText writes the decoded text: runs without an escape
// copied whole.
void appendJsonUtf8(const char* data, std::size_t size, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t run = 0;
    std::size_t i = 0;
    // run is the start of the bytes not yet copied. For a"b the scan stops at 1, copies a, appends
    // the escape and sets i and run to 2; the append after the loop brings b.
    while (i < size) {
        const unsigned char b = p[i];
        if (!kEscapes.marked[b]) {
            ++i;
            continue;
        }
        const char* escape = nullptr;
        std::size_t length = 1;
        char control[7] = {'\\', 'u', '0', '0', 0, 0, 0};
        switch (b) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case 0xC2:
                if (i + 1 < size && p[i + 1] == 0x85) {
                    escape = "\\u0085";
                    length = 2;
                }
                break;
            case 0xE2:
                if (i + 2 < size && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
                    escape = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                    length = 3;
                }
                break;
            default:
                control[4] = hex[b >> 4];
                control[5] = hex[b & 15];
                escape = control;
                break;
        }
        // run stays where it is, so the character is copied with its neighbours. Stepping one byte
        // is enough, since continuation bytes (80 to BF) are not marked: C2 A9 passes through
        // whole.
        if (escape == nullptr) {
            ++i;  // a lead byte of another character
            continue;
        }
        out.append(data + run, i - run);
        out += escape;
        i += length;
        run = i;
    }
    out.append(data + run, size - run);
}

void appendInteger(std::int64_t value, std::string& out) {
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(r.ptr - text));
}

bool sameKey(const LmStoredText& a, const LmStoredText& b) {
    return a.size == b.size && a.wide == b.wide && std::memcmp(a.data, b.data, a.size) == 0;
}

// Mixes in the key's bytes one at a time; the unsigned product wraps around by definition. The
// values serve distinct() alone, where a collision costs time and not correctness, so no output
// depends on the particular hash. The wide flag is left out, as jsonLine turns back at the first
// wide key.
std::uint64_t hashKey(const LmStoredText& key) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < key.size; ++i) {
        h = (h ^ static_cast<unsigned char>(key.data[i])) * 1099511628211ull;
    }
    return h;
}

}  // namespace

namespace {

// True when valid UTF-8 holds U+FFFD (EF BF BD), which a key writes marked.
bool holdsReplacement(const LmStoredText& text) {
    const char* p = text.data;
    const char* const end = text.data + text.size;
    // A match needs 3 bytes, so the search leaves out the last 2 and p[1] and p[2] stay inside the
    // text. An EF that begins another character, such as EF BC 81, moves p on by one and the
    // search resumes.
    while (end - p >= 3) {
        const void* at = std::memchr(p, 0xEF, static_cast<std::size_t>(end - p - 2));
        if (at == nullptr) {
            return false;
        }
        p = static_cast<const char*>(at);
        if (static_cast<unsigned char>(p[1]) == 0xBF && static_cast<unsigned char>(p[2]) == 0xBD) {
            return true;
        }
        ++p;
    }
    return false;
}

}  // namespace

void appendStoredJsonKey(const LmStoredText& key, std::wstring& wide, std::string& out) {
    // Two sorts of key need decoding: one kept wide, which has no UTF-8 to copy, and one that
    // holds U+FFFD, which appendJsonKey writes differently from appendJsonUtf8. The parameter wide
    // is scratch space whose old content is lost.
    if (key.wide || holdsReplacement(key)) {
        Store::decodeStoredText(key, wide);
        JsonLines::appendJsonKey(wide, out);
    } else {
        appendJsonUtf8(key.data, key.size, out);
    }
}

void appendStoredJsonText(const LmStoredText& text, std::wstring& wide, std::string& out) {
    if (text.wide) {
        Store::decodeStoredText(text, wide);
        JsonLines::appendJsonText(wide, out);
    } else {
        appendJsonUtf8(text.data, text.size, out);
    }
}

// Scratch space kept from row to row, so that its memory can be used again. keys points into the
// row being encoded and means nothing once that row changes.
struct LmRowEncoder::Impl {
    std::wstring wide;
    Store::LmStoredEvent event;  // a row on the decoding path
    std::vector<LmStoredText> keys;
    std::vector<std::uint64_t> hashes;
    std::uint64_t decodedRows = 0;

    void quoted(const LmStoredText& text, std::string& out) {
        out.push_back('"');
        appendStoredJsonText(text, wide, out);
        out.push_back('"');
    }

    void quotedKey(const LmStoredText& key, std::string& out) {
        out.push_back('"');
        appendStoredJsonKey(key, wide, out);
        out.push_back('"');
    }

    // True when the keys are distinct as the record compares them: the
    // UTF-8 form is canonical, so equal texts have equal bytes there; a wide
    // key is not compared (the caller decodes its row).
    bool distinct() {
        const std::size_t n = keys.size();
        // Up to 16 keys are compared pair by pair, at most 120 comparisons and no allocation;
        // beyond that the hashes are sorted, which brings equal ones side by side.
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (sameKey(keys[i], keys[j])) {
                        return false;
                    }
                }
            }
            return true;
        }
        hashes.clear();
        for (const LmStoredText& key : keys) {
            hashes.push_back(hashKey(key));
        }
        std::sort(hashes.begin(), hashes.end());
        // Equal hashes are taken for equal keys: the decoding path is right
        // for every row.
        return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
    }

    // The line from its opening brace; answers false, with out as it was,
    // when the row must take the decoding path.
    bool jsonLine(const LmStoredRow& row, std::string& out) {
        const std::size_t start = out.size();
        out += "{\"type\":\"";
        appendStoredJsonText(Store::typeNameOf(row), wide, out);
        out += "\",\"fields\":{";
        keys.clear();
        LmStoredFieldCursor cursor(row);
        LmStoredFieldView field;
        while (cursor.next(field)) {
            // distinct() does not compare wide keys, so the whole row goes to the decoding path,
            // even when some of its fields are already written; resize cuts them off again.
            if (field.key.wide) {
                out.resize(start);
                return false;
            }
            // keys doubles as the comma's test: it is empty only before the first field.
            if (!keys.empty()) {
                out.push_back(',');
            }
            keys.push_back(field.key);
            out.push_back('"');
            appendStoredJsonKey(field.key, wide, out);
            out += "\":";
            switch (field.kind) {
                case Store::LmStoredField::Kind::Text:
                    quoted(field.text, out);
                    break;
                case Store::LmStoredField::Kind::Int32:
                case Store::LmStoredField::Kind::Int64:
                    appendInteger(field.integer, out);
                    break;
                case Store::LmStoredField::Kind::Double: {
                    if (!std::isfinite(field.number)) {
                        out += "null";
                        break;
                    }
                    JsonLines::appendFiniteNumber(field.number, out);
                    break;
                }
                case Store::LmStoredField::Kind::Bool:
                    out += field.boolean ? "true" : "false";
                    break;
            }
        }
        // Checked after writing, so that one walk over the row serves both. A repeat would put two
        // members of the same name in one object; the decoding path leaves that case to
        // LmJsonLinesRecord.
        if (!distinct()) {
            out.resize(start);
            return false;
        }
        out += "}}\n";
        return true;
    }

    void decodedJsonLine(const LmStoredRow& row, std::string& out) {
        ++decodedRows;
        Store::decodeStoredRow(row, event);
        // The qualification is needed: inside LmRowEncoder's nested type the plain name would find
        // the encoder's own appendJsonLine.
        StoreExport::appendJsonLine(event, out);
    }
};

LmRowEncoder::LmRowEncoder() : mImpl(new Impl) {}
LmRowEncoder::~LmRowEncoder() = default;

std::uint64_t LmRowEncoder::decodedRows() const noexcept {
    return mImpl->decodedRows;
}

void LmRowEncoder::appendJsonLine(const LmStoredRow& row, std::string& out) {
    // jsonLine restores out before it answers false, so the second call starts from the same place
    // and no part of the line appears twice.
    if (!mImpl->jsonLine(row, out)) {
        mImpl->decodedJsonLine(row, out);
    }
}

void LmRowEncoder::appendJsonLineWithId(const LmStoredRow& row, std::string& out,
                                        const std::string& storeId) {
    out += "{\"id\":";
    appendInteger(row.id, out);
    out += ",\"logged_at\":\"";
    appendUtcTime(row.loggedAtMicros, out);
    out += "\",\"store_id\":";
    if (storeId.empty()) {
        out += "null";
    } else {
        appendStoreId(storeId, out);
    }
    out += ",";
    // The line after its opening brace.
    const std::size_t brace = out.size();
    appendJsonLine(row, out);
    // The line's own brace would open a second object here. Erasing it turns
    // "store_id":null,{"type": into "store_id":null,"type":. Since the ids are written first, only
    // the bytes of this one line move.
    out.erase(brace, 1);
}

void LmRowEncoder::appendOtlpLine(const std::vector<LmStoredRow>& rows, std::size_t begin,
                                  std::size_t end, const char* version, std::string& out,
                                  const std::string& storeId) {
    // Follows the free appendOtlpLine member for member without decoding whole rows: a wide key or
    // text is decoded by itself into m.wide. Attributes form an array, so repeated keys need no
    // check here, and decodedRows stays as it is.
    Impl& m = *mImpl;
    appendOtlpOpening(version, out);
    for (std::size_t i = begin; i < end; ++i) {
        const LmStoredRow& row = rows[i];
        if (i != begin) {
            out.push_back(',');
        }
        appendOtlpRecordOpening(row.loggedAtMicros, out);
        m.quoted(Store::typeNameOf(row), out);
        out += ",\"attributes\":[";
        std::size_t written = 0;
        std::size_t dropped = 0;
        if (!storeId.empty()) {
            appendOtlpIdAttributes(storeId, row.id, out);
            written = 2;
        }
        LmStoredFieldCursor cursor(row);
        LmStoredFieldView field;
        while (cursor.next(field)) {
            if (field.key.size == 0) {
                ++dropped;
                continue;
            }
            // Tests the old count and raises it in one step. A dropped field leaves the count
            // alone, so no stray comma stands before the first attribute or between two.
            if (written++ != 0) {
                out.push_back(',');
            }
            out += "{\"key\":";
            m.quotedKey(field.key, out);
            out += ",\"value\":{";
            switch (field.kind) {
                case Store::LmStoredField::Kind::Text:
                    out += "\"stringValue\":";
                    m.quoted(field.text, out);
                    break;
                case Store::LmStoredField::Kind::Int32:
                case Store::LmStoredField::Kind::Int64:
                    out += "\"intValue\":\"";
                    appendInteger(field.integer, out);
                    out.push_back('"');
                    break;
                case Store::LmStoredField::Kind::Double:
                    // For NaN and the infinities the value object stays empty, and the attribute
                    // still counts as written, not as dropped.
                    if (std::isfinite(field.number)) {
                        out += "\"doubleValue\":";
                        JsonLines::appendFiniteNumber(field.number, out);
                    }
                    break;
                case Store::LmStoredField::Kind::Bool:
                    out += field.boolean ? "\"boolValue\":true" : "\"boolValue\":false";
                    break;
            }
            out += "}}";
        }
        out += "]";
        if (dropped != 0) {
            out += ",\"droppedAttributesCount\":";
            appendInteger(static_cast<std::int64_t>(dropped), out);
        }
        out += "}";
    }
    // Closes, in this order, logRecords, its scope entry, scopeLogs, its resource entry,
    // resourceLogs and the document, then ends the line. With begin equal to end the document is
    // still whole, with an empty logRecords.
    out += kOtlpClosing;
}

}  // namespace Vantrel::Lumenfold::StoreExport
