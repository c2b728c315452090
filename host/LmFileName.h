// Opening a file by its name as the library's interfaces take it: a
// std::string, which on Windows holds UTF-8 and is opened through the
// wide-character API, so that a name outside the ANSI code page works;
// elsewhere the bytes go to fopen as they are. Internal: not installed.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace Vantrel::Lumenfold::Platform {

#if defined(_WIN32)
// The UTF-16 form of the UTF-8 text. False, with out unchanged, when text is
// not valid UTF-8 or holds a null character. Throws std::bad_alloc.
inline bool widenUtf8(const std::string& text, std::wstring& out) {
    if (text.find('\0') != std::string::npos || text.size() > 0x7FFFFFFF) {
        return false;
    }
    if (text.empty()) {
        out.clear();
        return true;
    }
    const int size = static_cast<int>(text.size());
    const int units =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], units);
    out.swap(wide);
    return true;
}
#endif

// std::fopen of the file named path, in mode ("ab", "rb", ...). Answers null
// with errno set when the file cannot be opened; on Windows a name that is not
// UTF-8 is refused with EILSEQ. The caller owns the stream. Throws
// std::bad_alloc.
inline std::FILE* openFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
    std::wstring widePath;
    std::wstring wideMode;
    if (!widenUtf8(path, widePath) || !widenUtf8(mode, wideMode)) {
        errno = EILSEQ;
        return nullptr;
    }
    return ::_wfopen(widePath.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace Vantrel::Lumenfold::Platform
