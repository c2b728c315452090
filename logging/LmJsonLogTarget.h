// Internal to the analytics library: not installed, not exported.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "io/LmKeyValueFormatter.h"

namespace Vantrel::Lumenfold::Logging {

// Gathers one record's key-value writes in a wide property tree and prints the
// tree as pretty-printed JSON when the record ends.
//
// Keys are paths split at '.': "b.c" is the member "c" of the object "b". A
// write to a key that exists replaces its value in place; new keys are
// appended, so members print in the order their keys were first written. Every
// value is stored, and printed, as a JSON string: numbers and truth values as
// their text under the process's global locale at the time of the write.
// Texts are kept as UTF-16 code units, so a character above U+FFFF prints as
// its surrogate pair (U+1F600 as \uD83D\uDE00) and a value above U+10FFFF as
// \uFFFD.
//
// A key has one more segment than it has '.' characters. A key of more than
// kMaxKeySegments segments is refused before the tree is touched: the write
// throws boost::property_tree::ptree_bad_path, "key has more than 64
// segments", carrying as its path the key's first 65 segments. The limit keeps
// the tree, its printing and its destruction (each recursive per level)
// within a 256 KiB thread stack, and the printed text small (the deepest key
// prints in about 17 000 characters).
//
// A record may start from the nodes of the previous one: while its writes
// repeat the previous record's keys in the same order, the values of the kept
// nodes are replaced in place; from the first key that departs, the nodes of
// the rest of the previous record are removed and the record goes on as on an
// empty tree; nodes the record did not write are removed before printing. The
// text printed, the exceptions and the tree after any failure are those of a
// tree cleared at beginRecord (NodeReuse::None, kept as the reference). At
// most one record's nodes are kept.
//
// Failure: a write whose value cannot be converted throws
// boost::property_tree::ptree_bad_data (also when memory runs out inside the
// conversion stream, which swallows std::bad_alloc); a node the write created
// stays with the empty value, a node that existed keeps its value. endRecord
// throws boost::property_tree::json_parser::json_parser_error ("ptree contains
// data that cannot be represented in JSON format", nothing printed; or "write
// error" when the stream is not good afterwards). The tree survives both. The
// target never clears the stream's error state.
//
// Thread safety: none; one thread at a time.
class LmJsonLogTarget final : public IO::LmKeyValueFormatter {
public:
    static constexpr std::size_t kMaxKeySegments = 64;

    // Where a record's nodes come from.
    enum class NodeReuse {
        PreviousRecord,  // the kept nodes of the previous record (the default)
        None             // a cleared tree at every beginRecord
    };

    // Records the stream's address only: the stream need not be constructed
    // yet, and the target never touches it outside endRecord. The caller keeps
    // ownership; the stream must exist at that address during every endRecord.
    explicit LmJsonLogTarget(std::wostream& stream, NodeReuse reuse = NodeReuse::PreviousRecord);
    ~LmJsonLogTarget() override;

    LmJsonLogTarget(const LmJsonLogTarget&) = delete;
    LmJsonLogTarget& operator=(const LmJsonLogTarget&) = delete;

    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override;
    void writeInt(const std::wstring& key, std::int32_t value) override;
    void writeDouble(const std::wstring& key, double value) override;
    void writeString(const std::wstring& key, const std::wstring& value) override;
    void writeBool(const std::wstring& key, bool value) override;
    void writeInt64(const std::wstring& key, std::int64_t value) override;
    void extraOperation() override;

    // Starts a record: the tree is empty for what follows (a beginRecord in
    // the middle of a record empties it at once). The stream is not touched.
    // The name is ignored.
    void beginRecord(const std::wstring& name) override;
    // Appends the tree's JSON text and a line feed to the stream and flushes
    // it; the tree is left as it is. The name is ignored.
    void endRecord(const std::wstring& name) override;

    // The record's tree as printed by the next endRecord, once the writes of
    // the previous record that this one did not repeat are removed: a test's
    // view of the state after a failure. The reference stays valid for the
    // target's life.
    const boost::property_tree::wptree& tree();

private:
    class Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Logging
