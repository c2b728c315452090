// The encoding of a row's fields, byte for byte: stored files are read by
// every later version, so the bytes written for each kind of field and text
// form stay exactly these, whatever the encoder's buffer held before.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmFieldCodec.h"
#include "store/LmStoredEvent.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using Field = LF::JsonLines::LmJsonLinesField;
using Kind = Field::Kind;

Field text(std::wstring key, std::wstring value) {
    Field f;
    f.key = std::move(key);
    f.text = std::move(value);
    return f;
}

Field scalar(std::wstring key, Kind kind, long long integer, double number = 0,
             bool boolean = false) {
    Field f;
    f.key = std::move(key);
    f.kind = kind;
    f.integer = integer;
    f.number = number;
    f.boolean = boolean;
    return f;
}

std::string hex(const std::string& bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* bytes;  // hexadecimal
    bool needsWideWchar = false;
};

std::vector<Case> cases() {
    return {
        {"no field", {}, ""},
        {"one ASCII text", {text(L"event", L"value-1000")}, "010a6576656e741476616c75652d31303030"},
        {"empty key and text", {text(L"", L"")}, "010000"},
        {"UTF-8 key and text",
         {text(L"caf\u00e9.\u4e2d", L"\u00e9\u20ac\U0001F600 ok")},
         "0112636166c3a92ee4b8ad18c3a9e282acf09f9880206f6b",
         true},
        {"U+0000 kept", {text(L"k", std::wstring(L"a\0b", 3))}, "01026b06610062"},
        {"lone surrogate and a value above U+10FFFF, wide",
         {text(L"lone", std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"),
          text(L"big", std::wstring(1, static_cast<wchar_t>(sizeof(wchar_t) == 4 ? 0x110000 : 0)))},
         "01086c6f6e651100d800007800000001066269670900001100",
         true},
        {"integers",
         {scalar(L"i32", Kind::Int32, -2147483648LL),
          scalar(L"i64", Kind::Int64, 9223372036854775807LL), scalar(L"neg", Kind::Int64, -1)},
         "0206693332ffffffff0f0306693634feffffffffffffffff0103066e656701"},
        {"double and truth values",
         {scalar(L"d", Kind::Double, 0, 3.25), scalar(L"t", Kind::Bool, 0, 0, true),
          scalar(L"f", Kind::Bool, 0, 0, false)},
         "0402640000000000000a400502740105026600"},
    };
}

TEST(StoreCodec, WritesTheSameBytesForEveryKindOfFieldIntoAnyBuffer) {
    // The buffer as a fresh row finds it, and as one left longer and
    // dirty by a larger row.
    for (const std::string& before : {std::string(), std::string(4096, '\x5A')}) {
        for (const Case& c : cases()) {
            if (c.needsWideWchar && sizeof(wchar_t) != 4) {
                continue;
            }
            std::string buffer = before;
            const std::size_t size = LF::Store::Detail::encodeFields(c.fields, buffer);
            ASSERT_LE(size, buffer.size()) << c.name;
            EXPECT_EQ(hex(buffer, size), c.bytes) << c.name << ", buffer of " << before.size();

            std::vector<LF::Store::LmStoredField> decoded;
            ASSERT_TRUE(LF::Store::Detail::decodeFields(
                reinterpret_cast<const unsigned char*>(buffer.data()), size, decoded))
                << c.name;
            ASSERT_EQ(decoded.size(), c.fields.size()) << c.name;
            for (std::size_t i = 0; i < decoded.size(); ++i) {
                EXPECT_EQ(decoded[i].key, c.fields[i].key) << c.name;
                EXPECT_EQ(decoded[i].text, c.fields[i].text) << c.name;
            }
        }
    }
}

TEST(StoreCodec, ALongTextTakesATwoByteHeaderAndItsBytes) {
    const std::vector<Field> fields{text(L"long", std::wstring(200, L'x'))};
    std::string buffer;
    const std::size_t size = LF::Store::Detail::encodeFields(fields, buffer);
    std::string expected = "01086c6f6e679003";  // kind, key, header 400 in two bytes
    for (int i = 0; i < 200; ++i) {
        expected += "78";
    }
    EXPECT_EQ(hex(buffer, size), expected);
}

// The writer that encodes an event's writes as they come writes the bytes
// that encodeFields writes for the record of the same writes, whatever the
// rows before it were: one writer takes each sequence of events in turn (its
// state carried from one to the next, as the store's is), and each event is
// compared with a fresh record's encoding.
void apply(LF::IO::LmKeyValueSink& sink, const Field& write) {
    switch (write.kind) {
        case Kind::Text:
            sink.writeString(write.key, write.text);
            break;
        case Kind::Int32:
            sink.writeInt(write.key, static_cast<std::int32_t>(write.integer));
            break;
        case Kind::Int64:
            sink.writeInt64(write.key, write.integer);
            break;
        case Kind::Double:
            sink.writeDouble(write.key, write.number);
            break;
        case Kind::Bool:
            sink.writeBool(write.key, write.boolean);
            break;
    }
}

TEST(StoreCodec, TheWriterEncodesAsTheRecordOfTheSameWritesWhateverTheRowsBefore) {
    using Event = std::vector<Field>;
    const std::wstring lone(1, static_cast<wchar_t>(0xDC00));
    const Event a{text(L"event", L"open"),
                  scalar(L"count", Kind::Int32, -7),
                  scalar(L"size", Kind::Int64, 1LL << 40),
                  scalar(L"ratio", Kind::Double, 0, 0.5),
                  scalar(L"ok", Kind::Bool, 0, 0, true),
                  text(L"caf\u00e9", L"\u4e2d")};
    Event a2 = a;  // the same keys, other values
    a2[0].text = L"close";
    a2[1].integer = 2147483647;
    a2[5].text = lone;
    const Event prefix(a.begin(), a.begin() + 3);
    Event kindChanged = a;  // a key of the same place taking another kind
    kindChanged[0] = scalar(L"event", Kind::Int64, 5);
    kindChanged[4] = text(L"ok", L"yes");
    Event repeated = a;  // a key written again: first place, last value
    repeated.insert(repeated.begin() + 2, text(L"event", L"again"));
    Event reordered = a;
    std::swap(reordered[1], reordered[3]);
    Event longer = a;
    longer.push_back(text(L"extra", L"x"));
    const Event twice{text(L"k", L"1"), text(L"k", L"2")};
    const Event wideKeys{text(lone + L"key", L"v"), text(L"plain", lone)};
    const Event b{text(L"other", L"shape"), scalar(L"n", Kind::Int32, 1)};
    struct Sequence {
        const char* name;
        std::vector<Event> events;
    };
    const Sequence sequences[] = {
        {"one shape again and again", {a, a2, a, a2}},
        {"a prefix, then the whole again", {a, prefix, a, longer, a}},
        {"a key of another kind at its place", {a, kindChanged, a}},
        {"a key written again", {a, repeated, repeated, a}},
        {"keys in another order", {a, reordered, a}},
        {"one key written twice, twice", {twice, twice}},
        {"keys in the wide form", {wideKeys, wideKeys, a, wideKeys}},
        {"two shapes in turn", {a, b, a, b, b}},
        {"empty events between", {Event{}, a, Event{}, a, Event{}}},
    };
    for (const Sequence& sequence : sequences) {
        LF::Store::Detail::FieldsWriter writer;
        // Writes begun and never finished (an event that threw) count for
        // nothing.
        writer.start();
        apply(writer, a[0]);
        apply(writer, b[0]);
        for (std::size_t i = 0; i < sequence.events.size(); ++i) {
            SCOPED_TRACE(std::string(sequence.name) + ", event " + std::to_string(i));
            LF::JsonLines::LmJsonLinesRecord record;
            writer.start();
            for (const Field& write : sequence.events[i]) {
                apply(record, write);
                apply(writer, write);
            }
            std::string expected;
            const std::size_t expectedSize =
                LF::Store::Detail::encodeFields(record.fields(), expected);
            const std::size_t size = writer.finish();
            EXPECT_EQ(hex(std::string(writer.data(), size), size), hex(expected, expectedSize));
        }
    }
}

}  // namespace
