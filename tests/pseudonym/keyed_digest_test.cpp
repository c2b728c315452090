// The keyed digest against the published SipHash-2-4 vectors: libsodium's
// output, and the library's reading of it as a 64-bit integer.
#include "pseudonym/LmKeyedDigest.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pseudonym/KeyedReference.h"

namespace {

using namespace LumenfoldTest;
using Vantrel::Lumenfold::Privacy::keyedDigest;

class KeyedDigest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// libsodium's crypto_shorthash is SipHash-2-4: every published vector, byte
// for byte, from the default and from the named function the library calls.
TEST_F(KeyedDigest, LibsodiumGivesThePublishedVectors) {
    EXPECT_STREQ(crypto_shorthash_primitive(), "siphash24");
    for (std::size_t n = 0; n < 64; ++n) {
        SCOPED_TRACE("message of " + std::to_string(n) + " bytes");
        const std::vector<unsigned char> message = vectorMessage(n);
        unsigned char viaDefault[8] = {};
        unsigned char viaNamed[8] = {};
        crypto_shorthash(viaDefault, message.data(), n, kVectorKey);
        crypto_shorthash_siphash24(viaNamed, message.data(), n, kVectorKey);
        EXPECT_EQ(std::vector<unsigned char>(viaDefault, viaDefault + 8),
                  std::vector<unsigned char>(kPublishedVectors[n], kPublishedVectors[n] + 8));
        EXPECT_EQ(std::vector<unsigned char>(viaNamed, viaNamed + 8),
                  std::vector<unsigned char>(kPublishedVectors[n], kPublishedVectors[n] + 8));
    }
}

// A message of 2k bytes 00 01 .. is the text of the k code units 0x0100,
// 0x0302, ..: the library's digest of that text is the published output read
// as a little-endian integer.
TEST_F(KeyedDigest, TextsOfTheEvenVectorsGiveTheirPublishedOutput) {
    for (std::size_t n = 0; n < 64; n += 2) {
        SCOPED_TRACE("message of " + std::to_string(n) + " bytes");
        std::wstring text;
        for (std::size_t i = 0; i < n; i += 2) {
            text.push_back(static_cast<wchar_t>(i | (i + 1) << 8));
        }
        EXPECT_EQ(keyedDigest(kVectorKey, text), littleEndian(kPublishedVectors[n]));
    }
    // The mapping, spelled out for the empty message.
    EXPECT_EQ(keyedDigest(kVectorKey, std::wstring()), 0x726fdb47dd0e0e31ULL);
}

}  // namespace
