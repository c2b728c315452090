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
#include <cstdint>
#include <string>
#include <vector>

#include "io/LmKeyValueSink.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "store/LmStoredEvent.h"
#include "store/LmStoredRow.h"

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

// True when the bytes of a text are a valid form (the decoder of its form
// accepts them).
bool isStoredText(const LmStoredText& text) noexcept;

// Writes the encoded fields at the start of buffer and answers their length.
// The buffer is grown when it is too small and never shrunk: its size is a
// high-water mark, so that a buffer reused from row to row stops allocating
// and filling. Throws std::bad_alloc only (buffer then unchanged).
std::size_t encodeFields(const std::vector<JsonLines::LmJsonLinesField>& fields,
                         std::string& buffer);
// The fields of an event's writes, encoded as they are written: the bytes
// are those encodeFields writes for the record the same writes make (a key
// written again keeps its first place and takes its last value). While the
// writes repeat the previous row's keys in its order, each key is compared
// with that row's and its encoding copied (or left where that row wrote it,
// when the fields before it took as many bytes as there); at the first
// other key the writes so far go to a record (decoded back from the row),
// which takes the rest, and finish encodes it. Its buffers keep their largest size, so that
// rows of a repeated shape allocate nothing.
// Failure: std::bad_alloc only. Thread safety: one thread at a time.
class FieldsWriter final : public IO::LmKeyValueSink {
public:
    // Before an event's writes: forgets any writes not finished.
    void start() noexcept;
    // After them: answers the encoding's length; its bytes start at data().
    std::size_t finish();
    const char* data() const noexcept { return mRow.data(); }

    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override;
    void writeInt(const std::wstring& key, std::int32_t value) override;
    void writeDouble(const std::wstring& key, double value) override;
    void writeString(const std::wstring& key, const std::wstring& value) override;
    void writeBool(const std::wstring& key, bool value) override;
    void writeInt64(const std::wstring& key, std::int64_t value) override;
    void extraOperation() override;

private:
    // Where the next field's value is written after its kind and key, with
    // room for valueBound bytes; nullptr once the writes left the previous
    // row's keys (the record takes them then).
    char* nextField(unsigned char kind, const std::wstring& key, std::size_t valueBound);
    // Hands the fields written so far to the record.
    void divert();
    // Keeps the record's keys and their encodings for the next row.
    void keepKeys() noexcept;

    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
    struct Key {
        std::wstring text;
        std::size_t at = 0;  // its encoding in mKeyBytes
        std::size_t size = 0;
        // Where the last row has this field's kind and key in mRow
        // (kNowhere: not known), and its kind.
        std::size_t rowAt = kNowhere;
        unsigned char kind = 0;
    };
    // The previous row's keys (distinct, in its order): the first mKeyCount.
    std::vector<Key> mKeys;
    std::size_t mKeyCount = 0;
    std::string mKeyBytes;
    // This row: mUsed bytes of mRow hold its first mNext fields.
    std::string mRow;
    std::size_t mUsed = 0;
    std::size_t mNext = 0;
    bool mDiverted = false;
    // Between start and a finish that succeeded.
    bool mWriting = false;
    JsonLines::LmJsonLinesRecord mRecord;
    std::vector<LmStoredField> mDecoded;
};

// Replaces out by the decoded fields; false when the bytes are not a valid
// encoding (out then holds an unspecified prefix). Throws std::bad_alloc only.
bool decodeFields(const unsigned char* data, std::size_t size, std::vector<LmStoredField>& out);

}  // namespace Vantrel::Lumenfold::Store::Detail
