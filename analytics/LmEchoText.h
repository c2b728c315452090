// Internal to the analytics library: not installed, not exported.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

#include "host/LmString.h"

namespace Vantrel::Lumenfold::Analytics {

// The echo's text: a wide stream buffer that the echo prints into and hands
// to the log file as the host's string, copied when short and moved, block
// and all, when long.
//
// Writes: every write appends to the text (there is no put area; the printer
// gathers short pieces and writes them at once).
//
// Memory: a write that does not fit doubles the block or, when that is not
// enough (a long value, which the JSON writer prints in one write), grows it
// at once to what the write needs and kRoomCharacters more: a long value costs
// one growth, and what follows it fits (a text that fits the kept block grows
// no larger than it). The block is kept from one echo to the next while it
// holds at most kKeptCharacters characters; release() and message() give a
// larger one back, so that a large echo's memory is not held until the state
// ends.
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
    // The room a growth for a long write leaves after it: what the JSON
    // writer gathers for one write.
    static constexpr std::size_t kRoomCharacters = 512;

    LmEchoText() = default;
    ~LmEchoText() override;

    LmEchoText(const LmEchoText&) = delete;
    LmEchoText& operator=(const LmEchoText&) = delete;

    // Empties the text; the block is kept.
    void clear() noexcept;

    // Empties the text and frees the block when it holds more than
    // kKeptCharacters characters.
    void release() noexcept;

    // The text as the host's string. A text whose block is larger than what
    // is kept moves into it with the block, without a copy, and the buffer is
    // then empty and holds no block, as after release; a shorter one is
    // copied, and the buffer keeps its text until clear. Throws
    // std::bad_alloc, the text unchanged then.
    Common::LmString message();

    // The text written since the last clear or release, followed by a null
    // character; valid until the next write, clear, release or message.
    const wchar_t* terminated() const noexcept { return mText.c_str(); }

    // The number of characters written since the last clear or release.
    std::size_t size() const noexcept { return mText.size(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;

private:
    // Makes room for count more characters, keeping the text. Throws
    // std::bad_alloc.
    void reserveMore(std::size_t count);
    // Whether the block is larger than what is kept between echoes.
    bool large() const noexcept;

    std::wstring mText;
};

}  // namespace Vantrel::Lumenfold::Analytics
