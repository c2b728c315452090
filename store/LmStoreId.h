// Internal: the store's random identity.
#pragma once

#include <string>

namespace Vantrel::Lumenfold::Store::Detail {

// A new store id: 128 bits from the operating system's random source, as 32
// lowercase hexadecimal digits. Throws LmStoreError (Kind::Other, naming
// path) when the system gives no random bytes; std::bad_alloc.
std::string newStoreId(const std::string& path);

// Whether text is a store id: exactly 32 lowercase hexadecimal digits.
// Inline, so that the uploader, which reaches the store only through its
// exported interface, checks ids with the same test.
inline bool isStoreId(const std::string& text) noexcept {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace Vantrel::Lumenfold::Store::Detail
