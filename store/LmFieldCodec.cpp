#include "store/LmFieldCodec.h"

#include "store/LmStoredRow.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vantrel::Lumenfold::Store::Detail {

namespace {

enum : unsigned char { kText = 1, kInt32 = 2, kInt64 = 3, kDouble = 4, kBool = 5 };

std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

// The character at text[i], which it advances past: where wchar_t has 16 bits
// a surrogate pair is one character. False for a value that is no character
// (a lone surrogate, a value above U+10FFFF), i then past that one wchar_t.
bool nextCharacter(const std::wstring& text, std::size_t& i, std::uint32_t& u) {
    u = static_cast<std::uint32_t>(text[i++]);
    if (sizeof(wchar_t) == 2 && u >= 0xD800 && u <= 0xDBFF && i < text.size()) {
        const auto low = static_cast<std::uint32_t>(text[i]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++i;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            return true;
        }
    }
    return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

// The length of the UTF-8 form, or false when the text takes the wide form.
bool utf8Length(const std::wstring& text, std::uint64_t& length) {
    length = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t u = 0;
        if (!nextCharacter(text, i, u)) {
            return false;
        }
        length += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
    }
    return true;
}

// Writes the UTF-8 form of a scalar text, whose length is known, at at.
void writeUtf8(const std::wstring& text, char* at) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t u = 0;
        nextCharacter(text, i, u);
        if (u < 0x80) {
            *at++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *at++ = static_cast<char>(0xC0 | (u >> 6));
            *at++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (u >> 12));
            *at++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (u >> 18));
            *at++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
}

// The writers below take the cursor by reference and work on a copy of it:
// a store through a char pointer may change any object, the cursor
// included, so that working on it directly would reload and store it again
// for every byte.
inline void writeVarint(std::uint64_t value, char*& cursor) {
    char* at = cursor;
    while (value >= 0x80) {
        *at++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<char>(value);
    cursor = at;
}

void writeWide(const std::wstring& text, char*& cursor) {
    char* at = cursor;
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        at[0] = static_cast<char>(u & 0xFF);
        at[1] = static_cast<char>((u >> 8) & 0xFF);
        at[2] = static_cast<char>((u >> 16) & 0xFF);
        at[3] = static_cast<char>((u >> 24) & 0xFF);
        at += 4;
    }
    cursor = at;
}

inline void writeDoubleBits(double value, char*& cursor) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char* at = cursor;
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    cursor = at + 8;
}

// The most bytes a text's encoding takes: its header and four bytes for
// every wchar_t (the wide form; the UTF-8 form takes at most as many).
inline std::size_t textBound(const std::wstring& text) {
    return 10 + 4 * text.size();
}

// Writes the encoding of a text that is not ASCII at at, and answers its end.
char* writeOtherText(const std::wstring& text, char* at) {
    std::uint64_t length = 0;
    if (utf8Length(text, length)) {
        writeVarint(length << 1, at);
        writeUtf8(text, at);
        return at + length;
    }
    writeVarint((static_cast<std::uint64_t>(text.size()) * 4) << 1 | 1, at);
    writeWide(text, at);
    return at;
}

#if defined(__SSE2__)
// Four 32-bit units at from narrowed to their low bytes, four more at from + 4
// likewise; saturating, so that a unit above 0x7F may give any byte (the
// callers test the units themselves).
inline void narrowEight(const wchar_t* from, char* to, __m128i& any) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4));
    any = _mm_or_si128(any, _mm_or_si128(low, high));
    const __m128i halves = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(halves, halves));
}
#endif

// Writes the low byte of each of the size units at from to to, and answers
// whether every unit is below 0x80: the bytes then are the text's ASCII form
// (otherwise they mean nothing). Where wchar_t has 32 bits and SSE2 is
// there, a text of four units or more goes in blocks of eight (or two of
// four), the last block overlapping the one before it rather than ending
// in a loop of single units.
inline bool narrowAscii(const wchar_t* from, std::size_t size, char* to) {
#if defined(__SSE2__)
    if constexpr (sizeof(wchar_t) == 4) {
        if (size >= 4) {
            __m128i any = _mm_setzero_si128();
            if (size >= 8) {
                narrowEight(from, to, any);
                for (std::size_t i = 8; i + 8 < size; i += 8) {
                    narrowEight(from + i, to + i, any);
                }
                narrowEight(from + size - 8, to + size - 8, any);
            } else {
                const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
                const __m128i last =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - 4));
                any = _mm_or_si128(first, last);
                const __m128i halves = _mm_packs_epi32(first, last);
                const __m128i bytes = _mm_packus_epi16(halves, halves);
                const auto head = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
                const auto tail =
                    static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
                std::memcpy(to, &head, 4);
                std::memcpy(to + size - 4, &tail, 4);
            }
            const __m128i above = _mm_and_si128(any, _mm_set1_epi32(~0x7F));
            return _mm_movemask_epi8(_mm_cmpeq_epi32(above, _mm_setzero_si128())) == 0xFFFF;
        }
    }
#endif
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto u = static_cast<std::uint32_t>(from[i]);
        any |= u;
        to[i] = static_cast<char>(u);
    }
    return any < 0x80;
}

// True when the two texts, of size units each, hold the same units. Where
// wchar_t has 32 bits and SSE2 is there, a text of four to eight units (many
// keys) is compared as its first four units and its last four, without a
// call.
inline bool sameUnits(const wchar_t* a, const wchar_t* b, std::size_t size) {
#if defined(__SSE2__)
    if constexpr (sizeof(wchar_t) == 4) {
        if (size >= 4 && size <= 8) {
            const auto same = [a, b](std::size_t at) {
                return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
            };
            return _mm_movemask_epi8(_mm_and_si128(same(0), same(size - 4))) == 0xFFFF;
        }
    }
#endif
    return std::memcmp(a, b, size * sizeof(wchar_t)) == 0;
}

// Writes a text's encoding (header and bytes) at the cursor, which has room
// for textBound(text) bytes, and moves the cursor past it.
inline void writeText(const std::wstring& text, char*& cursor) {
    // The ASCII form is written while the text is tested, in one pass; a
    // text that is not ASCII is written again over it (never past where
    // its own encoding ends).
    char* at = cursor;
    const std::size_t size = text.size();
    writeVarint(static_cast<std::uint64_t>(size) << 1, at);
    cursor = narrowAscii(text.data(), size, at) ? at + size : writeOtherText(text, cursor);
}

// Reads the encoding from a cursor; every read checks the end.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : mAt(data), mEnd(data + size) {}

    bool done() const { return mAt == mEnd; }

    bool byte(unsigned char& value) {
        if (mAt == mEnd) {
            return false;
        }
        value = *mAt++;
        return true;
    }

    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            unsigned char b = 0;
            if (!byte(b) || (shift == 63 && b > 1)) {
                return false;
            }
            value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

    bool text(std::wstring& out) {
        std::uint64_t header = 0;
        if (!varint(header)) {
            return false;
        }
        const std::uint64_t length = header >> 1;
        if (length > static_cast<std::uint64_t>(mEnd - mAt)) {
            return false;
        }
        const unsigned char* start = mAt;
        mAt += length;
        return (header & 1) != 0 ? decodeWideText(start, static_cast<std::size_t>(length), out)
                                 : decodeUtf8Text(start, static_cast<std::size_t>(length), out);
    }

    bool fixed64(std::uint64_t& value) {
        if (mEnd - mAt < 8) {
            return false;
        }
        value = 0;
        for (int i = 7; i >= 0; --i) {
            value = value << 8 | mAt[i];
        }
        mAt += 8;
        return true;
    }

private:
    const unsigned char* mAt;
    const unsigned char* mEnd;
};

}  // namespace

bool isScalarText(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t u = 0;
        if (!nextCharacter(text, i, u)) {
            return false;
        }
    }
    return true;
}

void appendUtf8Text(const std::wstring& text, std::string& out) {
    std::uint64_t length = 0;
    utf8Length(text, length);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    writeUtf8(text, &out[0] + start);
}

void appendWideText(const std::wstring& text, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + text.size() * 4);
    char* at = &out[start];
    writeWide(text, at);
}

namespace {

// Calls emit with each scalar value of the bytes read as strict UTF-8 (no
// overlong form, no surrogate, nothing above U+10FFFF); false at the first
// byte that breaks those rules. The one reader of a stored UTF-8 text.
template <typename Emit>
bool forEachUtf8Scalar(const unsigned char* data, std::size_t size, Emit&& emit) {
    std::size_t i = 0;
    while (i < size) {
        const unsigned char b = data[i];
        if (b < 0x80) {
            emit(static_cast<std::uint32_t>(b));
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t c = 0;
        std::uint32_t least = 0;
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (size - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = data[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = c << 6 | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        emit(c);
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool decodeUtf8Text(const unsigned char* data, std::size_t size, std::wstring& out) {
    out.clear();
    out.reserve(size);
    return forEachUtf8Scalar(data, size, [&out](std::uint32_t c) {
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    });
}

bool decodeWideText(const unsigned char* data, std::size_t size, std::wstring& out) {
    out.clear();
    if (size % 4 != 0) {
        return false;
    }
    out.resize(size / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* at = data + i * 4;
        const std::uint32_t u =
            static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
            static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
        if constexpr (sizeof(wchar_t) < 4) {
            if (u > 0xFFFF) {
                return false;  // written where wchar_t is wider
            }
        }
        out[i] = static_cast<wchar_t>(u);
    }
    return true;
}

std::size_t encodeFields(const std::vector<JsonLines::LmJsonLinesField>& fields,
                         std::string& buffer) {
    using Kind = JsonLines::LmJsonLinesField::Kind;
    // Room for the largest encoding first, so that the fields are written
    // through a cursor: the buffer keeps its size from one row to the next
    // and is filled only when it grows.
    std::size_t bound = 0;
    for (const JsonLines::LmJsonLinesField& field : fields) {
        bound += 1 + textBound(field.key) + (field.kind == Kind::Text ? textBound(field.text) : 10);
    }
    if (buffer.size() < bound) {
        buffer.resize(bound);
    }
    char* const begin = &buffer[0];
    char* at = begin;
    for (const JsonLines::LmJsonLinesField& field : fields) {
        switch (field.kind) {
            case Kind::Text:
                *at++ = static_cast<char>(kText);
                writeText(field.key, at);
                writeText(field.text, at);
                break;
            case Kind::Int32:
            case Kind::Int64:
                *at++ = static_cast<char>(field.kind == Kind::Int32 ? kInt32 : kInt64);
                writeText(field.key, at);
                writeVarint(zigzag(field.integer), at);
                break;
            case Kind::Double: {
                *at++ = static_cast<char>(kDouble);
                writeText(field.key, at);
                writeDoubleBits(field.number, at);
                break;
            }
            case Kind::Bool:
                *at++ = static_cast<char>(kBool);
                writeText(field.key, at);
                *at++ = field.boolean ? '\1' : '\0';
                break;
        }
    }
    return static_cast<std::size_t>(at - begin);
}

void FieldsWriter::start() noexcept {
    if (mWriting) {
        // The writes not finished may have covered where the last row's
        // keys are: they are written again.
        for (std::size_t i = 0; i < mKeyCount; ++i) {
            mKeys[i].rowAt = kNowhere;
        }
    }
    mWriting = true;
    mUsed = 0;
    mNext = 0;
    mDiverted = false;
}

inline char* FieldsWriter::nextField(unsigned char kind, const std::wstring& key,
                                     std::size_t valueBound) {
    if (mDiverted) {
        return nullptr;
    }
    if (mNext == mKeyCount || mKeys[mNext].text.size() != key.size() ||
        !sameUnits(mKeys[mNext].text.data(), key.data(), key.size())) {
        divert();
        return nullptr;
    }
    Key& held = mKeys[mNext];
    const std::size_t need = mUsed + 1 + held.size + valueBound;
    if (mRow.size() < need) {
        mRow.resize(need < 2 * mRow.size() ? 2 * mRow.size() : need);
    }
    char* at = &mRow[mUsed];
    // Where the last row wrote this field, its kind and key are still there
    // when every field before it took as many bytes as in that row: each
    // write ends where its field ends, so nothing wrote past mUsed yet.
    if (held.rowAt != mUsed || held.kind != kind) {
        *at = static_cast<char>(kind);
        std::memcpy(at + 1, mKeyBytes.data() + held.at, held.size);
        held.rowAt = mUsed;
        held.kind = kind;
    }
    ++mNext;
    return at + 1 + held.size;
}

void FieldsWriter::divert() {
    mRecord.clear();
    // Cannot fail: the bytes are this writer's own encoding.
    static_cast<void>(
        decodeFields(reinterpret_cast<const unsigned char*>(mRow.data()), mUsed, mDecoded));
    for (LmStoredField& stored : mDecoded) {
        switch (stored.kind) {
            case LmStoredField::Kind::Text:
                mRecord.writeString(stored.key, stored.text);
                break;
            case LmStoredField::Kind::Int32:
                mRecord.writeInt(stored.key, static_cast<std::int32_t>(stored.integer));
                break;
            case LmStoredField::Kind::Int64:
                mRecord.writeInt64(stored.key, stored.integer);
                break;
            case LmStoredField::Kind::Double:
                mRecord.writeDouble(stored.key, stored.number);
                break;
            case LmStoredField::Kind::Bool:
                mRecord.writeBool(stored.key, stored.boolean);
                break;
        }
    }
    mDiverted = true;
}

void FieldsWriter::writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) {}
void FieldsWriter::extraOperation() {}

void FieldsWriter::writeString(const std::wstring& key, const std::wstring& value) {
    if (char* at = nextField(kText, key, textBound(value))) {
        writeText(value, at);
        mUsed = static_cast<std::size_t>(at - &mRow[0]);
        return;
    }
    mRecord.writeString(key, value);
}

void FieldsWriter::writeInt(const std::wstring& key, std::int32_t value) {
    if (char* at = nextField(kInt32, key, 10)) {
        writeVarint(zigzag(value), at);
        mUsed = static_cast<std::size_t>(at - &mRow[0]);
        return;
    }
    mRecord.writeInt(key, value);
}

void FieldsWriter::writeInt64(const std::wstring& key, std::int64_t value) {
    if (char* at = nextField(kInt64, key, 10)) {
        writeVarint(zigzag(value), at);
        mUsed = static_cast<std::size_t>(at - &mRow[0]);
        return;
    }
    mRecord.writeInt64(key, value);
}

void FieldsWriter::writeDouble(const std::wstring& key, double value) {
    if (char* at = nextField(kDouble, key, 8)) {
        writeDoubleBits(value, at);
        mUsed = static_cast<std::size_t>(at - &mRow[0]);
        return;
    }
    mRecord.writeDouble(key, value);
}

void FieldsWriter::writeBool(const std::wstring& key, bool value) {
    if (char* at = nextField(kBool, key, 1)) {
        *at++ = value ? '\1' : '\0';
        mUsed = static_cast<std::size_t>(at - &mRow[0]);
        return;
    }
    mRecord.writeBool(key, value);
}

std::size_t FieldsWriter::finish() {
    if (!mDiverted) {
        // A prefix of the previous row's keys: still distinct, still in order.
        mKeyCount = mNext;
    } else {
        mUsed = encodeFields(mRecord.fields(), mRow);
        keepKeys();
    }
    mWriting = false;
    return mUsed;
}

void FieldsWriter::keepKeys() noexcept {
    // Any prefix of the record's keys serves: when memory runs out, the keys
    // kept so far are the ones the next row is compared with.
    mKeyCount = 0;
    std::size_t bytes = 0;
    try {
        const auto& fields = mRecord.fields();
        if (mKeys.size() < fields.size()) {
            mKeys.resize(fields.size());
        }
        for (const JsonLines::LmJsonLinesField& field : fields) {
            Key& key = mKeys[mKeyCount];
            key.rowAt = kNowhere;  // the row's bytes are copied at the next row
            key.text = field.key;
            const std::size_t bound = textBound(field.key);
            if (mKeyBytes.size() < bytes + bound) {
                mKeyBytes.resize(2 * (bytes + bound));
            }
            char* at = &mKeyBytes[bytes];
            writeText(field.key, at);
            key.at = bytes;
            key.size = static_cast<std::size_t>(at - &mKeyBytes[bytes]);
            bytes += key.size;
            ++mKeyCount;
        }
    } catch (const std::bad_alloc&) {
    }
}

bool decodeFields(const unsigned char* data, std::size_t size, std::vector<LmStoredField>& out) {
    out.clear();
    Reader reader(data, size);
    while (!reader.done()) {
        unsigned char kind = 0;
        reader.byte(kind);
        LmStoredField field;
        if (!reader.text(field.key)) {
            return false;
        }
        switch (kind) {
            case kText:
                field.kind = LmStoredField::Kind::Text;
                if (!reader.text(field.text)) {
                    return false;
                }
                break;
            case kInt32:
            case kInt64: {
                std::uint64_t value = 0;
                if (!reader.varint(value)) {
                    return false;
                }
                field.integer = unzigzag(value);
                field.kind =
                    kind == kInt32 ? LmStoredField::Kind::Int32 : LmStoredField::Kind::Int64;
                if (kind == kInt32 && (field.integer < INT32_MIN || field.integer > INT32_MAX)) {
                    return false;
                }
                break;
            }
            case kDouble: {
                std::uint64_t bits = 0;
                if (!reader.fixed64(bits)) {
                    return false;
                }
                field.kind = LmStoredField::Kind::Double;
                std::memcpy(&field.number, &bits, sizeof bits);
                break;
            }
            case kBool: {
                unsigned char value = 0;
                if (!reader.byte(value) || value > 1) {
                    return false;
                }
                field.kind = LmStoredField::Kind::Bool;
                field.boolean = value == 1;
                break;
            }
            default:
                return false;
        }
        out.push_back(std::move(field));
    }
    return true;
}

}  // namespace Vantrel::Lumenfold::Store::Detail

namespace Vantrel::Lumenfold::Store {

namespace {

// True when decodeUtf8Text accepts the bytes: the same rules, nothing built.
bool isStoredUtf8(const unsigned char* data, std::size_t size) noexcept {
    return Detail::forEachUtf8Scalar(data, size, [](std::uint32_t) {});
}

// True when decodeWideText accepts the bytes.
bool isStoredWide(const unsigned char* data, std::size_t size) noexcept {
    if (size % 4 != 0) {
        return false;
    }
    if constexpr (sizeof(wchar_t) < 4) {
        for (std::size_t i = 0; i < size; i += 4) {
            if (data[i + 2] != 0 || data[i + 3] != 0) {
                return false;  // written where wchar_t is wider
            }
        }
    }
    return true;
}

bool readVarint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) noexcept {
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (at == end) {
            return false;
        }
        const unsigned char b = *at++;
        if (shift == 63 && b > 1) {
            return false;
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

bool readText(const unsigned char*& at, const unsigned char* end, LmStoredText& text) noexcept {
    std::uint64_t header = 0;
    if (!readVarint(at, end, header)) {
        return false;
    }
    const std::uint64_t length = header >> 1;
    if (length > static_cast<std::uint64_t>(end - at)) {
        return false;
    }
    text.data = reinterpret_cast<const char*>(at);
    text.size = static_cast<std::size_t>(length);
    text.wide = (header & 1) != 0;
    at += length;
    return Detail::isStoredText(text);
}

}  // namespace

bool Detail::isStoredText(const LmStoredText& text) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data);
    return text.wide ? isStoredWide(data, text.size) : isStoredUtf8(data, text.size);
}

LmStoredFieldCursor::LmStoredFieldCursor(const LmStoredRow& row) noexcept
    : LmStoredFieldCursor(row.fields.data(), row.fields.size()) {}

LmStoredFieldCursor::LmStoredFieldCursor(const char* fields, std::size_t size) noexcept
    : mAt(reinterpret_cast<const unsigned char*>(fields)),
      mEnd(reinterpret_cast<const unsigned char*>(fields) + size) {}

bool LmStoredFieldCursor::next(LmStoredFieldView& field) noexcept {
    if (mFailed || mAt == mEnd) {
        return false;
    }
    enum : unsigned char { kText = 1, kInt32 = 2, kInt64 = 3, kDouble = 4, kBool = 5 };
    field = LmStoredFieldView();
    const unsigned char kind = *mAt++;
    bool ok = readText(mAt, mEnd, field.key);
    if (ok) {
        switch (kind) {
            case kText:
                field.kind = LmStoredField::Kind::Text;
                ok = readText(mAt, mEnd, field.text);
                break;
            case kInt32:
            case kInt64: {
                std::uint64_t value = 0;
                ok = readVarint(mAt, mEnd, value);
                field.integer = static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
                field.kind =
                    kind == kInt32 ? LmStoredField::Kind::Int32 : LmStoredField::Kind::Int64;
                ok = ok &&
                     (kind == kInt64 || (field.integer >= INT32_MIN && field.integer <= INT32_MAX));
                break;
            }
            case kDouble: {
                ok = mEnd - mAt >= 8;
                if (ok) {
                    std::uint64_t bits = 0;
                    for (int i = 7; i >= 0; --i) {
                        bits = bits << 8 | mAt[i];
                    }
                    mAt += 8;
                    field.kind = LmStoredField::Kind::Double;
                    std::memcpy(&field.number, &bits, sizeof bits);
                }
                break;
            }
            case kBool:
                ok = mAt != mEnd && *mAt <= 1;
                if (ok) {
                    field.kind = LmStoredField::Kind::Bool;
                    field.boolean = *mAt++ == 1;
                }
                break;
            default:
                ok = false;
                break;
        }
    }
    if (!ok) {
        mFailed = true;
    }
    return ok;
}

void decodeStoredText(const LmStoredText& text, std::wstring& out) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data);
    // The row was checked when it was read: both decoders succeed.
    if (text.wide) {
        Detail::decodeWideText(data, text.size, out);
    } else {
        Detail::decodeUtf8Text(data, text.size, out);
    }
}

void decodeStoredRow(const LmStoredRow& row, LmStoredEvent& out) {
    out.id = row.id;
    out.loggedAtMicros = row.loggedAtMicros;
    decodeStoredText(typeNameOf(row), out.typeName);
    out.fields.clear();
    LmStoredFieldCursor cursor(row);
    LmStoredFieldView view;
    while (cursor.next(view)) {
        LmStoredField field;
        field.kind = view.kind;
        decodeStoredText(view.key, field.key);
        if (view.kind == LmStoredField::Kind::Text) {
            decodeStoredText(view.text, field.text);
        }
        field.integer = view.integer;
        field.number = view.number;
        field.boolean = view.boolean;
        out.fields.push_back(std::move(field));
    }
}

}  // namespace Vantrel::Lumenfold::Store
