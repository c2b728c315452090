// The progress line the sample host and lumenfold-store share: its text for
// given counts and times (no clock involved), and when the display draws and
// removes it, with the time given by the test.
#include "progress/LmProgressDisplay.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/ScratchFile.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Progress::LmProgressCounts;
using LF::Progress::LmProgressDisplay;
using LF::Progress::progressLine;
using Unit = LmProgressCounts::Unit;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A total of 0 stands for an unknown total, an empty note is left out of the line together with
// its separator, and elapsed is in seconds.
struct LineCase {
    const char* name;
    Unit unit;
    std::uint64_t done;
    std::uint64_t total;
    const char* note;
    double elapsed;
    const char* expected;
};

TEST(ProgressLine, ShowsTheShareTheRateAndTheTimeLeft) {
    // The rate is done over elapsed, and the time left is the remainder over that rate: 48000 in 4
    // s gives 12000 a second, and the other 252000 need 21 s. The unrounded rate counts: 12.5 MiB
    // in 3 s prints as 4.2 MiB/s, and the remaining 67.5 MiB take 16.2 s, shown as 0:17. Past the
    // total, the share stays at 100% and the time at 0:00, while the rate still uses the full 700.
    const LineCase cases[] = {
        {"events of a known total", Unit::Events, 48000, 300000, "", 4.0,
         "p: 48000 of 300000 events (16%), 12000 events/s, 0:21 left"},
        {"bytes of a file's size, with a note", Unit::Bytes, 12 * kMiB + kMiB / 2, 80 * kMiB,
         "90000 events, 3 rejected", 3.0,
         "p: 12.5 of 80.0 MiB (15%), 90000 events, 3 rejected, 4.2 MiB/s, 0:17 left"},
        {"no total: no share and no time left", Unit::Events, 90000, 0, "2 rejected", 3.0,
         "p: 90000 events, 2 rejected, 30000 events/s"},
        {"bytes without a total", Unit::Bytes, 3 * kMiB, 0, "", 2.0, "p: 3.0 MiB read, 1.5 MiB/s"},
        {"nothing done yet: no rate, no time left", Unit::Events, 0, 500, "", 5.0,
         "p: 0 of 500 events (0%)"},
        {"no time passed", Unit::Events, 10, 500, "", 0.0, "p: 10 of 500 events (2%)"},
        {"the share is rounded down", Unit::Events, 999, 1000, "", 1.0,
         "p: 999 of 1000 events (99%), 999 events/s, 0:01 left"},
        {"the time left is rounded up", Unit::Events, 100, 301, "", 1.0,
         "p: 100 of 301 events (33%), 100 events/s, 0:03 left"},
        {"an hour and more as H:MM:SS", Unit::Events, 1, 4000, "", 1.0,
         "p: 1 of 4000 events (0%), 1 events/s, 1:06:39 left"},
        {"the total reached", Unit::Events, 500, 500, "", 2.0,
         "p: 500 of 500 events (100%), 250 events/s, 0:00 left"},
        {"past the total (rows committed meanwhile)", Unit::Events, 700, 500, "", 2.0,
         "p: 700 of 500 events (100%), 350 events/s, 0:00 left"},
        {"a time left past any run's length, held at 999999999 s", Unit::Events, 1,
         UINT64_C(18446744073709551615), "", 1.0,
         "p: 1 of 18446744073709551615 events (0%), 1 events/s, 277777:46:39 left"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        LmProgressCounts counts;
        counts.unit = c.unit;
        counts.done = c.done;
        counts.total = c.total;
        counts.note = c.note;
        EXPECT_EQ(progressLine("p", counts, c.elapsed), c.expected);
    }
}

// A display on a temporary file, its clock moved by the test.
class ProgressDisplayTest : public ::testing::Test {
protected:
    using Clock = LmProgressDisplay::Clock;

    // A fatal failure here keeps the test body from running, so written() never passes a null
    // stream to ftell.
    void SetUp() override { ASSERT_NE(out, nullptr); }

    void advance(int ms) { now += std::chrono::milliseconds(ms); }
    // Returns everything written since the stream was opened, not just since the last call. The
    // write position serves as the length, so it must be at the end of the text; reading it all
    // back leaves it there again.
    std::string written() {
        std::fflush(out);
        std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        text.resize(std::fread(&text[0], 1, text.size(), out));
        return text;
    }

    LumenfoldTest::ScratchFile scratch;
    // Must stay declared after scratch, because members are initialised in declaration order.
    std::FILE* out = scratch.get();
    Clock::time_point now{};
};

TEST_F(ProgressDisplayTest, DrawsAfterASecondThenAtMostEveryFifthOfASecond) {
    // The display reads the fixture's clock through the lambda, so time stands still between calls
    // to advance().
    LmProgressDisplay progress("p", out, true, [this] { return now; });
    LmProgressCounts counts;
    counts.total = 10;
    EXPECT_FALSE(progress.due());
    advance(999);
    EXPECT_FALSE(progress.due()) << "a run shorter than a second shows nothing";
    advance(1);
    ASSERT_TRUE(progress.due());
    counts.done = 2;
    progress.show(counts);
    // The interval runs from the last draw at 1000 ms: 1199 ms is too early, 1200 ms is due.
    advance(199);
    EXPECT_FALSE(progress.due());
    advance(1);
    ASSERT_TRUE(progress.due());
    counts.done = 3;
    progress.show(counts);
    EXPECT_FALSE(progress.due()) << "due once per interval";
    progress.clear();
    progress.clear();  // nothing shown: nothing written
    // The second draw comes at 1.2 s, so the rate is 2.5, printed as 2; the 7 events left take 2.8
    // s, hence 0:03. Each draw ends by erasing to the end of the line, so a shorter text leaves no
    // remains of a longer one.
    EXPECT_EQ(written(),
              "\rp: 2 of 10 events (20%), 2 events/s, 0:04 left\x1b[K"
              "\rp: 3 of 10 events (30%), 2 events/s, 0:03 left\x1b[K"
              "\r\x1b[K");
}

TEST_F(ProgressDisplayTest, NotATerminalNeverDrawsNorClears) {
    LmProgressDisplay progress("p", out, false, [this] { return now; });
    // A minute is far past the first second, so only the false flag can hold the drawing back.
    advance(60000);
    EXPECT_FALSE(progress.enabled());
    EXPECT_FALSE(progress.due());
    LmProgressCounts counts;
    counts.done = 1;
    progress.show(counts);
    progress.clear();
    EXPECT_EQ(written(), "");
    // Elapsed time is still measured when drawing is off.
    EXPECT_DOUBLE_EQ(progress.elapsedSeconds(), 60.0);
}

}  // namespace
