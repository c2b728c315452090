// The sample host's logger: every event it receives becomes one line of JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/LmLoggerBase.h"
#include "jsonlines/LmJsonLinesRecord.h"

namespace Vantrel::Lumenfold::SampleHost {

// What the logger reports to the host. The library owns the logger and
// deletes it at cleanup, so the host keeps this outside it.
struct LoggerReport {
    std::uint64_t events = 0;  // events received
    // The events kept: their complete lines handed to the operating system
    // or, with the event store, committed by it.
    std::uint64_t written = 0;
    std::uint64_t flushes = 0;  // flushes completed (written and synchronised)
    // Rows the event store (--store) dropped for its size bound while this
    // logger held it; they were written, and are gone.
    std::uint64_t dropped = 0;
    // Events (numbered from 1 in the order received) the event store took
    // and then lost before a commit (a failed commit rolled them back, or the
    // store closed with them uncommitted): lostCount of them, as ranges of
    // numbers [first, last]; when more gaps come than ranges are kept, the
    // last range is widened over them.
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    std::array<Range, 8> lost{};
    std::size_t lostRanges = 0;
    std::uint64_t lostCount = 0;
    // The file ended in part of a line when it was opened (an earlier run was
    // cut short); a line feed was written after it before any event.
    bool endedFragment = false;
    // Events (numbered from 1 in the order received) whose line reached the
    // file only in part and could not be cut off again; the first few are
    // kept. Their fragments are ended by a line feed before the next line.
    std::array<std::uint64_t, 8> damaged{};
    std::size_t damagedCount = 0;
    // Set (to an errno value) when the destructor could not write out what
    // was left, or could not close the file.
    int closeWriteError = 0;
    int closeError = 0;
    // Set by the destructor: the logger no longer exists.
    bool closed = false;
};

// Writes each event it is handed as one line of compact JSON, UTF-8, to its
// output file, in the project's JSON Lines form (jsonlines/LmJsonLinesRecord.h):
//   {"type":"AnalyticsEvent","fields":{"start_time":"...","duration":125,...}}
//
// Whole lines only: a line is built completely before it joins the buffer,
// so an event that fails to write itself leaves nothing. Lines are buffered
// and written out in blocks; flush writes out the buffer and calls fsync, so
// what was logged is on the disk when flush returns. When a write fails part
// way through a line (a full disk), the file is cut back to the end of the
// last whole line, and the line stays in the buffer; where that cannot be
// done (not a regular file, or another writer appended meanwhile), the event
// is named in the report's damaged list and the fragment is ended by a line
// feed before the next line is written.
//
// Ownership: the logger deletes each event before logEvent returns (also when
// it throws). It never calls back into the library.
//
// Failure: logEvent and flush throw std::system_error naming the file when
// writing fails (EPIPE included: the host ignores SIGPIPE), or std::bad_alloc;
// the lines not yet written stay in the buffer. The destructor writes out what
// is left without fsync and reports a failure in the report, never by
// throwing.
//
// Thread safety: one thread at a time, like the library.
class JsonLinesLogger final : public Logging::LmLoggerBase {
public:
    // Opens path for appending, creating it (mode 0644) if needed. When it is
    // a regular file whose last byte is not a line feed, writes one and sets
    // report.endedFragment. Throws std::system_error naming the file when it
    // cannot be opened or that line feed cannot be written. report must
    // outlive the logger.
    static std::unique_ptr<JsonLinesLogger> open(const std::string& path, LoggerReport& report);

    ~JsonLinesLogger() override;

    void logEvent(Logging::LmLoggableEvent* event) override;
    void flush() override;

private:
    JsonLinesLogger(int fd, std::string path, LoggerReport& report);
    void endFragment();
    void writeOut();
    void keepWholeLines(std::size_t done);
    bool cutBack(std::size_t bytes);

    int mFd;
    std::string mPath;
    LoggerReport& mReport;
    bool mRegular = false;
    bool mFragment = false;                // the file ends in part of a line
    std::uint64_t mFileSize = 0;           // regular file: its size, as this logger wrote it
    JsonLines::LmJsonLinesRecord mRecord;  // the event being encoded
    std::string mLine;                     // the line being built
    std::string mBuffer;                   // whole lines, not yet written
    std::uint64_t mBufferedLines = 0;
};

}  // namespace Vantrel::Lumenfold::SampleHost
