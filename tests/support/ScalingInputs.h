// The inputs whose cost the scaling tests count and the scaling benchmarks
// time, in one place so that both measure the same work. Header only.
#pragma once

#include <cstddef>
#include <string>

namespace LumenfoldScaling {

// A key-value line of n distinct keys of four characters, after one
// "id_unencrypted" member, as the sample host's input has them.
inline std::string lineOfKeys(int n) {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string line = "{\"id_unencrypted\":\"x\"";
    for (int i = 0; i < n; ++i) {
        line += ",\"";
        for (int v = i, d = 0; d < 4; ++d, v /= 36) {
            line.push_back(kDigits[v % 36]);
        }
        line += "\":1";
    }
    return line + "}";
}

// "s.s.s…" of the given number of segments: a key that nests that deep.
inline std::wstring deepKey(std::size_t segments) {
    std::wstring key;
    key.reserve(2 * segments);
    for (std::size_t i = 0; i < segments; ++i) {
        key += i == 0 ? L"s" : L".s";
    }
    return key;
}

}  // namespace LumenfoldScaling
