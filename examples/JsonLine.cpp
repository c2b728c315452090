/*
 * Reads one line of text as a flat JSON object in a single forward pass. parseJsonObjectLine runs
 * a Parser over the line, whose parseLine takes a key, the duplicate check and a value in turn,
 * while its helpers advance one shared cursor, mPos. A refusal is thrown with the cursor's
 * position and becomes a column and a message at the entry point, so the helpers need no error
 * returns. KeySet refers to members by their position in the caller's vector, so that vector may
 * only be appended to while a line is parsed.
 */
#include "JsonLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <system_error>
#include <vector>

#include "shown/LmShownText.h"
#include "shown/LmUtf8Decoder.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

using ShownText::decodeUtf8;
using ShownText::quotedText;
using ShownText::utf8SequenceLength;

// Thrown inside the parser only; parseJsonObjectLine turns it into an error.
struct Refusal {
    // Counted in bytes from 0; parseJsonObjectLine adds 1 for the column.
    std::size_t offset;
    std::string message;
};

// The keys of a line so far, for the duplicate check: a scan while they are
// few, then an open-addressing table of the members' positions and key
// hashes, so that a line costs time linear in its number of keys. The table
// holds positions, not keys: the members move as their vector grows.
class KeySet {
public:
    // Answers false when the last member's key is one of the others'.
    bool insert(const std::vector<JsonMember>& members) {
        // The new member must already be in the vector, and insert must be called once for each
        // one appended, in order: the table would otherwise miss a key.
        const std::size_t last = members.size() - 1;
        if (mSlots.empty()) {
            // The first 16 members are compared directly. The 17th finds last equal to 16 and
            // moves on to the table.
            if (last < kScanned) {
                for (std::size_t i = 0; i < last; ++i) {
                    if (members[i].key == members[last].key) {
                        return false;
                    }
                }
                return true;
            }
            // 64 slots for the 16 earlier members. Those are known to differ from each other, so
            // they are placed without comparing.
            mSlots.assign(4 * kScanned, Slot{});
            for (std::size_t i = 0; i < last; ++i) {
                place(Slot{hashOf(members[i].key), static_cast<std::uint32_t>(i + 1)});
            }
        }
        const std::uint32_t hash = hashOf(members[last].key);
        const std::size_t mask = mSlots.size() - 1;
        // Linear probing from the hash's home slot. The loop ends because a table at most half
        // full has an empty slot to meet.
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = mSlots[at];
            if (slot.position == 0) {
                break;
            }
            // The stored hash spares most string comparisons; equal hashes alone prove nothing, so
            // the keys decide.
            if (slot.hash == hash && members[slot.position - 1].key == members[last].key) {
                return false;
            }
        }
        // Keeps the table at most half full with the new member counted: at 64 slots the 33rd
        // member gives 66 > 64 and doubles it to 128. Growing moves the slots, so place probes
        // afresh instead of using the slot found above.
        if (2 * (last + 1) > mSlots.size()) {
            grow();
        }
        place(Slot{hash, static_cast<std::uint32_t>(last + 1)});
        return true;
    }

private:
    // Must stay a power of two, as the table starts at four times this size and masks its indexes
    // instead of dividing.
    static constexpr std::size_t kScanned = 16;

    // Half a hash and a 32-bit position keep the table small enough to stay
    // in the cache for longer lines (a line of 2^32 members, at 128 bytes
    // each, would exhaust memory first).
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = 0;  // the member's index + 1; 0: empty
    };

    static std::uint32_t hashOf(const std::wstring& key) {
        return static_cast<std::uint32_t>(std::hash<std::wstring>()(key));
    }

    // Expects a key that is not in the table and at least one empty slot; without one the probe
    // would not end.
    void place(Slot slot) {
        const std::size_t mask = mSlots.size() - 1;
        std::size_t at = slot.hash & mask;
        while (mSlots[at].position != 0) {
            at = (at + 1) & mask;
        }
        mSlots[at] = slot;
    }

    void grow() {
        std::vector<Slot> previous(mSlots.size() * 2, Slot{});
        // After the swap previous holds the old slots, which are placed anew by their stored
        // hashes without reading the keys. An allocation that throws does so before this, with the
        // table unchanged.
        previous.swap(mSlots);
        for (const Slot& slot : previous) {
            if (slot.position != 0) {
                place(slot);
            }
        }
    }

    std::vector<Slot> mSlots;  // a power of two in size, at most half full
};

// A cursor over one line. refuse reports the place where mPos stands, so a method that wants to
// blame an earlier place moves mPos back first. Neither mPos nor mKeys is ever reset, so each line
// needs a new Parser.
class Parser {
public:
    explicit Parser(std::string_view text) : mText(text) {}

    void parseLine(std::vector<JsonMember>& members) {
        skipWhitespace();
        if (atEnd()) {
            refuse("expected a JSON object, found an empty line");
        }
        if (peek() != '{') {
            refuse(peek() == '[' ? "expected a JSON object, found an array"
                                 : "expected a JSON object ('{')");
        }
        ++mPos;
        skipWhitespace();
        // The empty object is settled here, so that the loop can demand a key after each comma:
        // {"a":1,} is refused at its closing brace, column 8.
        if (!atEnd() && peek() == '}') {
            ++mPos;
        } else {
            for (;;) {
                skipWhitespace();
                if (atEnd() || peek() != '"') {
                    refuse("expected a key in double quotes");
                }
                const std::size_t keyOffset = mPos;
                // Appended before its key is read, because KeySet looks for the new key in the
                // last member. A refused line therefore leaves a partly filled member behind.
                members.emplace_back();
                members.back().key = parseString();
                if (!mKeys.insert(members)) {
                    // Points the error at the key's opening quote; parseString has left the cursor
                    // after the closing one.
                    mPos = keyOffset;
                    refuse("duplicate key " + quotedText(members.back().key));
                }
                skipWhitespace();
                expect(':', "expected ':' after the key");
                skipWhitespace();
                members.back().value = parseValue();
                skipWhitespace();
                if (atEnd()) {
                    refuse("expected ',' or '}' (the object is not closed)");
                }
                if (peek() == ',') {
                    ++mPos;
                    continue;
                }
                expect('}', "expected ',' or '}' after a value");
                break;
            }
        }
        skipWhitespace();
        if (!atEnd()) {
            refuse("unexpected text after the object (one object per line)");
        }
    }

private:
    [[noreturn]] void refuse(std::string message) const { throw Refusal{mPos, std::move(message)}; }

    bool atEnd() const { return mPos >= mText.size(); }
    // Indexing a string_view is not bounds-checked, so peek() and byte() need atEnd() to be false.
    char peek() const { return mText[mPos]; }
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and pass for
    // control characters.
    unsigned char byte() const { return static_cast<unsigned char>(mText[mPos]); }

    void expect(char c, const char* message) {
        if (atEnd() || peek() != c) {
            refuse(message);
        }
        ++mPos;
    }

    void skipWhitespace() {
        // These four are the only whitespace JSON knows. Taking '\r' lets a line that ended in CR
        // LF pass.
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
            ++mPos;
        }
    }

    JsonValue parseValue() {
        JsonValue value;
        if (atEnd()) {
            refuse("expected a value");
        }
        const char c = peek();
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = parseString();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            parseNumber(value);
        } else if (literal("true")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = true;
        } else if (literal("false")) {
            value.kind = JsonValue::Kind::Boolean;
        } else if (literal("null")) {
            value.kind = JsonValue::Kind::Null;
        } else if (c == '{' || c == '[') {
            refuse(
                "nested objects and arrays are not supported; use strings, numbers, "
                "true, false or null");
        } else {
            refuse("expected a value (a string, number, true, false or null)");
        }
        return value;
    }

    // Moves the cursor only on a match. Near the end substr answers a shorter piece, which
    // compares unequal. What follows the word is not looked at here: truex matches true, and
    // parseLine then refuses the x.
    bool literal(std::string_view word) {
        if (mText.substr(mPos, word.size()) != word) {
            return false;
        }
        mPos += word.size();
        return true;
    }

    // Checks the grammar by hand before converting, since from_chars is laxer than JSON: it would
    // take 007, or 1. for a double.
    void parseNumber(JsonValue& value) {
        const std::size_t begin = mPos;
        // Decided by how the number is written, not by its value: 1.0 and 1e3 are Numbers although
        // both are whole.
        bool integral = true;
        if (peek() == '-') {
            ++mPos;
        }
        if (atEnd() || !isDigit(peek())) {
            refuse("expected a digit");
        }
        if (peek() == '0') {
            ++mPos;
            // A zero may only stand alone before a fraction, an exponent or the end: 0.5 and -0
            // pass, 01 is refused at the 1.
            if (!atEnd() && isDigit(peek())) {
                refuse("a number must not start with 0");
            }
        } else {
            skipDigits();
        }
        if (!atEnd() && peek() == '.') {
            integral = false;
            ++mPos;
            if (atEnd() || !isDigit(peek())) {
                refuse("expected a digit after '.'");
            }
            skipDigits();
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++mPos;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++mPos;
            }
            if (atEnd() || !isDigit(peek())) {
                refuse("expected a digit in the exponent");
            }
            skipDigits();
        }
        const char* first = mText.data() + begin;
        const char* last = mText.data() + mPos;
        if (integral) {
            // The grammar checked above leaves only the range to fail.
            const auto result = std::from_chars(first, last, value.integer);
            if (result.ec != std::errc() || result.ptr != last) {
                // The cursor is past the digits by now; the error should point at the number's
                // first character.
                mPos = begin;
                refuse(
                    "integer out of range: a number without fraction or exponent must lie in "
                    "-9223372036854775808 to 9223372036854775807");
            }
            value.kind = JsonValue::Kind::Integer;
            // Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992 here, while integer
            // and literal keep it exact.
            value.number = static_cast<double>(value.integer);
        } else {
            value.kind = JsonValue::Kind::Number;
            const auto result = std::from_chars(first, last, value.number);
            // from_chars gives the same error for 1e400 and 1e-400 and leaves the value alone, so
            // the text itself must tell overflow from underflow.
            if (result.ec == std::errc::result_out_of_range && underflows(first, last)) {
                // Too small for a double, as other parsers read it: zero.
                value.number = std::copysign(0.0, *first == '-' ? -1.0 : 1.0);
            } else if (result.ec != std::errc() || result.ptr != last) {
                mPos = begin;
                refuse("number out of range: its magnitude exceeds that of a double");
            }
        }
        value.literal.assign(first, last);
    }

    // Whether a number of valid grammar is below 1 in magnitude (so that out of
    // range means underflow, not overflow): the decimal exponent of its first
    // significant digit is negative. Exponents are added with saturation.
    static bool underflows(const char* first, const char* last) {
        const char* p = first + (*first == '-' ? 1 : 0);
        long long lead = 0;  // the exponent of the first significant digit
        bool found = false;
        long long integerDigits = 0;
        for (; p != last && isDigit(*p); ++p) {
            if (found || *p != '0') {
                found = true;
                ++integerDigits;
            }
        }
        if (found) {
            // With 123.4 three integer digits count, so the lead is 2.
            lead = integerDigits - 1;
        }
        if (p != last && *p == '.') {
            ++p;
            // Positions count down from -1 after the point: in 0.00123 the 1 stands at -3, which
            // becomes the lead.
            for (long long position = -1; p != last && isDigit(*p); ++p, --position) {
                if (!found && *p != '0') {
                    found = true;
                    lead = position;
                }
            }
        }
        if (!found) {
            return false;  // zero is never out of range
        }
        if (p != last && (*p == 'e' || *p == 'E')) {
            ++p;
            const bool negative = *p == '-';
            if (*p == '-' || *p == '+') {
                ++p;
            }
            // Stops the sum from overflowing however many digits the exponent has: one step from
            // the cap, 2^40 * 10 + 9, still fits in a long long. The cap also outweighs the digit
            // count of any line shorter than 2^40 bytes, so the sign of the result holds.
            constexpr long long kSaturated = 1LL << 40;
            long long exponent = 0;
            for (; p != last; ++p) {
                exponent = std::min(kSaturated, exponent * 10 + (*p - '0'));
            }
            // For 0.001e5 the lead goes from -3 to 2, so the number is not below 1 despite its
            // leading zeros.
            lead += negative ? -exponent : exponent;
        }
        return lead < 0;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    void skipDigits() {
        while (!atEnd() && isDigit(peek())) {
            ++mPos;
        }
    }

    // Expects the cursor on the opening quote, which both callers have checked, and leaves it
    // after the closing one.
    std::wstring parseString() {
        ++mPos;  // the opening quote
        std::wstring out;
        for (;;) {
            if (atEnd()) {
                refuse("unterminated string");
            }
            const unsigned char c = byte();
            if (c == '"') {
                ++mPos;
                return out;
            }
            // JSON forbids these raw. The test also catches a NUL byte, so parseEscape has only
            // the escaped form of U+0000 to refuse.
            if (c < 0x20) {
                refuse("control character in a string (write it as an escape)");
            }
            if (c == '\\') {
                appendCharacter(parseEscape(), out);
            } else if (c < 0x80) {
                out.push_back(static_cast<wchar_t>(c));
                ++mPos;
            } else {
                appendCharacter(parseUtf8(), out);
            }
        }
    }

    // One character, as wchar_t holds it: a surrogate pair above U+FFFF where
    // wchar_t has 16 bits.
    static void appendCharacter(std::uint32_t c, std::wstring& out) {
        // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D, its lower ten bits
        // 0x200 give 0xDE00.
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }

    std::uint32_t parseEscape() {
        ++mPos;  // the backslash
        if (atEnd()) {
            refuse("unterminated escape");
        }
        const char c = peek();
        ++mPos;
        switch (c) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'u':
                break;
            default:
                // Steps back onto the unknown letter so that the error points at it. refuse does
                // not return, so control never falls out of the switch here.
                --mPos;
                refuse("invalid escape");
        }
        // The backslash's position, as the cursor is now just after the u. The surrogate and
        // U+0000 errors below point there, while a bad hex digit is reported where it stands.
        const std::size_t begin = mPos - 2;
        std::uint32_t unit = hex4();
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one found first has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            mPos = begin;
            refuse("lone low surrogate escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // At the end of the line substr answers an empty or shorter piece, which takes this
            // branch too.
            if (mText.substr(mPos, 2) != "\\u") {
                mPos = begin;
                refuse("high surrogate escape without its low surrogate");
            }
            mPos += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                mPos = begin;
                refuse("high surrogate escape without its low surrogate");
            }
            // The reverse of appendCharacter's split: D83D and DE00 give 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (unit == 0) {
            mPos = begin;
            refuse("U+0000 is not allowed in a text");
        }
        return unit;
    }

    // Reads exactly four digits of either case, so the result is at most 0xFFFF: 00e9 runs through
    // 0, 0, 14 and 14 * 16 + 9 = 233.
    std::uint32_t hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (atEnd()) {
                refuse("expected four hexadecimal digits after \\u");
            }
            const char c = peek();
            // Left unset in the last branch only, where refuse throws before it could be read.
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                refuse("expected four hexadecimal digits after \\u");
            }
            value = value * 16 + digit;
            ++mPos;
        }
        return value;
    }

    // One character of UTF-8, strictly: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    std::uint32_t parseUtf8() {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(mText, mPos, c);
        // A length of 0 means that nothing valid starts here. The cursor stays on the first byte,
        // so the error points at the start of the character; it counts as truncated when the
        // length its lead byte announces runs past the line.
        if (length == 0) {
            const std::size_t expected = utf8SequenceLength(byte());
            refuse(expected != 0 && mPos + expected > mText.size()
                       ? "invalid UTF-8 (truncated character)"
                       : "invalid UTF-8");
        }
        mPos += length;
        return c;
    }

    // A view of the caller's line, which must stay alive and unchanged while the parser runs.
    std::string_view mText;
    std::size_t mPos = 0;
    KeySet mKeys;
};

}  // namespace

bool parseJsonObjectLine(std::string_view line, std::vector<JsonMember>& members,
                         JsonLineError& error) {
    // Clearing keeps the vector's capacity, so a caller that passes the same one for each line
    // saves allocations.
    members.clear();
    try {
        Parser(line).parseLine(members);
        // Only refusals are caught; std::bad_alloc passes through to the caller. On success error
        // is left as it was, so it means something only after false.
        return true;
    } catch (Refusal& refusal) {
        // An empty line is refused at offset 0 and so reported at column 1.
        error.column = refusal.offset + 1;
        error.message = std::move(refusal.message);
        return false;
    }
}

}  // namespace Vantrel::Lumenfold::SampleHost
