#pragma once

#include <cstddef>
#include <string>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Common {

// The host's string: an owned wide text ending in a null character.
//
// Thread safety: a string may be read from several threads at once; it is
// never changed after construction.
class LM_HOST_API LmString {
public:
    // Copies the null-terminated text; a null pointer gives the empty string.
    // Throws std::bad_alloc.
    explicit LmString(const wchar_t* text);
    // Copies exactly length characters, null characters included (w_str()
    // then ends the text at the first of them). Throws std::bad_alloc.
    LmString(const wchar_t* text, std::size_t length);
    // Takes over text's characters and the block that holds them, without
    // copying them; text is left empty. Throws std::bad_alloc, text unchanged
    // then. text must not be in use by another thread meanwhile.
    explicit LmString(std::wstring&& text);
    ~LmString();

    LmString(const LmString& other);
    LmString& operator=(const LmString& other);

    // The text, ending in a null character; valid while the string lives.
    const wchar_t* w_str() const;
    // The number of characters held, null characters included.
    std::size_t length() const;

private:
    struct Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Common
