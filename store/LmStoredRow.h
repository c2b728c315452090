// One event as its row holds it, for a reader that writes the texts on
// without turning them into wide strings (an exporter writing UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/LmExport.h"
#include "store/LmStoredEvent.h"

namespace Vantrel::Lumenfold::Store {

// A text as the store keeps it: UTF-8 (valid, every character a Unicode
// scalar value, U+0000 a zero byte) when every wchar_t of the text was one;
// otherwise wide: each wchar_t as a 32-bit little-endian unit, as written
// (lone surrogates, a pair held in two wchar_t, values above U+10FFFF).
// The bytes belong to the row the text was taken from.
struct LmStoredText {
    const char* data = nullptr;
    std::size_t size = 0;  // bytes; a multiple of 4 when wide
    bool wide = false;
};

// A row of the store: its id, its logged time, and its type name and fields
// in the store's own encoding, checked when the row was read (every row
// handed out decodes). The buffers are reused from row to row.
struct LmStoredRow {
    std::int64_t id = 0;
    std::int64_t loggedAtMicros = 0;
    std::string typeName;  // the type name's bytes, in the form typeWide says
    bool typeWide = false;
    std::string fields;  // the encoded fields; walk them with LmStoredFieldCursor
};

// One field of a row: its texts point into the row.
struct LmStoredFieldView {
    LmStoredField::Kind kind = LmStoredField::Kind::Text;
    LmStoredText key;
    LmStoredText text;         // Text
    std::int64_t integer = 0;  // Int32 and Int64
    double number = 0;         // Double
    bool boolean = false;      // Bool
};

// Walks a row's fields in their order. The row must outlive the cursor and
// stay unchanged. Allocates nothing.
class LM_STORE_API LmStoredFieldCursor final {
public:
    explicit LmStoredFieldCursor(const LmStoredRow& row) noexcept;
    LmStoredFieldCursor(const char* fields, std::size_t size) noexcept;

    // Sets field to the next field and answers true; false at the end, or
    // when the bytes do not decode (then failed() is true).
    bool next(LmStoredFieldView& field) noexcept;
    bool failed() const noexcept { return mFailed; }

private:
    const unsigned char* mAt;
    const unsigned char* mEnd;
    bool mFailed = false;
};

// The row's type name as a text.
inline LmStoredText typeNameOf(const LmStoredRow& row) noexcept {
    return LmStoredText{row.typeName.data(), row.typeName.size(), row.typeWide};
}

// Replaces out by the wchar_t of a text, exactly as the event wrote them.
// Throws std::bad_alloc only.
LM_STORE_API void decodeStoredText(const LmStoredText& text, std::wstring& out);

// Replaces out by the event a row holds (as LmEventStoreReader::readPending
// reads it). Throws std::bad_alloc only.
LM_STORE_API void decodeStoredRow(const LmStoredRow& row, LmStoredEvent& out);

}  // namespace Vantrel::Lumenfold::Store
