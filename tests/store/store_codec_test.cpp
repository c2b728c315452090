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

// The encoding of one text, built the slow way: its header and the form
// that appendUtf8Text or appendWideText writes.
std::string referenceText(const std::wstring& text) {
    std::string form;
    const bool wide = !LF::Store::Detail::isScalarText(text);
    if (wide) {
        LF::Store::Detail::appendWideText(text, form);
    } else {
        LF::Store::Detail::appendUtf8Text(text, form);
    }
    std::string out;
    for (std::uint64_t header = form.size() * 2 + (wide ? 1 : 0);; header >>= 7) {
        if (header < 0x80) {
            out.push_back(static_cast<char>(header));
            break;
        }
        out.push_back(static_cast<char>((header & 0x7F) | 0x80));
    }
    return out + form;
}

// Texts of every length up to 40 units, ASCII or with one other unit at any
// place, in a key and a value, through the record's encoder and the writer
// (after a row whose key differs in that one unit, and again): texts are
// tested, narrowed and compared in blocks of units, so each length and
// place takes its own path through the blocks and their overlaps.
TEST(StoreCodec, EveryLengthAndPlaceOfAnOtherUnitEncodesAsTheSlowForm) {
    std::vector<std::uint32_t> others = {0x80,   0xE9,   0x141,  0x7FF,  0x800,
                                         0xFFFF, 0xD800, 0xDFFF, 0x7F00, 0x8041};
    if (sizeof(wchar_t) == 4) {
        others.insert(others.end(),
                      {0x10000, 0x10FFFF, 0x110000, 0x1000041, 0x7FFFFFFF, 0x80000041, 0xFFFFFFFF});
    }
    for (std::size_t size = 0; size <= 40; ++size) {
        std::wstring ascii;
        for (std::size_t i = 0; i < size; ++i) {
            ascii.push_back(static_cast<wchar_t>(i % 3 == 0 ? 0x7F : 'a' + i % 26));
        }
        std::vector<std::wstring> texts{ascii};
        for (std::size_t at = 0; at < size; ++at) {
            for (const std::uint32_t unit : others) {
                std::wstring text = ascii;
                text[at] = static_cast<wchar_t>(unit);
                texts.push_back(text);
            }
        }
        for (const std::wstring& value : texts) {
            SCOPED_TRACE(std::to_string(size) + " units");
            const std::string expected = "\x01" + referenceText(value) + referenceText(value);
            std::string buffer;
            const std::size_t encoded =
                LF::Store::Detail::encodeFields({text(value, value)}, buffer);
            ASSERT_EQ(hex(buffer, encoded), hex(expected, expected.size())) << "record";
            // After a row keyed by the ASCII text, which differs from this key
            // in one unit (or not at all), then after a row of this key.
            LF::Store::Detail::FieldsWriter writer;
            writer.start();
            writer.writeString(ascii, value);
            writer.finish();
            for (int row = 0; row < 2; ++row) {
                writer.start();
                writer.writeString(value, value);
                const std::size_t written = writer.finish();
                ASSERT_EQ(hex(std::string(writer.data(), written), written),
                          hex(expected, expected.size()))
                    << "writer, row " << row;
            }
        }
    }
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
    // Values of the same encoded sizes: every field where the row before
    // had it, its key left in place.
    Event sameSizes = a;
    sameSizes[0].text = L"shut";
    sameSizes[1].integer = 6;
    sameSizes[5].text = L"\u4e8c";
    Event grown = a;  // the keys after the first one move
    grown[0].text = L"opened after a long wait";
    Event sameSizeKind = a;  // another kind, as many bytes: the next key stays
    sameSizeKind[1] = scalar(L"count", Kind::Bool, 0, 0, true);
    struct Sequence {
        const char* name;
        std::vector<Event> events;
    };
    const Sequence sequences[] = {
        {"one shape again and again", {a, a2, a, a2}},
        {"values of the same sizes", {a, sameSizes, sameSizes, a}},
        {"a value growing and shrinking back", {a, grown, a, grown, grown, a}},
        {"another kind of the same size at its place", {a, sameSizeKind, a, sameSizeKind}},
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

    // Writes begun and never finished between two rows (an event that threw
    // part way) may have covered the place of the last row's later keys: the
    // rows after them are encoded as if they had never been.
    struct Interrupted {
        const char* name;
        Event unfinished;
    };
    const Interrupted interrupted[] = {
        {"a longer value over the next keys", {text(L"event", L"a value far longer than open")}},
        {"another kind over the next keys", {scalar(L"event", Kind::Double, 0, 1.5)}},
        {"the first keys, then another", {a[0], a[1], text(L"new", L"x")}},
        {"every key with other values", a2},
        {"a key written twice", {a[0], a[0]}},
    };
    for (const Interrupted& c : interrupted) {
        SCOPED_TRACE(c.name);
        std::string expected;
        LF::JsonLines::LmJsonLinesRecord record;
        for (const Field& write : a) {
            apply(record, write);
        }
        const std::size_t expectedSize = LF::Store::Detail::encodeFields(record.fields(), expected);
        LF::Store::Detail::FieldsWriter writer;
        for (int round = 0; round < 2; ++round) {
            writer.start();
            for (const Field& write : a) {
                apply(writer, write);
            }
            writer.finish();
        }
        writer.start();
        for (const Field& write : c.unfinished) {
            apply(writer, write);
        }
        for (int round = 0; round < 2; ++round) {
            writer.start();
            for (const Field& write : a) {
                apply(writer, write);
            }
            const std::size_t size = writer.finish();
            EXPECT_EQ(hex(std::string(writer.data(), size), size), hex(expected, expectedSize))
                << "row " << round << " after the writes";
        }
    }
}

}  // namespace
