// The JSON Lines form of an event, shared by every writer of the project's
// JSON Lines (the sample host's logger, the event store's export): one
// encoder, so that every writer prints the same bytes for the same event.
//
// A line is one compact JSON object, UTF-8, ended by a line feed:
//   {"type":"AnalyticsEvent","fields":{"start_time":"...","duration":125,...}}
// "fields" holds the event's writes in order; a key written twice keeps its
// first place and its last value. Texts are JSON strings, 32- and 64-bit
// integers JSON integers, doubles numbers with 17 significant digits (null
// when not finite), truth values true/false. writeWordPair and
// extraOperation are not recorded; beginRecord and endRecord do nothing.
//
// Internal to the project's tools: not installed, not exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/LmKeyValueFormatter.h"

namespace Vantrel::Lumenfold::JsonLines {

// One typed value under its key, as an event wrote it.
struct LmJsonLinesField {
    enum class Kind { Text, Int32, Int64, Double, Bool };

    std::wstring key;
    Kind kind = Kind::Text;
    std::wstring text;         // Text
    std::int64_t integer = 0;  // Int32 and Int64
    double number = 0;         // Double
    bool boolean = false;      // Bool
};

// Collects an event's writes as typed fields, in first-write order. Time and
// memory are linear in the number of writes, however many keys an event has.
//
// Failure: std::bad_alloc only; a write that throws leaves the fields it had
// before, apart from a new key that may remain with an empty text.
// Thread safety: one thread at a time.
class LmJsonLinesRecord final : public IO::LmKeyValueFormatter {
public:
    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override;
    void writeInt(const std::wstring& key, std::int32_t value) override;
    void writeDouble(const std::wstring& key, double value) override;
    void writeString(const std::wstring& key, const std::wstring& value) override;
    void writeBool(const std::wstring& key, bool value) override;
    void writeInt64(const std::wstring& key, std::int64_t value) override;
    void extraOperation() override;
    void beginRecord(const std::wstring& name) override;
    void endRecord(const std::wstring& name) override;

    // Appends a field as if written last (a key already held keeps its place
    // and takes the new value): how a reader of stored fields rebuilds a record.
    void add(LmJsonLinesField field);

    const std::vector<LmJsonLinesField>& fields() const { return mFields; }
    // Empties the record. The fields' memory is kept for the next writes, so
    // a record used for one event after another stops allocating once it has
    // held the largest of them; it is freed with the record.
    void clear() noexcept;

private:
    // One entry of the index: part of a key's hash and its field's position.
    struct IndexSlot {
        std::uint32_t hash = 0;
        std::uint32_t position = 0;  // the field's index + 1; 0: empty
    };

    LmJsonLinesField& slot(const std::wstring& key);
    void rebuildIndex(std::size_t slots);
    void place(IndexSlot entry);

    std::vector<LmJsonLinesField> mFields;
    // An open-addressing table of the fields' positions (a power of two in
    // size, at most half full), built once a record has more fields than a
    // linear search serves well. Positions, not keys: no key is copied twice,
    // and clearing frees nothing.
    std::vector<IndexSlot> mIndex;
    // Fields of earlier records, their texts' memory kept, taken back by the
    // next new keys (the last one first: the first key of the last record).
    std::vector<LmJsonLinesField> mSpare;
    // How many fields of the last record lie on top of mSpare in its order:
    // while this record repeats their keys, no key is searched or copied.
    std::size_t mRepeatable = 0;
    // How many of the fields mIndex holds (the first ones); the index is
    // rebuilt when a search finds it behind.
    std::size_t mIndexed = 0;
};

// Appends the UTF-8 form of one character (at most U+10FFFF) to out.
void appendUtf8(std::uint32_t c, std::string& out);

// Appends a finite number as every form of an event writes it: "%.17g",
// enough digits to read the same double back. What stands for a NaN or an
// infinity is each form's own choice, so the caller tests for them first.
void appendFiniteNumber(double value, std::string& out);

// Appends the UTF-8 form of text to out as the body of a JSON string (without
// the quotes): '"', '\\' and the characters below U+0020 escaped, and U+0085
// (NEL), U+2028 and U+2029 written as \u0085, \u2028 and \u2029 so that a
// reader that splits lines at them (as Unicode line splitters do) still sees
// one event a line; the other C1 controls are written as they are; a surrogate pair held in two
// wchar_t joined; a lone surrogate or a value above U+10FFFF written as U+FFFD. Throws
// std::bad_alloc only.
void appendJsonText(const std::wstring& text, std::string& out);

// Appends a key as appendJsonText appends a text, except that each unit it
// would write as U+FFFD (a lone surrogate, a value above U+10FFFF) and
// U+FFFD itself are written as U+FFFD followed by the unit's value in
// lowercase hexadecimal, without leading zeros, in braces: a lone U+D800 as
// "\uFFFD{d800}", U+FFFD as "\uFFFD{fffd}". Distinct keys stay distinct and
// the key can be read back (each U+FFFD written is followed by its braces); a
// key without such units is written exactly as appendJsonText writes it.
// Throws std::bad_alloc only.
void appendJsonKey(const std::wstring& key, std::string& out);

// Appends one complete line (the object and its line feed) for an event of
// the given type name with the given fields, their keys as appendJsonKey
// writes them. Throws std::bad_alloc only; on a
// throw, out may hold part of the line past its old end.
void appendJsonLine(const std::wstring& typeName, const std::vector<LmJsonLinesField>& fields,
                    std::string& out);

}  // namespace Vantrel::Lumenfold::JsonLines
