// Internal to the analytics library: not installed, not exported.
#pragma once

#include <iosfwd>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vantrel::Lumenfold::Logging {

// Prints a wide property tree as pretty-printed JSON, the same characters
// that boost::property_tree::write_json(stream, tree, true) of Boost 1.74
// writes: the root as an object; below it a node without children as the
// string of its value, a node whose children all have the empty name as an
// array, any other as an object; four spaces per level, a line feed after
// the text (std::endl, which flushes). Texts are escaped as that writer
// escapes them: '"', '\\', '/', '\b', '\f', '\n', '\r' and '\t' by a
// backslash, every other character below U+0020 or above U+00FF as \uXXXX of
// its code unit, clamped to U+FFFF.
//
// Escaped texts go straight into the stream, without an escaped copy; small
// pieces are gathered in a fixed block of the printer's own and written
// together, and a long run that needs no escape is written in one call. The
// printer allocates nothing; the stream may.
//
// Failure: a tree with a value at the root, or a node with both a value and
// children, throws boost::property_tree::json_parser::json_parser_error "ptree
// contains data that cannot be represented in JSON format" and nothing is
// written. When the stream is not good after the text, "write error"; it then
// holds a beginning of the text, possibly a shorter one than the writer's
// would have left. An exception the stream raises (its exception mask)
// propagates. The stream's error state is never cleared.
//
// Thread safety: none of its own; the tree must not change while it prints.
class LmJsonPrinter final {
public:
    LmJsonPrinter() = delete;

    static void print(std::wostream& stream, const boost::property_tree::wptree& tree);
};

}  // namespace Vantrel::Lumenfold::Logging
