// Keys that hold no character (a lone surrogate, a value above U+10FFFF) or
// U+FFFD itself stay distinct in every encoding of an event: the JSON Lines
// line (the sample host's and the export's), the OTLP request (from events
// and from rows as stored) and the ClickHouse row. Each such unit is written
// as U+FFFD followed by its value in braces, so the written key reads back
// to the units the event wrote.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/StoreDoubles.h"
#include "storeexport/LmStoreExport.h"
#include "upload/LmUploadEncoding.h"

namespace {

using namespace LumenfoldStoreTest;
namespace JsonLines = LF::JsonLines;
namespace StoreExport = LF::StoreExport;
using Json = nlohmann::ordered_json;

constexpr bool kWide32 = sizeof(wchar_t) == 4;

std::wstring units(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (const std::uint32_t v : values) {
        text.push_back(static_cast<wchar_t>(v));
    }
    return text;
}

struct KeyCase {
    const char* name;
    std::wstring key;
    std::string written;  // the key's UTF-8 as every encoder writes it
};

std::vector<KeyCase> keyCases() {
    std::vector<KeyCase> cases = {
        {"ordinary", L"k", "k"},
        {"a lone high surrogate", units({'k', 0xD800}), "k\xEF\xBF\xBD{d800}"},
        {"a lone low surrogate", units({'k', 0xDC00}), "k\xEF\xBF\xBD{dc00}"},
        {"U+FFFD itself", units({'k', 0xFFFD}), "k\xEF\xBF\xBD{fffd}"},
        {"two of them", units({'k', 0xDBFF, 0xFFFD}), "k\xEF\xBF\xBD{dbff}\xEF\xBF\xBD{fffd}"},
        {"a reversed pair", units({'k', 0xDC00, 0xD800}), "k\xEF\xBF\xBD{dc00}\xEF\xBF\xBD{d800}"},
        {"what a marked key writes, as text", L"k\uFFFD{d800}", "k\xEF\xBF\xBD{fffd}{d800}"},
        {"braces without U+FFFD", L"k{d800}", "k{d800}"},
    };
    if (kWide32) {
        cases.push_back(
            {"a value above U+10FFFF", units({'k', 0x110000}), "k\xEF\xBF\xBD{110000}"});
        cases.push_back(
            {"the largest wchar_t", units({'k', 0xFFFFFFFF}), "k\xEF\xBF\xBD{ffffffff}"});
    }
    return cases;
}

// Reads a written key back to its units: U+FFFD followed by {hex} is the
// unit hex, every other character its wchar_t form (a character above
// U+FFFF a surrogate pair where wchar_t has 16 bits).
std::wstring readKey(const std::string& utf8) {
    std::vector<std::uint32_t> chars;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = length == 1   ? b
                          : length == 2 ? b & 0x1Fu
                          : length == 3 ? b & 0x0Fu
                                        : b & 0x07u;
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8.at(i + k)) & 0x3Fu);
        }
        chars.push_back(c);
        i += length;
    }
    std::wstring key;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        std::uint32_t c = chars[i];
        if (c == 0xFFFD) {
            if (i + 1 >= chars.size() || chars[i + 1] != '{') {
                ADD_FAILURE() << "U+FFFD without its value in " << utf8;
                return key;
            }
            std::uint32_t unit = 0;
            std::size_t j = i + 2;
            for (; j < chars.size() && chars[j] != '}'; ++j) {
                const std::uint32_t d = chars[j];
                const bool digit = d >= '0' && d <= '9';
                if (!digit && !(d >= 'a' && d <= 'f')) {
                    ADD_FAILURE() << "not lowercase hexadecimal in " << utf8;
                    return key;
                }
                unit = unit * 16 + (digit ? d - '0' : d - 'a' + 10);
            }
            if (j >= chars.size() || j == i + 2 || chars[i + 2] == '0') {
                ADD_FAILURE() << "a bad unit value in " << utf8;
                return key;
            }
            key.push_back(static_cast<wchar_t>(unit));
            i = j;
            continue;
        }
        if (!kWide32 && c > 0xFFFF) {
            c -= 0x10000;
            key.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            key.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            continue;
        }
        key.push_back(static_cast<wchar_t>(c));
    }
    return key;
}

// One event holding every key of the table, each with a text value that
// needs the value's own replacement (kept as it was: U+FFFD, unmarked).
LmStoredEvent tableEvent(const std::vector<KeyCase>& cases) {
    LmStoredEvent event;
    event.id = 1;
    event.loggedAtMicros = 1709802302000120;
    event.typeName = L"KeyEvent";
    for (const KeyCase& c : cases) {
        event.fields.push_back(textField(c.key, units({'v', 0xD800})));
    }
    return event;
}

// The keys of an encoder's output, in order: each distinct, each the case's
// written form, and each reading back to the case's key.
void expectKeys(const std::vector<std::string>& keys, const std::vector<KeyCase>& cases) {
    ASSERT_EQ(keys.size(), cases.size());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(keys[i], cases[i].written);
        EXPECT_TRUE(readKey(keys[i]) == cases[i].key);
    }
}

// The member names of a parsed object, in order; nlohmann keeps one member
// for a name given twice, so a repeated name shows as a missing key.
std::vector<std::string> memberNames(const Json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) {
        names.push_back(it.key());
    }
    return names;
}

std::vector<std::string> attributeKeys(const Json& request, std::size_t skip) {
    std::vector<std::string> keys;
    const Json& attributes =
        request["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"];
    for (std::size_t i = skip; i < attributes.size(); ++i) {
        keys.push_back(attributes[i]["key"].get<std::string>());
        EXPECT_EQ(attributes[i]["value"]["stringValue"], "v\xEF\xBF\xBD");
    }
    return keys;
}

// The stored rows of the event, as the store keeps them (a key with a lone
// surrogate kept wide, one with U+FFFD as UTF-8).
std::vector<LF::Store::LmStoredRow> storedRows(const LmStoredEvent& event, TempDir& dir) {
    const std::string path = dir.path() + "/events.db";
    {
        LF::Store::LmEventStore store(path);
        store.logEvent(new FieldsEvent(event.typeName, event.fields));
    }
    LF::Store::LmEventStoreReader reader(path);
    std::vector<LF::Store::LmStoredRow> rows;
    reader.readPendingRows(0, 0, rows);
    return rows;
}

TEST(KeyForm, AKeyIsWrittenAsTextIsUnlessItHoldsAUnitWrittenAsUFFFD) {
    const std::vector<std::wstring> plain = {L"",
                                             L"openDocument",
                                             L"a.b.c",
                                             L"q\"\\\n\u0085\u2028",
                                             L"\u00e9\u20ac\U0001F600{",
                                             units({0xD83D, 0xDE00})};
    for (const std::wstring& key : plain) {
        std::string asText;
        std::string asKey;
        JsonLines::appendJsonText(key, asText);
        JsonLines::appendJsonKey(key, asKey);
        EXPECT_EQ(asKey, asText);
    }
    // A pair held in two wchar_t is one character, with either width.
    std::string pair;
    JsonLines::appendJsonKey(units({'k', 0xD83D, 0xDE00}), pair);
    EXPECT_EQ(pair, "k\xF0\x9F\x98\x80");
    // Values keep the unmarked replacement.
    std::string value;
    JsonLines::appendJsonText(units({0xD800, 0xFFFD}), value);
    EXPECT_EQ(value, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(KeyForm, TheJsonLinesLineHasEveryKeyOnce) {
    const auto cases = keyCases();
    const LmStoredEvent event = tableEvent(cases);
    JsonLines::LmJsonLinesRecord record;
    for (const KeyCase& c : cases) {
        record.writeString(c.key, units({'v', 0xD800}));
    }
    std::string hostLine;
    JsonLines::appendJsonLine(event.typeName, record.fields(), hostLine);
    std::string exportLine;
    StoreExport::appendJsonLine(event, exportLine);
    EXPECT_EQ(exportLine, hostLine);
    const Json parsed = Json::parse(hostLine);
    expectKeys(memberNames(parsed["fields"]), cases);

    // The rows as stored encode to the same bytes, with and without ids.
    TempDir dir;
    const auto rows = storedRows(event, dir);
    ASSERT_EQ(rows.size(), 1u);
    StoreExport::LmRowEncoder encoder;
    std::string rowLine;
    encoder.appendJsonLine(rows[0], rowLine);
    EXPECT_EQ(rowLine, hostLine);
    LmStoredEvent stored = event;
    stored.id = rows[0].id;
    stored.loggedAtMicros = rows[0].loggedAtMicros;
    std::string withIds;
    std::string rowWithIds;
    StoreExport::appendJsonLineWithId(stored, withIds, "0123456789abcdef0123456789abcdef");
    encoder.appendJsonLineWithId(rows[0], rowWithIds, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rowWithIds, withIds);
    expectKeys(memberNames(Json::parse(rowWithIds)["fields"]), cases);
}

TEST(KeyForm, TheOtlpRecordHasEveryAttributeKeyOnce) {
    const auto cases = keyCases();
    TempDir dir;
    const auto rows = storedRows(tableEvent(cases), dir);
    ASSERT_EQ(rows.size(), 1u);
    std::vector<LmStoredEvent> events(1, tableEvent(cases));
    events[0].id = rows[0].id;
    events[0].loggedAtMicros = rows[0].loggedAtMicros;
    const std::string storeId = "0123456789abcdef0123456789abcdef";
    for (const bool withId : {false, true}) {
        SCOPED_TRACE(withId ? "with the store id" : "without ids");
        const std::string id = withId ? storeId : std::string();
        std::string fromEvents;
        StoreExport::appendOtlpLine(events, 0, 1, "1.0.0", fromEvents, id);
        std::string fromRows;
        StoreExport::LmRowEncoder encoder;
        encoder.appendOtlpLine(rows, 0, 1, "1.0.0", fromRows, id);
        EXPECT_EQ(fromRows, fromEvents);
        expectKeys(attributeKeys(Json::parse(fromRows), withId ? 2 : 0), cases);
    }
}

TEST(KeyForm, TheClickHouseRowHasEveryKeyOnce) {
    const auto cases = keyCases();
    const LmStoredEvent event = tableEvent(cases);
    std::string out;
    LF::Upload::appendClickHouseRow("0123456789abcdef0123456789abcdef", event, out);
    const Json row = Json::parse(out);
    std::vector<std::string> keys;
    for (const Json& key : row["field_keys"]) {
        keys.push_back(key.get<std::string>());
    }
    expectKeys(keys, cases);
    // "fields" is the JSON Lines line's object, with the same keys.
    expectKeys(memberNames(Json::parse(row["fields"].get<std::string>())), cases);
    for (const Json& value : row["field_values"]) {
        EXPECT_EQ(value, "v\xEF\xBF\xBD");
    }
}

}  // namespace
