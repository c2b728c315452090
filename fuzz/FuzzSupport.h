// Shared by the fuzz targets: a reader that turns the fuzzer's bytes into
// operations, keys and texts over the whole code point range, and a model of
// the JSON record the echo must print for a sequence of writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "robustness/JsonOracle.h"

namespace LumenfoldFuzz {

namespace Oracle = LumenfoldTest::Oracle;

// Stops the run with a message: what libFuzzer records as a finding.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "oracle: %s\n", what.c_str());
    std::abort();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    std::uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
    std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }
    bool flag() { return (byte() & 1) != 0; }

    // One wide character anywhere in the 32-bit range, weighted towards the
    // characters that matter: ASCII, '.', Latin-1, the BMP with its
    // surrogates, the planes above it, and values that are no character.
    wchar_t character() {
        std::uint32_t c;
        switch (byte() % 8) {
            case 0:
            case 1:
                c = byte() & 0x7F;
                break;
            case 2:
                c = '.';
                break;
            case 3:
                c = 0x80 + (byte() & 0x7F);
                break;
            case 4:
                c = (std::uint32_t{byte()} << 8) | byte();
                break;
            case 5:
                c = 0xD800 + (((std::uint32_t{byte()} << 8) | byte()) & 0x7FF);
                break;
            case 6:
                c = 0x10000 + u32() % 0x100000;
                break;
            default:
                c = u32();
                break;
        }
        // The oracle's stand-ins for lone surrogates (see JsonOracle.h).
        if (c >= 0xF0000 && c <= 0xF07FF) {
            c += 0x800;
        }
        return static_cast<wchar_t>(c);
    }

    std::wstring text(std::size_t maxLength) {
        const std::size_t length = byte() % (maxLength + 1);
        std::wstring s;
        for (std::size_t i = 0; i < length && !empty(); ++i) {
            s += character();
        }
        return s;
    }

    // Short keys, often built of a few names and '.', often repeated.
    std::wstring key() {
        const std::uint8_t how = byte();
        if (how % 4 == 0 && !mKeys.empty()) {
            return mKeys[byte() % mKeys.size()];
        }
        static const wchar_t* const kNames[] = {L"a", L"b", L"", L"status", L"x.y", L"UUID"};
        std::wstring k;
        if (how % 4 == 1) {
            const int parts = 1 + byte() % 3;
            for (int i = 0; i < parts; ++i) {
                if (i != 0) {
                    k += L'.';
                }
                k += kNames[byte() % 6];
            }
        } else {
            k = text(8);
        }
        if (mKeys.size() < 16) {
            mKeys.push_back(k);
        }
        return k;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPos = 0;
    std::vector<std::wstring> mKeys;
};

// The record the JSON target builds from a sequence of writes: every key
// split at '.' into names (after it is taken as UTF-16 code units), a write
// replacing the value of the node at that path or appending the nodes that
// are missing; the empty key names the root.
class RecordModel {
public:
    void clear() { mRoot = Node(); }

    void put(const std::wstring& key, const std::wstring& value) {
        nodeAt(key).value = unitsOf(value);
    }

    // A write whose value could not be converted: the nodes along the path
    // exist, a new one with the empty value, one that existed with its own.
    void touch(const std::wstring& key) { nodeAt(key); }

    // False when the JSON writer must refuse the record: a value at the root,
    // or a node below it with both a value and children.
    bool representable() const { return mRoot.value.empty() && mRoot.representableBelow(); }

    Oracle::Json expected() const { return mRoot.toJson(true); }

private:
    struct Node;

    Node& nodeAt(const std::wstring& key) {
        Node* node = &mRoot;
        if (!key.empty()) {
            std::wstring name;
            const std::wstring units = unitsOf(key);
            for (std::size_t i = 0; i <= units.size(); ++i) {
                if (i == units.size() || units[i] == L'.') {
                    node = &node->child(name);
                    name.clear();
                } else {
                    name += units[i];
                }
            }
        }
        return *node;
    }

    struct Node {
        std::wstring value;
        std::vector<std::wstring> names;
        std::vector<std::unique_ptr<Node>> kids;

        Node& child(const std::wstring& name) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) {
                    return *kids[i];
                }
            }
            names.push_back(name);
            kids.push_back(std::make_unique<Node>());
            return *kids.back();
        }
        bool representableBelow() const {
            for (const auto& kid : kids) {
                if ((!kid->value.empty() && !kid->kids.empty()) || !kid->representableBelow()) {
                    return false;
                }
            }
            return true;
        }
        Oracle::Json toJson(bool root) const {
            if (!root && kids.empty()) {
                return Oracle::expectedUtf8(value);
            }
            bool allUnnamed = true;
            for (const auto& name : names) {
                allUnnamed = allUnnamed && name.empty();
            }
            if (!root && allUnnamed) {
                Oracle::Json array = Oracle::Json::array();
                for (const auto& kid : kids) {
                    array.push_back(kid->toJson(false));
                }
                return array;
            }
            Oracle::Json object = Oracle::Json::object();
            for (std::size_t i = 0; i < kids.size(); ++i) {
                object[Oracle::expectedUtf8(names[i])] = kids[i]->toJson(false);
            }
            return object;
        }
    };

    static std::wstring unitsOf(const std::wstring& text) {
        std::wstring units;
        for (const std::uint16_t u : Oracle::utf16Units(text)) {
            units += static_cast<wchar_t>(u);
        }
        return units;
    }

    Node mRoot;
};

// The echo's text checked against the model: it must parse, strictly, to
// exactly the record the model holds.
inline void checkRecord(const std::wstring& text, const RecordModel& model) {
    check(text.size() >= 2 && text.compare(text.size() - 2, 2, L"}\n") == 0,
          "the record does not end in \"}\\n\"");
    Oracle::Json parsed;
    std::string error;
    check(Oracle::parseEchoText(text, parsed, error), "the record does not parse: " + error);
    const Oracle::Json expected = model.expected();
    check(parsed == expected,
          "the record differs:\n printed  " + parsed.dump() + "\n expected " + expected.dump());
}

// The text a typed write stores, computed without the library's streams.
inline std::wstring doubleText(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return Oracle::widen(buffer);
}

}  // namespace LumenfoldFuzz
