#pragma once

#include <cstdint>
#include <string>

namespace Vantrel::Lumenfold::Logging {

// The host's reader of key-value pairs. Each read copies the value stored
// under the key into value and answers true; for a key that is absent, or
// whose value cannot be read as that type, it answers false and leaves value
// unchanged. The order of the virtual operations is part of the binary
// interface.
//
// Failure: a read reports a missing or unconvertible value by answering false;
// it throws only what copying the value throws (std::bad_alloc).
//
// Thread safety: none of its own; a source is used by one thread at a time.
class LmKeyValueSource {
public:
    virtual ~LmKeyValueSource() = default;

    virtual bool hasKey(const std::wstring& key) const = 0;
    virtual bool readInt64(const std::wstring& key, std::int64_t& value) const = 0;
    virtual bool readDouble(const std::wstring& key, double& value) const = 0;
    virtual bool readString(const std::wstring& key, std::wstring& value) const = 0;
    virtual bool readBool(const std::wstring& key, bool& value) const = 0;

protected:
    LmKeyValueSource() = default;
    LmKeyValueSource(const LmKeyValueSource&) = default;
    LmKeyValueSource& operator=(const LmKeyValueSource&) = default;
};

}  // namespace Vantrel::Lumenfold::Logging
