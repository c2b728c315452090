#include "logging/LmJsonLogTarget.h"

#include <algorithm>
#include <ostream>
#include <type_traits>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "io/LmUtf16.h"

namespace Vantrel::Lumenfold::Logging {

namespace pt = boost::property_tree;

class LmJsonLogTarget::Impl {
public:
    explicit Impl(std::wostream& stream) : mStream(&stream) {}
    virtual ~Impl() = default;

    template <typename Value>
    void put(const std::wstring& key, const Value& value);

    std::wostream* mStream;
    bool mPretty = true;
    pt::wptree mTree;

private:
    pt::wptree& nodeEndingInSeparator(const std::wstring& key);
};

namespace {

constexpr wchar_t kSeparator = L'.';

// The text as UTF-16 code units: the text itself when it is in that form
// already, otherwise its split copy in scratch.
const std::wstring& unitsOf(const std::wstring& text, std::wstring& scratch) {
    if (!IO::Utf16::needsSplitting(text)) {
        return text;
    }
    scratch = text;
    IO::Utf16::splitInPlace(scratch);
    return scratch;
}

}  // namespace

// The property tree's path cannot name a last segment that is empty, so a key
// that ends in '.' is walked here: every '.' separates two names, and "a." is
// the child with the empty name below "a", for its first write and every
// later one alike.
pt::wptree& LmJsonLogTarget::Impl::nodeEndingInSeparator(const std::wstring& key) {
    pt::wptree* node = &mTree;
    std::wstring::size_type begin = 0;
    for (;;) {
        const auto end = std::min(key.find(kSeparator, begin), key.size());
        std::wstring name(key, begin, end - begin);
        auto found = node->find(name);
        node = found == node->not_found()
                   ? &node->push_back({std::move(name), pt::wptree()})->second
                   : &found->second;
        if (end == key.size()) {
            return *node;
        }
        begin = end + 1;
    }
}

// Only texts of code units enter the tree: keys and text values are split
// before they are stored, so that a failure on the way leaves nothing the
// writer would print clamped; a number's text is split once stored.
template <typename Value>
void LmJsonLogTarget::Impl::put(const std::wstring& rawKey, const Value& rawValue) {
    std::wstring keyScratch;
    const std::wstring& key = unitsOf(rawKey, keyScratch);
    std::wstring valueScratch;
    const Value* value = &rawValue;
    if constexpr (std::is_same_v<Value, std::wstring>) {
        value = &unitsOf(rawValue, valueScratch);
    }
    pt::wptree* node;
    if (!key.empty() && key.back() == kSeparator) {
        node = &nodeEndingInSeparator(key);
        node->put_value(*value);
    } else {
        node = &mTree.put(pt::wptree::path_type(key, kSeparator), *value);
    }
    if constexpr (!std::is_same_v<Value, std::wstring>) {
        IO::Utf16::splitInPlace(node->data());
    }
}

LmJsonLogTarget::LmJsonLogTarget(std::wostream& stream) : mImpl(new Impl(stream)) {}

LmJsonLogTarget::~LmJsonLogTarget() {
    delete mImpl;
}

void LmJsonLogTarget::writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) {}

void LmJsonLogTarget::writeInt(const std::wstring& key, std::int32_t value) {
    mImpl->put(key, value);
}

void LmJsonLogTarget::writeDouble(const std::wstring& key, double value) {
    mImpl->put(key, value);
}

void LmJsonLogTarget::writeString(const std::wstring& key, const std::wstring& value) {
    mImpl->put(key, value);
}

void LmJsonLogTarget::writeBool(const std::wstring& key, bool value) {
    mImpl->put(key, value);
}

void LmJsonLogTarget::writeInt64(const std::wstring& key, std::int64_t value) {
    mImpl->put(key, value);
}

void LmJsonLogTarget::extraOperation() {}

void LmJsonLogTarget::beginRecord(const std::wstring&) {
    mImpl->mTree.clear();
}

void LmJsonLogTarget::endRecord(const std::wstring&) {
    pt::write_json(*mImpl->mStream, mImpl->mTree, mImpl->mPretty);
}

}  // namespace Vantrel::Lumenfold::Logging
