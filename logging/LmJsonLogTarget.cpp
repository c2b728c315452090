#include "logging/LmJsonLogTarget.h"

#include <algorithm>
#include <cwchar>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "io/LmUtf16.h"
#include "io/LmValueTranslator.h"
#include "logging/LmJsonPrinter.h"

namespace Vantrel::Lumenfold::Logging {

namespace pt = boost::property_tree;

namespace {

constexpr wchar_t kSeparator = L'.';

// A kept value whose buffer exceeds its text by more than this many
// characters gives the excess back, so that a long value is not retained by
// the shorter ones that replace it.
constexpr std::size_t kValueSlack = 256;
// The record log keeps its capacity up to this many writes, or twice the last
// record's, whichever is more.
constexpr std::size_t kKeptSteps = 256;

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

// A write's key and value as UTF-16 code units: each is the caller's own text
// when it is in that form already, otherwise a split copy held here. Only
// texts of code units enter the tree, so that a failure on the way leaves
// nothing the writer would print clamped.
template <typename Value>
class Units {
public:
    Units(const std::wstring& key, const Value& value)
        : mKey(&unitsOf(key, mKeyScratch)), mValue(&value) {
        if constexpr (std::is_same_v<Value, std::wstring>) {
            mValue = &unitsOf(value, mValueScratch);
        }
    }
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    const std::wstring& key() const { return *mKey; }
    const Value& value() const { return *mValue; }

private:
    std::wstring mKeyScratch;
    std::wstring mValueScratch;
    const std::wstring* mKey;
    const Value* mValue;
};

// Refuses a key of more than kMaxKeySegments segments. Stops at the first
// separator past the limit, so it reads at most the key once and allocates
// nothing for a key within the limit.
void refuseDeepKey(const std::wstring& key) {
    std::wstring::size_type at = 0;
    for (std::size_t separators = 0;; ++separators) {
        at = key.find(kSeparator, at);
        if (at == std::wstring::npos) {
            return;
        }
        if (separators + 1 == LmJsonLogTarget::kMaxKeySegments) {
            break;
        }
        ++at;
    }
    // The path is the key's first segments up to one past the limit, so that
    // the exception and its text stay small however deep the key.
    BOOST_PROPERTY_TREE_THROW(pt::ptree_bad_path(
        "key has more than 64 segments",
        pt::wptree::path_type(std::wstring(key, 0, key.find(kSeparator, at + 1)), kSeparator)));
}

static_assert(LmJsonLogTarget::kMaxKeySegments == 64, "the refusal's message names the limit");

// Empties a value and gives its buffer back; allocates nothing.
void dropValue(pt::wptree& node) {
    std::wstring().swap(node.data());
}

void trimValue(std::wstring& value) {
    if (value.capacity() > value.size() + kValueSlack) {
        value.shrink_to_fit();
    }
}

}  // namespace

// The tree, and the log of how the current tree was built.
//
// The log lists the writes since the tree was last empty, each with its key,
// the node it wrote and the node below which it created its first new node.
// It is kept only while every write created the node it wrote (no key written
// twice, none naming the root or a node that an earlier key created on its
// way), so that each write owns the nodes it created, and the nodes of writes
// i and later are exactly the last children that those writes appended, in
// reverse order. Removing them leaves the tree that writes 0..i-1 build on an
// empty tree, and only those writes' nodes carry values.
//
// Modes: Replaying (a record that so far repeats the log's keys; mCursor
// writes done, the log's later nodes still in the tree), Recording (the log
// describes the tree exactly and grows with each write), Untracked (the tree
// is as the literal path leaves it, the log no longer describes it; the next
// beginRecord clears).
class LmJsonLogTarget::Impl {
public:
    Impl(std::wostream& stream, NodeReuse reuse)
        : mStream(&stream), mReuse(reuse == NodeReuse::PreviousRecord) {}
    virtual ~Impl() = default;

    template <typename Value>
    void write(const std::wstring& key, const Value& value);
    void beginRecord();
    void endRecord();
    // Removes what the record has not repeated of the previous one.
    void settle();

    std::wostream* mStream;
    pt::wptree mTree;

private:
    enum class Mode { Replaying, Recording, Untracked };

    struct Step {
        std::size_t keyEnd;  // end of its key in mStepKeys; begins at the last step's end
        pt::wptree* node;    // the node written, created by this step
        pt::wptree* parent;  // the node that received this step's first new node
    };

    template <typename Value>
    void literalPut(const std::wstring& key, const Value& value);
    template <typename Value>
    void recordingPut(const std::wstring& key, const Value& value);
    template <typename Value>
    static void storeValue(pt::wptree& node, const Value& value);
    bool repeats(const std::wstring& key) const;
    void cut(std::size_t keep, std::size_t written) noexcept;
    void clearAll();
    pt::wptree& nodeEndingInSeparator(const std::wstring& key);

    const bool mReuse;
    Mode mMode = Mode::Recording;
    bool mOpen = false;  // written since the last beginRecord or endRecord
    std::size_t mCursor = 0;
    std::vector<Step> mSteps;
    std::wstring mStepKeys;
    std::wstring mSegment;  // scratch: one name of a dotted key
};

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

// The reference: a put per write on the tree that beginRecord cleared. Keys
// and text values are split before they are stored; a number's text is split
// once stored.
template <typename Value>
void LmJsonLogTarget::Impl::literalPut(const std::wstring& rawKey, const Value& rawValue) {
    refuseDeepKey(rawKey);
    const Units<Value> units(rawKey, rawValue);
    const std::wstring& key = units.key();
    pt::wptree* node;
    if (!key.empty() && key.back() == kSeparator) {
        node = &nodeEndingInSeparator(key);
        node->put_value(units.value(), IO::LmTranslatorOf<Value>());
    } else {
        node = &mTree.put(pt::wptree::path_type(key, kSeparator), units.value(),
                          IO::LmTranslatorOf<Value>());
    }
    if constexpr (!std::is_same_v<Value, std::wstring>) {
        IO::Utf16::splitInPlace(node->data());
    }
}

// What put does to a node that exists: a text is stored as it is (the
// identity translator's put_value, without its copy), any other value through
// the default stream translator under the global locale of this write.
template <typename Value>
void LmJsonLogTarget::Impl::storeValue(pt::wptree& node, const Value& value) {
    if constexpr (std::is_same_v<Value, std::wstring>) {
        node.data() = value;
    } else {
        node.put_value(value, IO::LmValueTranslator<Value>());
        IO::Utf16::splitInPlace(node.data());
    }
}

bool LmJsonLogTarget::Impl::repeats(const std::wstring& key) const {
    const Step& step = mSteps[mCursor];
    const std::size_t begin = mCursor == 0 ? 0 : mSteps[mCursor - 1].keyEnd;
    return step.keyEnd - begin == key.size() &&
           std::wmemcmp(mStepKeys.data() + begin, key.data(), key.size()) == 0;
}

// Leaves the tree that steps 0..keep-1 build, with the values of the writes
// 0..written-1 of this record (written <= keep); the node of a step in
// between has the empty value, as a node its failed write created.
void LmJsonLogTarget::Impl::cut(std::size_t keep, std::size_t written) noexcept {
    for (std::size_t i = mSteps.size(); i-- > keep;) {
        mSteps[i].parent->pop_back();
    }
    for (std::size_t i = written; i < keep; ++i) {
        dropValue(*mSteps[i].node);
    }
    mSteps.resize(keep);
    mStepKeys.resize(keep == 0 ? 0 : mSteps[keep - 1].keyEnd);
}

void LmJsonLogTarget::Impl::clearAll() {
    mTree.clear();
    mSteps.clear();
    mStepKeys.clear();
    mMode = Mode::Recording;
}

// A write on the tree the log describes: the nodes are found or created as
// put finds or creates them, and the write is logged when it created the node
// it writes.
template <typename Value>
void LmJsonLogTarget::Impl::recordingPut(const std::wstring& rawKey, const Value& rawValue) {
    refuseDeepKey(rawKey);
    const Units<Value> units(rawKey, rawValue);
    const std::wstring& key = units.key();
    if (mSteps.size() == mSteps.capacity()) {
        mSteps.reserve(std::max<std::size_t>(16, 2 * mSteps.size()));
    }
    const std::size_t keysBefore = mStepKeys.size();
    mStepKeys.append(rawKey);

    // The walk of put: each name found among the children, or appended to
    // them with the empty value. The empty key names the root.
    pt::wptree* node = &mTree;
    pt::wptree* parent = nullptr;
    try {
        std::wstring::size_type begin = 0;
        while (!key.empty()) {
            const auto end = std::min(key.find(kSeparator, begin), key.size());
            const bool whole = begin == 0 && end == key.size();
            if (!whole) {
                mSegment.assign(key, begin, end - begin);
            }
            const std::wstring& name = whole ? key : mSegment;
            auto found = parent == nullptr ? node->find(name) : node->not_found();
            if (found != node->not_found()) {
                node = &found->second;
            } else {
                if (parent == nullptr) {
                    parent = node;
                }
                node = &node->push_back({name, pt::wptree()})->second;
            }
            if (end == key.size()) {
                break;
            }
            begin = end + 1;
        }
    } catch (...) {
        // Part of a path may have been created: the tree is the literal
        // path's, the log no longer describes it.
        mStepKeys.resize(keysBefore);
        mMode = Mode::Untracked;
        throw;
    }
    if (mSegment.capacity() > kValueSlack) {
        std::wstring().swap(mSegment);
    }
    if (parent == nullptr) {
        // The node existed: its value is replaced as put replaces it, and the
        // tree is left to the literal path.
        mStepKeys.resize(keysBefore);
        mMode = Mode::Untracked;
        storeValue(*node, units.value());
        return;
    }
    mSteps.push_back({mStepKeys.size(), node, parent});
    storeValue(*node, units.value());
}

template <typename Value>
void LmJsonLogTarget::Impl::write(const std::wstring& key, const Value& value) {
    if (!mReuse) {
        literalPut(key, value);
        return;
    }
    mOpen = true;
    if (mMode == Mode::Replaying) {
        if (mCursor < mSteps.size() && repeats(key)) {
            pt::wptree& node = *mSteps[mCursor].node;
            try {
                std::wstring valueScratch;
                if constexpr (std::is_same_v<Value, std::wstring>) {
                    storeValue(node, unitsOf(value, valueScratch));
                } else {
                    storeValue(node, value);
                }
                trimValue(node.data());
            } catch (...) {
                // As the write that created the node would have failed: the
                // node stays with the empty value, later ones go.
                cut(mCursor + 1, mCursor);
                mMode = Mode::Recording;
                throw;
            }
            ++mCursor;
            return;
        }
        settle();
    }
    if (mMode == Mode::Recording) {
        recordingPut(key, value);
    } else {
        literalPut(key, value);
    }
}

void LmJsonLogTarget::Impl::settle() {
    if (mMode == Mode::Replaying) {
        cut(mCursor, mCursor);
        mMode = Mode::Recording;
    }
}

void LmJsonLogTarget::Impl::beginRecord() {
    if (!mReuse) {
        mTree.clear();
        return;
    }
    if (mMode == Mode::Untracked || mOpen) {
        clearAll();
    } else if (!mSteps.empty()) {
        mMode = Mode::Replaying;
        mCursor = 0;
    }
    mOpen = false;
}

void LmJsonLogTarget::Impl::endRecord() {
    if (mReuse) {
        settle();
        mOpen = false;
        if (mSteps.capacity() > std::max(kKeptSteps, 2 * mSteps.size())) {
            mSteps.shrink_to_fit();
        }
        if (mStepKeys.capacity() > 2 * mStepKeys.size() + kValueSlack) {
            mStepKeys.shrink_to_fit();
        }
    }
    LmJsonPrinter::print(*mStream, mTree);
}

LmJsonLogTarget::LmJsonLogTarget(std::wostream& stream, NodeReuse reuse)
    : mImpl(new Impl(stream, reuse)) {}

LmJsonLogTarget::~LmJsonLogTarget() {
    delete mImpl;
}

void LmJsonLogTarget::writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) {}

void LmJsonLogTarget::writeInt(const std::wstring& key, std::int32_t value) {
    mImpl->write(key, value);
}

void LmJsonLogTarget::writeDouble(const std::wstring& key, double value) {
    mImpl->write(key, value);
}

void LmJsonLogTarget::writeString(const std::wstring& key, const std::wstring& value) {
    mImpl->write(key, value);
}

void LmJsonLogTarget::writeBool(const std::wstring& key, bool value) {
    mImpl->write(key, value);
}

void LmJsonLogTarget::writeInt64(const std::wstring& key, std::int64_t value) {
    mImpl->write(key, value);
}

void LmJsonLogTarget::extraOperation() {}

void LmJsonLogTarget::beginRecord(const std::wstring&) {
    mImpl->beginRecord();
}

void LmJsonLogTarget::endRecord(const std::wstring&) {
    mImpl->endRecord();
}

const pt::wptree& LmJsonLogTarget::tree() {
    mImpl->settle();
    return mImpl->mTree;
}

}  // namespace Vantrel::Lumenfold::Logging
