// The formatting behind LmStringUtils::format, with the C library's wide
// formatting function as a parameter, so that either behaviour of a C library
// whose buffer is short can be exercised on any platform. Internal: not
// installed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace Vantrel::Lumenfold::Utility::String::Detail {

// vswprintf's shape. With a buffer too short for the result, a C library that
// follows the C standard answers a negative number; others (MinGW-w64's, with
// the ANSI stdio that libstdc++ selects) answer the length the result needs,
// as snprintf does, and leave a cut result in the buffer. Both are handled.
using WideRenderer = int (*)(wchar_t* buffer, std::size_t size, const wchar_t* format,
                             std::va_list args);

// LmStringUtils::format with render in place of the C library's vswprintf.
// args is copied for each call of render and not consumed.
std::wstring formatWith(WideRenderer render, const wchar_t* format, std::va_list args);

}  // namespace Vantrel::Lumenfold::Utility::String::Detail
