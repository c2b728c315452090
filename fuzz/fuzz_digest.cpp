// The anonymising digest against a plain reference that first builds the
// UTF-16LE bytes of the text and then hashes them, and its 16-digit text as
// the host's formatter renders it.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "analytics/LmDigest.h"
#include "host/LmStringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace LumenfoldFuzz;
    // The first byte picks how the rest becomes wide text: raw 32-bit values
    // (every wchar_t there is), 16-bit units, or the weighted characters.
    Input in(data, size);
    const std::uint8_t how = in.byte() % 3;
    std::wstring text;
    while (!in.empty()) {
        if (how == 0) {
            text += static_cast<wchar_t>(in.u32());
        } else if (how == 1) {
            text += static_cast<wchar_t>((std::uint32_t{in.byte()} << 8) | in.byte());
        } else {
            text += in.character();
        }
    }
    const std::uint64_t digest = Vantrel::Lumenfold::Analytics::foldedFnv1a(text);
    const std::wstring rendered = Vantrel::Lumenfold::Utility::String::LmStringUtils::format(
        L"%016Ix", static_cast<std::size_t>(digest));
    const std::string expected = Oracle::referenceDigestText(text);
    check(rendered == Oracle::widen(expected),
          "digest " + std::string(rendered.begin(), rendered.end()) + " != reference " + expected);
    return 0;
}
