#pragma once

#include <cstdint>
#include <string>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::IO {

// The abstract receiver of an event's key-value writes. Every event describes
// itself through these operations; what becomes of a write is the sink's
// business. The order of the virtual operations is part of the binary
// interface shared with the host: never reorder or insert.
//
// Keys are wide texts; a sink may give them structure (the JSON log target
// splits them at '.'). No operation returns a result; a sink reports failure
// by throwing, and the writes it accepted before stay in it.
//
// Thread safety: none of its own; a sink is used by one thread at a time.
class LM_ANALYTICS_API LmKeyValueSink {
public:
    virtual ~LmKeyValueSink();

    // Two pointer-sized values under one key. The library's sinks ignore it.
    virtual void writeWordPair(const std::wstring& key, std::uintptr_t first,
                               std::uintptr_t second) = 0;
    virtual void writeInt(const std::wstring& key, std::int32_t value) = 0;
    virtual void writeDouble(const std::wstring& key, double value) = 0;
    virtual void writeString(const std::wstring& key, const std::wstring& value) = 0;
    virtual void writeBool(const std::wstring& key, bool value) = 0;
    virtual void writeInt64(const std::wstring& key, std::int64_t value) = 0;
    // Reserved for sink-specific use. The library's sinks do nothing.
    virtual void extraOperation() = 0;

protected:
    LmKeyValueSink() = default;
    LmKeyValueSink(const LmKeyValueSink&) = default;
    LmKeyValueSink& operator=(const LmKeyValueSink&) = default;
};

}  // namespace Vantrel::Lumenfold::IO
