#include "host/LmStringUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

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

std::wstring LmStringUtils::format(const wchar_t* format, ...) {
    const std::wstring standard = toStandardFormat(format);
    std::wstring out(64, L'\0');
    for (;;) {
        va_list args;
        va_start(args, format);
        const int written = std::vswprintf(&out[0], out.size(), standard.c_str(), args);
        va_end(args);
        if (written >= 0) {
            out.resize(static_cast<std::size_t>(written));
            return out;
        }
        // vswprintf reports a short buffer and a bad format alike.
        if (out.size() >= (std::size_t{1} << 20)) {
            throw std::invalid_argument("LmStringUtils::format: the format cannot be rendered");
        }
        out.resize(out.size() * 4);
    }
}

}  // namespace Vantrel::Lumenfold::Utility::String
