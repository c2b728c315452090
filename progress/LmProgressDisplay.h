// The progress line the project's programs show on standard error while a
// long run goes on: what is done, of how much, the share, the rate and the
// time left. Internal to the project's programs: not installed, not exported.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace Vantrel::Lumenfold::Progress {

// Where a run stands.
struct LmProgressCounts {
    enum class Unit {
        Events,  // done and total count events
        Bytes    // done and total count bytes, shown in MiB
    };

    Unit unit = Unit::Events;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: not known (no share, no time left)
    // Shown after the share when not empty ("1200 events, 3 rejected").
    std::string note;
};

// The text of one progress line, without the carriage return or a line feed:
//   "lumenfold-store: 48000 of 300000 events (16%), 12000 events/s, 0:21 left"
//   "lumenfold-sample-host: 12.5 of 80.0 MiB (15%), 90000 events, 4.2 MiB/s, 0:16 left"
//   "lumenfold-sample-host: 90000 events, 31000 events/s"   (total not known)
// The share is rounded down and at most 100%; the rate and the time left
// (at the rate so far, as M:SS or H:MM:SS, rounded up) are left out until
// something is done and time has passed; past the total, 0:00 is left.
// A pure function of its arguments. Throws std::bad_alloc only.
std::string progressLine(const char* program, const LmProgressCounts& counts,
                         double elapsedSeconds);

// Shows progressLine on one line of a terminal, rewritten in place, and
// removes it before other text is written there.
//
// Lines are due once a second has passed since construction, and then at
// most every 200 ms: a short run shows nothing, and a long one does not spend
// its time redrawing. Nothing is ever due when the display is not enabled.
//
// Ownership: program (a literal) and out must outlive the display.
// Failure: show throws std::bad_alloc only; write errors are ignored.
// Thread safety: one thread at a time.
class LmProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    // On standard error, enabled when it is a terminal; the steady clock.
    explicit LmProgressDisplay(const char* program);
    // On out, enabled as given, reading the time from clock.
    LmProgressDisplay(const char* program, std::FILE* out, bool enabled,
                      std::function<Clock::time_point()> clock);

    LmProgressDisplay(const LmProgressDisplay&) = delete;
    LmProgressDisplay& operator=(const LmProgressDisplay&) = delete;

    bool enabled() const { return mEnabled; }

    // Whether a line is due now; when it answers true, the caller shows one.
    bool due();
    // Draws the line for counts in place of the one shown before.
    void show(const LmProgressCounts& counts);
    // Removes the line shown, if any.
    void clear();

    double elapsedSeconds() const;

private:
    const char* mProgram;
    std::FILE* mOut;
    bool mEnabled;
    bool mShown = false;
    std::function<Clock::time_point()> mClock;
    Clock::time_point mStart;
    Clock::time_point mNext;  // when the next line is due
};

}  // namespace Vantrel::Lumenfold::Progress
