/*
 * Turns wide text and UTF-8 messages into printable UTF-8, escaping characters one at a time. Wide
 * text is first joined into code points and encoded here, while UTF-8 input is decoded strictly
 * and its harmless sequences are copied through as they are. Both paths share one test for what
 * needs escaping and one escape writer. The output goes through a sink chosen at compile time, so
 * the same loop can fill a string or write to a stream through a fixed buffer.
 */
#include "shown/LmShownText.h"

#include <cstddef>
#include <cstdint>

#include "shown/LmUtf8Decoder.h"

namespace Vantrel::Lumenfold::ShownText {

namespace {

const char kHex[] = "0123456789abcdef";

// Characters a terminal may act on, or that split a line for some readers.
bool mustEscape(std::uint32_t c) {
    // Surrogates and values above U+10FFFF can only come from wide text: decodeUtf8 already
    // refuses them, so their bytes are written as \xHH instead.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

// Where escaped text goes: a string, or a fixed buffer written to a stream.
class StringSink {
public:
    explicit StringSink(std::string& out) : mOut(out) {}
    void put(const char* bytes, std::size_t size) { mOut.append(bytes, size); }

private:
    std::string& mOut;
};

class StreamSink {
public:
    explicit StreamSink(std::FILE* out) noexcept : mOut(out) {}
    void put(const char* bytes, std::size_t size) noexcept {
        for (std::size_t i = 0; i < size; ++i) {
            // Drained only when another byte needs room, so up to 256 bytes stay here until finish
            // is called; no destructor writes them.
            if (mUsed == sizeof mBuffer) {
                drain();
            }
            mBuffer[mUsed++] = bytes[i];
        }
    }
    bool finish() noexcept {
        drain();
        return mGood;
    }

private:
    void drain() noexcept {
        // A failure is remembered and the buffer emptied anyway, so put always has room and later
        // output is still tried.
        if (mUsed != 0 && std::fwrite(mBuffer, 1, mUsed, mOut) != mUsed) {
            mGood = false;
        }
        mUsed = 0;
    }

    std::FILE* mOut;
    char mBuffer[256];
    std::size_t mUsed = 0;
    bool mGood = true;
};

template <typename Sink>
void putEscape(std::uint32_t c, Sink& sink) {
    if (c > 0xFFFF) {
        c = 0xFFFD;
    }
    const char escape[] = {
        '\\',         'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
        kHex[c & 0xF]};
    sink.put(escape, sizeof escape);
}

template <typename Sink>
void putUtf8(std::uint32_t c, Sink& sink) {
    char bytes[4];
    std::size_t n = 0;
    // The caller has already escaped surrogates and values above U+10FFFF, so four bytes are
    // enough. U+20AC takes the three-byte branch and gives E2 82 AC.
    if (c < 0x80) {
        bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    sink.put(bytes, n);
}

template <typename Sink>
void putShownMessage(std::string_view utf8, Sink& sink) {
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decodeUtf8(utf8, i, c);
        // Only one byte is skipped, so a valid character right after a broken sequence survives:
        // E2 82 41 gives \xe2\x82A.
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(utf8[i]);
            const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
            sink.put(escape, sizeof escape);
            ++i;
        } else if (mustEscape(c)) {
            putEscape(c, sink);
            i += length;
        } else {
            sink.put(utf8.data() + i, length);
            i += length;
        }
    }
}

}  // namespace

void appendShownText(const std::wstring& text, std::string& out) {
    StringSink sink(out);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        // Where wchar_t has 16 bits, a surrogate pair is one character; a lone
        // surrogate stays itself (and is escaped).
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c == '"' || c == '\\') {
            const char escape[] = {'\\', static_cast<char>(c)};
            sink.put(escape, sizeof escape);
        } else if (mustEscape(c)) {
            putEscape(c, sink);
        } else {
            putUtf8(c, sink);
        }
    }
}

std::string quotedText(const std::wstring& text) {
    std::string out = "\"";
    appendShownText(text, out);
    out.push_back('"');
    return out;
}

std::string shownMessage(std::string_view utf8) {
    std::string out;
    // A lower bound: no character gets shorter, but escapes make the result grow.
    out.reserve(utf8.size());
    StringSink sink(out);
    putShownMessage(utf8, sink);
    return out;
}

bool writeShownMessage(std::FILE* out, std::string_view utf8) noexcept {
    StreamSink sink(out);
    putShownMessage(utf8, sink);
    // True means fwrite took every byte; the stream is not flushed here, so a later flush can
    // still fail.
    return sink.finish();
}

}  // namespace Vantrel::Lumenfold::ShownText
