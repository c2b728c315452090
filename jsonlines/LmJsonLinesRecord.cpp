#include "jsonlines/LmJsonLinesRecord.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

namespace Vantrel::Lumenfold::JsonLines {

namespace {

// Up to this many fields a linear search beats hashing every key.
constexpr std::size_t kLinearFields = 16;

void appendValue(const LmJsonLinesField& field, std::string& out) {
    switch (field.kind) {
        case LmJsonLinesField::Kind::Text:
            out.push_back('"');
            appendJsonText(field.text, out);
            out.push_back('"');
            return;
        case LmJsonLinesField::Kind::Int32:
        case LmJsonLinesField::Kind::Int64:
            out += std::to_string(field.integer);
            return;
        case LmJsonLinesField::Kind::Double: {
            if (!std::isfinite(field.number)) {
                out += "null";
                return;
            }
            appendFiniteNumber(field.number, out);
            return;
        }
        case LmJsonLinesField::Kind::Bool:
            out += field.boolean ? "true" : "false";
            return;
    }
}

}  // namespace

void LmJsonLinesRecord::writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) {}

void LmJsonLinesRecord::writeInt(const std::wstring& key, std::int32_t value) {
    LmJsonLinesField& field = slot(key);
    field.kind = LmJsonLinesField::Kind::Int32;
    field.integer = value;
}

void LmJsonLinesRecord::writeDouble(const std::wstring& key, double value) {
    LmJsonLinesField& field = slot(key);
    field.kind = LmJsonLinesField::Kind::Double;
    field.number = value;
}

void LmJsonLinesRecord::writeString(const std::wstring& key, const std::wstring& value) {
    LmJsonLinesField& field = slot(key);
    field.text = value;
    field.kind = LmJsonLinesField::Kind::Text;
}

void LmJsonLinesRecord::writeBool(const std::wstring& key, bool value) {
    LmJsonLinesField& field = slot(key);
    field.kind = LmJsonLinesField::Kind::Bool;
    field.boolean = value;
}

void LmJsonLinesRecord::writeInt64(const std::wstring& key, std::int64_t value) {
    LmJsonLinesField& field = slot(key);
    field.kind = LmJsonLinesField::Kind::Int64;
    field.integer = value;
}

void LmJsonLinesRecord::extraOperation() {}
void LmJsonLinesRecord::beginRecord(const std::wstring&) {}
void LmJsonLinesRecord::endRecord(const std::wstring&) {}

void LmJsonLinesRecord::add(LmJsonLinesField field) {
    LmJsonLinesField& held = slot(field.key);
    held = std::move(field);
}

void LmJsonLinesRecord::clear() noexcept {
    // Moving a field moves its texts' buffers and cannot throw; the spare
    // list only grows past the largest record it kept, and when it cannot,
    // the field is freed instead (and the next record is not taken for a
    // repetition, since the spare fields are no longer in its order).
    std::size_t moved = 0;
    bool inOrder = true;
    while (!mFields.empty()) {
        if (mSpare.size() < mSpare.capacity()) {
            mSpare.push_back(std::move(mFields.back()));
            ++moved;
        } else {
            try {
                mSpare.reserve(mSpare.size() + mFields.size());
                mSpare.push_back(std::move(mFields.back()));
                ++moved;
            } catch (...) {
                inOrder = false;
            }
        }
        mFields.pop_back();
    }
    mIndex.clear();
    mIndexed = 0;
    mRepeatable = inOrder ? moved : 0;
}

namespace {

std::uint32_t hashOf(const std::wstring& key) {
    return static_cast<std::uint32_t>(std::hash<std::wstring>()(key));
}

}  // namespace

LmJsonLinesField& LmJsonLinesRecord::slot(const std::wstring& key) {
    // While the record writes the previous record's keys in its order, the
    // next spare field holds the next of them: a key that differs from every
    // key held (all are earlier keys of that record, whose keys are
    // distinct), so it is taken without a search and its key is not copied.
    // The index is not kept meanwhile; a search builds it when it needs it.
    if (mFields.size() < mRepeatable) {
        if (mSpare.back().key == key && mFields.size() < mFields.capacity()) {
            mFields.push_back(std::move(mSpare.back()));
            mSpare.pop_back();
            LmJsonLinesField& reused = mFields.back();
            reused.kind = LmJsonLinesField::Kind::Text;
            reused.text.clear();
            reused.integer = 0;
            reused.number = 0;
            reused.boolean = false;
            return reused;
        }
        mRepeatable = 0;
    }
    const bool indexed = mFields.size() >= kLinearFields;
    std::uint32_t hash = 0;
    if (!indexed) {
        for (LmJsonLinesField& field : mFields) {
            if (field.key == key) {
                return field;
            }
        }
    } else {
        if (mIndexed != mFields.size()) {
            rebuildIndex(4 * kLinearFields);
        }
        hash = hashOf(key);
        const std::size_t mask = mIndex.size() - 1;
        for (std::size_t at = hash & mask; mIndex[at].position != 0; at = (at + 1) & mask) {
            LmJsonLinesField& field = mFields[mIndex[at].position - 1];
            if (mIndex[at].hash == hash && field.key == key) {
                return field;
            }
        }
        // Grown before the field is added, so that adding it cannot fail
        // half way.
        if (2 * (mFields.size() + 1) > mIndex.size()) {
            rebuildIndex(2 * mIndex.size());
        }
    }
    if (mSpare.empty()) {
        mFields.emplace_back();
    } else {
        // A failed growth leaves the spare field where it was.
        mFields.push_back(std::move(mSpare.back()));
        mSpare.pop_back();
        LmJsonLinesField& reused = mFields.back();
        reused.kind = LmJsonLinesField::Kind::Text;
        reused.text.clear();
        reused.integer = 0;
        reused.number = 0;
        reused.boolean = false;
    }
    try {
        mFields.back().key = key;
    } catch (...) {
        mFields.pop_back();
        throw;
    }
    if (indexed) {
        place(IndexSlot{hash, static_cast<std::uint32_t>(mFields.size())});
        mIndexed = mFields.size();
    }
    return mFields.back();
}

// Indexes every field in a table of at least the given size (a power of two,
// more than twice the fields), in place when the table's memory suffices; on
// std::bad_alloc the old table stays.
void LmJsonLinesRecord::rebuildIndex(std::size_t slots) {
    while (slots < 2 * (mFields.size() + 1)) {
        slots *= 2;
    }
    if (slots <= mIndex.capacity()) {
        mIndex.assign(slots, IndexSlot{});
    } else {
        std::vector<IndexSlot> table(slots);
        table.swap(mIndex);
    }
    for (std::size_t i = 0; i < mFields.size(); ++i) {
        place(IndexSlot{hashOf(mFields[i].key), static_cast<std::uint32_t>(i + 1)});
    }
    mIndexed = mFields.size();
}

void LmJsonLinesRecord::place(IndexSlot entry) {
    const std::size_t mask = mIndex.size() - 1;
    std::size_t at = entry.hash & mask;
    while (mIndex[at].position != 0) {
        at = (at + 1) & mask;
    }
    mIndex[at] = entry;
}

void appendFiniteNumber(double value, std::string& out) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.17g", value);
    out.append(text, static_cast<std::size_t>(n));
}

void appendUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// The body of appendJsonText and appendJsonKey: with marked, each unit
// written as U+FFFD is followed by its value in braces.
void appendJsonTextMarked(const std::wstring& text, bool marked, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case 0x85:
                out += "\\u0085";
                continue;
            case 0x2028:
                out += "\\u2028";
                continue;
            case 0x2029:
                out += "\\u2029";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || (marked && c == 0xFFFD)) {
            appendUtf8(0xFFFD, out);
            if (marked) {
                char unit[16];
                std::snprintf(unit, sizeof unit, "{%x}", static_cast<unsigned>(c));
                out += unit;
            }
            continue;
        }
        appendUtf8(c, out);
    }
}

}  // namespace

void appendJsonText(const std::wstring& text, std::string& out) {
    appendJsonTextMarked(text, false, out);
}

void appendJsonKey(const std::wstring& key, std::string& out) {
    appendJsonTextMarked(key, true, out);
}

void appendJsonLine(const std::wstring& typeName, const std::vector<LmJsonLinesField>& fields,
                    std::string& out) {
    out += "{\"type\":\"";
    appendJsonText(typeName, out);
    out += "\",\"fields\":{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out.push_back('"');
        appendJsonKey(fields[i].key, out);
        out += "\":";
        appendValue(fields[i], out);
    }
    out += "}}\n";
}

}  // namespace Vantrel::Lumenfold::JsonLines
