// The sample host's JSON Lines parser (examples/JsonLine.cpp, compiled in
// unchanged) against an independent parser, nlohmann's SAX interface, on
// every input. Both read the input as one line of JSON text (the independent
// parser only up to a NUL byte, which it takes for the end of its input: the
// host must refuse every input that holds one).
//
// The host's parser is stricter than JSON; these rules, and only these, let
// it refuse what the independent parser accepts. Each is recognised from the
// SAX events alone, and the host must refuse with that rule's message at the
// first one in reading order:
//   - a byte order mark at the start (the host strips it from its first line
//     before parsing): "expected a JSON object ('{')";
//   - a top-level value that is not an object: "expected a JSON object";
//   - an object or array as a member's value: "nested objects and arrays";
//   - a key that repeats an earlier key: "duplicate key";
//   - U+0000 in a key or a text: "U+0000";
//   - an integer (no fraction, no exponent) outside the signed 64-bit range:
//     "integer out of range".
// Everything the independent parser refuses, the host must refuse too. When
// both accept, they must agree on every member, in order: the key, the kind
// of value, the decoded text (as UTF-8), the integer, the double (bit for bit;
// one that underflows is zero with its sign, as strtod gives it) and the truth
// value.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "JsonLine.h"
#include "jsonlines/LmJsonLinesRecord.h"

namespace {

using LumenfoldFuzz::check;
using LumenfoldFuzz::fail;
using Vantrel::Lumenfold::SampleHost::JsonLineError;
using Vantrel::Lumenfold::SampleHost::JsonMember;
using Vantrel::Lumenfold::SampleHost::JsonValue;
using Json = nlohmann::json;

enum class Rule { None, ByteOrderMark, NotAnObject, Nested, Duplicate, Nul, IntegerRange };

const char* messageOf(Rule rule) {
    switch (rule) {
        case Rule::ByteOrderMark:
            return "expected a JSON object ('{')";
        case Rule::NotAnObject:
            return "expected a JSON object";
        case Rule::Nested:
            return "nested objects and arrays";
        case Rule::Duplicate:
            return "duplicate key";
        case Rule::Nul:
            return "U+0000";
        case Rule::IntegerRange:
            return "integer out of range";
        case Rule::None:
            break;
    }
    return "";
}

struct Member {
    std::string key;
    JsonValue::Kind kind = JsonValue::Kind::Null;
    std::string text;
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
};

// The independent parser's view: the members of a flat top-level object, and
// the first of the host's own rules the input breaks.
class Model final : public nlohmann::json_sax<Json> {
public:
    std::vector<Member> members;
    Rule broken = Rule::None;
    bool refused = false;

    bool null() override { return scalar(JsonValue::Kind::Null); }
    bool boolean(bool v) override {
        Member* m = value(JsonValue::Kind::Boolean);
        if (m != nullptr) {
            m->boolean = v;
        }
        return true;
    }
    bool number_integer(number_integer_t v) override {
        Member* m = value(JsonValue::Kind::Integer);
        if (m != nullptr) {
            m->integer = v;
        }
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
            value(JsonValue::Kind::Integer);
            breaks(Rule::IntegerRange);
            return true;
        }
        return number_integer(static_cast<number_integer_t>(v));
    }
    bool number_float(number_float_t v, const string_t& literal) override {
        Member* m = value(JsonValue::Kind::Number);
        // An integer literal arrives here when it does not fit in 64 bits.
        if (literal.find_first_of(".eE") == std::string::npos) {
            breaks(Rule::IntegerRange);
        }
        if (m != nullptr) {
            m->number = v;
        }
        return true;
    }
    bool string(string_t& v) override {
        Member* m = value(JsonValue::Kind::String);
        if (v.find('\0') != std::string::npos) {
            breaks(Rule::Nul);
        }
        if (m != nullptr) {
            m->text = v;
        }
        return true;
    }
    bool binary(binary_t&) override { return scalar(JsonValue::Kind::Null); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override {
        if (mDepth == 0) {
            breaks(Rule::NotAnObject);
        }
        return open();
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (mDepth != 1) {
            return true;
        }
        if (k.find('\0') != std::string::npos) {
            breaks(Rule::Nul);
        }
        if (!mKeys.insert(k).second) {
            breaks(Rule::Duplicate);
        }
        members.emplace_back();
        members.back().key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        refused = true;
        return false;
    }

private:
    void breaks(Rule rule) {
        if (broken == Rule::None) {
            broken = rule;
        }
    }
    bool open() {
        if (mDepth == 1) {
            breaks(Rule::Nested);
        }
        ++mDepth;
        return true;
    }
    bool close() {
        --mDepth;
        return true;
    }
    // The member a scalar at this depth fills, if it is one of the object's.
    // Called first for every scalar: at the top level, not being an object
    // is what the host refuses first.
    Member* value(JsonValue::Kind kind) {
        if (mDepth == 0) {
            breaks(Rule::NotAnObject);
            return nullptr;
        }
        if (mDepth != 1 || members.empty()) {
            return nullptr;
        }
        members.back().kind = kind;
        return &members.back();
    }
    bool scalar(JsonValue::Kind kind) {
        value(kind);
        return true;
    }

    int mDepth = 0;
    std::set<std::string> mKeys;
};

std::string utf8(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        Vantrel::Lumenfold::JsonLines::appendUtf8(static_cast<std::uint32_t>(c), out);
    }
    return out;
}

bool sameDouble(double a, double b) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

void compareMembers(const std::vector<JsonMember>& host, const Model& model) {
    check(host.size() == model.members.size(), "member count: host " + std::to_string(host.size()) +
                                                   ", independent " +
                                                   std::to_string(model.members.size()));
    for (std::size_t i = 0; i < host.size(); ++i) {
        const JsonMember& h = host[i];
        const Member& m = model.members[i];
        const std::string at = "member " + std::to_string(i) + ": ";
        check(utf8(h.key) == m.key, at + "key " + utf8(h.key) + " != " + m.key);
        check(h.value.kind == m.kind, at + "kind differs");
        switch (m.kind) {
            case JsonValue::Kind::String:
                check(utf8(h.value.text) == m.text, at + "text differs");
                break;
            case JsonValue::Kind::Integer:
                check(h.value.integer == m.integer, at + "integer " + h.value.literal);
                check(h.value.number == static_cast<double>(m.integer), at + "integer's double");
                break;
            case JsonValue::Kind::Number:
                check(sameDouble(h.value.number, m.number), at + "number " + h.value.literal);
                break;
            case JsonValue::Kind::Boolean:
                check(h.value.boolean == m.boolean, at + "truth value differs");
                break;
            case JsonValue::Kind::Null:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::vector<JsonMember> members;
    JsonLineError error;
    const bool accepted = Vantrel::Lumenfold::SampleHost::parseJsonObjectLine(line, members, error);
    if (!accepted) {
        check(error.column >= 1 && error.column <= size + 1,
              "column " + std::to_string(error.column) + " outside the line");
        check(!error.message.empty(), "a refusal without a message");
    }

    // The independent parser takes a NUL byte for the end of its input; a NUL
    // byte is never valid JSON (unescaped in a string, or outside one), and
    // the host must refuse it.
    if (line.find('\0') != std::string_view::npos) {
        check(!accepted, "the host accepted a NUL byte");
        return 0;
    }
    Model model;
    if (line.substr(0, 3) == "\xEF\xBB\xBF") {
        model.broken = Rule::ByteOrderMark;  // the independent parser skips it
    }
    const bool parsed = Json::sax_parse(line.begin(), line.end(), &model) && !model.refused;

    if (!parsed) {
        check(!accepted, "the host accepted what JSON refuses");
        return 0;
    }
    if (model.broken != Rule::None) {
        check(!accepted, std::string("the host accepted a line that breaks its rule: ") +
                             messageOf(model.broken));
        check(error.message.find(messageOf(model.broken)) == 0,
              std::string("refused for \"") + error.message + "\", expected \"" +
                  messageOf(model.broken) + "\"");
        return 0;
    }
    if (!accepted) {
        fail("the host refused valid JSON within its rules: " + error.message + " at column " +
             std::to_string(error.column));
    }
    compareMembers(members, model);
    return 0;
}
