// Internal: how the event store keeps texts and fields in a row.
//
// A text is kept exactly, every wchar_t as written, in one of two forms:
//   - UTF-8, when every wchar_t is a Unicode scalar value (no surrogate, at
//     most U+10FFFF): the common case, compact and readable with any SQLite
//     tool (U+0000 is kept as a zero byte);
//   - otherwise "wide": each wchar_t as a 32-bit little-endian unit, so that
//     a lone surrogate, a surrogate pair held in two wchar_t and a value
//     above U+10FFFF all come back as they were.
// The type name column holds the UTF-8 form as TEXT and the wide form as a
// BLOB. The fields column is a BLOB of fields one after the other:
//   field   = kind:u8 key:text value
//   text    = varint(byteLength * 2 + wide) bytes
//   value   = text (kind 1), zigzag varint (2: 32-bit, 3: 64-bit integer),
//             8 bytes little-endian IEEE 754 (4: double), u8 0 or 1 (5: bool)
//   varint  = unsigned LEB128, at most 10 bytes
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmStoredEvent.h"

namespace Vantrel::Lumenfold::Store::Detail {

// True when the text takes the UTF-8 form.
bool isScalarText(const std::wstring& text);
// Appends the UTF-8 form of a text for which isScalarText holds.
void appendUtf8Text(const std::wstring& text, std::string& out);
// Appends the wide form of any text.
void appendWideText(const std::wstring& text, std::string& out);
// Decode one form into out; false when the bytes are not a valid form.
bool decodeUtf8Text(const unsigned char* data, std::size_t size, std::wstring& out);
bool decodeWideText(const unsigned char* data, std::size_t size, std::wstring& out);

// Writes the encoded fields at the start of buffer and answers their length.
// The buffer is grown when it is too small and never shrunk: its size is a
// high-water mark, so that a buffer reused from row to row stops allocating
// and filling. Throws std::bad_alloc only (buffer then unchanged).
std::size_t encodeFields(const std::vector<JsonLines::LmJsonLinesField>& fields,
                         std::string& buffer);
// Replaces out by the decoded fields; false when the bytes are not a valid
// encoding (out then holds an unspecified prefix). Throws std::bad_alloc only.
bool decodeFields(const unsigned char* data, std::size_t size, std::vector<LmStoredField>& out);

}  // namespace Vantrel::Lumenfold::Store::Detail
