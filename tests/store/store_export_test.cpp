// The tool's export formats: a JSON line is the sample host logger's line
// for the same event, and an OTLP line is an export-logs request with one
// typed record per event.
#include "storeexport/LmStoreExport.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "StoreDoubles.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
namespace Tool = LF::StoreExport;

// Builds the string unit by unit, so a test can hold lone surrogates that a string literal may not
// spell. The cast keeps just the bits that wchar_t has room for: where it is 16 bits wide,
// 0x110000 becomes 0.
std::wstring units(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (const std::uint32_t v : values) {
        text.push_back(static_cast<wchar_t>(v));
    }
    return text;
}

// Fields of every kind, and texts that the JSON form must escape or replace.
std::vector<LmStoredField> awkwardFields() {
    // The OTLP test below finds these by position. The third entry has the empty key and gets no
    // attribute, so each later one moves down by one: "lone" is at 3 here and at 2 in the output.
    // A new field belongs at the end, or those indexes must follow. The int64 is 2^53 + 1, which a
    // double would round to 9007199254740992.
    return {
        textField(L"plain", L"openDocument"),
        textField(L"a.b", L"quote \" backslash \\ tab \t nul " + std::wstring(1, L'\0')),
        textField(L"", L"\U0001F600 and a pair " + units({0xD83D, 0xDE00})),
        textField(L"lone", units({'x', 0xD800, 'y', 0xDFFF})),
        textField(units({0xDC00}), units({0x110000})),
        int32Field(L"int32", -2147483647 - 1),
        int64Field(L"int64", 9007199254740993),
        doubleField(L"double", 0.1),
        doubleField(L"whole", 2.0),
        doubleField(L"nan", std::nan("")),
        doubleField(L"inf", -std::numeric_limits<double>::infinity()),
        boolField(L"yes", true),
        boolField(L"no", false),
    };
}

// Sends the same event down two paths, straight into the logger's record and through a store file
// and back, and compares the two lines byte for byte. A loss in storage shows up as well as a
// difference in formatting.
TEST(StoreExport, AJsonLineIsTheLoggersLineForTheSameEvent) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    const std::vector<LmStoredField> fields = awkwardFields();
    // What the sample host's JSON Lines logger writes for the same event.
    std::string loggerLine;
    {
        LF::JsonLines::LmJsonLinesRecord record;
        FieldsEvent(L"Awkward " + units({0xDBFF}), fields).write(record);
        LF::JsonLines::appendJsonLine(L"Awkward " + units({0xDBFF}), record.fields(), loggerLine);
    }
    {
        // The block ends the store's life before readAll opens the file, so the event is read from
        // a closed store.
        LmEventStore store(path);
        store.logEvent(new FieldsEvent(L"Awkward " + units({0xDBFF}), fields));
    }
    const auto rows = readAll(path);
    // Fatal, because rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    std::string line;
    Tool::appendJsonLine(rows[0], line);
    EXPECT_EQ(line, loggerLine);
    // Two equal lines could still be broken in the same way, so the line is also parsed on its own
    // and two values are compared with literals.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["type"], "Awkward \xEF\xBF\xBD");  // a lone surrogate as U+FFFD
    EXPECT_EQ(parsed["fields"]["int64"], 9007199254740993);
}

TEST(StoreExport, TimesAreUtcWithMicroseconds) {
    // Microseconds since 1970, negative before it. The split into seconds and fraction has to
    // round down: -1 is second -1 plus 999999, where plain integer division would give second 0
    // and a fraction of -1.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1709802302000120, "2024-03-07T09:05:02.000120Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        // Leap days, a century that is not a leap year, the first and the
        // last day of four-digit years.
        {951825600500000, "2000-02-29T12:00:00.500000Z"},
        {-11670912001000000, "1600-02-29T23:59:59.000000Z"},
        {-2203891200000000, "1900-03-01T00:00:00.000000Z"},
        {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
        {253402300799999999, "9999-12-31T23:59:59.999999Z"},
    };
    for (const auto& [micros, text] : cases) {
        // A new string for each case, since appendUtcTime adds to what is already there.
        std::string out;
        Tool::appendUtcTime(micros, out);
        EXPECT_EQ(out, text);
    }
}

TEST(StoreExport, AnOtlpLineIsOneRequestWithATypedRecordPerEvent) {
    std::vector<LmStoredEvent> events(3);
    events[0].id = 7;
    events[0].loggedAtMicros = 1709802302000120;
    events[0].typeName = L"AnalyticsEvent";
    events[0].fields = awkwardFields();
    events[1].id = 8;
    events[1].loggedAtMicros = 0;
    events[1].typeName = L"Empty";
    events[2].id = 9;  // outside the range written
    std::string out;
    // Starting at 0, the 2 takes in the events with ids 7 and 8 and leaves out 9.
    Tool::appendOtlpLine(events, 0, 2, "1.0.0", out);
    ASSERT_EQ(out.back(), '\n');
    // The first newline is also the last character, so line breaks inside the request would fail
    // here.
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "one line";

    const auto request = nlohmann::json::parse(out);
    ASSERT_EQ(request["resourceLogs"].size(), 1u);
    const auto& resourceLogs = request["resourceLogs"][0];
    // Compared as an array, so the order of the three attributes counts; the order of members
    // inside each object does not.
    EXPECT_EQ(resourceLogs["resource"]["attributes"], nlohmann::json::parse(R"([
                {"key":"telemetry.sdk.name","value":{"stringValue":"lumenfold"}},
                {"key":"telemetry.sdk.language","value":{"stringValue":"cpp"}},
                {"key":"telemetry.sdk.version","value":{"stringValue":"1.0.0"}}])"));
    ASSERT_EQ(resourceLogs["scopeLogs"].size(), 1u);
    const auto& scopeLogs = resourceLogs["scopeLogs"][0];
    EXPECT_EQ(scopeLogs["scope"],
              nlohmann::json::parse(R"({"name":"lumenfold","version":"1.0.0"})"));
    const auto& records = scopeLogs["logRecords"];
    ASSERT_EQ(records.size(), 2u);
    // Microseconds times 1000, as a string: the JSON form of protobuf writes 64-bit integers that
    // way, since many JSON readers hold numbers as doubles.
    EXPECT_EQ(records[0]["timeUnixNano"], "1709802302000120000");
    EXPECT_EQ(records[0]["observedTimeUnixNano"], "1709802302000120000");
    EXPECT_EQ(records[0]["eventName"], "AnalyticsEvent");
    EXPECT_EQ(records[0]["severityNumber"], 9);
    EXPECT_FALSE(records[0].contains("body"));
    EXPECT_EQ(records[1]["timeUnixNano"], "0");
    // An event without fields still has the member, as an empty array.
    EXPECT_EQ(records[1]["attributes"], nlohmann::json::array());

    // The field with the empty key is left out, and counted.
    const auto& attributes = records[0]["attributes"];
    // 13 fields less the one with the empty key leaves 12, and the checks below index up to 11, so
    // a shorter array must stop the test here.
    ASSERT_EQ(attributes.size(), awkwardFields().size() - 1);
    EXPECT_EQ(records[0]["droppedAttributesCount"], 1);
    EXPECT_FALSE(records[1].contains("droppedAttributesCount"));
    // Takes the position in the output, not in awkwardFields(), and returns a copy of the value.
    const auto value = [&attributes](std::size_t i) { return attributes[i]["value"]; };
    EXPECT_EQ(attributes[0]["key"], "plain");
    EXPECT_EQ(value(0), nlohmann::json::parse(R"({"stringValue":"openDocument"})"));
    EXPECT_EQ(attributes[1]["key"], "a.b");
    // The length is given because the text ends in a NUL: built from the pointer alone, the string
    // would stop before it at 30 characters.
    EXPECT_EQ(value(1)["stringValue"], std::string("quote \" backslash \\ tab \t nul \0", 31));
    EXPECT_EQ(attributes[2]["key"], "lone");
    EXPECT_EQ(value(2)["stringValue"], "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    // With the replacement alone, 0xDC00 and 0xDC01 would give the same key; the suffix in braces
    // keeps them apart.
    EXPECT_EQ(attributes[3]["key"], "\xEF\xBF\xBD{dc00}");  // a key keeps the unit's value
    EXPECT_EQ(value(4), nlohmann::json::parse(R"({"intValue":"-2147483648"})"));
    EXPECT_EQ(value(5), nlohmann::json::parse(R"({"intValue":"9007199254740993"})"));
    // Exact equality holds only if enough digits were written to read back as the same double.
    EXPECT_EQ(value(6)["doubleValue"].get<double>(), 0.1);
    // Only the kind is checked, as both 2 and 2.0 are valid JSON for this value.
    EXPECT_TRUE(value(7)["doubleValue"].is_number());
    EXPECT_EQ(value(8), nlohmann::json::object());  // not finite: an empty value
    EXPECT_EQ(value(9), nlohmann::json::object());
    EXPECT_EQ(value(10), nlohmann::json::parse(R"({"boolValue":true})"));
    EXPECT_EQ(value(11), nlohmann::json::parse(R"({"boolValue":false})"));
}

// OTLP's times are unsigned 64-bit nanoseconds: a logged time before 1970
// or after 2554 (a damaged row) is 0, unknown, and never a number a
// collector refuses; check names such a row.
TEST(StoreExport, AnOtlpTimeOutsideUnsignedNanosecondsIsZeroAndCheckNamesItsRow) {
    struct Case {
        std::int64_t micros;
        const char* nanos;
    };
    // The largest unsigned 64-bit value is 18446744073709551615, so 18446744073709551 microseconds
    // times 1000 still fits. One more gives 18446744073709552000, which would wrap round to 384.
    const Case cases[] = {
        {0, "0"},
        {1, "1000"},
        {18446744073709551, "18446744073709551000"},  // the latest that fits
        {18446744073709552, "0"},
        {-1000, "0"},
        {-1, "0"},
        {std::numeric_limits<std::int64_t>::max(), "0"},
        {std::numeric_limits<std::int64_t>::min(), "0"},
    };
    std::vector<LmStoredEvent> events;
    for (const Case& c : cases) {
        LmStoredEvent event;
        // The size before the push, plus one, gives ids 1, 2, 3 and so on.
        event.id = static_cast<std::int64_t>(events.size()) + 1;
        event.loggedAtMicros = c.micros;
        event.typeName = L"E";
        events.push_back(event);
    }
    std::string out;
    Tool::appendOtlpLine(events, 0, events.size(), "1.0.0", out);
    // Copied by value on purpose: a reference would point into the parsed temporary, which is gone
    // after this statement.
    const auto records =
        nlohmann::json::parse(out)["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].micros);
        EXPECT_EQ(records[i]["timeUnixNano"], cases[i].nanos);
        EXPECT_EQ(records[i]["observedTimeUnixNano"], cases[i].nanos);
    }

    TempDir dir;
    const std::string path = dir.file("events.db");
    {
        LmEventStore store(path);
        for (int i = 0; i < 3; ++i) {
            store.logEvent(sequenceEvent(i));
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Set by SQL because logEvent takes no time from its caller. Row 2 keeps its own time, so
    // check() must pass over it and name just the rows on either side.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE events SET logged_at = -1000 WHERE id = 1;"
                           "UPDATE events SET logged_at = 18446744073709552 WHERE id = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto problems = LF::Store::LmEventStoreReader(path).check();
    ASSERT_EQ(problems.size(), 2u);
    // rfind from position 0 tests for a prefix. The space after the number keeps a longer number
    // from matching.
    EXPECT_EQ(problems[0].rfind("row 1 was logged at -1000 ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind("row 3 was logged at 18446744073709552 ", 0), 0u) << problems[1];
}

}  // namespace

namespace {

// The store id as each form carries it: as it is when sound, null (JSON
// Lines) or no attribute (OTLP) when the store has none, escaped when the
// file holds a damaged one, so that every line stays valid JSON.
TEST(StoreExport, EveryFormWithIdsCarriesTheStoreId) {
    LmStoredEvent event;
    // 2^53 + 1 again: an id that went through a double would come out one lower in the texts
    // compared below.
    event.id = 9007199254740993;
    event.loggedAtMicros = 1709802302000120;
    event.typeName = L"Open";
    event.fields = {textField(L"k", L"v")};
    const std::string sound = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string storeId;
        nlohmann::json expected;  // the store id JSON Lines and OTLP carry
    };
    // The third id holds a quote, a brace, a newline and an escape character, which unescaped
    // would end the JSON string early and split the line. The upper-case id must come through with
    // its case unchanged.
    const Case cases[] = {
        {sound, sound},
        {"", nullptr},
        {"\"}\n\x1b[2J", "\"}\n\u001b[2J"},
        {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        std::string plain;
        // The line without ids serves as the reference: once the three added members are erased,
        // the other line must parse to the same object.
        Tool::appendJsonLine(event, plain);
        std::string line;
        Tool::appendJsonLineWithId(event, line, c.storeId);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        nlohmann::json j = nlohmann::json::parse(line);
        // Before the event's own members, the old prefix unchanged.
        EXPECT_EQ(
            line.rfind("{\"id\":9007199254740993,\"logged_at\":\"2024-03-07T09:05:02.000120Z\","
                       "\"store_id\":",
                       0),
            0u)
            << line;
        EXPECT_EQ(j["store_id"], c.expected);
        j.erase("id");
        j.erase("logged_at");
        j.erase("store_id");
        // Parsed objects compare equal in whatever order their members stand, so the order is
        // covered by the prefix check above.
        EXPECT_EQ(j, nlohmann::json::parse(plain));

        std::string otlp;
        Tool::appendOtlpLine({event}, 0, 1, "1.0.0", otlp, c.storeId);
        const nlohmann::json o = nlohmann::json::parse(otlp);
        const auto& a = o["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"];
        // Without a store id the event id is left out too, and the event's own field is the sole
        // attribute.
        if (c.expected.is_null()) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0]["key"], "k");
        } else {
            // The two ids come first, ahead of the event's one field.
            ASSERT_EQ(a.size(), 3u);
            EXPECT_EQ(a[0]["key"], "lumenfold.store_id");
            EXPECT_EQ(a[0]["value"]["stringValue"], c.expected);
            EXPECT_EQ(a[1]["key"], "lumenfold.event_id");
            EXPECT_EQ(a[1]["value"]["intValue"], "9007199254740993");
        }
    }
}

}  // namespace
