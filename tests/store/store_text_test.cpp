// Texts come back from the store exactly as the event wrote them, in keys,
// values and type names alike, whatever wchar_t values they hold.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;

std::wstring units(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (const std::uint32_t v : values) {
        text.push_back(static_cast<wchar_t>(v));
    }
    return text;
}

struct TextCase {
    const char* name;
    std::wstring text;
};

std::vector<TextCase> textCases() {
    std::wstring mixedMiB;
    while (mixedMiB.size() < (std::size_t{1} << 20)) {
        mixedMiB += L"ab\u00e9\u20ac\U0001F600";
    }
    return {
        {"empty", L""},
        {"ASCII", L"openDocument"},
        {"above U+FFFF as one wchar_t", L"\U0001F600 \U0010FFFF"},
        {"a surrogate pair in two wchar_t", units({0xD83D, 0xDE00})},
        {"a lone high surrogate", units({'a', 0xD800, 'b'})},
        {"a lone low surrogate at the end", units({'a', 0xDFFF})},
        {"reversed surrogates", units({0xDC00, 0xD800})},
        {"U+0000 inside", std::wstring(L"a\0b", 3)},
        {"U+0000 alone", std::wstring(1, L'\0')},
        {"noncharacters and separators", L"\uFFFE\uFFFF\u2028\u2029\uFEFF"},
        {"values above U+10FFFF", units({0x110000, 0x7FFFFFFF, 0xFFFFFFFF})},
        {"control characters", L"\x01\t\n\r\x1F\x7F"},
        {"1 MiB of ASCII", std::wstring(std::size_t{1} << 20, L'x')},
        {"1 MiB of mixed text", mixedMiB},
        {"1 MiB with one lone surrogate",
         std::wstring(std::size_t{1} << 20, L'y') + units({0xDBFF})},
    };
}

TEST(StoreText, EveryValueAndTypeNameComesBackExactly) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    const auto cases = textCases();
    {
        LmEventStore::Settings settings;
        settings.maxBytes = 0;
        LmEventStore store(path, settings);
        for (const TextCase& c : cases) {
            store.logEvent(new FieldsEvent(c.text, {textField(L"value", c.text)}));
        }
    }
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(rows[i].typeName == cases[i].text);
        ASSERT_EQ(rows[i].fields.size(), 1u);
        EXPECT_TRUE(rows[i].fields[0].text == cases[i].text)
            << "length " << rows[i].fields[0].text.size() << ", expected " << cases[i].text.size();
    }
}

// A store file is the same wherever it was written: a character above U+FFFF
// (one wchar_t on Linux, a surrogate pair on Windows) is stored as its four
// UTF-8 bytes, in the type name and in a value alike.
TEST(StoreText, CharactersAboveUffffAreStoredAsUtf8) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    const std::wstring text = L"\U0001F600 \u00e9";
    {
        LmEventStore store(path);
        store.logEvent(new FieldsEvent(text, {textField(L"value", text)}));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT type, fields FROM events", -1, &row, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
    const std::string utf8 = "\xF0\x9F\x98\x80 \xC3\xA9";
    EXPECT_EQ(sqlite3_column_type(row, 0), SQLITE_TEXT);
    const auto* type = static_cast<const char*>(sqlite3_column_blob(row, 0));
    EXPECT_EQ(std::string(type, static_cast<std::size_t>(sqlite3_column_bytes(row, 0))), utf8);
    const auto* fields = static_cast<const char*>(sqlite3_column_blob(row, 1));
    const std::string encoded(fields, static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    EXPECT_NE(encoded.find(utf8), std::string::npos);
    sqlite3_finalize(row);
    sqlite3_close(db);
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].typeName == text);
    ASSERT_EQ(rows[0].fields.size(), 1u);
    EXPECT_TRUE(rows[0].fields[0].text == text);
}

// The store keeps the last type name's encoding for the events that repeat
// it: every row still has its own event's name, in its own form (a TEXT of
// UTF-8, or a BLOB of the wide form), whatever the names before it.
TEST(StoreText, ATypeNameIsStoredAsItselfWhetherItRepeatsOrChanges) {
    const std::wstring lone = units({'T', 0xD800});
    const std::vector<std::wstring> names = {L"Open", L"Open", lone, lone,    L"Open",
                                             L"Opem", L"Open", L"",  L"",     lone,
                                             L"T",    L"é",    L"é", L"Open", units({'T', 0xDC00}),
                                             lone};
    TempDir dir;
    const std::string path = dir.file("events.db");
    {
        LmEventStore store(path);
        for (const std::wstring& name : names) {
            store.logEvent(new FieldsEvent(name, {textField(L"value", name)}));
        }
    }
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), names.size());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* type = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT typeof(type) FROM events ORDER BY id", -1, &type, nullptr),
        SQLITE_OK);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_TRUE(rows[i].typeName == names[i]);
        ASSERT_EQ(sqlite3_step(type), SQLITE_ROW);
        const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(type, 0));
        EXPECT_EQ(column, names[i].find(static_cast<wchar_t>(0xD800)) == std::wstring::npos &&
                                  names[i].find(static_cast<wchar_t>(0xDC00)) == std::wstring::npos
                              ? "text"
                              : "blob");
    }
    sqlite3_finalize(type);
    sqlite3_close(db);
}

TEST(StoreText, KeysAreKeptWholeAndExactly) {
    const std::vector<TextCase> keys = {
        {"dotted", L"a.b.c"},
        {"ending in a dot", L"a."},
        {"a dot alone", L"."},
        {"empty", L""},
        {"U+0000 inside", std::wstring(L"k\0k", 3)},
        {"a lone surrogate", units({'k', 0xDC01})},
        {"above U+FFFF", L"\U0001F511"},
    };
    TempDir dir;
    const std::string path = dir.file("events.db");
    std::vector<LmStoredField> fields;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        fields.push_back(int64Field(keys[i].text, static_cast<std::int64_t>(i)));
    }
    {
        LmEventStore store(path);
        store.logEvent(new FieldsEvent(L"Keys", fields));
    }
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].fields.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i].name);
        EXPECT_TRUE(rows[0].fields[i].key == keys[i].text);
        EXPECT_EQ(rows[0].fields[i].integer, static_cast<std::int64_t>(i));
    }
}

}  // namespace
