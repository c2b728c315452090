// The JSON target under allocation failure: a write that fails part way must
// never leave a text in the tree that the writer would print clamped.
#include "logging/LmJsonLogTarget.h"

#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "AllocInjector.h"

namespace {

namespace Alloc = LumenfoldRobust::Alloc;
using Vantrel::Lumenfold::Logging::LmJsonLogTarget;

TEST(JsonTargetAllocationFailure, AFailedWriteNeverLeavesAClampedCharacter) {
    const std::wstring smiley(1, static_cast<wchar_t>(0x1F600));
    long points = 0;
    for (long n = 1;; ++n) {
        std::wostringstream out;
        LmJsonLogTarget target(out);
        target.beginRecord(L"");
        target.writeString(L"before", L"x");
        bool threw = false;
        Alloc::arm(n, Alloc::Mode::Once);
        try {
            target.writeString(L"key" + smiley, L"value" + smiley);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = Alloc::fired();
        Alloc::disarm();
        // The record is printed as it stands, without a new beginRecord.
        target.endRecord(L"");
        const std::wstring text = out.str();
        EXPECT_EQ(text.find(L"\\uFFFF"), std::wstring::npos) << "failing allocation " << n;
        EXPECT_NE(text.find(L"\"before\": \"x\""), std::wstring::npos)
            << "failing allocation " << n;
        if (!threw) {
            EXPECT_NE(text.find(L"\"key\\uD83D\\uDE00\": \"value\\uD83D\\uDE00\""),
                      std::wstring::npos);
            EXPECT_FALSE(fired) << "an injected failure was swallowed at allocation " << n;
            break;
        }
        ++points;
    }
    EXPECT_GT(points, 0);
}

}  // namespace
