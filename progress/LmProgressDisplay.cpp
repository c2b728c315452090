/*
 * Builds the text of a progress line from a run's counts and decides when that line is drawn on a
 * terminal. The caller polls due, calls show when it answers true, and calls clear before writing
 * other text to the same stream. progressLine keeps no state and can be used without a display.
 * The display itself holds the start time, the time of the next line and whether a line stands on
 * the terminal.
 */
#include "progress/LmProgressDisplay.h"

#include <cmath>
#include <utility>

#include "progress/LmConsole.h"

namespace Vantrel::Lumenfold::Progress {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kFirstLine = std::chrono::seconds(1);
constexpr auto kBetweenLines = std::chrono::milliseconds(200);

// The format must take exactly one double. A text longer than 63 characters is cut, not overrun.
void appendFormatted(std::string& out, const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

void appendAmount(std::string& out, LmProgressCounts::Unit unit, std::uint64_t amount) {
    if (unit == LmProgressCounts::Unit::Bytes) {
        appendFormatted(out, "%.1f", static_cast<double>(amount) / kMiB);
    } else {
        out += std::to_string(amount);
    }
}

// M:SS under an hour, H:MM:SS from an hour on.
void appendDuration(std::string& out, double seconds) {
    const double whole = std::ceil(seconds);
    // Beyond any run's length; also keeps the conversion defined.
    const auto total = whole >= 1e9 ? std::uint64_t{999999999} : static_cast<std::uint64_t>(whole);
    // 3725 seconds give 1 hour, 2 minutes and 5 seconds: "1:02:05".
    const std::uint64_t hours = total / 3600;
    const std::uint64_t minutes = total / 60 % 60;
    const std::uint64_t secs = total % 60;
    char text[48];
    if (hours != 0) {
        std::snprintf(
            text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
            static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(secs));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(secs));
    }
    out += text;
}

}  // namespace

std::string progressLine(const char* program, const LmProgressCounts& counts,
                         double elapsedSeconds) {
    const bool bytes = counts.unit == LmProgressCounts::Unit::Bytes;
    const char* const unit = bytes ? "MiB" : "events";
    std::string line = program;
    line += ": ";
    appendAmount(line, counts.unit, counts.done);
    if (counts.total != 0) {
        line += " of ";
        appendAmount(line, counts.unit, counts.total);
        line += ' ';
        line += unit;
        // Worked out in double, because 100 * done could overflow 64 bits. The cast drops the
        // fraction: 12.5 of 80 gives 15.625, shown as 15.
        const std::uint64_t percent =
            counts.done >= counts.total
                ? 100
                : static_cast<std::uint64_t>(100.0 * static_cast<double>(counts.done) /
                                             static_cast<double>(counts.total));
        line += " (" + std::to_string(percent < 100 ? percent : 100) + "%)";
    } else {
        line += ' ';
        line += unit;
        if (bytes) {
            line += " read";
        }
    }
    if (!counts.note.empty()) {
        line += ", ";
        line += counts.note;
    }
    // A done of zero would make the rate zero and the time left a division by it. The negated test
    // also stops a NaN time.
    if (counts.done == 0 || !(elapsedSeconds > 0)) {
        return line;
    }
    const double rate = static_cast<double>(counts.done) / elapsedSeconds;
    line += ", ";
    if (bytes) {
        appendFormatted(line, "%.1f", rate / kMiB);
    } else {
        appendFormatted(line, "%.0f", rate);
    }
    line += ' ';
    line += unit;
    line += "/s";
    if (counts.total != 0) {
        // The comparison comes first because the unsigned subtraction would wrap past the total.
        // With 252000 events left at 12000 a second, 21 seconds remain.
        const double left = counts.done >= counts.total
                                ? 0
                                : static_cast<double>(counts.total - counts.done) / rate;
        line += ", ";
        appendDuration(line, left);
        line += " left";
    }
    return line;
}

LmProgressDisplay::LmProgressDisplay(const char* program)
    : LmProgressDisplay(program, stderr, standardErrorIsTerminal(), [] { return Clock::now(); }) {}

// mStart calls mClock and mNext reads mStart, so the header must keep declaring the three in this
// order. The clock is called even when the display is disabled, so it must not be empty.
LmProgressDisplay::LmProgressDisplay(const char* program, std::FILE* out, bool enabled,
                                     std::function<Clock::time_point()> clock)
    : mProgram(program),
      mOut(out),
      mEnabled(enabled),
      mClock(std::move(clock)),
      mStart(mClock()),
      mNext(mStart + kFirstLine) {}

bool LmProgressDisplay::due() {
    if (!mEnabled) {
        return false;
    }
    const Clock::time_point now = mClock();
    if (now < mNext) {
        return false;
    }
    // Counted from now, not from the old mNext, so a late call causes no burst: due at 1.2 s but
    // asked at 1.5 s, the next is at 1.7 s.
    mNext = now + kBetweenLines;
    return true;
}

void LmProgressDisplay::show(const LmProgressCounts& counts) {
    if (!mEnabled) {
        return;
    }
    const std::string line = progressLine(mProgram, counts, elapsedSeconds());
    // Back to the start of the line, the new text, and the rest of the old
    // one erased.
    std::fprintf(mOut, "\r%s\x1b[K", line.c_str());
    // The text has no line feed, so a buffered stream could hold it back without this.
    std::fflush(mOut);
    mShown = true;
}

// Without a line drawn nothing is written, so a disabled display never puts escape codes into a
// redirected stream.
void LmProgressDisplay::clear() {
    if (mShown) {
        std::fputs("\r\x1b[K", mOut);
        std::fflush(mOut);
        mShown = false;
    }
}

double LmProgressDisplay::elapsedSeconds() const {
    return std::chrono::duration<double>(mClock() - mStart).count();
}

}  // namespace Vantrel::Lumenfold::Progress
