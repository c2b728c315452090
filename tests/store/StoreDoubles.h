// Doubles of the event store tests: a scratch folder, a host event that
// writes a given list of typed fields, and readers of a store's rows.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <random>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoredEvent.h"

namespace LumenfoldStoreTest {

namespace LF = Vantrel::Lumenfold;
using LF::Store::LmStoredEvent;
using LF::Store::LmStoredField;

// A fresh folder under TMPDIR (or the system's folder for temporary files),
// removed with everything in it.
class TempDir {
public:
    TempDir() : TempDir(defaultBase()) {}
    // Either leaves mPath naming a folder that this call created or throws, so the destructor
    // never removes a folder that was there before.
    explicit TempDir(const std::string& base) {
#if defined(_WIN32)
        std::random_device random;
        for (int attempt = 0; attempt < 100 && mPath.empty(); ++attempt) {
            const std::string candidate = base + "/lm-store-" + std::to_string(random());
            std::error_code error;
            // create_directory returns true only for a folder it has just made. A name already
            // taken returns false, and the loop tries another random one, up to 100 times.
            if (std::filesystem::create_directory(candidate, error)) {
                mPath = candidate;
            }
        }
        if (mPath.empty()) {
            throw std::runtime_error("cannot make a scratch folder under " + base);
        }
#else
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and the final name is known only after the call.
        std::string pattern = base + "/lm-store-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        mPath = pattern;
#endif
    }
    // Uses the error_code overload so that a failed removal does not throw from a destructor.
    // Stores and readers declared after the TempDir are destroyed first, so their files are closed
    // by the time the folder goes.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const {
        return mPath;
    }
    std::string file(const std::string& name) const {
        return mPath + "/" + name;
    }

private:
    static std::string defaultBase() {
        if (const char* base = std::getenv("TMPDIR")) {
            return base;
        }
#if defined(_WIN32)
        // The generic form has forward slashes, which fits the "/" joins in the constructor and in
        // file().
        return std::filesystem::temp_directory_path().generic_string();
#else
        return "/tmp";
#endif
    }

    std::string mPath;
};

// Each of these makers sets the kind and the one value member that belongs to it; sameField and
// FieldsEvent::write read only that member.
inline LmStoredField textField(std::wstring key, std::wstring text) {
    LmStoredField f;
    f.key = std::move(key);
    f.kind = LmStoredField::Kind::Text;
    f.text = std::move(text);
    return f;
}
// Shares the integer member with int64Field; only the kind tells the two apart.
inline LmStoredField int32Field(std::wstring key, std::int32_t value) {
    LmStoredField f;
    f.key = std::move(key);
    f.kind = LmStoredField::Kind::Int32;
    f.integer = value;
    return f;
}
inline LmStoredField int64Field(std::wstring key, std::int64_t value) {
    LmStoredField f;
    f.key = std::move(key);
    f.kind = LmStoredField::Kind::Int64;
    f.integer = value;
    return f;
}
inline LmStoredField doubleField(std::wstring key, double value) {
    LmStoredField f;
    f.key = std::move(key);
    f.kind = LmStoredField::Kind::Double;
    f.number = value;
    return f;
}
inline LmStoredField boolField(std::wstring key, bool value) {
    LmStoredField f;
    f.key = std::move(key);
    f.kind = LmStoredField::Kind::Bool;
    f.boolean = value;
    return f;
}

// The kind is compared before the value, so an Int32 of 5 and an Int64 of 5 are different fields.
inline bool sameField(const LmStoredField& a, const LmStoredField& b) {
    if (a.key != b.key || a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case LmStoredField::Kind::Text:
            return a.text == b.text;
        case LmStoredField::Kind::Int32:
        case LmStoredField::Kind::Int64:
            return a.integer == b.integer;
        case LmStoredField::Kind::Double:
            // Bit for bit: a NaN or -0.0 must come back as it went in.
            return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
        case LmStoredField::Kind::Bool:
            return a.boolean == b.boolean;
    }
    return false;
}

// Compares position by position, so the same fields in another order do not match.
inline bool sameFields(const std::vector<LmStoredField>& a, const std::vector<LmStoredField>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameField(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// A host event that writes the given fields, in order, with the given type
// name. With throwAfter set, its write throws std::runtime_error after that
// many fields. It counts its live instances in *live when given.
class FieldsEvent : public LF::Logging::LmLoggableEvent {
public:
    // Keeps the pointer, not the count, so *live must outlast the event. The tests read it after
    // logEvent to see whether the event was deleted.
    FieldsEvent(std::wstring typeName, std::vector<LmStoredField> fields, int* live = nullptr)
        : mTypeName(std::move(typeName)), mFields(std::move(fields)), mLive(live) {
        if (mLive != nullptr) {
            ++*mLive;
        }
    }
    ~FieldsEvent() override {
        if (mLive != nullptr) {
            --*mLive;
        }
    }

    std::wstring getTypeName() const override { return mTypeName; }

    void write(LF::IO::LmKeyValueSink& sink) const override {
        long written = 0;
        for (const LmStoredField& f : mFields) {
            // Compares before it increments: with throwAfter = 2, fields 0 and 1 are written and
            // the third throws. The default of -1 never matches, since written starts at 0, and a
            // value at or above the field count never throws either.
            if (written++ == throwAfter) {
                throw std::runtime_error("event write failed");
            }
            switch (f.kind) {
                case LmStoredField::Kind::Text:
                    sink.writeString(f.key, f.text);
                    break;
                case LmStoredField::Kind::Int32:
                    // The member is 64 bits wide, but int32Field fills it from a 32-bit value, so
                    // the cast loses nothing.
                    sink.writeInt(f.key, static_cast<std::int32_t>(f.integer));
                    break;
                case LmStoredField::Kind::Int64:
                    sink.writeInt64(f.key, f.integer);
                    break;
                case LmStoredField::Kind::Double:
                    sink.writeDouble(f.key, f.number);
                    break;
                case LmStoredField::Kind::Bool:
                    sink.writeBool(f.key, f.boolean);
                    break;
            }
        }
    }

    long throwAfter = -1;

private:
    std::wstring mTypeName;
    std::vector<LmStoredField> mFields;
    int* mLive;
};

// The fields of the event number seq of a sequence: the crash and
// concurrency tests log these and check every row against them.
inline std::vector<LmStoredField> sequenceFields(std::int64_t seq) {
    // seq must stay the first field, because seqsOf in the store tests reads it from there. For
    // seq 10 the text starts with "event 10", ratio is 10 / 7, odd is false and small is 10 - 500
    // = -490. The text ends in a character outside the 16-bit range, which takes two units where
    // wchar_t is 16 bits wide.
    return {int64Field(L"seq", seq),
            textField(L"text.value", L"event " + std::to_wstring(seq) + L" \u00e9\U0001F600"),
            doubleField(L"ratio", static_cast<double>(seq) / 7.0), boolField(L"odd", seq % 2 == 1),
            int32Field(L"small", static_cast<std::int32_t>(seq % 1000) - 500)};
}

// Returned as a raw pointer because logEvent takes over the event and deletes it.
inline FieldsEvent* sequenceEvent(std::int64_t seq) {
    return new FieldsEvent(L"SequenceEvent", sequenceFields(seq));
}

// Every pending row of the store, in id order.
inline std::vector<LmStoredEvent> readAll(LF::Store::LmEventStoreReader& reader) {
    std::vector<LmStoredEvent> rows;
    // Ids start at 1, so reading after id 0 covers every row, and a limit of 0 means no limit.
    reader.readPending(0, 0, rows);
    return rows;
}

// Opens a reader for this one call, so it sees only what was committed by then and leaves no
// connection behind.
inline std::vector<LmStoredEvent> readAll(const std::string& path) {
    LF::Store::LmEventStoreReader reader(path);
    return readAll(reader);
}

}  // namespace LumenfoldStoreTest
