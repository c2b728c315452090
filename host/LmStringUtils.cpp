#include "host/LmStringUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

#include "host/LmStringFormat.h"

namespace Vantrel::Lumenfold::Utility::String {

namespace {

bool isConversion(wchar_t c) {
    return std::wcschr(L"diouxXeEfFgGaAcspn%", c) != nullptr;
}

// Rewrites the I, I32 and I64 size prefixes into the C library's z, nothing
// and ll; everything else is copied unchanged.
std::wstring toStandardFormat(const wchar_t* format) {
    std::wstring out;
    for (const wchar_t* p = format; *p != L'\0'; ++p) {
        out.push_back(*p);
        if (*p != L'%') {
            continue;
        }
        // "%%" is a literal percent sign: what follows it is plain text.
        if (p[1] == L'%') {
            out.push_back(*++p);
            continue;
        }
        // Flags, width and precision.
        while (p[1] != L'\0' && std::wcschr(L"-+ #0123456789.*'", p[1]) != nullptr) {
            out.push_back(*++p);
        }
        if (p[1] == L'I') {
            if (p[2] == L'6' && p[3] == L'4') {
                out += L"ll";
                p += 3;
            } else if (p[2] == L'3' && p[3] == L'2') {
                p += 3;
            } else if (isConversion(p[2])) {
                out.push_back(L'z');
                p += 1;
            }
        }
    }
    return out;
}

}  // namespace

namespace Detail {

std::wstring formatWith(WideRenderer render, const wchar_t* format, std::va_list args) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;  // a result has fewer characters
    const std::wstring standard = toStandardFormat(format);
    std::wstring out(64, L'\0');
    for (;;) {
        std::va_list attempt;
        va_copy(attempt, args);
        const int written = render(&out[0], out.size(), standard.c_str(), attempt);
        va_end(attempt);
        if (written >= 0 && static_cast<std::size_t>(written) < out.size()) {
            out.resize(static_cast<std::size_t>(written));
            return out;
        }
        std::size_t next = 0;
        if (written >= 0) {
            // The length the result needs, with the buffer holding a cut
            // result: one more call with room for all of it.
            if (static_cast<std::size_t>(written) >= kLimit) {
                throw std::invalid_argument("LmStringUtils::format: the result is too long");
            }
            next = static_cast<std::size_t>(written) + 1;
        } else {
            // A short buffer and a bad format alike.
            if (out.size() >= kLimit) {
                throw std::invalid_argument("LmStringUtils::format: the format cannot be rendered");
            }
            next = out.size() * 4;
        }
        out.assign(next, L'\0');
    }
}

}  // namespace Detail

std::wstring LmStringUtils::format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        std::wstring out = Detail::formatWith(std::vswprintf, format, args);
        va_end(args);
        return out;
    } catch (...) {
        va_end(args);
        throw;
    }
}

}  // namespace Vantrel::Lumenfold::Utility::String
