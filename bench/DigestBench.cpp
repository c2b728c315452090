// The anonymising digest against a plain FNV-1a loop over the same text
// already encoded as UTF-16LE bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "analytics/LmDigest.h"

namespace LumenfoldBench {

namespace {

// One XOR and one 64-bit multiply per byte, then the fold.
std::uint64_t referenceDigest(const std::uint8_t* bytes, std::size_t size) {
    // Unsigned 64-bit arithmetic is needed here: the products overflow constantly, and the hash
    // relies on their wrapping modulo 2^64.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
    // The fold mixes the upper 32 bits into the lower 32 and leaves the upper ones as they were,
    // so the result is still 64 bits wide.
    return hash ^ (hash >> 32);
}

// A text of length characters: ASCII only, or with one character in four,
// at places that follow no short pattern, above U+FFFF.
std::wstring makeText(std::size_t length, bool astral) {
    std::wstring text;
    // The fixed seed makes the text depend on length and astral alone, so the library and the
    // reference digest the same characters in separate benchmarks.
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so only the upper 16 are
        // used. The lowest two of those choose the kind of character and the rest choose which
        // one. The first step gives r = 54236, whose low two bits are 0: with astral set the text
        // starts with U+1F637, without it with 'n'.
        const std::uint32_t r = seed >> 16;
        if (astral && (r & 3u) == 0) {
            text.push_back(static_cast<wchar_t>(0x1F600 + (r >> 2) % 64));
        } else {
            text.push_back(static_cast<wchar_t>(L'a' + (r >> 2) % 26));
        }
    }
    return text;
}

std::vector<std::uint8_t> utf16le(const std::wstring& text) {
    std::vector<std::uint8_t> bytes;
    // Appends one 16-bit unit, low byte first; u must not exceed 0xFFFF, or its higher bits are
    // lost.
    const auto unit = [&bytes](std::uint32_t u) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (const wchar_t c : text) {
        const auto v = static_cast<std::uint32_t>(c);
        if (v > 0xFFFF) {
            // Splits the character into a surrogate pair. For U+1F637 the offset is 0xF637, its
            // upper part 0x3D and its low ten bits 0x237, which gives the units D83D DE37 and the
            // bytes 3D D8 37 DE.
            unit(0xD800 + ((v - 0x10000) >> 10));
            unit(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            unit(v);
        }
    }
    return bytes;
}

// Compares the two digests once before timing; after a mismatch the loop runs no iteration, so no
// figure is reported for a wrong digest.
void digestLibrary(benchmark::State& state, std::size_t length, bool astral) {
    const std::wstring text = makeText(length, astral);
    if (LF::Analytics::foldedFnv1a(text) !=
        referenceDigest(utf16le(text).data(), utf16le(text).size())) {
        state.SkipWithError("the digest and the reference disagree");
    }
    const std::wstring* input = &text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        // Makes the compiler assume that the pointer and the text behind it may have changed;
        // otherwise it could compute the digest once and reuse it for every iteration.
        benchmark::DoNotOptimize(input);
        std::uint64_t digest = LF::Analytics::foldedFnv1a(*input);
        benchmark::DoNotOptimize(digest);
    }
    reportAllocations(state, start);
    // Throughput is counted in UTF-16LE bytes, though the library is given wide characters, so
    // that both sides share one unit: 16 ASCII characters count as 32 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(utf16le(text).size()));
}

void digestReference(benchmark::State& state, std::size_t length, bool astral) {
    // Encoding happens before the loop, so the reference is timed on ready bytes and does not pay
    // for the conversion.
    const std::vector<std::uint8_t> bytes = utf16le(makeText(length, astral));
    const std::vector<std::uint8_t>* input = &bytes;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(input);
        std::uint64_t digest = referenceDigest(input->data(), input->size());
        benchmark::DoNotOptimize(digest);
    }
    reportAllocations(state, start);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

void registerDigestBenchmarks() {
    for (const bool astral : {false, true}) {
        for (const std::size_t length : {16, 256, 4096}) {
            // Both sides of a pair share this suffix, as in digest/library/ascii/16 and
            // digest/reference/ascii/16.
            const std::string suffix =
                std::string(astral ? "astral/" : "ascii/") + std::to_string(length);
            registerBenchmark(("digest/library/" + suffix).c_str(), digestLibrary, length, astral);
            registerBenchmark(("digest/reference/" + suffix).c_str(), digestReference, length,
                              astral);
        }
    }
}

}  // namespace LumenfoldBench
