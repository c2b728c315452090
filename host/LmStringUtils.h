#pragma once

#include <string>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Utility::String {

// The host's string utilities.
//
// Thread safety: every operation may be called from several threads at once.
class LM_HOST_API LmStringUtils {
public:
    LmStringUtils() = delete;

    // printf-style formatting into a wide string, as the C library's swprintf
    // does, with one addition: the size prefix I (as in "%016Ix") marks an
    // argument as wide as a pointer (std::size_t, std::uintptr_t), and I32 and
    // I64 mark 32-bit and 64-bit arguments. The format comes from the program,
    // never from outside input. Throws std::bad_alloc, and
    // std::invalid_argument when the C library rejects the format or the
    // result would have 2^20 characters or more.
    static std::wstring format(const wchar_t* format, ...);
};

}  // namespace Vantrel::Lumenfold::Utility::String
