// Rows as stored (readPendingRows) and their encoder (LmRowEncoder): the
// same rows as readPending, the same failures, and byte for byte the lines
// that the decoded events give, on hostile texts and on hand-made rows that
// the writer never makes.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreDoubles.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmFieldCodec.h"
#include "store/LmStoreError.h"
#include "storeexport/LmStoreExport.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoredRow;
using Kind = Vantrel::Lumenfold::Store::LmStoreError::Kind;
namespace Export = LF::StoreExport;

// Gives texts that a literal cannot spell, such as lone surrogates and values above 0x10FFFF. It
// needs a 32-bit wchar_t, as on Linux: in a 16-bit one 0x110000 would shrink to 0.
std::wstring units(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (const std::uint32_t v : values) {
        text.push_back(static_cast<wchar_t>(v));
    }
    return text;
}

// The ASSERT leaves only this helper, not the calling test, which runs on after a failed open. The
// statements after it use EXPECT, so the message is freed and the database closed even when the
// SQL fails.
void sql(const std::string& path, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Texts that an escaper must get right: every escape, every character
// class of UTF-8, and what the store keeps wide.
std::vector<std::wstring> hostileTexts() {
    std::wstring controls;
    // Starts at 0, so the text begins with a NUL. It must be built with push_back and passed on by
    // length, since anything that stops at a terminator would see an empty text.
    for (wchar_t c = 0; c < 0x20; ++c) {
        controls.push_back(c);
    }
    std::wstring mixed;
    // The pattern is 14 units long and is added whole, so the text ends at the first multiple of
    // 14 that reaches 65536: 4682 turns, 65548 units. Escaped and plain characters alternate
    // throughout, unlike the text of 1048576 plain x.
    while (mixed.size() < (std::size_t{1} << 16)) {
        mixed += L"ab\"\\\u00e9\u0085\u2028\u2029\u20ac\U0001F600\u00c2\u00e2\u2000\u2027";
    }
    return {
        L"",
        L"openDocument",
        controls + L"\x7F\u0080\u009F",
        L"quote \" backslash \\ slash /",
        L"\u0085\u2028\u2029 between",
        L"\u00c2\u0084\u00c2\u0086\u2027\u202a\u20a8",  // neighbours of the escaped ones
        L"\U0001F600 \U0010FFFF \uFFFE\uFFFF\uFEFF",
        std::wstring(L"a\0b", 3),
        units({0xD83D, 0xDE00}),
        units({'a', 0xD800, 'b'}),
        units({'a', 0xDFFF}),
        units({0xDC00, 0xD800}),
        units({0x110000, 0x7FFFFFFF, 0xFFFFFFFF}),
        L"\u00e9\u0085",
        std::wstring(std::size_t{1} << 20, L'x'),
        mixed,
        mixed + units({0xDBFF}),
    };
}

// A store holding the hostile texts as type names, keys and values, and
// fields of every kind.
void makeHostileStore(const std::string& path) {
    LmEventStore::Settings settings;
    settings.maxBytes = 0;
    LmEventStore store(path, settings);
    const auto texts = hostileTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::wstring& t = texts[i];
        // One event puts the text in each place where a row can hold one: type name, value and
        // key. The empty text thus also gives an empty type name and an empty key.
        store.logEvent(new FieldsEvent(t, {textField(L"value", t), textField(t, L"as key")}));
        // The numbers sit where a detour would show. 9007199254740993 is 2^53 + 1, which a double
        // rounds to ...992; the int32 is the lowest one, written as a difference because
        // 2147483648 does not fit an int. NaN and infinity have no JSON number form, and the last
        // field has an empty key.
        store.logEvent(new FieldsEvent(L"Kinds", {
                                                     textField(t + L"k", t),
                                                     int32Field(L"int32", -2147483647 - 1),
                                                     int64Field(L"int64", 9007199254740993),
                                                     doubleField(L"double", 0.1),
                                                     doubleField(L"nan", std::nan("")),
                                                     doubleField(L"inf", -HUGE_VAL),
                                                     boolField(L"yes", true),
                                                     boolField(L"", false),
                                                 }));
    }
    std::vector<LmStoredField> many;
    // Forty different keys make a long row with nothing to merge, the counterpart of the hand-made
    // "Long" row, where one key comes twice.
    for (int i = 0; i < 40; ++i) {
        many.push_back(int64Field(L"key" + std::to_wstring(i), i));
    }
    store.logEvent(new FieldsEvent(L"Many", many));
}

// Rows the writer never makes, written by hand: the reader takes them, and
// the JSON Lines form merges keys that are equal as texts.
void addHandMadeRows(const std::string& path) {
    // field = kind key value; text = varint(bytes * 2 + wide) bytes.
    // SQLite's || makes a text of two blobs: each blob is one literal.
    sql(path,
        "INSERT INTO events (logged_at, type, fields, size) VALUES"
        // "a" twice, in UTF-8: merged into its first place, its last value.
        " (1, 'Twice', x'030261020302620a03026104', 0),"
        // "a" in UTF-8 and in the wide form: the same text.
        " (2, 'Forms', x'0302610203096100000004', 0),"
        // A scalar text, a key and a type name kept wide.
        " (3, x'41000000e9000000', x'01026b09e9000000010961000000020a', 0),"
        // Over 16 keys, "e" twice.
        " (4, 'Long', "
        "x'"
        "03026100030262000302630003026400030265000302660003026700030268000302690003026a0003026b0003"
        "026c0003026d0003026e0003026f00030270000302710003026502', 0);");
}

TEST(StoreRowPassthrough, EncodesEveryRowAsItsDecodedEventByteForByte) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    makeHostileStore(path);
    // Must follow the writer's rows, as it inserts into the table they created. "Twice" reads as
    // kind 3, key header 02 (1 byte, narrow) "a", value 02, then "b" with 0a, then "a" again with
    // 04, so "a" stays first and takes the value of 04. In "Forms" the second key has header 09,
    // which is 4 bytes * 2 + 1 for wide, and 61000000 is the same "a".
    addHandMadeRows(path);

    LmEventStoreReader reader(path);
    std::vector<LmStoredEvent> events;
    std::vector<LmStoredRow> rows;
    ASSERT_EQ(reader.readPending(0, 0, events), reader.readPendingRows(0, 0, rows));
    // Two empty results would also be equal, so the count is checked as well. The 17 texts give 34
    // rows, "Many" one more and the hand-made ones four: 39.
    ASSERT_GT(rows.size(), 30u);

    // One encoder serves all rows and both formats, so anything it carries over from one row would
    // show in the next, and its count of decoded rows adds up.
    Export::LmRowEncoder encoder;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(rows[i].id));
        LmStoredEvent decoded;
        // Decodes the raw row on its own and compares it with what readPending gave for the same
        // index. This also shows that both reads return the rows in the same order.
        LF::Store::decodeStoredRow(rows[i], decoded);
        EXPECT_EQ(decoded.id, events[i].id);
        EXPECT_EQ(decoded.loggedAtMicros, events[i].loggedAtMicros);
        // Compared inside EXPECT_TRUE because a type name can be a million units long, which
        // EXPECT_EQ would print on a mismatch.
        EXPECT_TRUE(decoded.typeName == events[i].typeName);
        EXPECT_TRUE(sameFields(decoded.fields, events[i].fields));

        std::string expected;
        // The text already in the buffer must survive: the encoder appends and may not clear or
        // overwrite what the caller has.
        std::string actual = "kept";
        Export::appendJsonLine(events[i], expected);
        encoder.appendJsonLine(rows[i], actual);
        EXPECT_EQ("kept" + expected, actual);
        // A store without an id, a sound one, and a damaged one.
        for (const std::string& storeId :
             {std::string(), std::string(32, 'f'), std::string("0\"\x1b\xff", 4)}) {
            // Both functions append, so the buffers are emptied for each store id; otherwise the
            // earlier lines would be compared again.
            expected.clear();
            actual.clear();
            Export::appendJsonLineWithId(events[i], expected, storeId);
            encoder.appendJsonLineWithId(rows[i], actual, storeId);
            EXPECT_EQ(expected, actual);
        }
    }
    // The rows whose keys must be compared as texts took the decoding path:
    // "Twice", "Forms", the wide key, "Long", and the hostile wide keys.
    EXPECT_GE(encoder.decodedRows(), 2 * 4u);

    for (const std::string& storeId :
         {std::string(), std::string(32, 'a'), std::string("0\"\x1b\xff", 4)}) {
        std::string expected;
        std::string actual;
        Export::appendOtlpLine(events, 0, events.size(), "1.2.3", expected, storeId);
        encoder.appendOtlpLine(rows, 0, rows.size(), "1.2.3", actual, storeId);
        EXPECT_TRUE(expected == actual) << "the OTLP lines differ, store id '" << storeId << "'";
        expected.clear();
        actual.clear();
        // A range from the middle shows that the first index is honoured. The end is exclusive, as
        // with rows.size() above, so this takes the rows at indexes 3 and 4.
        Export::appendOtlpLine(events, 3, 5, "1.2.3", expected, storeId);
        encoder.appendOtlpLine(rows, 3, 5, "1.2.3", actual, storeId);
        EXPECT_EQ(expected, actual);
    }
}

TEST(StoreRowPassthrough, EveryTextOfTheCorpusEscapesAsItsDecodedForm) {
    // Each text alone, kept in the form the store gives it, against the
    // escaper of wide texts.
    for (const std::wstring& text : hostileTexts()) {
        std::string stored;
        bool wide = false;
        for (const wchar_t c : text) {
            const auto u = static_cast<std::uint32_t>(c);
            // One unit that is no Unicode scalar value makes the whole text wide, since UTF-8 has
            // no form for it. The pair 0xD83D, 0xDE00 is therefore kept as two units of 4 bytes
            // and not joined into U+1F600.
            wide = wide || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF);
        }
        if (wide) {
            for (const wchar_t c : text) {
                const auto u = static_cast<std::uint32_t>(c);
                for (int b = 0; b < 4; ++b) {
                    // Lowest byte first, whatever the machine's own order: 0xE9 becomes e9 00 00
                    // 00, as in the hand-made wide type name.
                    stored.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
                }
            }
        } else {
            for (const wchar_t c : text) {
                Vantrel::Lumenfold::JsonLines::appendUtf8(static_cast<std::uint32_t>(c), stored);
            }
        }
        std::string expected;
        std::string actual;
        std::wstring scratch;
        Vantrel::Lumenfold::JsonLines::appendJsonText(text, expected);
        // The view is built from pointer and length because the stored bytes may contain zeros, in
        // the wide form nearly everywhere. It points into stored, which has to outlive the call.
        Export::appendStoredJsonText({stored.data(), stored.size(), wide}, scratch, actual);
        EXPECT_TRUE(expected == actual) << "text of " << text.size() << " units";
    }
}

struct DamageCase {
    const char* name;
    const char* assignment;  // SET clause for row 2
};

TEST(StoreRowPassthrough, ARowThatDoesNotDecodeFailsAsItDoesForReadPending) {
    // Each row breaks one rule of the format. In x'020a61' the key header 0a announces 5 bytes and
    // one follows. In x'0102610741424344' the value header 07 means 3 bytes, wide, which is no
    // multiple of 4. The varint 80 80 80 80 10 is 16 << 28, or 2^32, too large for kind 2. c3
    // alone is the first half of a two-byte character, and c0 80 spells U+0000 in two bytes where
    // one is due.
    const std::vector<DamageCase> cases = {
        {"an unknown kind", "fields = x'0602610000'"},
        {"a cut varint", "fields = x'01ff'"},
        {"a key longer than the row", "fields = x'020a61'"},
        {"a key cut inside a character", "fields = x'0202c302'"},
        {"an overlong key", "fields = x'0304c08002'"},
        {"a surrogate in UTF-8", "fields = x'0306eda08002'"},
        {"above U+10FFFF in UTF-8", "fields = x'0308f490808002'"},
        {"a wide text of 3 bytes", "fields = x'0102610741424344'"},
        {"a 32-bit integer out of range", "fields = x'0202618080808010'"},
        {"a truth value of 2", "fields = x'05026102'"},
        {"a double cut short", "fields = x'04026100000000'"},
        {"fields as text", "fields = 'abc'"},
        {"a type name as a number", "type = 5"},
        {"a wide type name of 3 bytes", "type = x'414243'"},
        {"a type name of bad UTF-8", "type = CAST(x'ff' AS TEXT)"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("events.db");
        {
            // The inner block destroys the writer before the row is changed. Its destructor
            // commits the three events, so the UPDATE finds row 2 and no open transaction stands
            // in its way.
            LmEventStore store(path);
            for (int i = 0; i < 3; ++i) {
                store.logEvent(sequenceEvent(i));
            }
        }
        // The damaged row is the middle one of ids 1 to 3, which leaves a whole row on either side
        // for the checks at the end.
        sql(path, std::string("UPDATE events SET ") + c.assignment + " WHERE id = 2;");
        LmEventStoreReader reader(path);
        std::vector<LmStoredEvent> events;
        std::vector<LmStoredRow> rows;
        // Io stands for "nothing was thrown": a read that succeeds leaves it in place and then
        // fails the check for Corrupt.
        Kind decoded = Kind::Io;
        Kind passed = Kind::Io;
        std::string decodedMessage = "none";
        std::string passedMessage = "none";
        try {
            reader.readPending(0, 0, events);
        } catch (const Vantrel::Lumenfold::Store::LmStoreError& e) {
            decoded = e.kind();
            decodedMessage = e.what();
        }
        try {
            reader.readPendingRows(0, 0, rows);
        } catch (const Vantrel::Lumenfold::Store::LmStoreError& e) {
            passed = e.kind();
            passedMessage = e.what();
        }
        EXPECT_EQ(decoded, Kind::Corrupt);
        EXPECT_EQ(passed, decoded);
        EXPECT_EQ(passedMessage, decodedMessage);
        // Rows read before the failure stay in the caller's vector, and the damaged one leaves no
        // half-filled entry. The ASSERT protects the access to rows[0] below.
        ASSERT_EQ(rows.size(), 1u);  // the row before it, complete
        EXPECT_EQ(rows[0].id, 1);
        // Reading after id 2 steps over the damaged row, so the reader is still usable after its
        // failure and row 3 can be reached.
        EXPECT_EQ(reader.readPendingRows(2, 0, rows), 1u);
    }
}

// Random rows, made the way the store encodes and then often damaged: the
// cursor accepts exactly the rows the decoder accepts, and every accepted
// row encodes as its decoded event does.
class RowMaker {
public:
    explicit RowMaker(std::uint64_t seed) : mRandom(seed) {}

    // Returns the stored bytes of 0 to 5 random units and reports their form through wide, which
    // the caller must record beside them: the bytes alone do not tell the two forms apart.
    std::string text(bool& wide) {
        static const std::uint32_t kUnits[] = {'a',    'b',    '"',      '\\',      '\n',   0,
                                               0x1F,   0x7F,   0x85,     0xC2,      0xE2,   0x2028,
                                               0x2029, 0x2027, 0xFFFD,   0xE9,      0x20AC, 0x1F600,
                                               0xD800, 0xDC00, 0x110000, 0xFFFFFFFF};
        std::vector<std::uint32_t> units(pick(6));
        bool scalar = true;
        for (std::uint32_t& u : units) {
            u = kUnits[pick(sizeof kUnits / sizeof kUnits[0])];
            scalar = scalar && u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
        }
        // A text with a surrogate or a value above 0x10FFFF has to be wide. About one in eight of
        // the others is wide too, a form the writer does not choose, so "a" may be stored as 61 00
        // 00 00.
        wide = !scalar || pick(8) == 0;  // sometimes wide although scalar
        std::string bytes;
        for (const std::uint32_t u : units) {
            if (wide) {
                for (int b = 0; b < 4; ++b) {
                    bytes.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
                }
            } else {
                Vantrel::Lumenfold::JsonLines::appendUtf8(u, bytes);
            }
        }
        return bytes;
    }

    void appendText(std::string& out) {
        bool wide = false;
        const std::string bytes = text(wide);
        // The header is the byte count shifted left by one, with the wide flag in the low bit:
        // three narrow bytes give 6, one wide unit gives 4 * 2 + 1 = 9.
        appendVarint((bytes.size() << 1) | (wide ? 1u : 0u), out);
        out += bytes;
    }

    LmStoredRow row() {
        LmStoredRow row;
        row.id = 7;
        row.loggedAtMicros = 1700000000000000;
        // The damage further down touches only the fields. The random test relies on this: it
        // judges a row by its fields and then expects the whole row, type name included, to
        // decode.
        row.typeName = text(row.typeWide);
        const std::size_t fields = pick(5);
        static const char* const kKeys[] = {"a", "b", "k", ""};
        for (std::size_t i = 0; i < fields; ++i) {
            const auto kind = static_cast<unsigned char>(1 + pick(5));
            row.fields.push_back(static_cast<char>(kind));
            if (pick(2) == 0) {
                // Four short keys for up to four fields make repeats frequent, which exercises the
                // merging of equal keys. A wide key from the other branch can equal one of these
                // as well.
                const std::string key = kKeys[pick(4)];  // often the same key again
                appendVarint(key.size() << 1, row.fields);
                row.fields += key;
            } else {
                appendText(row.fields);
            }
            switch (kind) {
                case 1:
                    appendText(row.fields);
                    break;
                case 2:
                case 3:
                    // The random shift spreads the values over all magnitudes, so the varints take
                    // 1 to 10 bytes. For kind 2 many are beyond 32 bits, which means a row can be
                    // refused even without the damage below.
                    appendVarint(mRandom() >> pick(64), row.fields);
                    break;
                case 4:
                    for (int b = 0; b < 8; ++b) {
                        // Any 8 bytes are a double, so NaN and infinities can turn up here.
                        row.fields.push_back(static_cast<char>(mRandom()));
                    }
                    break;
                default:
                    row.fields.push_back(static_cast<char>(pick(2)));
                    break;
            }
        }
        if (!row.fields.empty() && pick(3) == 0) {
            // The changed byte may be a kind, a header, text or a value, and the row may still
            // decode. That is why the test asks the decoder and not this class whether a row is
            // whole.
            row.fields[pick(row.fields.size())] = static_cast<char>(mRandom());
        }
        if (!row.fields.empty() && pick(10) == 0) {
            // The new size is below the old one, so at least one byte goes. A cut between two
            // fields leaves a shorter row that is still valid.
            row.fields.resize(pick(row.fields.size()));
        }
        return row;
    }

private:
    // n must not be 0, hence the checks for empty fields before a position is drawn. Plain modulo
    // keeps the numbers for a seed the same with every standard library, which the standard
    // distributions do not promise.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(mRandom() % n); }

    static void appendVarint(std::uint64_t value, std::string& out) {
        // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
        // ac 02. Zero still gives one byte.
        while (value >= 0x80) {
            out.push_back(static_cast<char>((value & 0x7F) | 0x80));
            value >>= 7;
        }
        out.push_back(static_cast<char>(value));
    }

    std::mt19937_64 mRandom;
};

TEST(StoreRowPassthrough, RandomRowsDecodeAndEncodeAsTheirDecodedEvents) {
    // Each run draws new rows. The seed is printed with any failure, and putting it here in place
    // of the random one brings the same rows back.
    const std::uint64_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RowMaker maker(seed);
    Export::LmRowEncoder encoder;
    // Counts the rows that reach the comparisons, since a decoder and a cursor that both refused
    // everything would agree on every row.
    std::size_t valid = 0;
    for (int i = 0; i < 20000; ++i) {
        const LmStoredRow row = maker.row();
        std::vector<LmStoredField> fields;
        const bool decodes = Vantrel::Lumenfold::Store::Detail::decodeFields(
            reinterpret_cast<const unsigned char*>(row.fields.data()), row.fields.size(), fields);
        LF::Store::LmStoredFieldCursor cursor(row);
        LF::Store::LmStoredFieldView view;
        std::size_t seen = 0;
        // next returns false at the end of the row and also at damage, so only failed(), asked
        // after the loop, tells the two apart.
        while (cursor.next(view)) {
            ++seen;
        }
        ASSERT_EQ(!cursor.failed(), decodes) << "row " << i;
        if (!decodes) {
            continue;
        }
        ++valid;
        // Both sides count fields as stored, with equal keys still separate; merging them is left
        // to the JSON Lines form.
        ASSERT_EQ(seen, fields.size());
        LmStoredEvent event;
        LF::Store::decodeStoredRow(row, event);
        ASSERT_TRUE(sameFields(event.fields, fields)) << "row " << i;
        std::string expected;
        std::string actual;
        Export::appendJsonLineWithId(event, expected, std::string(32, 'b'));
        encoder.appendJsonLineWithId(row, actual, std::string(32, 'b'));
        ASSERT_EQ(expected, actual) << "row " << i;
        expected.clear();
        actual.clear();
        const std::vector<LmStoredEvent> events(1, event);
        // The same row again as a batch of one, because the OTLP line is built from a range of
        // rows and not from a single one.
        const std::vector<LmStoredRow> rows(1, row);
        Export::appendOtlpLine(events, 0, 1, "1", expected, "s");
        encoder.appendOtlpLine(rows, 0, 1, "1", actual, "s");
        ASSERT_EQ(expected, actual) << "row " << i;
    }
    // Most rows are whole: the comparison ran on thousands.
    EXPECT_GT(valid, 5000u);
}

}  // namespace
