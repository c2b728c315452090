// Internal: the keyed digest that pseudonymises identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sodium.h>

#include "io/LmUtf16.h"

namespace Vantrel::Lumenfold::Privacy {

inline constexpr std::size_t kKeyedDigestKeySize = crypto_shorthash_siphash24_KEYBYTES;
static_assert(kKeyedDigestKeySize == 16, "SipHash-2-4 takes a 128-bit key");
static_assert(crypto_shorthash_siphash24_BYTES == 8, "SipHash-2-4 gives a 64-bit result");

// SipHash-2-4 under the key over the text's UTF-16 code units, each as two
// bytes, low byte first: the bytes the FNV-1a digest of the facade takes
// (io/LmUtf16.h: a character above U+FFFF as its surrogate pair, a value above
// U+10FFFF as U+FFFD, a lone surrogate as itself).
//
// The 8 bytes SipHash gives are the little-endian encoding of its 64-bit
// result; that integer is returned. So the published output bytes
// 31 0e 0e dd 47 db 6f 72 (key 00..0f, empty message) are 0x726fdb47dd0e0e31.
//
// The algorithm is named, not taken from crypto_shorthash's default, so that
// a libsodium with another default gives the same digests. The bytes are
// built in a buffer on the stack for texts of up to 128 wide characters, on
// the heap above (std::bad_alloc), and wiped before it is released. Needs
// sodium_init() to have succeeded.
inline std::uint64_t keyedDigest(const unsigned char (&key)[kKeyedDigestKeySize],
                                 const std::wstring& text) {
    constexpr std::size_t kMaxBytesPerChar = IO::Utf16::kWideIsUtf16 ? 2 : 4;
    constexpr std::size_t kStackBytes = 512;
    unsigned char stackBytes[kStackBytes];
    std::unique_ptr<unsigned char[]> heapBytes;
    unsigned char* bytes = stackBytes;
    const std::size_t capacity = text.size() * kMaxBytesPerChar;
    if (capacity > kStackBytes) {
        heapBytes.reset(new unsigned char[capacity]);
        bytes = heapBytes.get();
    }
    std::size_t length = 0;
    IO::Utf16::forEachUnit(text.data(), text.size(), [bytes, &length](std::uint16_t unit) {
        bytes[length++] = static_cast<unsigned char>(unit & 0xFFu);
        bytes[length++] = static_cast<unsigned char>(unit >> 8);
    });
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, bytes, length, key);
    sodium_memzero(bytes, length);
    std::uint64_t digest = 0;
    for (std::size_t i = sizeof out; i-- > 0;) {
        digest = (digest << 8) | out[i];
    }
    return digest;
}

}  // namespace Vantrel::Lumenfold::Privacy
