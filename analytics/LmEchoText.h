// Internal to the analytics library: not installed, not exported.
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>

namespace Vantrel::Lumenfold::Analytics {

// The echo's text: a wide stream buffer that the echo prints into and reads
// back in place, without the copy that a string stream's str() makes.
//
// Memory: a write that does not fit grows the block at once to at least what
// it needs (a long value, which the JSON writer prints in one write, costs one
// growth rather than a doubling per block size) and otherwise doubles it. The
// block is kept from one echo to the next while it holds at most
// kKeptCharacters characters; release() gives a larger one back, so that a
// large echo's memory is not held until the state ends.
//
// Failure: a growth that cannot be allocated throws std::bad_alloc out of
// overflow or xsputn, which the stream turns into its badbit; the text written
// before stays.
//
// Thread safety: none; one thread at a time.
class LmEchoText final : public std::wstreambuf {
public:
    // The largest block kept between echoes, in characters, the null
    // character's place included (16 KiB where wchar_t has 32 bits).
    static constexpr std::size_t kKeptCharacters = 4096;

    LmEchoText() = default;
    ~LmEchoText() override;

    LmEchoText(const LmEchoText&) = delete;
    LmEchoText& operator=(const LmEchoText&) = delete;

    // Empties the text; the block is kept.
    void clear() noexcept;

    // Empties the text and frees the block when it holds more than
    // kKeptCharacters characters.
    void release() noexcept;

    // The text written since the last clear or release, followed by a null
    // character; valid until the next write, clear or release.
    const wchar_t* terminated() noexcept;

    // The number of characters written since the last clear or release.
    std::size_t size() const noexcept;

    // The characters the block holds, the null character's place included; 0
    // when there is no block.
    std::size_t capacity() const noexcept { return mCapacity; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;

private:
    // Makes room for needed characters and the null character after them,
    // keeping the text. Throws std::bad_alloc.
    void reserve(std::size_t needed);
    // Points the put area at the block with size characters written.
    void setWritten(std::size_t size) noexcept;

    std::unique_ptr<char_type[]> mBlock;
    std::size_t mCapacity = 0;
};

}  // namespace Vantrel::Lumenfold::Analytics
