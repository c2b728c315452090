/*
 * Turns a wide property tree into indented JSON text on a stream. The whole tree is checked first,
 * so one that has no JSON form is refused before a character is written. The walk then recurses
 * through values, objects and arrays, one level of calls per tree level, and gathers its
 * characters in a fixed block. That block reaches the stream when it fills up and at the explicit
 * flush that ends the walk; stream errors are looked at only once, after the final line feed.
 */
#include "logging/LmJsonPrinter.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vantrel::Lumenfold::Logging {

namespace pt = boost::property_tree;

namespace {

using Unit = std::make_unsigned_t<wchar_t>;

// The characters written as they are.
constexpr bool isPlain(wchar_t c) {
    const auto u = static_cast<Unit>(c);
    // Characters from 0x7F to 0xFF pass unescaped; control characters below 0x20 and everything
    // above 0xFF go to escape, as do the quote, slash and backslash.
    return u >= 0x20 && u <= 0xFF && u != 0x22 && u != 0x2F && u != 0x5C;
}

// A value at the root, or a value beside children anywhere, has no JSON form.
bool representableBelow(const pt::wptree& node) {
    // Only descendants are tested here; the root's own value is checked by print.
    for (const auto& child : node) {
        if ((!child.second.data().empty() && !child.second.empty()) ||
            !representableBelow(child.second)) {
            return false;
        }
    }
    return true;
}

// True for a node without children as well, so value asks node.empty() first; otherwise an empty
// string would print as an array. A single named child makes the whole node an object, its unnamed
// members printed with the key "".
bool allUnnamed(const pt::wptree& node) {
    return std::all_of(node.begin(), node.end(),
                       [](const pt::wptree::value_type& child) { return child.first.empty(); });
}

class Printer {
public:
    explicit Printer(std::wostream& stream) : mStream(stream) {}
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The members of an object or the elements of an array at the given
    // level, its opening bracket written already, up to its closing one.
    void objectAfterBracket(const pt::wptree& node, std::size_t level);
    void arrayAfterBracket(const pt::wptree& node, std::size_t level);

    // Writes what is gathered.
    void flush() {
        if (mUsed != 0) {
            mStream.write(mBlock, static_cast<std::streamsize>(mUsed));
            mUsed = 0;
        }
    }

private:
    // Enough for an action's whole text: one write per echo.
    static constexpr std::size_t kBlock = 512;

    void value(const pt::wptree& node, std::size_t level);
    void text(const std::wstring& s);
    void escape(wchar_t c);
    void indent(std::size_t level);

    void put(wchar_t c) {
        if (mUsed == kBlock) {
            flush();
        }
        mBlock[mUsed++] = c;
    }

    void put(const wchar_t* s, std::size_t n) {
        // mUsed never exceeds kBlock, so the subtraction cannot wrap. With 500 characters held, a
        // run of 20 does not fit in the 12 left: the block is flushed and the run starts a new
        // one. A run of 512 or more bypasses the block, after the flush so that the order holds.
        if (n > kBlock - mUsed) {
            flush();
            if (n >= kBlock) {
                mStream.write(s, static_cast<std::streamsize>(n));
                return;
            }
        }
        std::wmemcpy(mBlock + mUsed, s, n);
        mUsed += n;
    }

    std::wostream& mStream;
    std::size_t mUsed = 0;
    wchar_t mBlock[kBlock];
};

void Printer::value(const pt::wptree& node, std::size_t level) {
    if (node.empty()) {
        text(node.data());
    } else if (allUnnamed(node)) {
        put(L'[');
        arrayAfterBracket(node, level);
    } else {
        put(L'{');
        objectAfterBracket(node, level);
    }
}

// print calls this directly for the root, which is therefore an object even when it is empty or
// all its children are unnamed.
void Printer::objectAfterBracket(const pt::wptree& node, std::size_t level) {
    put(L'\n');
    for (auto it = node.begin(); it != node.end();) {
        indent(level + 1);
        text(it->first);
        put(L':');
        put(L' ');
        value(it->second, level + 1);
        // The iterator advances here, not in the loop header, so that a comma is written only when
        // another member follows.
        if (++it != node.end()) {
            put(L',');
        }
        put(L'\n');
    }
    indent(level);
    put(L'}');
}

void Printer::arrayAfterBracket(const pt::wptree& node, std::size_t level) {
    put(L'\n');
    for (auto it = node.begin(); it != node.end();) {
        indent(level + 1);
        value(it->second, level + 1);
        if (++it != node.end()) {
            put(L',');
        }
        put(L'\n');
    }
    indent(level);
    put(L']');
}

void Printer::text(const std::wstring& s) {
    put(L'"');
    const wchar_t* p = s.data();
    const wchar_t* const end = p + s.size();
    while (p != end) {
        const wchar_t* const run = p;
        while (p != end && isPlain(*p)) {
            ++p;
        }
        // The run is empty when two escaped characters adjoin; put then copies nothing.
        put(run, static_cast<std::size_t>(p - run));
        if (p != end) {
            escape(*p++);
        }
    }
    put(L'"');
}

void Printer::escape(wchar_t c) {
    wchar_t e[6] = {L'\\', L'u', L'0', L'0', L'0', L'0'};
    switch (c) {
        case L'\b':
            e[1] = L'b';
            break;
        case L'\f':
            e[1] = L'f';
            break;
        case L'\n':
            e[1] = L'n';
            break;
        case L'\r':
            e[1] = L'r';
            break;
        case L'\t':
            e[1] = L't';
            break;
        case L'/':
            e[1] = L'/';
            break;
        case L'"':
            e[1] = L'"';
            break;
        case L'\\':
            e[1] = L'\\';
            break;
        default: {
            static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
            const unsigned long u = std::min<unsigned long>(static_cast<Unit>(c), 0xFFFF);
            e[2] = kHex[(u >> 12) & 0xF];
            e[3] = kHex[(u >> 8) & 0xF];
            e[4] = kHex[(u >> 4) & 0xF];
            e[5] = kHex[u & 0xF];
            put(e, 6);
            return;
        }
    }
    put(e, 2);
}

void Printer::indent(std::size_t level) {
    static constexpr wchar_t kSpaces[] =
        L"                                                                ";
    constexpr std::size_t kSpaceCount = sizeof kSpaces / sizeof kSpaces[0] - 1;
    for (std::size_t n = 4 * level; n > 0;) {
        const std::size_t step = std::min(n, kSpaceCount);
        put(kSpaces, step);
        n -= step;
    }
}

}  // namespace

void LmJsonPrinter::print(std::wostream& stream, const pt::wptree& tree) {
    if (!tree.data().empty() || !representableBelow(tree)) {
        BOOST_PROPERTY_TREE_THROW(pt::json_parser::json_parser_error(
            "ptree contains data that cannot be represented in JSON format", std::string(), 0));
    }
    // The first character as a formatted insertion, as the writer's is: it
    // takes the stream's field width, and resets it.
    stream << L'{';
    Printer printer(stream);
    printer.objectAfterBracket(tree, 0);
    // Must come before std::endl: the printer has no destructor that flushes, and the line feed
    // would otherwise overtake the gathered text.
    printer.flush();
    stream << std::endl;
    // A stream that was already in an error state before the call also ends here.
    if (!stream.good()) {
        BOOST_PROPERTY_TREE_THROW(
            pt::json_parser::json_parser_error("write error", std::string(), 0));
    }
}

}  // namespace Vantrel::Lumenfold::Logging
