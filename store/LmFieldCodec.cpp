#include "store/LmFieldCodec.h"

#include <cstdint>
#include <cstring>

namespace Vantrel::Lumenfold::Store::Detail {

namespace {

enum : unsigned char { kText = 1, kInt32 = 2, kInt64 = 3, kDouble = 4, kBool = 5 };

std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

// The length of the UTF-8 form, or false when the text takes the wide form.
bool utf8Length(const std::wstring& text, std::uint64_t& length) {
    length = 0;
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            length += 1;
        } else if (u < 0x800) {
            length += 2;
        } else if (u < 0x10000) {
            if (u >= 0xD800 && u <= 0xDFFF) {
                return false;
            }
            length += 3;
        } else if (u <= 0x10FFFF) {
            length += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Writes the UTF-8 form of a scalar text, whose length is known, at at.
void writeUtf8(const std::wstring& text, char* at) {
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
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

// True when every wchar_t is below U+0080 (one loop without branches, which
// the compiler vectorises).
bool isAscii(const std::wstring& text) {
    std::uint32_t any = 0;
    for (const wchar_t c : text) {
        any |= static_cast<std::uint32_t>(c);
    }
    return any < 0x80;
}

void writeVarint(std::uint64_t value, char*& at) {
    while (value >= 0x80) {
        *at++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<char>(value);
}

void writeWide(const std::wstring& text, char*& at) {
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        at[0] = static_cast<char>(u & 0xFF);
        at[1] = static_cast<char>((u >> 8) & 0xFF);
        at[2] = static_cast<char>((u >> 16) & 0xFF);
        at[3] = static_cast<char>((u >> 24) & 0xFF);
        at += 4;
    }
}

// The most bytes a text's encoding takes: its header and four bytes for
// every wchar_t (the wide form; the UTF-8 form takes at most as many).
std::size_t textBound(const std::wstring& text) {
    return 10 + 4 * text.size();
}

// Writes a text's encoding (header and bytes) at at, which has room for
// textBound(text) bytes, and moves at past it.
void writeText(const std::wstring& text, char*& at) {
    if (isAscii(text)) {
        writeVarint(static_cast<std::uint64_t>(text.size()) << 1, at);
        const wchar_t* from = text.data();
        for (std::size_t i = 0, n = text.size(); i < n; ++i) {
            at[i] = static_cast<char>(from[i]);
        }
        at += text.size();
        return;
    }
    std::uint64_t length = 0;
    if (utf8Length(text, length)) {
        writeVarint(length << 1, at);
        writeUtf8(text, at);
        at += length;
    } else {
        writeVarint((static_cast<std::uint64_t>(text.size()) * 4) << 1 | 1, at);
        writeWide(text, at);
    }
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
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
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

bool decodeUtf8Text(const unsigned char* data, std::size_t size, std::wstring& out) {
    out.clear();
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char b = data[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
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
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return true;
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
                std::uint64_t bits = 0;
                std::memcpy(&bits, &field.number, sizeof bits);
                for (int i = 0; i < 8; ++i) {
                    *at++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
                }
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
