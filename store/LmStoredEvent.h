// One event as the event store keeps it, read back by LmEventStoreReader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vantrel::Lumenfold::Store {

// One typed value under its key, exactly as the event wrote it: the key
// whole (dots included), texts with every wchar_t as written.
struct LmStoredField {
    enum class Kind { Text, Int32, Int64, Double, Bool };

    std::wstring key;
    Kind kind = Kind::Text;
    std::wstring text;         // Text
    std::int64_t integer = 0;  // Int32 and Int64
    double number = 0;         // Double
    bool boolean = false;      // Bool
};

// A stored event: its row id (ids only grow; an id is never given twice in
// one store), the time it was logged, its type name and its fields in the
// order the event first wrote their keys (a key written twice holds its last
// value).
struct LmStoredEvent {
    std::int64_t id = 0;
    std::int64_t loggedAtMicros = 0;  // microseconds since 1970-01-01T00:00:00Z
    std::wstring typeName;
    std::vector<LmStoredField> fields;
};

// A row set aside (LmEventStoreReader::setAside): the event with its id, the
// reason given, and when it was set aside.
struct LmRefusedEvent {
    LmStoredEvent event;
    std::string reason;                // as given to setAside, byte for byte
    std::int64_t refusedAtMicros = 0;  // microseconds since 1970-01-01T00:00:00Z
};

}  // namespace Vantrel::Lumenfold::Store
