/*
 * Keeps an event's pairs as text in one Boost property tree. Typed writes find or append the child
 * for a key, then set its text through LmValueTranslator; reads parse that text again with Boost's
 * default translators. A pair therefore keeps no record of the type it was written as, and listing
 * or writing the event walks the same tree in its order.
 */
#include "host/LmKeyValueEvent.h"

#include <boost/property_tree/ptree.hpp>

#include "io/LmValueTranslator.h"

namespace Vantrel::Lumenfold::Logging {

namespace pt = boost::property_tree;

struct LmKeyValueEvent::Impl {
    std::wstring mTypeName;
    pt::wptree mValues;

    // The pair under key, appended with the empty text when there is none.
    pt::wptree& pair(const std::wstring& key) {
        // Unlike get_child or put, find does not split the key at dots, so "a.b" stays one direct
        // child.
        const auto found = mValues.find(key);
        if (found != mValues.not_found()) {
            return found->second;
        }
        return mValues.push_back({key, pt::wptree()})->second;
    }

    template <typename Value>
    bool read(const std::wstring& key, Value& value) const {
        const auto found = mValues.find(key);
        if (found == mValues.not_found()) {
            return false;
        }
        // The whole text must convert, apart from trailing white space: "12abc" read as an integer
        // answers false, and value is untouched because the result lands in the optional first.
        if (auto converted = found->second.get_value_optional<Value>()) {
            value = *converted;
            return true;
        }
        return false;
    }
};

LmKeyValueEvent::LmKeyValueEvent(std::wstring typeName)
    : mImpl(new Impl{std::move(typeName), {}}) {}

LmKeyValueEvent::~LmKeyValueEvent() {
    delete mImpl;
}

std::wstring LmKeyValueEvent::getTypeName() const {
    return mImpl->mTypeName;
}

// A key that was added twice through getValueTree is listed twice.
std::vector<std::wstring> LmKeyValueEvent::getKeys() const {
    std::vector<std::wstring> keys;
    keys.reserve(mImpl->mValues.size());
    for (const auto& child : mImpl->mValues) {
        keys.push_back(child.first);
    }
    return keys;
}

void LmKeyValueEvent::write(IO::LmKeyValueSink& sink) const {
    for (const auto& child : mImpl->mValues) {
        // Passes only the child's own text; anything nested below it through getValueTree is not
        // written.
        sink.writeString(child.first, child.second.data());
    }
}

void LmKeyValueEvent::writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) {}

void LmKeyValueEvent::writeInt(const std::wstring& key, std::int32_t value) {
    mImpl->pair(key).put_value(value, IO::LmValueTranslator<decltype(value)>());
}

void LmKeyValueEvent::writeDouble(const std::wstring& key, double value) {
    mImpl->pair(key).put_value(value, IO::LmValueTranslator<decltype(value)>());
}

void LmKeyValueEvent::writeString(const std::wstring& key, const std::wstring& value) {
    // Stored as it is, with no conversion that could fail.
    mImpl->pair(key).data() = value;
}

void LmKeyValueEvent::writeBool(const std::wstring& key, bool value) {
    mImpl->pair(key).put_value(value, IO::LmValueTranslator<decltype(value)>());
}

void LmKeyValueEvent::writeInt64(const std::wstring& key, std::int64_t value) {
    mImpl->pair(key).put_value(value, IO::LmValueTranslator<decltype(value)>());
}

void LmKeyValueEvent::extraOperation() {}

// True even when a typed read of the same key would fail.
bool LmKeyValueEvent::hasKey(const std::wstring& key) const {
    return mImpl->mValues.find(key) != mImpl->mValues.not_found();
}

bool LmKeyValueEvent::readInt64(const std::wstring& key, std::int64_t& value) const {
    return mImpl->read(key, value);
}

bool LmKeyValueEvent::readDouble(const std::wstring& key, double& value) const {
    return mImpl->read(key, value);
}

bool LmKeyValueEvent::readString(const std::wstring& key, std::wstring& value) const {
    // Text needs no parsing, so this also returns numbers and booleans as their stored text.
    return mImpl->read(key, value);
}

bool LmKeyValueEvent::readBool(const std::wstring& key, bool& value) const {
    return mImpl->read(key, value);
}

pt::wptree& LmKeyValueEvent::getValueTree() {
    return mImpl->mValues;
}

const pt::wptree& LmKeyValueEvent::getValueTree() const {
    return mImpl->mValues;
}

}  // namespace Vantrel::Lumenfold::Logging
