#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "host/LmKeyValueSource.h"
#include "io/LmExport.h"
#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::Logging {

// The host's key-value event: an ordered set of texts under keys, which is at
// once a loggable event (it reports and writes its pairs), a sink (writes
// store pairs in it) and a source (reads copy them out).
//
// Each pair is one child of the root of the value tree, under its whole key:
// a key with '.' is one child, not a path. A write to a key that exists
// replaces its value in place; a new key is appended. Typed writes store the
// value's text as the JSON log target does (decimal integers, doubles with 17
// significant digits, "true"/"false", under the process's global locale);
// writeWordPair and extraOperation store nothing.
//
// Ownership: submitted with LmAnalyticsLog::addAction or addUnencryptedAction,
// the event belongs to the library from the call on (except when
// addUnencryptedAction throws before it submits the event: the caller then
// keeps it).
//
// Failure: writes throw std::bad_alloc, or boost::property_tree::ptree_bad_data
// when a value cannot be converted (also when memory runs out inside the
// conversion stream); the pair then exists with the empty text if it was new,
// or keeps its old text.
//
// Thread safety: none; one thread at a time.
class LM_HOST_LOGGING_API LmKeyValueEvent : public LmLoggableEvent,
                                            public IO::LmKeyValueSink,
                                            public LmKeyValueSource {
public:
    explicit LmKeyValueEvent(std::wstring typeName = L"KeyValueEvent");
    ~LmKeyValueEvent() override;

    // LmLoggableEvent: the type name given at construction; the keys in the
    // event's order; write passes every pair to the sink with writeString.
    std::wstring getTypeName() const override;
    std::vector<std::wstring> getKeys() const override;
    void write(IO::LmKeyValueSink& sink) const override;

    // LmKeyValueSink.
    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override;
    void writeInt(const std::wstring& key, std::int32_t value) override;
    void writeDouble(const std::wstring& key, double value) override;
    void writeString(const std::wstring& key, const std::wstring& value) override;
    void writeBool(const std::wstring& key, bool value) override;
    void writeInt64(const std::wstring& key, std::int64_t value) override;
    void extraOperation() override;

    // LmKeyValueSource: reads the first pair with exactly that key.
    bool hasKey(const std::wstring& key) const override;
    bool readInt64(const std::wstring& key, std::int64_t& value) const override;
    bool readDouble(const std::wstring& key, double& value) const override;
    bool readString(const std::wstring& key, std::wstring& value) const override;
    bool readBool(const std::wstring& key, bool& value) const override;

    // The value tree: the pairs are the root's children, in the event's order.
    // Changing the tree changes the event; the reference is valid for the
    // event's life. Virtual so that the analytics library reaches the tree
    // without linking this library.
    virtual boost::property_tree::wptree& getValueTree();
    virtual const boost::property_tree::wptree& getValueTree() const;

private:
    struct Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Logging
